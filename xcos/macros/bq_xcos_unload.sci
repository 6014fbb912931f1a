// Unloads the block library NAME from this Scilab process, as `clear` does
// for a MEX file in Octave: its next run loads it afresh, with the initial
// values of its module state. True if it was loaded.
function unloaded = bq_xcos_unload(name)
    if type(name) <> 10 | size(name, "*") <> 1 then
        error("bq_xcos_unload: give the block library''s name as one string");
    end
    r = call("bq_xcos_unload", name, 1, "c", "out", [1, 1], 2, "i");
    if r < 0 then
        error(msprintf("bq_xcos_unload: %s is in use by a simulation: unload it after the run", name));
    end
    unloaded = r == 1;
endfunction
