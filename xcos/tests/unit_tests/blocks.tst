// <-- CLI SHELL MODE -->
// <-- NO CHECK REF -->
// The interface functions: each block's ports, event input and host
// settings from "define", and a new period T from its dialog, evaluated as
// Xcos evaluates a diagram's blocks before a run; the palette headless.

// gui, library, input widths, output widths, dialog exprs, the parameters they give
cases = list(list("BQ_ESTIM", "bq_estim", [1; 1], 6, "0.25", list(0.25)), ..
             list("BQ_CRIT", "bq_crit", 6, 2, "2", list(2)), ..
             list("BQ_LOOPCTL", "bq_loopctl", [1; 2], 1, "0.5", list(0.5)), ..
             list("BQ_PRBS", "bq_prbs", [], 1, ["0.5"; "1.5"; "-3"], list(0.5, 1.5, -3)));
funcprot(0);
getvalue = setvalue;
scicos_getvalue = setvalue;
%scicos_context = struct();
%scicos_prob = %f;
for c = 1:size(cases)
    cs = cases(c);
    [gui, name, inw, outw, exprs, params] = cs(:);
    execstr("blk = " + gui + "(""define"");");
    assert_checkequal(blk.gui, gui);
    assert_checkequal(blk.model.sim, list("bq_sfun_xcos", 4));
    assert_checkequal(blk.model.in, inw);
    assert_checkequal(blk.model.out, outw);
    assert_checkequal(blk.model.evtin, 1);
    assert_checkequal(blk.model.dep_ut, [size(inw, "*") > 0, %f]);
    // What BQ_SFUN would give the same block: the host reads the same settings.
    want = bq_sfun_model(blk.model, name, "", params, inw, outw, bool2s(size(inw, "*") > 0), 0);
    blk.graphics.exprs = exprs;
    execstr("blk = " + gui + "(""set"", blk);");
    assert_checkequal(blk.graphics.exprs, exprs);
    assert_checkequal(blk.model.rpar, want.rpar);
    assert_checkequal(blk.model.ipar, want.ipar);
end

// The palette holds the five blocks; headless, the loader adds it nowhere.
pal = bq_xcos_palette();
assert_checkequal(pal.blockNames(:)', ["BQ_ESTIM", "BQ_CRIT", "BQ_LOOPCTL", "BQ_PRBS", "BQ_SFUN"]);
assert_checkfalse(bq_xcos_add_palette());
