// Each mistake gives one Xcos error, on one line, that names the block and
// the fix; the runs after them in the same process still give the right
// outputs, and Scilab then exits cleanly.
exec(getenv("BQ_XCOS_TESTS") + "/prelude.sce", -1);

// A bq_crit block as BQ_SFUN defines it, with exprs changed as given.
function blk = crit_block(evtin, always)
    blk = BQ_SFUN("define");
    o = blk.model;
    o.evtin = evtin;
    o.dep_ut = [%t, always];
    blk.model = o;
endfunction

// clock -> source -> block -> sink; the block's own event input, when it has
// one, from the clock through a split.
function [msg, msglines] = run_wired(blk)
    U = ones(3, 6);
    clk = SampleCLK("define");
    clk.graphics.exprs = ["1"; "0"];
    sink = TOWS_c("define");
    sink.graphics.exprs = ["3"; "bqxcoserr"; "1"];
    feed = bq_xcos_feed_block(U, 6);
    if size(blk.model.evtin, "*") > 0 then
        objs = list(clk, CLKSPLIT_f("define"), feed, blk, sink);
        links = list(list([1 1 0], [2 1 1], 5), list([2 1 0], [3 1 1], 5), ..
                     list([2 2 0], [4 1 1], 5), list([3 1 0], [4 1 1], 1), list([4 1 0], [5 1 1], 1));
    else
        objs = list(clk, feed, blk, sink);
        links = list(list([1 1 0], [2 1 1], 5), list([2 1 0], [3 1 1], 1), list([3 1 0], [4 1 1], 1));
    end
    scs_m = scicos_diagram();
    scs_m.props.tf = 2.5;
    scs_m = bq_xcos_wire(scs_m, objs, links);
    [msg, msglines] = bq_error_of("scicos_simulate(scs_m, list(), ""nw"")");
endfunction

fixtures = getenv("BQ_FIXTURES");
V = [0.04, 0.06, 0.004, -1.3, 0.4, -0.01];
cases = list( ..
  list("bq_xcos_drive(""bq_crit"", list(1), ones(3, 5), 5, 2, 1)", ..
       "bq_crit (Xcos block", "input widths [5] in Xcos, the S-function declares [6]: set the block''s input widths to [6]"), ..
  list("bq_xcos_drive(""bq_crit"", list(1), ones(3, 6), 6, 3, 1)", ..
       "bq_crit (Xcos block", "set the block''s output widths to [2]"), ..
  list("bq_xcos_drive(""bq_crit"", list(1, 2), ones(3, 6), 6, 2, 1)", ..
       "bq_crit (Xcos block", "expects 1 dialog parameter, 2 supplied"), ..
  list("bq_xcos_drive(""bq_crit"", list(1), ones(3, 6), 6, 2, 1, """", 0)", ..
       "bq_crit (Xcos block", "set its feedthrough to 1"), ..
  list("bq_xcos_drive(""bq_nope"", list(1), ones(3, 6), 6, 2, 1)", ..
       "bq_nope (Xcos block", "block library bq_nope.mexa64 not found in"), ..
  list("bq_xcos_drive(""not_a_block"", list(1), 5, [], 1, 1, fixtures, 0)", ..
       "not_a_block (Xcos block", "has no mexFunction entry"), ..
  list("bq_xcos_drive(""bq_nohost"", list(1), 5, [], 1, 1, fixtures, 0)", ..
       "bq_nohost (Xcos block", "built without the host''s set-up path"), ..
  list("bq_xcos_drive(""bq_fail"", list(1), 5, [], 1, 1, fixtures, 0)", ..
       "bq_fail (Xcos block", "at hit 3 (t = 3): the input left its range"), ..
  list("bq_xcos_drive(""bq_crit"", list(2), ones(3, 6), 6, 2, 1)", ..
       "bq_crit (Xcos block", "activated at t = 1, which is no sample hit of its sample time 2: drive its event input from a clock of period 2"), ..
  list("run_wired(crit_block([], %f))", ..
       "bq_crit (Xcos block", "has no event input and would inherit its activations"), ..
  list("run_wired(crit_block(1, %t))", ..
       "bq_crit (Xcos block", "is always active (dep_ut(2) true)"));
for i = 1:size(cases)
    c = cases(i);
    if part(c(1), 1:9) == "run_wired" then
        execstr("[msg, msglines] = " + c(1));
    else
        [msg, msglines] = bq_error_of(c(1));
    end
    bq_check(strindex(msg, c(2)) <> [], msprintf("case %d: the error does not name the block: %s", i, msg));
    bq_check(strindex(msg, c(3)) <> [], msprintf("case %d: the error lacks ''%s'': %s", i, c(3), msg));
    // The host's message is one line of the error, after scicos's heading.
    bq_check(size(grep(msglines, c(2)), "*") == 1, msprintf("case %d: the block is named on %d msglines", i, size(grep(msglines, c(2)), "*")));
    // A good run after each error.
    [Y, t] = bq_xcos_drive("bq_crit", list(1), V, 6, 2, 1);
    bq_check(and(bq_same(Y, [0.0009555052822966311, 5.828047934313572])), msprintf("case %d: the run after it gave %.17g %.17g", i, Y(1), Y(2)));
end
mprintf("%d errors named their block and fix\n", size(cases));
