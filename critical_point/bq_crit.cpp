// Critical-point block: the model parameter vector in (width 6), the
// critical-point pair out (width 2). No state of any kind.
#define S_FUNCTION_NAME bq_crit
#define S_FUNCTION_LEVEL 2

#include "bq_host.h"
#include "critical_point.hpp"

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (!bqCheckPeriodParam(S)) return;

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);

  if (!ssSetNumInputPorts(S, 1)) return;
  ssSetInputPortWidth(S, 0, 6);
  ssSetInputPortDirectFeedThrough(S, 0, 1);

  if (!ssSetNumOutputPorts(S, 1)) return;
  ssSetOutputPortWidth(S, 0, 2);

  ssSetNumSampleTimes(S, 1);
  bqDeclareNoWork(S);
}

static void mdlInitializeSampleTimes(SimStruct* S) { bqSampleTimeFromPeriod(S); }

#define MDL_START
static void mdlStart(SimStruct* S) { UNUSED_ARG(S); }

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) { UNUSED_ARG(S); }

static void mdlOutputs(SimStruct* S, int_T tid) {
  UNUSED_ARG(tid);
  // T is read at every call: a parameter changed during a run reaches the
  // computation, while the sample time stays as set up.
  const real_T T = bqPeriod(S);
  InputRealPtrsType thetaPtrs = ssGetInputPortRealSignalPtrs(S, 0);
  real_T theta[6];
  for (int_T i = 0; i < 6; ++i) theta[i] = *thetaPtrs[i];
  criticalPoint(theta, T, ssGetOutputPortRealSignal(S, 0));
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct* S, int_T tid) {
  UNUSED_ARG(S);
  UNUSED_ARG(tid);
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct* S) { UNUSED_ARG(S); }

static void mdlTerminate(SimStruct* S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
