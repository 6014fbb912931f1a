// Estimator block: two scalar inputs (process input u, process output y),
// one output of width 6 (the model parameter vector).
#define S_FUNCTION_NAME bq_estim
#define S_FUNCTION_LEVEL 2

#include "bq_host.h"
#include "rls.hpp"

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (!bqCheckPeriodParam(S)) return;

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);

  if (!ssSetNumInputPorts(S, 2)) return;
  ssSetInputPortWidth(S, 0, 1);
  ssSetInputPortWidth(S, 1, 1);
  ssSetInputPortDirectFeedThrough(S, 0, 1);
  ssSetInputPortDirectFeedThrough(S, 1, 1);

  if (!ssSetNumOutputPorts(S, 1)) return;
  ssSetOutputPortWidth(S, 0, 6);

  ssSetNumSampleTimes(S, 1);
  bqDeclareNoWork(S);
}

static void mdlInitializeSampleTimes(SimStruct* S) { bqSampleTimeFromPeriod(S); }

#define MDL_START
static void mdlStart(SimStruct* S) { UNUSED_ARG(S); }

// The estimator is not reset between runs.
#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) { UNUSED_ARG(S); }

static void mdlOutputs(SimStruct* S, int_T tid) {
  UNUSED_ARG(tid);
  InputRealPtrsType uPtrs = ssGetInputPortRealSignalPtrs(S, 0);
  InputRealPtrsType yPtrs = ssGetInputPortRealSignalPtrs(S, 1);
  rlsStep(*uPtrs[0], *yPtrs[0], ssGetOutputPortRealSignal(S, 0));
}

// The estimate advances in mdlOutputs: one step per output call.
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
