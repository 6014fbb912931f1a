// <-- CLI SHELL MODE -->
// <-- NO CHECK REF -->
// bq_xcos_zoh against the zero-order hold worked out by hand for first-order
// processes, with and without feedthrough and dead time; and its refusal of
// a dead time that is no whole number of samples.
T = 0.5;
p = exp(-T);
// num, den, dead time; the bz and az it must give
cases = list(list(1, [1 1], 0, [0, 1 - p], [1, -p]), ..
             list(2, [4 1], 0, [0, 2 * (1 - exp(-T / 4))], [1, -exp(-T / 4)]), ..
             list([1 2], [1 1], 0, [1, 1 - 2 * p], [1, -p]), ..
             list(1, [1 1], 2, [0, 1 - p], [1, -p, 0, 0]));
for c = 1:size(cases)
    cs = cases(c);
    [num, den, dead, bz, az] = cs(:);
    [gb, ga] = bq_xcos_zoh(num, den, T, dead);
    assert_checkalmostequal(gb, bz, 1e-14, 1e-16);
    assert_checkalmostequal(ga, az, 1e-14, 1e-16);
end
ierr = execstr("bq_xcos_zoh(1, [1 1], T, 1.5)", "errcatch");
assert_checktrue(ierr <> 0);
assert_checktrue(strindex(lasterror(), "whole number") <> []);
