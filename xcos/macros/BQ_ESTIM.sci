// bq_estim in Xcos: process input u (port 1) and output y (port 2) in, the
// model vector b0 b1 b2 a1 a2 a3 out. Dialog: the sample period T.
function [x, y, typ] = BQ_ESTIM(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = bq_period_block(job, arg1, "BQ_ESTIM", "bq_estim", [1; 1], 6);
endfunction
