// The committed diagram file holds the diagram bq_xcos_selftune builds: the
// same blocks, each as many times, those inside superblocks (the square
// wave's) included. Writes the built diagram's interface names, one a line,
// for zcos_current.py to compare with the file's.
exec(getenv("BQ_XCOS_LOADER"), -1);
function names = bq_block_names(scs)
    names = [];
    for i = 1:length(scs.objs)
        o = scs.objs(i);
        if typeof(o) == "Block" then
            names($ + 1) = o.gui;
            if typeof(o.model.rpar) == "diagram" then
                names = [names; bq_block_names(o.model.rpar)];
            end
        end
    end
endfunction
mputl(bq_block_names(bq_xcos_selftune(1, [6 11 6 1], 0, 1, 10001)), getenv("BQ_XCOS_WORK") + "/built.txt");
