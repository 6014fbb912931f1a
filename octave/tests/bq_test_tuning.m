## The tuning law of bq_tuning is the controller's, bit for bit: from a
## cleared integrator, a unit error gives u = Kp at the first hit and
## u = T/Ti at the next with no error; and the critical-point block's first
## output is law.scale times the gain it finds (here at z = -1).
function bq_test_tuning ()
  law = bq_tuning ();
  T = 0.7;
  for pair = [0 0; 300 80; 5.6e-4 8.44; -2e3 -15; 1e4 1e3]'
    clear bq_loopctl
    bq_loopctl ([], [], [], 0, T);
    u1 = bq_loopctl ([], [], [1 pair'], 3, T);
    bq_loopctl ([], [], [1 pair'], 2, T);
    u2 = bq_loopctl ([], [], [0 pair'], 3, T);
    bq_loopctl ([], [], [], 9, T);
    assert ([u1 u2], [law.Kp(pair(1)) T / law.Ti(pair(2))]);
  endfor
  assert (law.Kp ([300 80]), [0.45 0.351], 2 * eps);
  assert (law.Ti ([80 0]), [83 16.6], 1e-13);

  theta = [0.8 -0.94 -0.95 0.2 1.8 -0.5];   # no pole pair qualifies
  bq_crit ([], [], [], 0, 1);
  pair = bq_crit ([], [], theta, 3, 1);
  bq_crit ([], [], [], 9, 1);
  Kc = ((1 - theta(4)) + theta(5) - theta(6)) / ((theta(1) - theta(2)) + theta(3));
  assert (pair', [law.scale * Kc 1]);
endfunction
