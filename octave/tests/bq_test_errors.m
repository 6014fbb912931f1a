## Every bad call from the command line ends in one clear Octave error, and
## no call of any shape crashes Octave or spoils the block's next run.
function bq_test_errors ()
  theta = [0.04 0.06 0.004 -1.3 0.4 -0.01];
  usage = ["bq_crit is an S-function block: call it as [sys, x0, str, ts] = " ...
           "bq_crit(t, x, u, flag, P1), with its 1 dialog parameter after the flag"];
  # bqsim's words for the same periods.
  period = @(text) ["bq_crit: sample time " text " is not finite and positive: " ...
                    "give a positive sample period as its dialog parameter"];
  cases = {
    # run set up first, call,                                   expected part of the message
    false, @() bq_crit ([], [], [], 0),                         [usage " (this call has 4 inputs and 0 outputs)"]
    false, @() bq_crit ([], [], [], 0, 1, 2),                   "(this call has 6 inputs"
    false, @() nthargout (1:5, @bq_crit, [], [], [], 0, 1),     "and 5 outputs)"
    false, @() bq_crit ([], [], [], 7, 1),                      "flag must be 0, 1, 2, 3, 4 or 9 (got 7)"
    false, @() bq_crit ([], [], [], "3", 1),                    "flag must be 0, 1, 2, 3, 4 or 9 (got a 1-by-1 char)"
    false, @() bq_crit ([], [], [], 0, int8 (1)),               "dialog parameter 1 is not of class double"
    false, @() bq_crit ([], [], [], 0, 1i),                     "dialog parameter 1 is complex"
    false, @() bq_crit ([], [], [], 0, sparse (1)),             "dialog parameter 1 is sparse"
    false, @() bq_crit ([], [], [], 0, []),                     "dialog parameter 1 is empty"
    false, @() bq_crit ("now", [], [], 0, 1),                   "t must be empty or a real double scalar (got a 1-by-3 char)"
    false, @() bq_crit ([], 0, [], 0, 1),                       "x must be empty: the block keeps its states itself (got a 1-by-1 double)"
    false, @() bq_crit ([], [], theta, 3, 1),                   "flag 3 without a run set up: call flag 0 first"
    false, @() bq_crit ([], [], [], 0, -1),                     period("-1")
    false, @() bq_crit ([], [], [], 0, 0),                      period("0")
    false, @() bq_crit ([], [], [], 0, NaN),                    period("nan")
    false, @() bq_crit ([], [], [], 0, Inf),                    period("inf")
    true,  @() bq_crit ([], [], [], 0, -0.5),                   period("-0.5")
    true,  @() bq_crit ([], [], theta(1:5), 3, 1),              "u must be a real double vector of 6 elements, all inputs in port order (got a 1-by-5 double)"
    true,  @() bq_crit ([], [], single (theta), 3, 1),          "(got a 1-by-6 single)"
    true,  @() bq_crit ([], [], reshape ([theta theta], 3, 4), 2, 1), "(got a 3-by-4 double)"
    true,  @() bq_crit ([], [], [], 4, 1),                      "Unexpected call to mdlGetTimeOfNextVarHit"
  };
  for i = 1:rows (cases)
    [set_up, f, expected] = cases{i,:};
    clear bq_crit
    if (set_up)
      bq_crit ([], [], [], 0, 1);
    endif
    message = message_of (f);
    assert (! isempty (strfind (message, expected)),
            "case %d: expected '%s' in '%s'", i, expected, message);
  endfor
  # A refused set-up leaves no run behind, not even the one before it.
  bq_crit ([], [], [], 0, 1);
  assert (message_of (@() bq_crit ([], [], [], 0, -1)), period("-1"));
  assert (! isempty (strfind (message_of (@() bq_crit ([], [], theta, 3, 1)),
                              "flag 3 without a run set up")));

  # A C++ exception from a block method becomes an Octave error, and the
  # wrapper's own errors are raised after its handlers: none passes through
  # them and comes out as an exception.
  bq_throws ([], [], [], 0);
  assert (message_of (@() bq_throws ([], [], 1, 3)),
          "bq_throws: a C++ exception left the block: a positive input");
  assert (message_of (@() bq_throws ([], [], [1 2], 3)),
          ["bq_throws: u must be a real double vector of 1 element, all inputs in port order " ...
           "(got a 1-by-2 double)"]);
  assert (bq_throws ([], [], -2, 3), -2);

  # Odd values in every argument position, and far too many arguments: an
  # error or a result, never a crash.
  odd = {{}, {1}, struct(), @sin, true, int32(3), single(3), "x", NaN, -Inf, ...
         ones(2, 2, 2), sparse(3), 3i, zeros(1, 0), 1:100};
  good = {[], [], [1 2], 3, 1};
  bq_estim ([], [], [], 0, 1);
  for position = 1:numel (good)
    for j = 1:numel (odd)
      args = good;
      args{position} = odd{j};
      try
        bq_estim (args{:});
      catch
      end_try_catch
    endfor
  endfor
  try
    bq_estim (good{:}, num2cell (1:25){:});
  catch
  end_try_catch

  # The block is intact: a new run works, and so does a fresh load.
  bq_estim ([], [], [], 0, 1);
  assert (size (bq_estim ([], [], [1 2], 3, 1)), [6 1]);
  clear bq_estim
  bq_estim ([], [], [], 0, 1);
  assert (bq_estim ([], [], [1 2], 3, 1), theta', 0);
endfunction

function message = message_of (f)
  message = "";
  try
    f ();
  catch err
    message = err.message;
  end_try_catch
endfunction
