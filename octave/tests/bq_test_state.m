## Module state lives between calls and runs, as in a host process, and
## `clear NAME` unloads it; every call's own parameter reaches the method.
function bq_test_state ()
  load_values = [0.04 0.06 0.004 -1.3 0.4 -0.01]';
  uy = [repmat([1; -1], 20, 1) (1:40)' / 40];

  # The estimator: a fresh load outputs its load values for three hits
  # whatever the inputs, a second run continues from the first.
  clear bq_estim
  first = run_estim (uy);
  assert (first(:, 1:3), repmat (load_values, 1, 3), 0);
  assert (any (first(:, end) != load_values));
  second = run_estim (uy);
  assert (any (second(:, 1) != load_values));
  clear bq_estim
  assert (run_estim (uy), first, 0);

  # The controller's integrator: shared by calls, cleared by flag 0.
  bq_loopctl ([], [], [], 0, 0.83);
  for expected = [4.5 4.6 4.7 4.8]
    assert (bq_loopctl ([], [], [10 300 80], 3, 0.83), expected, 4 * eps);
  endfor
  bq_loopctl ([], [], [], 0, 0.83);
  assert (bq_loopctl ([], [], [10 300 80], 3, 0.83), 4.5, 4 * eps);
  clear bq_loopctl
  assert (index (raises (@() bq_loopctl ([], [], [10 300 80], 3, 0.83)), "without a run set up"));

  # bq_crit set up with T = 1 reads T from each call: the period scales.
  theta = [0.04 0.06 0.004 -1.3 0.4 -0.01];
  bq_crit ([], [], [], 0, 1);
  at1 = bq_crit ([], [], theta, 3, 1);
  at01 = bq_crit ([], [], theta, 3, 0.1);
  assert (at01(1), at1(1), 0);
  assert (at01(2), at1(2) / 10, 1e-12 * at1(2));
  bq_crit ([], [], [], 9, 1);
endfunction

function out = run_estim (uy)
  bq_estim ([], [], [], 0, 1);
  out = zeros (6, rows (uy));
  for k = 1:rows (uy)
    out(:, k) = bq_estim ([], [], uy(k, :), 3, 1);
    bq_estim ([], [], uy(k, :), 2, 1);
  endfor
  bq_estim ([], [], [], 9, 1);
endfunction

function message = raises (f)
  message = "";
  try
    f ();
  catch err
    message = err.message;
  end_try_catch
  assert (! isempty (message), "no error raised");
endfunction
