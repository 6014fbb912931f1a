## Flag 0 of each block: the sizes column, empty x0 and str, and the sample
## time [T 0] from this call's parameter.
function bq_test_sizes ()
  cases = {
    # block,        sizes (continuous, discrete, outputs, inputs, 0, feedthrough, sample times)
    "bq_estim",   [0 0 6 2 0 1 1]'
    "bq_crit",    [0 0 2 6 0 1 1]'
    "bq_loopctl", [0 0 1 3 0 1 1]'
  };
  for i = 1:rows (cases)
    [name, expected] = cases{i,:};
    for T = [1 0.25]
      [sys, x0, str, ts] = feval (name, [], [], [], 0, T);
      assert (sys, expected, 0);
      assert (isempty (x0) && isempty (str), "%s: x0 and str not empty", name);
      assert (ts, [T 0], 0);
    endfor
    # One result asked for, or none: only sys.
    assert (feval (name, [], [], [], 0, 1), expected, 0);
    feval (name, [], [], [], 9, 1);
  endfor
endfunction
