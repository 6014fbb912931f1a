// Adds the toolbox's palette to Xcos's palette browser, where there is one:
// scilab-cli (no GUI) has none, and loading there adds nothing.
function added = bq_xcos_add_palette()
    added = getscilabmode() <> "NWNI";
    if added then
        xcosPalAdd(bq_xcos_palette(), "bq");
    end
endfunction
