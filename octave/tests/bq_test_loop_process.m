## The loop around processes of a user's choice. Each exact critical point is
## the gain margin of the discretised process with its dead time; here it is
## checked against bq_crit's reading of the exact coefficients where those
## fit its third-order model, against a frequency-response search of a
## discretisation made in this file where they do not, and the loop's output
## against the discretised process driven by the loop's input.
function bq_test_loop_process ()
  readme = {"num", 1.5, "den", conv(conv([0.8 1], [2.5 1]), [4 1])};
  cases = {
    # options,                                           hits,  bound on the estimate's error
    readme,                                              10000, 0.005
    {"num", 2, "den", conv([2 1], [5 1]), "delay", 1},   10000, 0.001   # third order with the delay
    [readme {"delay", 2}],                               2000,  Inf     # beyond the model
    {"num", 1, "den", [1 1]},                            10,    Inf     # crossover at z = -1
  };
  for i = 1:rows (cases)
    [options, hits, bound] = cases{i,:};
    png = [tempname() ".png"];
    unwind_protect
      s = bq_selftune_loop (png, options{:}, "hits", hits);
      assert (png_signature (png), [137 80 78 71 13 10 26 10]);
    unwind_protect_cleanup
      if (exist (png, "file"))
        delete (png);
      endif
    end_unwind_protect
    label = disp_process (s);
    printf ("%s: critical gain %.6g (exact %.6g, error %+.3g %%), period %.6g (exact %.6g, error %+.3g %%)\n",
            label, s.estimated.Kc, s.exact.Kc, 100 * s.rel_error.Kc,
            s.estimated.Tc, s.exact.Tc, 100 * s.rel_error.Tc);

    # The loop's output is the discretised process's response to its input.
    assert (s.y, filter (s.exact.num, s.exact.den, s.u), 1e-12 * max (1, max (abs (s.y))));

    [Kc, Tc] = crossover (s.process, s.T);
    assert (s.exact.Kc, Kc, 1e-8 * Kc);
    assert (s.exact.Tc, Tc, 1e-8 * Tc);
    if (numel (s.exact.den) - 1 <= 3)
      # bq_crit's 6.28318 for 2*pi leaves its period 8.4e-7 short.
      pair = bq_crit_of (s.exact.theta, s.T);
      assert (pair(1) / bq_tuning ().scale, s.exact.Kc, 1e-9 * s.exact.Kc);
      assert (pair(2), s.exact.Tc, 1e-6 * s.exact.Tc);
    else
      assert (s.exact.theta, []);
    endif
    assert ([s.rel_error.Kc s.rel_error.Tc],
            ([s.Kc(end) s.Tc(end)] - [s.exact.Kc s.exact.Tc]) ./ [s.exact.Kc s.exact.Tc]);
    assert (abs ([s.rel_error.Kc s.rel_error.Tc]) < bound, label);
  endfor
endfunction

function text = disp_process (s)
  text = sprintf ("%s/%s, delay %d", mat2str (s.process.num, 6), mat2str (s.process.den, 6),
                  s.process.delay);
endfunction

## The critical gain and period of c2d(num/den, T, "zoh") z^-delay from its
## frequency response: the discretisation from the matrix exponential of a
## companion form, the phase crossover searched on the unit circle.
function [Kc, Tc] = crossover (process, T)
  den = process.den / process.den(1);
  n = numel (den) - 1;
  c = process.num / process.den(1);
  c = [zeros(1, n - numel (c)) c];
  A = [-den(2:end); eye(n - 1) zeros(n - 1, 1)];
  M = expm ([A [1; zeros(n - 1, 1)]; zeros(1, n + 1)] * T);
  Ad = M(1:n, 1:n);
  Bd = M(1:n, n + 1);
  H = @(w) c * ((exp (1i * w * T) * eye (n) - Ad) \ Bd) * exp (-1i * w * T * process.delay);
  w = linspace (pi / T / 1e4, pi / T, 4000);
  h = arrayfun (H, w);
  k = find (sign (imag (h(1:end-1))) != sign (imag (h(2:end))) & real (h(2:end)) < 0, 1);
  if (isempty (k))
    assert (abs (imag (h(end))) < 1e-12 && real (h(end)) < 0);  # crossover at z = -1
    Kc = -1 / real (h(end));
    Tc = T;   # bq_crit's reading of a pole at z = -1
  else
    wc = fzero (@(w) imag (H (w)), w([k k+1]), optimset ("TolX", 1e-14));
    Kc = -1 / real (H (wc));
    Tc = 2 * pi / wc;
  endif
endfunction

function p = bq_crit_of (theta, T)
  bq_crit ([], [], [], 0, T);
  p = bq_crit ([], [], theta, 3, T);
  bq_crit ([], [], [], 9, T);
endfunction

function signature = png_signature (png)
  fid = fopen (png, "r");
  signature = fread (fid, 8, "uint8")';
  fclose (fid);
endfunction
