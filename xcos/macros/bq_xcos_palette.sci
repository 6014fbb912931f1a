// The palette of the toolbox: the three blocks, the prbs dither and the
// generic S-function block. The loaders add it to Xcos's palette browser
// (xcosPalAdd) where Scilab runs with its GUI; headless they skip it.
function pal = bq_xcos_palette()
    pal = xcosPal("bq self-tuning loop");
    for gui = ["BQ_ESTIM", "BQ_CRIT", "BQ_LOOPCTL", "BQ_PRBS", "BQ_SFUN"]
        pal = xcosPalAddBlock(pal, gui);
    end
endfunction
