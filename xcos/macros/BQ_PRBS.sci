// The kit block bq_prbs in Xcos: bqsim's prbs dither (offset 0, hold 1), bit
// for bit. Dialog: the sample period T, the amplitude, the seed. Its event
// input takes a clock of period T.
function [x, y, typ] = BQ_PRBS(job, arg1, arg2)
    x = [];
    y = [];
    typ = [];
    select job
    case "set" then
        x = arg1;
        graphics = arg1.graphics;
        exprs = graphics.exprs;
        [ok, T, amplitude, seed, exprs] = scicos_getvalue("Set bq_prbs parameters", ..
        ["Sample period T"; "Amplitude (the levels are -amplitude and +amplitude)"; ..
         "Seed (a whole number, as in the bqsim model)"], list("vec", 1, "vec", 1, "vec", 1), exprs);
        if ok then
            [model, ok] = bq_sfun_model(arg1.model, "bq_prbs", "", list(T, amplitude, seed), [], 1, 0, 0);
        end
        if ok then
            graphics.exprs = exprs;
            x.graphics = graphics;
            x.model = model;
        end
    case "define" then
        model = scicos_model(sim = list("bq_sfun_xcos", 4), out = 1, out2 = 1, outtyp = 1, ..
                             evtin = 1, blocktype = "c", dep_ut = [%f %f]);
        model = bq_sfun_model(model, "bq_prbs", "", list(1, 0.4, 7), [], 1, 0, 0);
        x = standard_define([3 2], model, ["1"; "0.4"; "7"], []);
        x.gui = "BQ_PRBS";
    end
endfunction
