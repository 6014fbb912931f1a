// The interface function behind BQ_ESTIM, BQ_CRIT and BQ_LOOPCTL: a block of
// the S-function NAME of fixed port widths whose one dialog parameter is the
// sample period T. Its event input takes a clock (SampleCLK) of period T.
function [x, y, typ] = bq_period_block(job, arg1, gui, name, inw, outw)
    x = [];
    y = [];
    typ = [];
    select job
    case "set" then
        x = arg1;
        graphics = arg1.graphics;
        exprs = graphics.exprs;
        [ok, T, exprs] = scicos_getvalue("Set " + name + " parameters", ..
        "Sample period T (the clock at its event input has this period)", list("vec", 1), exprs);
        if ok then
            [model, ok] = bq_sfun_model(arg1.model, name, "", list(T), inw, outw, 1, 0);
        end
        if ok then
            graphics.exprs = exprs;
            x.graphics = graphics;
            x.model = model;
        end
    case "define" then
        model = scicos_model(sim = list("bq_sfun_xcos", 4), in = inw(:), in2 = ones(inw(:)), ..
                             intyp = ones(inw(:)), out = outw(:), out2 = ones(outw(:)), ..
                             outtyp = ones(outw(:)), evtin = 1, blocktype = "c", dep_ut = [%t %f]);
        model = bq_sfun_model(model, name, "", list(1), inw, outw, 1, 0);
        x = standard_define([3 2], model, "1", []);
        x.gui = gui;
    end
endfunction
