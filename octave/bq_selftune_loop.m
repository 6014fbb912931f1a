## -*- texinfo -*-
## @deftypefn  {} {@var{s} =} bq_selftune_loop ()
## @deftypefnx {} {@var{s} =} bq_selftune_loop (@var{png})
## @deftypefnx {} {@var{s} =} bq_selftune_loop (@dots{}, @var{name}, @var{value}, @dots{})
## The self-tuning PI loop, run with the three MEX blocks bq_estim, bq_crit
## and bq_loopctl (build/octave on the path) around a process of your choice,
## by default 1/((s+1)(2s+1)(3s+1)).
##
## The process G(s) = num(s)/den(s), in descending powers of s, is
## discretised exactly by zero-order hold with the control package
## (@code{c2d}, "zoh") and its dead time of d whole samples is added as
## z^-d: the loop runs H(z) = c2d(G, T) * z^-d. It must be strictly proper.
##
## At hit k, at time k*T:
## @example
##   y(k)     process output        e(k) = r(k) - y(k)
##   theta(k) = bq_estim (u(k-1), y(k))
##   pair(k)  = bq_crit (theta(k))
##   u(k)     = bq_loopctl (e(k), pair(k)) + d(k)       the process input
## @end example
## The controller reads the pair of the same hit, as in bqsim's demo
## (examples/selftune.toml), where the critical-point block runs before the
## controller within a hit. Each call unloads the blocks first, so the
## estimator starts from its load values. The setpoint r is a square wave; d
## is a seeded binary dither without which the setpoint steps alone excite
## the estimator too little for it to find the process. It is the sequence of
## bqsim's @code{prbs} block (offset 0, hold 1) of the same amplitude and
## seed, drawn by the MEX function bq_prbs from that block's own generator,
## so that the demo's settings give the demo's run. (Earlier versions handed
## the pair to the controller one hit later and drew d from Octave's
## @code{rand}: their runs differ from these by up to 1e-2 in y, and a seed
## now gives another sequence.)
##
## The exact critical point is that of H(z) itself, from the control
## package: [Kc, ~, wc] = margin (H), the gain margin and its phase crossover
## frequency, and Tc = 2*pi/wc. This is the point bq_crit estimates: bq_estim
## fits y(k) to b0 times its input of the same step, but it is fed u(k-1),
## so its coefficients, read by bq_crit as
## (b0 z^2 + b1 z + b2)/(z^3 + a1 z^2 + a2 z + a3), model H from u to y
## with no sample added or lost. At a crossover at z = -1 (wc = pi/T)
## bq_crit reports Tc = T, and so does the exact figure; bq_crit's period
## uses 6.28318 for 2*pi, 8.4e-7 relatively short of the exact one. A dead
## time that takes H above order 3 cannot be held by the model: the estimate
## then only approximates the exact point (for 1.5/((0.8s+1)(2.5s+1)(4s+1))
## at T = 1, 0.15 % off without dead time, 28 % with two samples).
##
## Returns a struct: the logged signals, one row per hit: t, r, y, e, c
## (controller output), d, u, theta (hits x 6), pair (hits x 2), Kc and Tc
## (critical gain and period from the pair), Kp and Ti (the controller's
## tuning from the pair); T; process (num, den, delay as given); and
## @table @code
## @item exact
## the discretised process, num and den in descending powers of z with the
## dead time in den, sys (the control package's tf), theta (its coefficients
## in the order b0 b1 b2 a1 a2 a3 when H is of order 3 at most, else []), its
## critical point Kc and Tc, and the tuning Kp and Ti from that point;
## @item estimated
## Kc and Tc at the last hit;
## @item rel_error
## Kc and Tc: (estimated - exact) / exact.
## @end table
## A process without a phase crossover has Kc = Inf and Tc = NaN.
## With @var{png} (a file name ending in .png, or the option "png"), also
## writes a plot there, without a display.
##
## Options (default):
## @table @code
## @item "num", "den"
## the process in continuous time ([1], [6 11 6 1])
## @item "gain"
## a factor on num (1)
## @item "delay"
## dead time d, in whole samples (0)
## @item "period"
## sample period T (1)
## @item "hits"
## number of hits (10000)
## @item "low", "high", "wave_period"
## the setpoint's two levels and the square wave's period in time units
## (0, 1, 400)
## @item "dither", "seed", "dither_until"
## the dither's amplitude, seed (a whole number, as the prbs block's) and the
## time from which it is off (0.4, 7, Inf)
## @item "time_unit"
## the unit of time in the plot's labels ("s")
## @item "png"
## the plot file ("", no plot)
## @end table
##
## Example, a process of your own with a dead time of two samples:
## @example
## s = bq_selftune_loop ("loop.png", "num", 1.5,
##                       "den", conv (conv ([0.8 1], [2.5 1]), [4 1]),
##                       "delay", 2);
## [s.estimated.Kc s.exact.Kc s.rel_error.Kc]
## @end example
## @end deftypefn

