// bq_prbs (n, amplitude, seed): the first n outputs of bqsim's `prbs` block
// with offset 0 and hold 1, drawn by the same generator, so that an Octave
// loop gets the dither sequence a bqsim model of the same seed gets.
#include <cmath>
#include <cstdint>

#include "builtin/random.hpp"
#include "mex.h"

namespace {

// Does not return: Octave unwinds out of the MEX call, naming it first.
void fail(const char* id, const char* text) { mexErrMsgIdAndTxt(id, "%s", text); }

// A real, finite scalar double, or the error line naming the argument.
double scalarArgument(const mxArray* a, const char* id, const char* text) {
  if (!mxIsDouble(a) || mxIsComplex(a) || mxGetNumberOfElements(a) != 1 ||
      !std::isfinite(mxGetScalar(a))) {
    fail(id, text);
  }
  return mxGetScalar(a);
}

}  // namespace

// The build hides every symbol by default: the entry point is shown.
extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs,
                                                                   const mxArray* prhs[]) {
  if (nrhs != 3 || nlhs > 1) {
    fail("bq_prbs:call", "call d = bq_prbs (n, amplitude, seed)");
    return;
  }
  const double n =
      scalarArgument(prhs[0], "bq_prbs:n", "n must be a whole number of hits from 0 to 2^31");
  if (n < 0.0 || n != std::floor(n) || n > 0x1.0p31) {
    fail("bq_prbs:n", "n must be a whole number of hits from 0 to 2^31");
    return;
  }
  const double amplitude =
      scalarArgument(prhs[1], "bq_prbs:amplitude", "amplitude must be a finite number");
  // The block's seed is a TOML integer, read as int64 and then as uint64.
  const double seed =
      scalarArgument(prhs[2], "bq_prbs:seed", "seed must be a whole number in [-2^63, 2^63)");
  if (seed != std::floor(seed) || seed < -0x1.0p63 || seed >= 0x1.0p63) {
    fail("bq_prbs:seed", "seed must be a whole number in [-2^63, 2^63)");
    return;
  }
  const auto count = static_cast<std::size_t>(n);
  mxArray* out = mxCreateDoubleMatrix(count, 1, mxREAL);
  double* d = mxGetPr(out);
  // The block's two levels, offset -+ amplitude, with offset 0.
  const double levels[2] = {0.0 - amplitude, 0.0 + amplitude};
  bqsim::builtin::ShiftRegister31 bits(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
  for (std::size_t k = 0; k < count; ++k) d[k] = levels[bits.next() ? 1 : 0];
  plhs[0] = out;
}
