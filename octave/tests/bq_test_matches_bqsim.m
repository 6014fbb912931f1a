## For the same input sequences, each Octave MEX block gives bit for bit what
## `bqsim drive` gives with the native block (any NaN equal to any NaN). The
## blocks are chained as in the loop: the estimator's output is the
## critical-point block's input, whose pairs feed the controller.
function bq_test_matches_bqsim (bqsim)
  dir = tempname ();
  mkdir (dir);
  unwind_protect
    saved = rand ("state");
    rand ("state", 3);

    uy = process_data (3000);
    theta = compare ("bq_estim", 1, {"u", "y"}, uy, bqsim, dir);

    edges = [0.04 0.06 0.004 -1.3 0.4 -0.01;   # the estimator's load values
             -0.91 0.19 0.93 1.3 0.7 -0.8;     # both candidates accepted
             0.76 -0.92 0.64 1.8 0.3 -1.3;     # first candidate negative
             0.91 0.9 -0.89 -1.7 1.3 0.9;      # negative discriminant
             -0.83 0.34 -0.13 -1.4 -0.8 0.6;   # cosine above 1
             0.8 -0.94 -0.95 0.2 1.8 -0.5;     # fallback
             zeros(1, 6);
             NaN 0.06 0.004 -1.3 0.4 -0.01;
             0.04 Inf 0.004 -1.3 0.4 -0.01];
    thetas = [theta; edges; 2 * rand(500, 6) - 1];
    pairs = compare ("bq_crit", 0.5, {"b0", "b1", "b2", "a1", "a2", "a3"}, thetas, bqsim, dir);

    e = 60 * rand (rows (pairs), 1) - 30;
    pi_in = [e pairs];
    pi_in(end-5, 3) = -20;    # a zero reset time
    pi_in(end-3, 2) = Inf;    # an infinite gain
    pi_in(end-1, 1) = NaN;    # a NaN error, which the integrator keeps
    compare ("bq_loopctl", 0.83, {"e", "Ks", "Tc"}, pi_in, bqsim, dir);
  unwind_protect_cleanup
    rand ("state", saved);
    confirm_recursive_rmdir (false, "local");
    rmdir (dir, "s");
  end_unwind_protect
endfunction

## Input and output of a third-order process under a binary input with short
## and long holds (the estimator pauses on the long ones), ending in a NaN and
## an infinite sample.
function uy = process_data (n)
  b = [0.05 0.1 0.03];
  a = [-1.9 1.18 -0.24];
  u = zeros (n, 1);
  y = zeros (n, 1);
  level = 1;
  left = 0;
  for k = 1:n
    if (left == 0)
      if (rand () < 0.95)
        left = randi (8);
      else
        left = 80;
      endif
      if (rand () < 0.7)
        level = -level;
      endif
    endif
    left -= 1;
    u(k) = level;
    uk = [u(k) u(max(k-1, 1)) u(max(k-2, 1))] .* (k > [0 1 2]);
    yk = [y(max(k-1, 1)) y(max(k-2, 1)) y(max(k-3, 1))] .* (k > [1 2 3]);
    y(k) = b * uk' - a * yk' + 0.001 * randn ();
  endfor
  uy = [u y];
  uy(n-200, 2) = NaN;
  uy(n-100, 1) = Inf;
endfunction

## Runs NAME over the rows of IN both ways; returns the outputs, one row per hit.
function out = compare (name, T, columns, in, bqsim, dir)
  in_file = fullfile (dir, [name "_in.csv"]);
  out_file = fullfile (dir, [name "_out.csv"]);
  write_csv (in_file, columns, in);
  cmd = sprintf ("'%s' drive %s --param %.17g --input '%s' --output '%s' 2>&1", bqsim, name,
                 T, in_file, out_file);
  [status, text] = system (cmd);
  assert (status, 0, sprintf ("%s failed:\n%s", cmd, text));
  native = dlmread (out_file, ",", 1, 0);
  assert (native(:, 1), (0:rows (in) - 1)' * T, 0);
  native = native(:, 2:end);

  feval (name, [], [], [], 0, T);
  out = zeros (size (native));
  for k = 1:rows (in)
    out(k, :) = feval (name, (k - 1) * T, [], in(k, :), 3, T)';
    feval (name, (k - 1) * T, [], in(k, :), 2, T);
  endfor
  feval (name, [], [], [], 9, T);

  same = typecast (out(:), "uint64") == typecast (native(:), "uint64") ...
         | (isnan (out(:)) & isnan (native(:)));
  [k, i] = ind2sub (size (out), find (! same, 1));
  assert (all (same), "%s: hit %d, output %d: %.17g from Octave, %.17g from bqsim drive",
          name, k - 1, i, out(k, i), native(k, i));
  assert (any (isnan (out(:))) && ! all (isnan (out(:))), "%s: no NaN case reached", name);
endfunction

## Numbers as text that reads back to the same double; NaN and infinities as
## bqsim reads them.
function write_csv (file, columns, data)
  fmt = [strjoin(repmat ({"%.17g"}, 1, numel (columns)), ","), "\n"];
  text = sprintf (fmt, data');
  text = strrep (strrep (text, "NaN", "nan"), "Inf", "inf");
  fid = fopen (file, "w");
  fprintf (fid, "%s\n%s", strjoin (columns, ","), text);
  fclose (fid);
endfunction
