// <-- CLI SHELL MODE -->
// <-- NO CHECK REF -->
// bq_prbs in Xcos gives bqsim's prbs sequence bit for bit (bqsim's logs of
// tests/fixtures/prbs.toml for each amplitude and seed), and refuses a seed
// that is no whole number with one error naming the block.
// test_run's own messagebox prints scicos's messages.
ref = getenv("BQ_XCOS_REF");
for c = list([0.4, 7], [1.5, -3], [0.25, 123456789])
    B = csvRead(msprintf("%s/prbs_%g_%d.csv", ref, c(1), c(2)), ",", ".", "double", [], [], [], 1);
    [Y, t] = bq_xcos_drive("bq_prbs", list(1, c(1), c(2)), size(B, 1), [], 1, 1);
    assert_checkequal(t, B(:, 1));
    assert_checkequal(Y, B(:, 2));
end
ierr = execstr("bq_xcos_drive(""bq_prbs"", list(1, 0.4, 2.5), 3, [], 1, 1)", "errcatch");
assert_checktrue(ierr <> 0);
m = strcat(lasterror(), " ");
assert_checktrue(strindex(m, "bq_prbs") <> [] & strindex(m, "seed") <> []);
