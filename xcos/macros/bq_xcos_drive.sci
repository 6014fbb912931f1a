// Runs one S-function block for one simulation, one sample hit per row of U
// (columns: the input elements in port order), as `bqsim drive` does from a
// CSV file, and returns its outputs, one row per hit, with the hit times.
//   name, params, inw, outw, folder: as for BQ_SFUN; T: its sample period.
// A block without inputs takes the number of hits in place of U. ft, its
// direct feedthrough, is 1 for a block with inputs unless given.
function [Y, t] = bq_xcos_drive(name, params, U, inw, outw, T, folder, ft)
    if argn(2) < 7 then
        folder = "";
    end
    if argn(2) < 8 then
        ft = bool2s(sum(inw) > 0);
    end
    if type(params) <> 15 then
        params = list(params);
    end
    inputs = sum(inw);
    if inputs == 0 then
        rows = U;
    else
        rows = size(U, 1);
    end
    if rows < 1 | (inputs > 0 & size(U, 2) <> inputs) then
        error(msprintf("bq_xcos_drive %s: U has %d columns and the block takes %d inputs: give one column per input element", name, size(U, 2), sum(inw)));
    end
    scs_m = scicos_diagram();
    scs_m.props.tf = (rows - 1) * T + T / 2;
    clk = SampleCLK("define");
    clk.graphics.exprs = [string(T); "0"];
    clk.model.rpar = [T; 0];
    split = CLKSPLIT_f("define");
    blk = BQ_SFUN("define");
    blk.graphics.exprs = [name; folder; bq_xcos_text(params); bq_xcos_text(inw(:)); ..
                          bq_xcos_text(outw(:)); string(ft); "0"];
    blk.model = bq_sfun_model(blk.model, name, folder, params, inw, outw, ft, 0);
    if inputs > 0 then
        // clock -> split -> the source and the block; the source -> the block
        b = 3;
        objs = list(clk, split, blk, bq_xcos_feed_block(U, inw));
        links = list(list([1 1 0], [2 1 1], 5), list([2 1 0], [4 1 1], 5), list([2 2 0], [3 1 1], 5));
        for p = 1:size(inw, "*")
            links($ + 1) = list([4 p 0], [3 p 1], 1);
        end
    else
        b = 2;
        objs = list(clk, blk);
        links = list(list([1 1 0], [2 1 1], 5));
    end
    for p = 1:size(outw, "*")
        sink = TOWS_c("define");
        sink.graphics.exprs = [string(rows); "bqxcosy" + string(p); "1"];
        objs($ + 1) = sink;
        links($ + 1) = list([b p 0], [size(objs) 1 1], 1);
    end
    scs_m = bq_xcos_wire(scs_m, objs, links);
    Info = scicos_simulate(scs_m, list(), "nw");
    Y = [];
    for p = 1:size(outw, "*")
        // scicos reports some failures through messagebox alone.
        if ~exists("bqxcosy" + string(p)) then
            error(msprintf("bq_xcos_drive %s: the simulation gave no outputs (see the messages above)", name));
        end
        execstr("v = bqxcosy" + string(p) + ";");
        Y = [Y, v.values];
        t = v.time;
    end
endfunction
