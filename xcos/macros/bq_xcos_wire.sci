// Puts the blocks objs into the diagram scs_m and joins them by links, each
// list(from, to, kind): from = [block, port, 0], to = [block, port, 1], kind
// 1 for a regular link, 5 for an activation link.
function scs_m = bq_xcos_wire(scs_m, objs, links)
    nb = size(objs);
    for j = 1:size(links)
        L = links(j);
        from = L(1);
        to = L(2);
        k = nb + j;
        o = objs(from(1));
        if L(3) == 5 then
            o.graphics.peout(from(2)) = k;
        else
            o.graphics.pout(from(2)) = k;
        end
        objs(from(1)) = o;
        o = objs(to(1));
        if L(3) == 5 then
            o.graphics.pein(to(2)) = k;
        else
            o.graphics.pin(to(2)) = k;
        end
        objs(to(1)) = o;
    end
    for i = 1:nb
        scs_m.objs(i) = objs(i);
    end
    for j = 1:size(links)
        L = links(j);
        if L(3) == 5 then
            ct = [5, -1];
        else
            ct = [1, 1];
        end
        scs_m.objs(nb + j) = scicos_link(xx = [0; 0], yy = [0; 0], ct = ct, from = L(1), to = L(2));
    end
endfunction
