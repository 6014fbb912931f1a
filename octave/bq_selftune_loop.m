## -*- texinfo -*-
## @deftypefn  {} {@var{s} =} bq_selftune_loop ()
## @deftypefnx {} {@var{s} =} bq_selftune_loop (@var{png})
## @deftypefnx {} {@var{s} =} bq_selftune_loop (@var{png}, @var{name}, @var{value}, @dots{})
## The self-tuning PI loop, run with the three MEX blocks bq_estim, bq_crit
## and bq_loopctl (build/octave on the path) around the process
## K/((s+1)(2s+1)(3s+1)), discretised exactly by zero-order hold with the
## control package.
##
## At hit k, at time k*T:
## @example
##   y(k)     process output        e(k) = r(k) - y(k)
##   theta(k) = bq_estim (u(k-1), y(k))
##   pair(k)  = bq_crit (theta(k))
##   u(k)     = bq_loopctl (e(k), pair(k-1)) + d(k)     the process input
## @end example
## The estimator sees the process input one hit late, which matches its
## model to the way bq_crit reads the coefficients; the pair reaches the
## controller at the next hit. The setpoint r is a square wave; d is a seeded
## binary dither without which the setpoint steps alone excite the estimator
## too little for it to find the process.
##
## Returns the logged signals in a struct (one row per hit): t, r, y, e, c
## (controller output), d, u, theta (hits x 6), pair (hits x 2), Kc and Tc
## (critical gain and period from the pair), Kp and Ti (the controller's
## tuning from the pair), and exact: the exactly discretised coefficients in
## the order b0 b1 b2 a1 a2 a3 and their critical point. With @var{png}, also
## writes a plot there (print -dpngcairo; works without a display).
##
## Options (default): "hits" (10000), "period" T (1), "gain" K (1),
## "low" and "high" of the setpoint (0, 1), "wave_period" of the setpoint in
## time units (400), "dither" amplitude (0.4), "seed" (7).
## @end deftypefn

function s = bq_selftune_loop (varargin)
  png = "";
  if (mod (numel (varargin), 2) == 1)
    png = varargin{1};
    varargin(1) = [];
  endif
  opt = struct ("hits", 10000, "period", 1, "gain", 1, "low", 0, "high", 1,
                "wave_period", 400, "dither", 0.4, "seed", 7);
  for i = 1:2:numel (varargin)
    if (! isfield (opt, varargin{i}))
      error ("bq_selftune_loop: unknown option '%s'", varargin{i});
    endif
    opt.(varargin{i}) = varargin{i+1};
  endfor
  if (! ischar (png))
    error ("bq_selftune_loop: the plot file name must be a string");
  endif

  pkg load control
  T = opt.period;
  N = opt.hits;
  G = c2d (tf (opt.gain, conv (conv ([1 1], [2 1]), [3 1])), T, "zoh");
  [num, den] = tfdata (G, "v");
  num = num(end-2:end);  # b0 z^2 + b1 z + b2 over z^3 + a1 z^2 + a2 z + a3
  den = den(end-2:end);

  t = (0:N-1)' * T;
  half = opt.wave_period / 2;
  r = opt.low + (opt.high - opt.low) * (mod (floor (t / half), 2) == 0);
  d = opt.dither * binary_dither (N, opt.seed);

  y = zeros (N, 1);
  e = zeros (N, 1);
  c = zeros (N, 1);
  u = zeros (N, 1);
  theta = zeros (N, 6);
  pair = zeros (N, 2);

  bq_estim ([], [], [], 0, T);
  bq_crit ([], [], [], 0, T);
  bq_loopctl ([], [], [], 0, T);
  uh = zeros (1, 3);   # u(k-1), u(k-2), u(k-3)
  yh = zeros (1, 3);   # y(k-1), y(k-2), y(k-3)
  last_pair = [0 0];   # the controller's pair before the first hit
  for k = 1:N
    y(k) = num * uh' - den * yh';
    e(k) = r(k) - y(k);
    th = bq_estim ([], [], [uh(1) y(k)], 3, T);
    bq_estim ([], [], [uh(1) y(k)], 2, T);
    p = bq_crit ([], [], th, 3, T);
    bq_crit ([], [], th, 2, T);
    c(k) = bq_loopctl ([], [], [e(k) last_pair], 3, T);
    bq_loopctl ([], [], [e(k) last_pair], 2, T);
    u(k) = c(k) + d(k);
    theta(k,:) = th';
    pair(k,:) = p';
    last_pair = p';
    uh = [u(k) uh(1:2)];
    yh = [y(k) yh(1:2)];
  endfor
  bq_estim ([], [], [], 9, T);
  bq_crit ([], [], [], 9, T);
  bq_loopctl ([], [], [], 9, T);

  exact = [num den];
  exact_pair = bq_crit_of (exact, T);
  s = struct ("t", t, "r", r, "y", y, "e", e, "c", c, "d", d, "u", u,
              "theta", theta, "pair", pair,
              "Kc", pair(:,1) / 1e-4, "Tc", pair(:,2),
              "Kp", 0.45 * (0.001 * pair(:,1) + 0.7),
              "Ti", 0.83 * (pair(:,2) + 20),
              "exact", struct ("theta", exact, "Kc", exact_pair(1) / 1e-4,
                               "Tc", exact_pair(2)),
              "T", T);
  if (! isempty (png))
    plot_loop (s, png);
  endif
endfunction

## Seeded +-1 at every hit, without touching the caller's generator state.
function d = binary_dither (n, seed)
  saved = rand ("state");
  unwind_protect
    rand ("state", seed);
    d = 2 * (rand (n, 1) < 0.5) - 1;
  unwind_protect_cleanup
    rand ("state", saved);
  end_unwind_protect
endfunction

## The critical point of a fixed coefficient vector, through bq_crit.
function p = bq_crit_of (theta, T)
  bq_crit ([], [], [], 0, T);
  p = bq_crit ([], [], theta, 3, T);
  bq_crit ([], [], [], 9, T);
endfunction

function plot_loop (s, png)
  warning ("off", "Octave:gnuplot-graphics", "local");
  warning ("off", "print:nogs", "local");
  h = figure ("visible", "off", "position", [0 0 900 1000]);
  unwind_protect
    subplot (4, 1, 1);
    stairs (s.t, [s.r s.y]);
    legend ("setpoint r", "process output y", "location", "southeast");
    title (sprintf ("Self-tuning PI loop around K/((s+1)(2s+1)(3s+1)), sampled at T = %g", s.T));
    subplot (4, 1, 2);
    stairs (s.t, [s.u s.c]);
    legend ("process input u", "controller output", "location", "southeast");
    subplot (4, 1, 3);
    stairs (s.t, s.Kc);
    hold on;
    plot (s.t([1 end]), s.exact.Kc * [1 1], "--");
    title ("critical gain: estimated, and of the exactly discretised process (dashed)");
    subplot (4, 1, 4);
    stairs (s.t, s.Tc);
    hold on;
    plot (s.t([1 end]), s.exact.Tc * [1 1], "--");
    title ("critical period: estimated, and of the exactly discretised process (dashed)");
    xlabel ("time");
    print (h, "-dpngcairo", png);
  unwind_protect_cleanup
    close (h);
  end_unwind_protect
endfunction
