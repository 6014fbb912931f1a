## The exact critical point that `bqsim run` reports for processes of every
## kind, against the control package: the process discretised by c2d with a
## zero-order hold, times z^-d; margin of it scaled to just below each end
## of the stable band, so that the next boundary up is that end; and the
## closed-loop pole radius just either side of each edge and over the band.
function critical_truth_reference (bqsim, model)
  pkg load control;
  ## continuous num, den; sample period; samples of dead time
  cases = {
    "second order",             [1],       [2 3 1],         1, 0;
    "second order, slow",       [1],       [10 7 1],        1, 0;
    "double pole",              [1],       [1 2 1],         1, 0;
    "underdamped",              [1],       [1 0.4 1],       0.5, 0;
    "underdamped third order",  [1],       [1 0.4 1 0.3],   0.7, 0;
    "integrating",              [1],       [2 1 0],         5, 0;
    "integrating, fast",        [1],       [1 1 0],         0.2, 0;
    "open-loop unstable",       [1],       [1 0.9 -0.1],    1, 0;
    "first order, one sample",  [2],       [4 1],           1, 1;
    "first order, two samples", [1],       [1 1],           1, 2;
    "non-minimum phase",        [-2 1],    [3 4 1],         1, 0;
    "crossover at z = -1",      [1],       [1 3 3 1],       4, 0;
    "first order at z = -1",    [1],       [1 1],           1, 0;
    "negative gain, at z = 1",  [-1],      [1 3 3 1],       1, 0;
    "the demo",                 [1],       [6 11 6 1],      1, 0;
    "long dead time",           [1],       [6 11 6 1],      1, 20;
    "longer dead time",         [1],       [6 11 6 1],      1, 60;
  };
  tol = 1e-9;
  for i = 1:rows (cases)
    [name, num, den, T, d] = cases{i, :};
    tool = bqsim_exact (bqsim, model, num, den, T, d);
    G = c2d (tf (num, den), T, "zoh") * tf (1, [1 zeros(1, d)], T);
    [n, m] = tfdata (G, "v");
    n = [zeros(1, numel (m) - numel (n)) n];
    radius = @(K) max (abs (roots (m + K * n)));

    edges = tool.high;
    if (! isempty (tool.low))
      edges = [tool.low; tool.high];
    endif
    for e = 1:rows (edges)
      K = edges(e, 1);
      ## margin gives the nearest boundary above the gain: scaled to just
      ## below an edge, the edge itself.
      inside = 1 - 1e-3;
      if (isinf (edges(e, 2)))
        ## A real pole through z = 1, which margin does not look at.
        reference = [-1 / dcgain(G), Inf];
      else
        [gm, ~, wcg] = margin (G * (K * inside));
        reference = [gm * K * inside, 2 * pi / wcg];
        if (abs (wcg * T - pi) < 1e-9)
          reference(2) = T;
        endif
      endif
      printf ("%-26s edge %d: bqsim %.15g / %.15g, margin %.15g / %.15g\n", name, e,
              edges(e, 1), edges(e, 2), reference(1), reference(2));
      ## A crossing at z = 1 has no period: infinite on both sides.
      assert (isinf (edges(e, 2)), isinf (reference(2)));
      finite = isfinite (reference);
      assert (edges(e, finite), reference(finite), tol * abs (reference(finite)));
    endfor
    ## Stable inside the band, unstable just outside each end.
    H = tool.high(1);
    assert (radius (H * (1 - 1e-6)) < 1, "%s: unstable below the upper edge", name);
    assert (radius (H * (1 + 1e-6)) > 1, "%s: stable above the upper edge", name);
    if (isempty (tool.low))
      L = H * 1e-4;
    else
      L = tool.low(1);
      assert (radius (L * (1 - 1e-6)) > 1, "%s: stable below the lower edge", name);
      assert (radius (L * (1 + 1e-6)) < 1, "%s: unstable above the lower edge", name);
      L = L * (1 + 1e-6);
    endif
    for K = logspace (log10 (L), log10 (H * (1 - 1e-6)), 400)
      assert (radius (K) < 1, "%s: unstable at %g inside the band", name, K);
    endfor
  endfor
endfunction

## The exact point of bqsim's summary for the demo model around this process:
## [gain period] of the band's upper end, and of its lower end if any.
function tool = bqsim_exact (bqsim, model, num, den, T, d)
  json = [tempname() ".json"];
  settings = {"plant.num", toml_array(num); "plant.den", toml_array(den);
              "plant.dead_time", toml(d * T); "period", toml(T);
              "controller.parameters", toml(T); "estimator.parameters", toml(T);
              "critical.parameters", toml(T); "setpoint.wave_period", toml(400 * T)};
  sets = sprintf (" --set '%s=%s'", settings'{:});
  [status, out] = system (sprintf ("'%s' run '%s' --stop 0 --quiet --summary '%s'%s", bqsim,
                                   model, json, sets));
  assert (status, 0, out);
  loop = jsondecode (fileread (json)).loop;
  delete (json);
  assert (isstruct (loop.exact), "no exact point: %s", loop.no_exact);
  tool.high = [figure(loop.exact.critical_gain), figure(loop.exact.critical_period)];
  tool.low = [];
  if (isstruct (loop.exact_band_low))
    low = loop.exact_band_low;
    tool.low = [figure(low.critical_gain), figure(low.critical_period)];
  endif
endfunction

## A TOML float, and an array of them.
function text = toml (x)
  text = sprintf ("%#.17g", x);
endfunction

function text = toml_array (v)
  items = arrayfun (@toml, v, "UniformOutput", false);
  text = ["[", strjoin(items, ","), "]"];
endfunction

## A figure of the summary: JSON holds "inf" for an infinite one.
function x = figure (v)
  x = v;
  if (ischar (v))
    x = str2double (v);
  endif
endfunction
