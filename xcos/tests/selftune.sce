// The demo loop as an Xcos diagram against `bqsim run` of the same loop, for
// the README's process and for a lag with a dead time of two samples: the
// process coefficients, the log's columns and rows, the final critical point
// against the exact one and bqsim's, and how far y drifts from bqsim's.
exec(getenv("BQ_XCOS_TESTS") + "/prelude.sce", -1);
ref = getenv("BQ_XCOS_REF");
work = getenv("BQ_XCOS_WORK");

// Scilab's discretisation, read as bqsim's summary reads a model: the six
// numbers b0 b1 b2 a1 a2 a3 of G(z) over z^3 (docs/models.md).
function six = model_numbers(bz, az, d)
    N = size(az, "*") - 1;
    six = [zeros(1, d), bz(2:$), zeros(1, 3 - N), az(2:$), zeros(1, 3 - N)];
endfunction

// name (of bqsim's files), num, den, dead time in samples
cases = list(list("readme", 1, [6 11 6 1], 0), list("lag_deadtime", 1, [3 1], 2));
for c = 1:size(cases)
    cs = cases(c);
    [name, num, den, dead] = cs(:);
    exact = csvRead(ref + "/" + name + ".exact.csv", ",", ".", "double");
    B = csvRead(ref + "/" + name + ".csv", ",", ".", "double", [], [], [], 1);
    header = mgetl(ref + "/" + name + ".csv", 1);

    [bz, az] = bq_xcos_zoh(num, den, 1, dead);
    six = model_numbers(bz, az, dead);
    gap = abs(six - exact(3:8));
    mprintf("%s: Scilab''s ZOH model vs bqsim''s, largest relative gap %.2g\n", name, max(gap(exact(3:8) <> 0) ./ abs(exact(3:8)(exact(3:8) <> 0))));
    bq_check(and(gap <= 1e-14 * abs(exact(3:8))), msprintf("%s: Scilab''s ZOH model differs from bqsim''s by %s", ..
             name, strcat(string(gap ./ abs(exact(3:8))), " ")));

    scs_m = bq_xcos_selftune(num, den, dead, 1, 10001);
    csv = work + "/" + name + ".csv";
    [L, names] = bq_xcos_selftune_run(scs_m, csv);
    bq_check(strcat(names, ",") == header, name + ": the log''s columns are not bqsim''s: " + strcat(names, ","));
    bq_check(and(size(L) == size(B)), msprintf("%s: %d x %d log, bqsim %d x %d", name, size(L, 1), size(L, 2), size(B, 1), size(B, 2)));
    // The clock and the square wave fall on the same hits as bqsim's.
    bq_check(and(bq_same(L(:, 1:2), B(:, 1:2))), name + ": time or setpoint differ from bqsim''s");
    written = csvRead(csv, ",", ".", "double", [], [], [], 1);
    bq_check(and(bq_same(written, L)), name + ": the CSV file does not hold the log");
    bq_check(mgetl(csv, 1) == header, name + ": the CSV file''s header is not bqsim''s");

    final = [1e4 * L($, 11), L($, 12)];
    vsexact = final ./ exact(1:2) - 1;
    vsbqsim = L($, 11:12) ./ B($, 11:12) - 1;
    [dmax, at] = max(abs(L(:, 3) - B(:, 3)));
    mprintf("%s: critical gain %.9g, period %.9g; vs exact %+.3e %+.3e; vs bqsim %+.3e %+.3e; ", ..
            name, final(1), final(2), vsexact(1), vsexact(2), vsbqsim(1), vsbqsim(2));
    mprintf("largest |y - bqsim''s y| %.3g at t = %g (y %.6g)\n", dmax, L(at, 1), B(at, 3));
    bq_check(and(abs(vsexact) < 0.01), name + ": the final critical point is not within 1 % of the exact one");
    bq_check(and(abs(vsbqsim) < 1e-3), name + ": the final critical point is not within 1e-3 of bqsim''s");
    // Rounding apart, the two loops are one: a slip in the diagram shows far above this.
    bq_check(dmax < 1e-10, msprintf("%s: y differs from bqsim''s by %g", name, dmax));
end
