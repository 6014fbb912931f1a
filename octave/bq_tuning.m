## -*- texinfo -*-
## @deftypefn {} {@var{law} =} bq_tuning ()
## The tuning law of bq_loopctl, for code in Octave that needs it beside the
## blocks' own outputs. bq_crit outputs Ks = 1e-4 * Kc and the critical
## period Tc; from them the PI controller takes
## @example
##   Kp = 0.45 * (0.001 * Ks + 0.7)
##   Ti = 0.83 * (Tc + 20)
## @end example
## Returns a struct with the scale of Ks (@code{law.scale}, so that
## Ks = law.scale * Kc) and the two laws as functions of a vector:
## @code{law.Kp (Ks)} and @code{law.Ti (Tc)}, in the controller's order of
## operations.
## @end deftypefn

function law = bq_tuning ()
  law = struct ("scale", 1e-4,
                "Kp", @(Ks) 0.45 * (0.001 * Ks + 0.7),
                "Ti", @(Tc) 0.83 * (Tc + 20));
endfunction
