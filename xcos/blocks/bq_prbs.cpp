// bq_prbs: bqsim's `prbs` block (offset 0, hold 1) as a kit S-function, so
// that an Xcos diagram gets the dither sequence a bqsim model of the same seed
// gets, bit for bit, from the same generator. Dialog parameters: the sample
// period, the amplitude, the seed (a whole number). No inputs; output 0 is
// -amplitude or +amplitude, one draw per hit. Each instance keeps its own
// register in its pointer work, started afresh at every run.
#define S_FUNCTION_NAME bq_prbs
#define S_FUNCTION_LEVEL 2

#include <cmath>
#include <cstdint>

#include "bq_host.h"
#include "builtin/random.hpp"

namespace {

using Register = bqsim::builtin::ShiftRegister31;

// A real, finite scalar double, or the error status naming the parameter.
bool scalarParam(SimStruct* S, int_T index, const char* problem) {
  const mxArray* p = ssGetSFcnParam(S, index);
  if (p == nullptr || !mxIsDouble(p) || mxIsComplex(p) || mxGetNumberOfElements(p) != 1 ||
      !std::isfinite(mxGetPr(p)[0])) {
    ssSetErrorStatus(S, problem);
    return false;
  }
  return true;
}

double param(SimStruct* S, int_T index) { return mxGetPr(ssGetSFcnParam(S, index))[0]; }

}  // namespace

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 3);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (!bqCheckPeriodParam(S)) return;
  if (!scalarParam(S, 1, "dialog parameter 2 (amplitude) is not a finite real scalar: give one"))
    return;
  // The bqsim block's seed is a TOML integer, read as int64 and then as uint64.
  if (!scalarParam(S, 2,
                   "dialog parameter 3 (seed) is not a finite real scalar: give a whole number"))
    return;
  const double seed = param(S, 2);
  if (seed != std::floor(seed) || seed < -0x1.0p63 || seed >= 0x1.0p63) {
    ssSetErrorStatus(S,
                     "dialog parameter 3 (seed) is not a whole number in [-2^63, 2^63): give one");
    return;
  }
  if (!ssSetNumInputPorts(S, 0)) return;
  if (!ssSetNumOutputPorts(S, 1)) return;
  ssSetOutputPortWidth(S, 0, 1);
  ssSetNumSampleTimes(S, 1);
  ssSetNumPWork(S, 1);
}

static void mdlInitializeSampleTimes(SimStruct* S) { bqSampleTimeFromPeriod(S); }

#define MDL_START
static void mdlStart(SimStruct* S) { ssGetPWork(S)[0] = nullptr; }

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) {
  delete static_cast<Register*>(ssGetPWork(S)[0]);
  const auto seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(param(S, 2)));
  ssGetPWork(S)[0] = new Register(seed);
}

// The bqsim block draws once at its start for hit 0 and once per hit after.
static void mdlOutputs(SimStruct* S, int_T tid) {
  UNUSED_ARG(tid);
  const double amplitude = param(S, 1);
  const double levels[2] = {0.0 - amplitude, 0.0 + amplitude};
  auto* bits = static_cast<Register*>(ssGetPWork(S)[0]);
  ssGetOutputPortRealSignal(S, 0)[0] = levels[bits->next() ? 1 : 0];
}

static void mdlTerminate(SimStruct* S) {
  delete static_cast<Register*>(ssGetPWork(S)[0]);
  ssGetPWork(S)[0] = nullptr;
}

#include "simulink.c"
