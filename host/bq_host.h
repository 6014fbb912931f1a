/* The binding every block includes: the host's S-function vocabulary plus
 * the checks all blocks share. Define S_FUNCTION_NAME and S_FUNCTION_LEVEL
 * before including it. */
#ifndef BQ_HOST_H
#define BQ_HOST_H

#include <math.h>

#include "simstruc.h"

/* The sample period is the first element of dialog parameter 0, read through
 * mxGetPr. Anything that has no such element is refused here, in the size
 * method, so that no later method reads past an array or through NULL.
 * Returns 1 when the parameter is usable; otherwise sets the error status. */
static inline int_T bqCheckPeriodParam(SimStruct* S) {
  const mxArray* p = ssGetSFcnParam(S, 0);
  if (p == 0) {
    ssSetErrorStatus(S, "dialog parameter 1 is missing: give the sample period");
    return 0;
  }
  if (!mxIsDouble(p)) {
    ssSetErrorStatus(
        S, "dialog parameter 1 is not of class double: give the sample period as a real double");
    return 0;
  }
  if (mxIsComplex(p)) {
    ssSetErrorStatus(S, "dialog parameter 1 is complex: give the sample period as a real double");
    return 0;
  }
  if (mxIsSparse(p)) {
    ssSetErrorStatus(S,
                     "dialog parameter 1 is sparse: give the sample period as a full real double");
    return 0;
  }
  if (mxIsEmpty(p) || mxGetPr(p) == 0) {
    ssSetErrorStatus(S, "dialog parameter 1 is empty: give the sample period");
    return 0;
  }
  return 1;
}

/* The sample period as the block reads it, at every call that needs it. */
static inline real_T bqPeriod(SimStruct* S) { return mxGetPr(ssGetSFcnParam(S, 0))[0]; }

/* The blocks keep their state in their libraries, not in the record: no
 * work vectors, modes, zero crossings or options. */
static inline void bqDeclareNoWork(SimStruct* S) {
  ssSetNumRWork(S, 0);
  ssSetNumIWork(S, 0);
  ssSetNumPWork(S, 0);
  ssSetNumModes(S, 0);
  ssSetNumNonsampledZCs(S, 0);
  ssSetOptions(S, 0);
}

/* Every block runs at its sample period, taken once at set-up. The period
 * is the block's own: 0 would ask the host for CONTINUOUS_SAMPLE_TIME and
 * -1 to inherit one, which a block whose law reads its period cannot take. */
static inline void bqSampleTimeFromPeriod(SimStruct* S) {
  if (bqPeriod(S) == INHERITED_SAMPLE_TIME) {
    ssSetErrorStatus(S,
                     "sample time -1 is not finite and positive: give a positive sample period "
                     "as its dialog parameter");
    return;
  }
  if (bqPeriod(S) == 0.0) {
    ssSetErrorStatus(S, signbit(bqPeriod(S))
                            ? "sample time -0 is not finite and positive: give a positive "
                              "sample period as its dialog parameter"
                            : "sample time 0 is not finite and positive: give a positive "
                              "sample period as its dialog parameter");
    return;
  }
  ssSetSampleTime(S, 0, bqPeriod(S));
  ssSetOffsetTime(S, 0, 0.0);
}

#endif
