## The dead-time example's exact critical point, as `bqsim run` prints it,
## against the control package's margin of the same process: its `process`
## block discretised by c2d with a zero-order hold, times z^-d for the dead
## time. Also its discretised coefficients, which the summary shows beside
## z^-d. The summary prints six significant digits.
function bq_test_deadtime_margin (bqsim, model)
  pkg load control;
  text = fileread (model);
  block = regexp (text, '\[blocks\.plant\]([^\[]|\[[^b])*', "match", "once");
  num = str2num (value_of (block, "num"));
  den = str2num (value_of (block, "den"));
  dead = str2double (value_of (block, "dead_time"));
  T = str2double (value_of (text, "period"));
  if (isnan (T))  # the period is a variable of the model
    T = str2double (value_of (text, strtrim (strrep (value_of (text, "period"), '"', ""))));
  endif
  d = round (dead / T);
  assert (d >= 1, "the example has no dead time");

  G = c2d (tf (num, den), T, "zoh");
  [gm, ~, wcg] = margin (G * tf (1, [1 zeros(1, d)], T));
  [n, m] = tfdata (G, "v");

  [status, out] = system (sprintf ("'%s' run '%s' --stop 100", bqsim, model));
  assert (status, 0, out);
  printf ("%s", out);
  exact = numbers_after (out, "\n  exact (ZOH) ");
  assert (numel (exact) >= 2, out);
  printf ("margin: gain %.9g at w = %.9g (period %.9g)\n", gm, wcg, 2 * pi / wcg);
  assert (exact(1), gm, 5e-6 * gm);
  assert (exact(2), 2 * pi * T / wcg, 5e-6 * 2 * pi * T / wcg);

  coefficients = numbers_after (out, sprintf ("\n  exact × z^-%d ", d));
  expected = [n(end-2:end) m(2:end)];
  assert (coefficients, expected, 5e-6 * abs (expected));
  assert (! isempty (strfind (out, "a third-order model cannot hold the dead time")), out);
endfunction

function v = value_of (text, key)
  v = regexp (text, ['(?m)^' key '\s*=\s*([^#\n]*)'], "tokens", "once"){1};
endfunction

function v = numbers_after (text, label)
  at = strfind (text, label);
  assert (! isempty (at), "no '%s' in the summary", strtrim (label));
  rest = text(at(1) + numel (label):end);
  line = strtok (rest, "\n");
  v = str2num (line);
endfunction
