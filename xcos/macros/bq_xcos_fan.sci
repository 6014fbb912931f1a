// Joins output port from = [block, port] to every [block, port] row of
// targets, through a chain of split blocks where there are several: kind 1
// for regular links (SPLIT_f), 5 for activation links (CLKSPLIT_f). Returns
// objs and links grown, as bq_xcos_wire takes them.
function [objs, links] = bq_xcos_fan(objs, links, from, targets, kind)
    while size(targets, 1) > 1
        if kind == 5 then
            objs($ + 1) = CLKSPLIT_f("define");
        else
            objs($ + 1) = SPLIT_f("define");
        end
        split = size(objs);
        links($ + 1) = list([from, 0], [split, 1, 1], kind);
        links($ + 1) = list([split, 1, 0], [targets(1, :), 1], kind);
        from = [split, 2];
        targets = targets(2:$, :);
    end
    links($ + 1) = list([from, 0], [targets(1, :), 1], kind);
endfunction
