## Every bad option of the loop ends in one clear error before the run, and
## no plot file is written or touched; the calls of earlier versions still work.
function bq_test_loop_args ()
  dir = tempname ();
  mkdir (dir);
  unwind_protect
    png = fullfile (dir, "loop.png");
    kept = fullfile (dir, "kept.png");
    fid = fopen (kept, "w");
    fputs (fid, "not a plot");
    fclose (fid);
    err = "bq_selftune_loop: ";
    cases = {
      # arguments,                                 expected part of the message
      {png, "hits"},                               "option 'hits' has no value: give name, value pairs after the plot file"
      {"hits", 10, "seed"},                        "option 'seed' has no value"
      {"gian", 2},                                 "unknown option 'gian': the options are num, den, gain, delay, period"
      {png, 3, 10},                                "argument 2 must be an option name (got a 1-by-1 double)"
      {"num", [1 NaN]},                            "option 'num' must be a vector of finite real coefficients in descending powers of s (got a 1-by-2 double)"
      {"den", "s+1"},                              "option 'den' must be a vector of finite real coefficients in descending powers of s (got 's+1')"
      {"num", [0 0]},                              "option 'num' is all zeros"
      {"den", 5},                                  "option 'den' is a constant"
      {"num", [1 1], "den", [0 1 1]},              "the process num/den is not strictly proper (degree 1 over 1): the loop needs y(k) from inputs before k, so give num a lower degree than den"
      {"num", -1},                                 "the process's gain at low frequencies is negative (-1): the controller's gains are positive, so change the sign of num or gain"
      {"gain", 0},                                 "option 'gain' must be a finite nonzero number (got 0)"
      {"delay", 1.5},                              "option 'delay' must be a whole number of samples, 0 or more (got 1.5)"
      {"delay", -1},                               "option 'delay' must be a whole number of samples, 0 or more (got -1)"
      {"period", 0},                               "option 'period' must be a finite positive sample period (got 0)"
      {"period", Inf},                             "option 'period' must be a finite positive sample period (got Inf)"
      {"hits", 0},                                 "option 'hits' must be a whole number of hits, 1 or more (got 0)"
      {"hits", [10 20]},                           "option 'hits' must be a whole number of hits, 1 or more (got a 1-by-2 double)"
      {"wave_period", -400},                       "option 'wave_period' must be a finite positive time (got -400)"
      {"low", NaN},                                "option 'low' must be a finite number (got NaN)"
      {"dither", -0.4},                            "option 'dither' must be a finite amplitude, 0 or more (got -0.4)"
      {"seed", "seven"},                           "option 'seed' must be a whole number, as the prbs block's seed (got 'seven')"
      {"seed", 1.5},                               "option 'seed' must be a whole number, as the prbs block's seed (got 1.5)"
      {"seed", 2^63},                              "option 'seed' must be a whole number, as the prbs block's seed (got 9.223372036854776e+18)"
      {"dither_until", NaN},                       "option 'dither_until' must be a time or Inf (got NaN)"
      {"time_unit", 60},                           "option 'time_unit' must be a string such as \"s\" (got 60)"
      {"den", [1 -3 2]},                           "the discretised process is unstable (a pole of modulus 7.389): give a stable process"
      {3},                                         "the plot file name must be a string (got 3)"
      {"png", fullfile(dir, "loop.pdf")},          ["the plot file '" fullfile(dir, "loop.pdf") "' must end in .png: it is written as PNG"]
      {fullfile(dir, "no", "loop.png")},           ["cannot write the plot file '" fullfile(dir, "no", "loop.png") "': folder '" fullfile(dir, "no") "' does not exist"]
      {kept, "hits", -1},                          "option 'hits' must be"
    };
    for i = 1:rows (cases)
      [args, expected] = cases{i,:};
      message = "";
      try
        bq_selftune_loop (args{:});
      catch problem
        message = problem.message;
      end_try_catch
      assert (index (message, [err expected]) == 1,
              sprintf ("case %d: expected '%s%s', got '%s'", i, err, expected, message));
      assert (! any (message == "\n"), sprintf ("case %d: more than one line", i));
    endfor
    assert (! exist (png, "file"));
    assert (fileread (kept), "not a plot");

    # The calls of earlier versions: no file, a file, the same options.
    s = bq_selftune_loop ("hits", 20, "gain", 2, "dither", 0.2, "seed", 3);
    assert (size (s.theta), [20 6]);
    assert (abs (s.d), 0.2 * ones (20, 1));
    s = bq_selftune_loop (png, "hits", 20, "low", -1, "high", 2, "wave_period", 10);
    assert (s.r(1:10)', [2 2 2 2 2 -1 -1 -1 -1 -1]);
    assert (exist (png, "file") == 2);
    # A plot of a single hit, a delayed process without a time unit.
    delete (png);
    s = bq_selftune_loop (png, "hits", 1, "delay", 3, "time_unit", "");
    assert (exist (png, "file") == 2);
    # The dither stops at its time.
    s = bq_selftune_loop ("hits", 20, "period", 0.5, "dither_until", 4);
    assert (find (s.d, 1, "last"), 8);
  unwind_protect_cleanup
    confirm_recursive_rmdir (false, "local");
    rmdir (dir, "s");
  end_unwind_protect
endfunction
