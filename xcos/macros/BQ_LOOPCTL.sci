// bq_loopctl in Xcos: the control error e (port 1) and the critical-point
// pair (port 2) in, the control signal u out. Dialog: the sample period T.
function [x, y, typ] = BQ_LOOPCTL(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = bq_period_block(job, arg1, "BQ_LOOPCTL", "bq_loopctl", [1; 2], 1);
endfunction
