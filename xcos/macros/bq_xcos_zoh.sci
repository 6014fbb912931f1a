// The process num(s) / den(s) (coefficients in descending powers of s) held
// by a zero-order hold of period T, with a dead time of d samples:
// G(z) = bz(z) / az(z), rows of coefficients in descending powers of z, az
// monic of degree n + d and bz of degree n at most. Scilab's own exact
// discretisation (dscr); it agrees with bqsim's to 1e-14 relative, coefficient
// by coefficient (the test xcos_selftune).
function [bz, az] = bq_xcos_zoh(num, den, T, d)
    if d < 0 | d <> round(d) then
        error(msprintf("bq_xcos_zoh: dead time of %g samples: give a whole number of 0 or more", d));
    end
    G = syslin("c", poly(num($:-1:1), "s", "c"), poly(den($:-1:1), "s", "c"));
    [Ds, N, chi] = ss2tf(dscr(tf2ss(G), T), "b");
    c = coeff(chi);
    n = coeff(N + Ds * chi);
    n = [n, zeros(1, size(c, "*") - size(n, "*"))];
    bz = n($:-1:1) / c($);
    az = [c($:-1:1) / c($), zeros(1, d)];
endfunction
