/* bq_lowpass: a first-order low-pass filter, one input, one output.
 *
 *   y(k) = y(k-1) + a * (u(k) - y(k-1)),   a = T / (tau + T)
 *
 * the backward-Euler discretisation of tau * dy/dt = u - y at period T.
 * Dialog parameters: T (the sample period, s), tau (the time constant, s).
 * Its one discrete state is y(k-1), kept in the block record of each
 * instance, so two filters in one model never share it. */
#define S_FUNCTION_NAME bq_lowpass
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { PARAM_PERIOD = 0, PARAM_TAU, PARAM_COUNT };

static real_T param(SimStruct* S, int_T index) { return mxGetPr(ssGetSFcnParam(S, index))[0]; }

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, PARAM_COUNT);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  for (int_T i = 0; i < PARAM_COUNT; ++i) {
    const mxArray* p = ssGetSFcnParam(S, i);
    if (!mxIsDouble(p) || mxIsComplex(p) || mxGetNumberOfElements(p) != 1) {
      ssSetErrorStatus(S, "bq_lowpass takes two real scalars: the sample period and tau");
      return;
    }
  }
  if (!(param(S, PARAM_PERIOD) > 0.0) || !(param(S, PARAM_TAU) >= 0.0)) {
    ssSetErrorStatus(S, "bq_lowpass needs a sample period > 0 and a time constant tau >= 0");
    return;
  }

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 1);

  if (!ssSetNumInputPorts(S, 1)) return;
  ssSetInputPortWidth(S, 0, 1);
  ssSetInputPortDirectFeedThrough(S, 0, 1);
  if (!ssSetNumOutputPorts(S, 1)) return;
  ssSetOutputPortWidth(S, 0, 1);

  ssSetNumSampleTimes(S, 1);
}

static void mdlInitializeSampleTimes(SimStruct* S) {
  ssSetSampleTime(S, 0, param(S, PARAM_PERIOD));
  ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) { ssGetRealDiscStates(S)[0] = 0.0; }

static void mdlOutputs(SimStruct* S, int_T tid) {
  const real_T T = param(S, PARAM_PERIOD);
  const real_T a = T / (param(S, PARAM_TAU) + T);
  const real_T previous = ssGetRealDiscStates(S)[0];
  const real_T u = *ssGetInputPortRealSignalPtrs(S, 0)[0];
  UNUSED_ARG(tid);
  ssGetOutputPortRealSignal(S, 0)[0] = previous + a * (u - previous);
}

/* The output of this hit becomes y(k-1) of the next. */
#define MDL_UPDATE
static void mdlUpdate(SimStruct* S, int_T tid) {
  UNUSED_ARG(tid);
  ssGetRealDiscStates(S)[0] = ssGetOutputPortRealSignal(S, 0)[0];
}

static void mdlTerminate(SimStruct* S) { UNUSED_ARG(S); }

#include "simulink.c"
