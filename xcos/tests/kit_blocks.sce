// Blocks built out of tree with the installed kit run in Xcos diagrams: one
// with discrete states and work vectors gives bqsim's outputs bit for bit, in
// every run; one with a continuous state follows its analytic solution to
// the solver's tolerance.
exec(getenv("BQ_XCOS_TESTS") + "/prelude.sce", -1);
work = getenv("BQ_KIT_WORK");
blocks = work + "/blocks";
U = csvRead(work + "/in.csv", ",", ".", "double", [], [], [], 1);
B = csvRead(work + "/bqsim.csv", ",", ".", "double", [], [], [], 1);
bq_check(size(B, 1) == size(U, 1), "bqsim wrote no row per input");
for run = 1:2
    Y = bq_xcos_drive("bq_xstate", list(0.5), U, 1, 2, 0.5, blocks);
    same = bq_same(Y, B(:, 2:$));
    if ~and(same) then
        [k, j] = find(~same, 1);
        error(msprintf("bq_xstate run %d, hit %d, column %d: %.17g from Xcos, %.17g from bqsim", ..
              run, k - 1, j, Y(k, j), B(k, j + 1)));
    end
end

// x0*exp(-a*t), sampled by a clock of period 0.1 into a sink.
[a, x0, rtol, atol] = (0.7, 2, 1e-10, 1e-12);
blk = BQ_SFUN("define");
blk.graphics.exprs = ["bq_xdecay"; blocks; "list([0.7, 2])"; "[]"; "1"; "0"; "1"];
blk.model = bq_sfun_model(blk.model, "bq_xdecay", blocks, list([a, x0]), [], 1, 0, 1);
blk.graphics.pein = [];
clk = SampleCLK("define");
clk.graphics.exprs = ["0.1"; "0"];
sink = TOWS_c("define");
sink.graphics.exprs = ["100"; "bqdecay"; "0"];
scs_m = scicos_diagram();
scs_m.props.tf = 5;
scs_m.props.tol = [atol; rtol; 1e-10; 100001; 0; 0; 0];
scs_m = bq_xcos_wire(scs_m, list(blk, clk, sink), list(list([1 1 0], [3 1 1], 1), list([2 1 0], [3 1 1], 5)));
scicos_simulate(scs_m, list(), "nw");
t = bqdecay.time;
y = bqdecay.values;
bq_check(size(t, "*") >= 50, msprintf("%d samples of bq_xdecay", size(t, "*")));
exact = x0 * exp(-a * t);
err = max(abs(y - exact) ./ (rtol * abs(exact) + atol));
// The solver holds each step's local error to the tolerance; over the 50
// samples of the run the global error stays within a few dozen of it.
bq_check(err <= 100, msprintf("bq_xdecay strays %g tolerances from x0*exp(-a*t)", err));
bq_check(abs(y(1) - x0) <= atol, "bq_xdecay does not start from x0");
mprintf("bq_xstate matches bqsim; bq_xdecay within %.2g tolerances of its solution\n", err);
