// Adds the toolbox's palette to Xcos's palette browser, where there is one:
// only the desktop (mode STD) has it; scilab-cli and scilab -nw add nothing.
// A palette that cannot be added (Scilab's Java part missing or broken)
// leaves the toolbox loaded, with a warning.
function added = bq_xcos_add_palette()
    added = getscilabmode() == "STD";
    if added then
        try
            xcosPalAdd(bq_xcos_palette(), "bq");
        catch
            warning("bq toolbox: the palette was not added (" + lasterror() + "); the blocks are loaded");
            added = %f;
        end
    end
endfunction
