// bq_crit in Xcos: the model vector (width 6) in, the critical-point pair
// Ks = 10^-4 * critical gain, Tc = critical period out. Dialog: the sample
// period T.
function [x, y, typ] = BQ_CRIT(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = bq_period_block(job, arg1, "BQ_CRIT", "bq_crit", 6, 2);
endfunction