function s = bq_selftune_loop (varargin)
  opt = parse_options (varargin);

  pkg load control
  T = opt.period;
  N = opt.hits;
  [num, den, sys] = discretise (opt.gain * opt.num, opt.den, T, opt.delay);
  b = num(2:end);  # y(k) = b * [u(k-1) ... u(k-n)]' - a * [y(k-1) ... y(k-n)]'
  a = den(2:end);
  n = numel (a);

  t = (0:N-1)' * T;
  half = opt.wave_period / 2;
  r = opt.low + (opt.high - opt.low) * (mod (floor (t / half), 2) == 0);
  d = bq_prbs (N, opt.dither, opt.seed);
  d(t >= opt.dither_until) = 0;  # the prbs block's offset from its until time on

  y = zeros (N, 1);
  e = zeros (N, 1);
  c = zeros (N, 1);
  u = zeros (N, 1);
  theta = zeros (N, 6);
  pair = zeros (N, 2);

  # A fresh load: the estimator's state would otherwise carry over from the
  # last run in this session.
  clear bq_estim bq_crit bq_loopctl
  bq_estim ([], [], [], 0, T);
  bq_crit ([], [], [], 0, T);
  bq_loopctl ([], [], [], 0, T);
  uh = zeros (1, n);   # u(k-1), ..., u(k-n)
  yh = zeros (1, n);   # y(k-1), ..., y(k-n)
  for k = 1:N
    y(k) = b * uh' - a * yh';
    e(k) = r(k) - y(k);
    th = bq_estim ([], [], [uh(1) y(k)], 3, T);
    bq_estim ([], [], [uh(1) y(k)], 2, T);
    p = bq_crit ([], [], th, 3, T);
    bq_crit ([], [], th, 2, T);
    c(k) = bq_loopctl ([], [], [e(k) p'], 3, T);
    bq_loopctl ([], [], [e(k) p'], 2, T);
    u(k) = c(k) + d(k);
    theta(k,:) = th';
    pair(k,:) = p';
    uh = [u(k) uh(1:end-1)];
    yh = [y(k) yh(1:end-1)];
  endfor
  bq_estim ([], [], [], 9, T);
  bq_crit ([], [], [], 9, T);
  bq_loopctl ([], [], [], 9, T);

  law = bq_tuning ();
  [Kc, Tc] = critical_point (sys, T);
  exact = struct ("num", num, "den", den, "sys", sys, "theta", model_of (num, den),
                  "Kc", Kc, "Tc", Tc, "Kp", law.Kp (law.scale * Kc), "Ti", law.Ti (Tc));
  s = struct ("t", t, "r", r, "y", y, "e", e, "c", c, "d", d, "u", u,
              "theta", theta, "pair", pair,
              "Kc", pair(:,1) / law.scale, "Tc", pair(:,2),
              "Kp", law.Kp (pair(:,1)), "Ti", law.Ti (pair(:,2)),
              "T", T,
              "process", struct ("num", opt.gain * opt.num, "den", opt.den,
                                 "delay", opt.delay),
              "exact", exact);
  s.estimated = struct ("Kc", s.Kc(end), "Tc", s.Tc(end));
  s.rel_error = struct ("Kc", (s.Kc(end) - Kc) / Kc, "Tc", (s.Tc(end) - Tc) / Tc);
  if (! isempty (opt.png))
    plot_loop (s, opt);
  endif
endfunction

## The options from the call, checked; a leading odd argument is the plot file.
function opt = parse_options (args)
  opt = struct ("num", 1, "den", [6 11 6 1], "gain", 1, "delay", 0,
                "period", 1, "hits", 10000,
                "low", 0, "high", 1, "wave_period", 400,
                "dither", 0.4, "seed", 7, "dither_until", Inf,
                "time_unit", "s", "png", "");
  names = fieldnames (opt);
  # The plot file comes first: an odd argument that is no option name, or a
  # name ending in .png.
  is_name = @(v) ischar (v) && any (strcmp (v, names));
  is_png = @(v) ischar (v) && isrow (v) && numel (v) > 4 && strcmpi (v(end-3:end), ".png");
  first = 1;  # the place of args{1} in the call
  if (! isempty (args) && ! is_name (args{1})
      && (mod (numel (args), 2) == 1 || is_png (args{1})))
    opt.png = args{1};
    args(1) = [];
    first = 2;
  endif
  if (mod (numel (args), 2) == 1)
    fail ("option %s has no value: give name, value pairs after the plot file",
          value_of (args{end}));
  endif
  for i = 1:2:numel (args)
    name = args{i};
    if (! (ischar (name) && isrow (name)))
      fail ("argument %d must be an option name (got a %s): give name, value pairs",
            i + first - 1, class_of (name));
    endif
    if (! any (strcmp (name, names)))
      fail ("unknown option '%s': the options are %s", name, strjoin (names', ", "));
    endif
    opt.(name) = args{i+1};
  endfor

  polynomial (opt.num, "num");
  polynomial (opt.den, "den");
  opt.num = strip (opt.num);
  opt.den = strip (opt.den);
  if (! any (opt.num))
    fail ("option 'num' is all zeros: give the process's numerator");
  endif
  if (numel (opt.den) < 2)
    fail ("option 'den' is a constant: give a denominator of degree 1 or more in s");
  endif
  if (numel (opt.num) >= numel (opt.den))
    fail (["the process num/den is not strictly proper (degree %d over %d): the loop " ...
           "needs y(k) from inputs before k, so give num a lower degree than den"],
          numel (opt.num) - 1, numel (opt.den) - 1);
  endif
  scalar (opt.gain, "gain", @(v) v != 0, "a finite nonzero number");
  # The controller's gains are positive: it stabilises only a process whose
  # gain at low frequencies is positive too.
  low_num = opt.num(find (opt.num, 1, "last"));
  low_den = opt.den(find (opt.den, 1, "last"));
  if (opt.gain * low_num / low_den < 0)
    fail (["the process's gain at low frequencies is negative (%g): the controller's " ...
           "gains are positive, so change the sign of num or gain"],
          opt.gain * low_num / low_den);
  endif
  scalar (opt.delay, "delay", @(v) v >= 0 && v == fix (v), "a whole number of samples, 0 or more");
  scalar (opt.period, "period", @(v) v > 0, "a finite positive sample period");
  scalar (opt.hits, "hits", @(v) v >= 1 && v == fix (v), "a whole number of hits, 1 or more");
  scalar (opt.low, "low", @(v) true, "a finite number");
  scalar (opt.high, "high", @(v) true, "a finite number");
  scalar (opt.wave_period, "wave_period", @(v) v > 0, "a finite positive time");
  scalar (opt.dither, "dither", @(v) v >= 0, "a finite amplitude, 0 or more");
  scalar (opt.seed, "seed", @(v) v == fix (v) && v >= -2^63 && v < 2^63,
          "a whole number, as the prbs block's seed");
  if (! (isreal (opt.dither_until) && isscalar (opt.dither_until)
         && ! isnan (opt.dither_until)))
    fail ("option 'dither_until' must be a time or Inf (got %s)", value_of (opt.dither_until));
  endif
  if (! (ischar (opt.time_unit) && (isrow (opt.time_unit) || isempty (opt.time_unit))))
    fail ("option 'time_unit' must be a string such as \"s\" (got %s)", value_of (opt.time_unit));
  endif
  if (! (ischar (opt.png) && (isrow (opt.png) || isempty (opt.png))))
    fail ("the plot file name must be a string (got %s)", value_of (opt.png));
  endif
  if (! isempty (opt.png))
    [folder, ~, ext] = fileparts (opt.png);
    if (! strcmpi (ext, ".png"))
      fail ("the plot file '%s' must end in .png: it is written as PNG", opt.png);
    endif
    if (! isempty (folder) && ! isfolder (folder))
      fail ("cannot write the plot file '%s': folder '%s' does not exist", opt.png, folder);
    endif
  endif
endfunction

function polynomial (v, name)
  if (! (isnumeric (v) && isreal (v) && isvector (v) && all (isfinite (v))))
    fail ("option '%s' must be a vector of finite real coefficients in descending powers of s (got %s)",
          name, value_of (v));
  endif
endfunction

function scalar (v, name, ok, what)
  if (! (isnumeric (v) && isreal (v) && isscalar (v) && isfinite (v) && ok (v)))
    fail ("option '%s' must be %s (got %s)", name, what, value_of (v));
  endif
endfunction

function v = strip (v)
  v = double (v(:)');
  v = v(find (v, 1):end);
endfunction

function text = value_of (v)
  if (isnumeric (v) && isscalar (v))
    text = num2str (v);
  elseif (ischar (v) && isrow (v))
    text = ["'" v "'"];
  else
    text = ["a " class_of(v)];
  endif
endfunction

function text = class_of (v)
  text = sprintf ("%s %s", strjoin (arrayfun (@num2str, size (v), "uniformoutput", false), "-by-"),
                  class (v));
endfunction

function fail (format, varargin)
  error ("bq_selftune_loop: %s", sprintf (format, varargin{:}));
endfunction

## H(z) = c2d(num/den, T) z^-delay, num padded to den's length, both in
## descending powers of z.
function [num, den, sys] = discretise (num, den, T, delay)
  sys = c2d (tf (num, den), T, "zoh");
  if (delay > 0)
    sys = sys * tf (1, [1 zeros(1, delay)], T);
  endif
  [num, den] = tfdata (sys, "v");
  num = [zeros(1, numel (den) - numel (num)) num];
  if (numel (den) < 2 || num(1) != 0)
    fail ("the discretised process is not strictly proper: check num and den");
  endif
  if (any (abs (roots (den)) > 1 + 1e-9))
    fail (["the discretised process is unstable (a pole of modulus %.4g): give a stable " ...
           "process, the loop tunes from its critical gain"], max (abs (roots (den))));
  endif
endfunction

## The six coefficients bq_crit reads, when H is of order 3 at most.
function theta = model_of (num, den)
  theta = [];
  if (numel (den) <= 4)
    pad = zeros (1, 4 - numel (den));
    num = [num pad];
    den = [den pad];
    theta = [num(2:4) den(2:4)];
  endif
endfunction

## The gain margin of H and the period of its phase crossover.
function [Kc, Tc] = critical_point (sys, T)
  [Kc, ~, wc] = margin (sys);
  if (! isfinite (Kc))
    Kc = Inf;
    Tc = NaN;
  elseif (abs (wc * T - pi) < 1e-9)
    Tc = T;  # bq_crit's reading of a pole at z = -1
  else
    Tc = 2 * pi / wc;
  endif
endfunction

## A polynomial in s for a title: "8 s^{3} + 15.2 s^{2} + 7.3 s + 1".
function text = poly_text (p)
  n = numel (p) - 1;
  text = "";
  for i = find (p)
    power = n - i + 1;
    magnitude = abs (p(i));
    term = "";
    if (magnitude != 1 || power == 0)
      term = sprintf ("%g", magnitude);
    endif
    if (power >= 1)
      term = [term " s"](1 + isempty (term):end);
    endif
    if (power >= 2)
      term = sprintf ("%s^{%d}", term, power);
    endif
    if (isempty (text))
      text = [repmat("-", 1, p(i) < 0) term];
    else
      text = sprintf ("%s %s %s", text, "+-"(1 + (p(i) < 0)), term);
    endif
  endfor
endfunction

function text = process_text (process, T)
  num = poly_text (process.num);
  if (nnz (process.num) > 1)
    num = ["(" num ")"];
  endif
  text = sprintf ("%s / (%s)", num, poly_text (process.den));
  if (process.delay > 0)
    text = sprintf ("%s e^{-%g s}", text, process.delay * T);
  endif
endfunction

function plot_loop (s, opt)
  unit = opt.time_unit;
  in_unit = @(label) label;
  if (! isempty (unit))
    in_unit = @(label) sprintf ("%s (%s)", label, unit);
  endif
  warning ("off", "Octave:gnuplot-graphics", "local");
  warning ("off", "print:nogs", "local");
  h = figure ("visible", "off", "position", [0 0 1100 1000]);
  [folder, name] = fileparts (opt.png);
  if (isempty (folder))
    folder = ".";
  endif
  part = [tempname(folder, [name "-"]) ".png"];
  unwind_protect
    keys = {{"setpoint r", "process output y"},
            {"process input u = c + d", "controller output c"},
            {"estimated", sprintf("exact %.6g", s.exact.Kc)},
            {"estimated", sprintf("exact %.6g", s.exact.Tc)}};
    panels = zeros (1, 4);
    panels(1) = subplot (4, 1, 1);
    stairs (s.t, s.r);
    hold on;
    stairs (s.t, s.y);
    ylabel ("setpoint, output");
    title (sprintf ("Self-tuning PI loop around G(s) = %s, sampled at T = %g %s",
                    process_text (s.process, s.T), s.T, unit));
    panels(2) = subplot (4, 1, 2);
    stairs (s.t, s.u, "color", [0.6 0.75 0.95]);
    hold on;
    stairs (s.t, s.c, "color", [0.1 0.1 0.5]);
    ylabel ("control signals");
    panels(3) = subplot (4, 1, 3);
    stairs (s.t, s.Kc);
    hold on;
    plot ([s.t(1) s.t(end)+s.T], s.exact.Kc * [1 1], "--k");
    ylabel ("critical gain K_c");
    panels(4) = subplot (4, 1, 4);
    stairs (s.t, s.Tc);
    hold on;
    plot ([s.t(1) s.t(end)+s.T], s.exact.Tc * [1 1], "--k");
    ylabel (in_unit ("critical period T_c"));
    for i = 1:4
      legend (panels(i), keys{i}, "location", "eastoutside");
      xlabel (panels(i), in_unit ("time"));
      xlim (panels(i), [s.t(1) s.t(end)+s.T]);
    endfor
    # Fixed plot areas, not fitted to each panel's tick labels and legend,
    # with room on the right for the legends.
    set (panels, "positionconstraint", "innerposition");
    for i = 1:4
      at = get (panels(i), "position");
      set (panels(i), "position", [0.08 at(2) 0.66 at(4)]);
    endfor
    print (h, "-dpngcairo", part);
    [status, message] = rename (part, opt.png);
    if (status != 0)
      fail ("cannot write the plot file '%s': %s", opt.png, message);
    endif
  unwind_protect_cleanup
    close (h);
    if (exist (part, "file"))
      delete (part);
    endif
  end_unwind_protect
endfunction
