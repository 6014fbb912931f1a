// Recursive least-squares estimation of a third-order process model
// y(k) = b0 u(k) + b1 u(k-1) + b2 u(k-2) - a1 y(k-1) - a2 y(k-2) - a3 y(k-3).
#pragma once

// One estimator step on the process input u and output y. Writes the model
// parameter vector b0, b1, b2, a1, a2, a3 into out. The estimator state is
// module-level: it starts afresh only when the library is loaded, and every
// caller in the process advances the same estimate.
void rlsStep(double u, double y, double out[6]);

// b1 guard: whether the estimate of b1 is replaced by the last output's b1
// (b1 negative, or equal to b0).
bool rlsGuardsB1(double b0, double b1);

// b-coefficient hold: whether the output repeats the last b-coefficients
// instead of the estimate (|b1| or |b0 - b1| below 0.001).
bool rlsHoldsB(double b0, double b1);
