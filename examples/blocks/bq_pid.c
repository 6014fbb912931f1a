/* bq_pid: a discrete PID controller with a filtered derivative, one input
 * (the control error e), one output (the control signal u).
 *
 *   I(k) = I(k-1) + (T / Ti) * e(k)                       backward Euler
 *   D(k) = a * D(k-1) + b * (e(k) - e(k-1)),   a = Td / (Td + N T), b = N a
 *   u(k) = Kp * (e(k) + I(k) + D(k)), held to [-limit, limit]
 *
 * D is Td s / (1 + Td s / N) by backward Euler: the derivative's gain stops
 * at N at high frequencies. While u is held at a limit the integrator keeps
 * its value, so it does not wind up.
 * Dialog parameters: T (sample period), Kp, Ti, Td, N, limit.
 * Its three discrete states, I(k-1), D(k-1) and e(k-1), live in the block
 * record of each instance. */
#define S_FUNCTION_NAME bq_pid
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { PARAM_PERIOD = 0, PARAM_KP, PARAM_TI, PARAM_TD, PARAM_N, PARAM_LIMIT, PARAM_COUNT };
enum { STATE_I = 0, STATE_D, STATE_E, STATE_COUNT };

static real_T param(SimStruct* S, int_T index) { return mxGetPr(ssGetSFcnParam(S, index))[0]; }

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, PARAM_COUNT);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  for (int_T i = 0; i < PARAM_COUNT; ++i) {
    const mxArray* p = ssGetSFcnParam(S, i);
    if (!mxIsDouble(p) || mxIsComplex(p) || mxGetNumberOfElements(p) != 1) {
      ssSetErrorStatus(S, "bq_pid takes six real scalars: T, Kp, Ti, Td, N and limit");
      return;
    }
  }
  if (!(param(S, PARAM_PERIOD) > 0.0) || !(param(S, PARAM_TI) > 0.0) ||
      !(param(S, PARAM_TD) >= 0.0) || !(param(S, PARAM_N) > 0.0) ||
      !(param(S, PARAM_LIMIT) > 0.0)) {
    ssSetErrorStatus(S, "bq_pid needs T > 0, Ti > 0, Td >= 0, N > 0 and limit > 0");
    return;
  }

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, STATE_COUNT);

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
static void mdlInitializeConditions(SimStruct* S) {
  real_T* x = ssGetRealDiscStates(S);
  for (int_T i = 0; i < STATE_COUNT; ++i) x[i] = 0.0;
}

/* One step from the states of the last hit: the output and the states that
 * this hit leaves. Outputs and update both call it, on the same input. */
static real_T step(SimStruct* S, real_T next[STATE_COUNT]) {
  const real_T T = param(S, PARAM_PERIOD);
  const real_T Kp = param(S, PARAM_KP);
  const real_T Td = param(S, PARAM_TD);
  const real_T N = param(S, PARAM_N);
  const real_T limit = param(S, PARAM_LIMIT);
  const real_T* x = ssGetRealDiscStates(S);
  const real_T e = *ssGetInputPortRealSignalPtrs(S, 0)[0];
  const real_T a = Td / (Td + N * T);
  real_T u;
  next[STATE_I] = x[STATE_I] + (T / param(S, PARAM_TI)) * e;
  next[STATE_D] = a * x[STATE_D] + N * a * (e - x[STATE_E]);
  next[STATE_E] = e;
  u = Kp * (e + next[STATE_I] + next[STATE_D]);
  if (u > limit || u < -limit) {
    next[STATE_I] = x[STATE_I];
    u = Kp * (e + next[STATE_I] + next[STATE_D]);
    if (u > limit) u = limit;
    if (u < -limit) u = -limit;
  }
  return u;
}

static void mdlOutputs(SimStruct* S, int_T tid) {
  real_T next[STATE_COUNT];
  UNUSED_ARG(tid);
  ssGetOutputPortRealSignal(S, 0)[0] = step(S, next);
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct* S, int_T tid) {
  real_T next[STATE_COUNT];
  real_T* x = ssGetRealDiscStates(S);
  UNUSED_ARG(tid);
  (void)step(S, next);
  for (int_T i = 0; i < STATE_COUNT; ++i) x[i] = next[i];
}

static void mdlTerminate(SimStruct* S) { UNUSED_ARG(S); }

#include "simulink.c"
