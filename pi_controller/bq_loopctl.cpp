// PI controller block: control error in (port 0, width 1, contiguous),
// critical-point pair in (port 1, width 2), control signal out (width 1).
#define S_FUNCTION_NAME bq_loopctl
#define S_FUNCTION_LEVEL 2

#include "bq_host.h"
#include "pi_law.hpp"

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (!bqCheckPeriodParam(S)) return;

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);

  if (!ssSetNumInputPorts(S, 2)) return;
  ssSetInputPortWidth(S, 0, 1);
  ssSetInputPortWidth(S, 1, 2);
  ssSetInputPortRequiredContiguous(S, 0, 1);
  ssSetInputPortDirectFeedThrough(S, 0, 1);
  ssSetInputPortDirectFeedThrough(S, 1, 1);

  if (!ssSetNumOutputPorts(S, 1)) return;
  ssSetOutputPortWidth(S, 0, 1);

  ssSetNumSampleTimes(S, 1);
  bqDeclareNoWork(S);
}

static void mdlInitializeSampleTimes(SimStruct* S) { bqSampleTimeFromPeriod(S); }

#define MDL_START
static void mdlStart(SimStruct* S) { UNUSED_ARG(S); }

// Every run starts from a cleared integrator.
#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) {
  UNUSED_ARG(S);
  piReset();
}

static void mdlOutputs(SimStruct* S, int_T tid) {
  UNUSED_ARG(tid);
  // T first: the inputs then stay in registers across no call.
  const real_T T = bqPeriod(S);
  const real_T e = ssGetInputPortRealSignal(S, 0)[0];
  InputRealPtrsType pair = ssGetInputPortRealSignalPtrs(S, 1);
  const real_T Ks = *pair[0];
  const real_T Tc = *pair[1];
  ssGetOutputPortRealSignal(S, 0)[0] = piStep(e, Ks, Tc, T);
}

// The integrator advances in mdlOutputs: one PI step per output call.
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
