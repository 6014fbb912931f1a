// An S-function block built with our kit, in Xcos: its library (by name, and
// the folder to look in first), its dialog parameters as a list of real
// matrices, its port widths, whether its outputs depend directly on its
// inputs, and its continuous states. A block without continuous states runs
// at its one event input, which a clock of its sample period drives.
function [x, y, typ] = BQ_SFUN(job, arg1, arg2)
    x = [];
    y = [];
    typ = [];
    select job
    case "set" then
        x = arg1;
        graphics = arg1.graphics;
        model = arg1.model;
        exprs = graphics.exprs;
        while %t do
            [ok, name, folder, params, inw, outw, ft, nx, exprs] = scicos_getvalue( ..
            "Set S-function block parameters", ..
            ["Block library name (file name without .mexa64)"; ..
             "Folder of the library (empty: the blocks folder of the build)"; ..
             "Dialog parameters (a list of real matrices)"; ..
             "Input port widths"; "Output port widths"; ..
             "Direct feedthrough (0 or 1)"; ..
             "Continuous states (0: runs at its event input)"], ..
            list("str", 1, "str", 1, "lis", -1, "vec", -1, "vec", -1, "vec", 1, "vec", 1), exprs);
            if ~ok then
                break
            end
            [model, ok] = bq_sfun_model(model, name, folder, params, inw, outw, ft, nx);
            if ok then
                [model, graphics, ok] = set_io(model, graphics, list([inw(:), ones(inw(:))], ones(inw(:))), ..
                list([outw(:), ones(outw(:))], ones(outw(:))), model.evtin, []);
            end
            if ok then
                model = bq_sfun_model(model, name, folder, params, inw, outw, ft, nx);
                graphics.exprs = exprs;
                x.graphics = graphics;
                x.model = model;
                break
            end
        end
    case "define" then
        model = scicos_model();
        model.sim = list("bq_sfun_xcos", 4);
        model.in = 6;
        model.in2 = 1;
        model.intyp = 1;
        model.out = 2;
        model.out2 = 1;
        model.outtyp = 1;
        model.evtin = 1;
        model.blocktype = "c";
        model.dep_ut = [%t %f];
        exprs = ["bq_crit"; ""; "list(1)"; "6"; "2"; "1"; "0"];
        model = bq_sfun_model(model, exprs(1), exprs(2), list(1), 6, 2, 1, 0);
        x = standard_define([3 2], model, exprs, []);
    end
endfunction
