## bq_selftune_loop is the loop of `bqsim run MODEL`: for the same settings,
## the demo's and others set on both sides, y agrees to 1e-10 at every one of
## 10^4 hits, and the estimate and the critical pair closely. The dither is
## the prbs block's sequence for any seed, and the process discretised by c2d
## has bqsim's own coefficients to rounding.
function bq_test_loop_bqsim (bqsim, model)
  dir = tempname ();
  mkdir (dir);
  unwind_protect
    prbs_matches (bqsim, dir);

    N = 10000;
    # Another process, setpoint and dither: bqsim's overrides and the same
    # settings for the Octave loop.
    other_sets = {"plant.num=[1.5]", "plant.den=[8.0,15.2,7.3,1.0]", "setpoint.low=-0.5", ...
                  "setpoint.high=1.5", "setpoint.wave_period=300.0", "dither.amplitude=0.3", ...
                  "dither.seed=-5", "dither.until=6000.0"};
    other_options = {"num", 1.5, "den", [8 15.2 7.3 1], "low", -0.5, "high", 1.5, ...
                     "wave_period", 300, "dither", 0.3, "seed", -5, "dither_until", 6000};
    cases = {
      # bqsim --set overrides, the Octave loop's options
      {},                      {}
      other_sets,              other_options
    };
    for i = 1:rows (cases)
      [log, summary] = run_bqsim (bqsim, model, cases{i, 1}, N, dir);
      # The demo's own settings, given explicitly so that the test does not
      # lean on the Octave loop's defaults.
      s = bq_selftune_loop ("num", 1, "den", [6 11 6 1], "period", 1, "hits", N,
                            "low", 0, "high", 1, "wave_period", 400,
                            "dither", 0.4, "seed", 7, "dither_until", Inf, cases{i, 2}{:});
      label = sprintf ("case %d", i);
      assert (rows (log.time), N, label);
      assert (log.time, s.t, 0);
      assert (log.setpoint, s.r, 0);
      # bqsim steps its own ZOH state space, the Octave loop c2d's
      # difference equation: the same process to rounding.
      dmodel = max (abs (summary.loop.exact_model(:)' - s.exact.theta) ./ abs (s.exact.theta));
      assert (dmodel <= 1e-13, "%s: the discretised process differs by %.3g relatively", label,
              dmodel);
      dy = max (abs (log.y - s.y));
      assert (dy <= 1e-10, "%s: y differs by %.3g", label, dy);
      du = max (abs (log.u - s.u));
      assert (du <= 1e-10, "%s: u differs by %.3g", label, du);
      dtheta = max (max (abs (log.theta - s.theta) ./ max (abs (s.theta), 1)));
      assert (dtheta <= 1e-8, "%s: the estimate differs by %.3g", label, dtheta);
      dpair = max (max (abs (log.pair - s.pair) ./ abs (s.pair)));
      assert (dpair <= 1e-8, "%s: the critical pair differs by %.3g relatively", label, dpair);
      printf (["%s: largest differences over %d hits: y %.2g, u %.2g, estimate %.2g, pair " ...
               "%.2g (relative); process coefficients %.2g (relative)\n"],
              label, N, dy, du, dtheta, dpair, dmodel);
    endfor
  unwind_protect_cleanup
    confirm_recursive_rmdir (false, "local");
    rmdir (dir, "s");
  end_unwind_protect
endfunction

## bq_prbs gives a prbs block's output for seeds from zero to the ends of the
## block's integer range, and for amplitudes of both signs; it refuses bad
## arguments in one line.
function prbs_matches (bqsim, dir)
  file = fullfile (dir, "prbs.toml");
  out = fullfile (dir, "prbs.csv");
  n = 2000;
  cases = {
    # seed as TOML,             as Octave,  amplitude
    "0",                        0,          0.3
    "7",                        7,          1
    "-5",                       -5,         0.4
    "4611686018427387904",      2^62,       -2.5
    "-9223372036854775808",     -2^63,      1e-3
  };
  for i = 1:rows (cases)
    fid = fopen (file, "w");
    fprintf (fid, ["period = 1.0\nstop = %d.0\n[blocks.dither]\ntype = \"prbs\"\n" ...
                   "amplitude = %.17g\nseed = %s\n[log]\nsignals = [\"dither:0\"]\n"],
             n - 1, cases{i, 3}, cases{i, 1});
    fclose (fid);
    cmd = sprintf ("'%s' run '%s' --quiet --output '%s' 2>&1", bqsim, file, out);
    [status, text] = system (cmd);
    assert (status == 0, "%s failed:\n%s", cmd, text);
    native = dlmread (out, ",", 1, 0)(:, 2);
    d = bq_prbs (n, cases{i, 3}, cases{i, 2});
    assert (size (d), [n 1]);
    k = find (d != native, 1);
    assert (isempty (k), "seed %s: hit %d: %g from bq_prbs, %g from the prbs block",
            cases{i, 1}, k - 1, d(k), native(k));
  endfor
  assert (size (bq_prbs (0, 1, 1)), [0 1]);
  refused = {
    # arguments,          the error
    {5, 1},               "bq_prbs: call d = bq_prbs (n, amplitude, seed)"
    {-1, 1, 1},           "bq_prbs: n must be a whole number of hits from 0 to 2^31"
    {2.5, 1, 1},          "bq_prbs: n must be a whole number of hits from 0 to 2^31"
    {5, NaN, 1},          "bq_prbs: amplitude must be a finite number"
    {5, 1, 0.5},          "bq_prbs: seed must be a whole number in [-2^63, 2^63)"
    {5, 1, 2^63},         "bq_prbs: seed must be a whole number in [-2^63, 2^63)"
    {5, 1, int8(3)},      "bq_prbs: seed must be a whole number in [-2^63, 2^63)"
  };
  for i = 1:rows (refused)
    message = "";
    try
      bq_prbs (refused{i, 1}{:});
    catch err
      message = err.message;
    end_try_catch
    assert (message, refused{i, 2});
  endfor
endfunction

## bqsim's log of MODEL with the overrides SETS for N hits, by column name,
## and its JSON summary.
function [log, summary] = run_bqsim (bqsim, model, sets, N, dir)
  out = fullfile (dir, "run.csv");
  json = fullfile (dir, "run.json");
  args = "";
  if (! isempty (sets))
    args = sprintf (" --set '%s'", sets{:});
  endif
  cmd = sprintf ("'%s' run '%s'%s --stop %d --quiet --output '%s' --summary '%s' 2>&1", bqsim,
                 model, args, N - 1, out, json);
  [status, text] = system (cmd);
  assert (status == 0, "%s failed:\n%s", cmd, text);
  fid = fopen (out);
  header = strsplit (fgetl (fid), ",");
  fclose (fid);
  data = dlmread (out, ",", 1, 0);
  column = @(name) data(:, find (strcmp (header, name)));
  log.time = column ("time");
  log.setpoint = column ("setpoint:0[0]");
  log.y = column ("plant:0[0]");
  log.u = column ("plant_input:0[0]");
  log.theta = cell2mat (arrayfun (@(j) column (sprintf ("estimator:0[%d]", j)), 0:5,
                                  "uniformoutput", false));
  log.pair = [column("critical:0[0]") column("critical:0[1]")];
  summary = jsondecode (fileread (json));
endfunction
