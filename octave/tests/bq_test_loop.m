## The self-tuning loop in Octave converges: after 10^4 hits the critical
## gain and period are within 1 % of the critical point of the exactly
## discretised process, found here from the closed-loop roots and not by
## bq_crit, and the output tracks the setpoint. The plot is written. The
## exact point the loop returns is the same one.
function bq_test_loop ()
  png = [tempname() ".png"];
  unwind_protect
    s = bq_selftune_loop (png);
    fid = fopen (png, "r");
    signature = fread (fid, 8, "uint8")';
    fclose (fid);
    assert (signature, [137 80 78 71 13 10 26 10]);
  unwind_protect_cleanup
    if (exist (png, "file"))
      delete (png);
    endif
  end_unwind_protect

  pkg load control
  G = c2d (tf (1, conv (conv ([1 1], [2 1]), [3 1])), 1, "zoh");
  [num, den] = tfdata (G, "v");
  num = [zeros(1, 4 - numel (num)) num];
  [Kc, Tc] = critical_point (num, den, 1);
  printf ("critical gain %.6g (exact %.6g), period %.6g (exact %.6g)\n",
          s.Kc(end), Kc, s.Tc(end), Tc);
  assert (s.Kc(end), Kc, 0.01 * Kc);
  assert (s.Tc(end), Tc, 0.01 * Tc);
  assert ([s.exact.Kc s.exact.Tc], [Kc Tc], 1e-9 * [Kc Tc]);

  # Over the last quarter of each of the last ten setpoint levels, the mean
  # output is the setpoint; the dither leaves a ripple around it.
  half = 200;
  for level = numel (s.t) / half - 9 : numel (s.t) / half
    k = (level - 1) * half + (3 * half / 4 + 1 : half);
    assert (mean (s.y(k)), s.r(k(1)), 0.1);
  endfor
endfunction

## The gain at which the closed loop den + K num first has a pole on the unit
## circle, and the period of the oscillation there.
function [Kc, Tc] = critical_point (num, den, T)
  radius = @(K) max (abs (roots (den + K * num)));
  Kc = fzero (@(K) radius (K) - 1, [0.1 100], optimset ("TolX", 1e-12));
  poles = roots (den + Kc * num);
  [~, i] = max (abs (poles) .* (imag (poles) > 0));
  Tc = 2 * pi * T / angle (poles(i));
endfunction
