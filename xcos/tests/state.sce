// A block library stays loaded from run to run: its module state carries
// into the next run and is shared by every instance; bq_xcos_unload gives the
// next run a fresh load.
exec(getenv("BQ_XCOS_TESTS") + "/prelude.sce", -1);
golden = getenv("BQ_GOLDEN");
function v = read_csv(file)
    v = csvRead(file, ",", ".", "double", [], [], [], 1);
endfunction

// The estimator resets nothing between runs: a trace cut in two runs gives
// the outputs of one.
U = read_csv(golden + "/est_long.in.csv");
W = read_csv(golden + "/est_long.out.csv");
n = 500;
bq_xcos_unload("bq_estim");
Y1 = bq_xcos_drive("bq_estim", list(1), U(1:n, :), [1; 1], 6, 1);
Y2 = bq_xcos_drive("bq_estim", list(1), U(n + 1:2 * n, :), [1; 1], 6, 1);
bq_check(and(bq_same([Y1; Y2], W(1:2 * n, 2:$))), "a second run did not continue from the first");

// After an unload the estimator starts again from its load values.
bq_check(bq_xcos_unload("bq_estim"), "bq_estim was not loaded");
bq_check(~bq_xcos_unload("bq_estim"), "bq_estim unloaded twice");
Y3 = bq_xcos_drive("bq_estim", list(1), U(1:n, :), [1; 1], 6, 1);
bq_check(and(bq_same(Y3, W(1:n, 2:$))), "a run after the unload did not start afresh");

// The PI controller clears its integrator at the start of every run.
U = read_csv(golden + "/pi_worked.in.csv");
W = read_csv(golden + "/pi_worked.out.csv");
for run = 1:2
    Y = bq_xcos_drive("bq_loopctl", list(0.83), U, [1; 2], 1, 0.83);
    bq_check(and(bq_same(Y, W(:, 2:$))), msprintf("bq_loopctl run %d differs from the trace", run));
end

// Two estimators in one diagram share one estimate: per hit, their two output
// calls are two steps of the estimator that one instance fed each input twice
// makes.
U = read_csv(golden + "/est_pauses.in.csv");
U = U(1:300, :);
bq_xcos_unload("bq_estim");
S = bq_xcos_drive("bq_estim", list(1), U(ceil((1:600) / 2), :), [1; 1], 6, 1);
bq_xcos_unload("bq_estim");
clk = SampleCLK("define");
clk.graphics.exprs = ["1"; "0"];
est = BQ_SFUN("define");
est.graphics.exprs = ["bq_estim"; ""; "list(1)"; "[1; 1]"; "6"; "1"; "0"];
est.model = bq_sfun_model(est.model, "bq_estim", "", list(1), [1; 1], 6, 1, 0);
[sinkA, sinkB] = (TOWS_c("define"), TOWS_c("define"));
sinkA.graphics.exprs = ["300"; "bqa"; "1"];
sinkB.graphics.exprs = ["300"; "bqb"; "1"];
s = CLKSPLIT_f("define");
objs = list(clk, s, s, s, bq_xcos_feed_block(U, [1; 1]), bq_xcos_feed_block(U, [1; 1]), est, est, sinkA, sinkB);
links = list(list([1 1 0], [2 1 1], 5), list([2 1 0], [5 1 1], 5), list([2 2 0], [3 1 1], 5), ..
             list([3 1 0], [6 1 1], 5), list([3 2 0], [4 1 1], 5), list([4 1 0], [7 1 1], 5), ..
             list([4 2 0], [8 1 1], 5), list([5 1 0], [7 1 1], 1), list([5 2 0], [7 2 1], 1), ..
             list([6 1 0], [8 1 1], 1), list([6 2 0], [8 2 1], 1), list([7 1 0], [9 1 1], 1), ..
             list([8 1 0], [10 1 1], 1));
scs_m = scicos_diagram();
scs_m.props.tf = 299.5;
scs_m = bq_xcos_wire(scs_m, objs, links);
scicos_simulate(scs_m, list(), "nw");
A = bqa.values;
B = bqb.values;
odd = S(1:2:$, :);
even = S(2:2:$, :);
first = and(bq_same(A, odd), "c") & and(bq_same(B, even), "c");
second = and(bq_same(B, odd), "c") & and(bq_same(A, even), "c");
bq_check(and(first | second), "two instances did not share one estimate");
bq_check(or(A <> B), "the two instances gave the same outputs: the test shows nothing");
mprintf("state carried between runs, shared by instances, reset by bq_xcos_unload\n");
