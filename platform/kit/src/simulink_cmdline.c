/* The command-line path of simulink.c:
 * [sys, x0, str, ts] = NAME(t, x, u, flag, P1, ..., Pn), the debugging
 * syntax of S-functions, from an interpreter. The run that flag 0 sets up
 * lives in a record of the wrapper's own, so nothing an interpreter passes is
 * ever taken for one. */
#ifndef BQ_KIT_WRAPPER
#error "a piece of simulink.c: end the block source with #include \"simulink.c\""
#endif

#include <float.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__cplusplus) && defined(__cpp_exceptions)
#include <exception>
#endif

#define BQ_KIT_CMD_MAX_SIGNALS 64 /* elements of all input ports, and of all output ports */
#define BQ_KIT_CMD_MAX_RESULTS 4

enum { BQ_KIT_ARG_T = 0, BQ_KIT_ARG_X, BQ_KIT_ARG_U, BQ_KIT_ARG_FLAG, BQ_KIT_ARG_PARAMS };

static SimStruct bqKitCmdRun;   /* the run that flag 0 set up */
static SimStruct bqKitCmdProbe; /* the size method with this call's parameters */
static int bqKitCmdRunning;
static int_T bqKitCmdInputWidth;
static int_T bqKitCmdOutputWidth;
static real_T bqKitCmdInput[BQ_KIT_CMD_MAX_SIGNALS];
static const real_T* bqKitCmdInputPtrs[BQ_KIT_CMD_MAX_SIGNALS];
static real_T bqKitCmdOutput[BQ_KIT_CMD_MAX_SIGNALS];
/* Per-instance storage of the one command-line run. */
#define BQ_KIT_CMD_MAX_STORAGE 64 /* elements of each kind, all DWork vectors together */
static real_T bqKitCmdContStates[BQ_KIT_CMD_MAX_STORAGE];
static real_T bqKitCmdDX[BQ_KIT_CMD_MAX_STORAGE];
static real_T bqKitCmdDiscStates[BQ_KIT_CMD_MAX_STORAGE];
static real_T bqKitCmdRWork[BQ_KIT_CMD_MAX_STORAGE];
static int_T bqKitCmdIWork[BQ_KIT_CMD_MAX_STORAGE];
static void* bqKitCmdPWork[BQ_KIT_CMD_MAX_STORAGE];
static real_T bqKitCmdDWork[BQ_KIT_CMD_MAX_STORAGE];
static char bqKitCmdMessage[1024];
static char bqKitCmdShape[128];
static char bqKitCmdNumberText[32];

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
static const char*
bqKitCmdFail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(bqKitCmdMessage, sizeof bqKitCmdMessage, format, args);
  va_end(args);
  return bqKitCmdMessage;
}

/* mwSize is unsigned on one platform and signed on another; counts go
 * through size_t either way. */
static size_t bqKitCmdCount(const mxArray* a) { return (size_t)mxGetNumberOfElements(a); }

static const char* bqKitCmdDescribe(const mxArray* a) {
  snprintf(bqKitCmdShape, sizeof bqKitCmdShape, "a %zu-by-%zu %s%s%s", (size_t)mxGetM(a),
           (size_t)mxGetN(a), mxIsSparse(a) ? "sparse " : "", mxIsComplex(a) ? "complex " : "",
           mxGetClassName(a));
  return bqKitCmdShape;
}

/* The shortest text that reads back as the same double, in the form the
 * native host prints numbers in, so that both word a refusal alike. */
static const char* bqKitCmdNumber(double value) {
  int digits = 1;
  int exponent;
  if (value != value || value - value != 0.0) {
    snprintf(bqKitCmdNumberText, sizeof bqKitCmdNumberText, "%g", value);
    return bqKitCmdNumberText;
  }
  for (; digits < 17; ++digits) {
    snprintf(bqKitCmdNumberText, sizeof bqKitCmdNumberText, "%.*e", digits - 1, value);
    if (strtod(bqKitCmdNumberText, NULL) == value) break;
  }
  snprintf(bqKitCmdNumberText, sizeof bqKitCmdNumberText, "%.*e", digits - 1, value);
  exponent = atoi(strchr(bqKitCmdNumberText, 'e') + 1);
  if (exponent < -4 || exponent >= 16) return bqKitCmdNumberText;
  snprintf(bqKitCmdNumberText, sizeof bqKitCmdNumberText, "%.*f",
           digits - 1 - exponent > 0 ? digits - 1 - exponent : 0, value);
  return bqKitCmdNumberText;
}

static int bqKitCmdIsRealDouble(const mxArray* a) {
  return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a);
}

/* A full real double vector of n elements; when n is 0, anything empty. */
static int bqKitCmdIsVector(const mxArray* a, size_t n) {
  if (bqKitCmdCount(a) != n) return 0;
  if (n == 0) return 1;
  return bqKitCmdIsRealDouble(a) && ((size_t)mxGetM(a) == 1 || (size_t)mxGetN(a) == 1);
}

/* A fresh record for the size method, with this call's dialog parameters. */
static void bqKitCmdPrepare(SimStruct* S, int_T count, const mxArray* const* params) {
  memset(S, 0, sizeof *S);
  S->structVersion = BQ_SIMSTRUCT_VERSION;
  S->structSize = (uint32_t)sizeof *S;
  S->maxInputPorts = BQ_MAX_PORTS;
  S->maxOutputPorts = BQ_MAX_PORTS;
  S->refusedInputPorts = -1;
  S->refusedOutputPorts = -1;
  S->sfcnParamsCount = count;
  for (int_T i = 0; i < count; ++i) S->sfcnParams[i] = params[i];
  /* One call per flag: every sample time is due at it. */
  for (int_T i = 0; i < BQ_MAX_SAMPLE_TIMES; ++i) S->sampleHits[i] = 1;
  bqKitInstallMethods(S);
}

/* The method's error status, copied, and cleared for the next call. */
static const char* bqKitCmdStatus(SimStruct* S) {
  const char* status = S->errorStatus;
  S->errorStatus = NULL;
  return status == NULL ? NULL : bqKitCmdFail("%s", status);
}

static const char* bqKitCmdUsage(int nlhs, int nrhs, int_T expected) {
  char params[48] = "";
  if (expected == 1) {
    snprintf(params, sizeof params, ", P1");
  } else if (expected == 2) {
    snprintf(params, sizeof params, ", P1, P2");
  } else if (expected > 2) {
    snprintf(params, sizeof params, ", P1, ..., P%d", (int)expected);
  }
  return bqKitCmdFail(
      "%s is an S-function block: call it as [sys, x0, str, ts] = %s(t, x, u, flag%s), with its "
      "%d dialog parameter%s after the flag (this call has %d input%s and %d output%s)",
      bqKitBlockName, bqKitBlockName, params, (int)expected, expected == 1 ? "" : "s", nrhs,
      nrhs == 1 ? "" : "s", nlhs, nlhs == 1 ? "" : "s");
}

/* The flag, when it is one of the known ones; otherwise -1. */
static int bqKitCmdFlag(const mxArray* a) {
  static const int known[] = {0, 1, 2, 3, 4, 9};
  if (!bqKitCmdIsRealDouble(a) || bqKitCmdCount(a) != 1) return -1;
  const double value = mxGetPr(a)[0];
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
    if (value == (double)known[i]) return known[i];
  }
  return -1;
}

static const char* bqKitCmdCountFits(int_T n, const char* call) {
  if (n < 0 || n > BQ_KIT_CMD_MAX_STORAGE) {
    return bqKitCmdFail("%s(S, %d): the command line takes 0 to %d", call, (int)n,
                        BQ_KIT_CMD_MAX_STORAGE);
  }
  return NULL;
}

/* The storage the block declared, zeroed, in the wrapper's own buffers. */
static const char* bqKitCmdStorage(SimStruct* S) {
  const char* error;
  int_T offset = 0;
  if (S->refusedCall != NULL) return bqKitCmdFail("%s", S->refusedCall);
  if ((error = bqKitCmdCountFits(S->numContStates, "ssSetNumContStates")) != NULL ||
      (error = bqKitCmdCountFits(S->numDiscStates, "ssSetNumDiscStates")) != NULL ||
      (error = bqKitCmdCountFits(S->numRWork, "ssSetNumRWork")) != NULL ||
      (error = bqKitCmdCountFits(S->numIWork, "ssSetNumIWork")) != NULL ||
      (error = bqKitCmdCountFits(S->numPWork, "ssSetNumPWork")) != NULL) {
    return error;
  }
  memset(bqKitCmdContStates, 0, sizeof bqKitCmdContStates);
  memset(bqKitCmdDX, 0, sizeof bqKitCmdDX);
  memset(bqKitCmdDiscStates, 0, sizeof bqKitCmdDiscStates);
  memset(bqKitCmdRWork, 0, sizeof bqKitCmdRWork);
  memset(bqKitCmdIWork, 0, sizeof bqKitCmdIWork);
  memset(bqKitCmdDWork, 0, sizeof bqKitCmdDWork);
  for (int_T i = 0; i < BQ_KIT_CMD_MAX_STORAGE; ++i) bqKitCmdPWork[i] = NULL;
  S->contStates = bqKitCmdContStates;
  S->dX = bqKitCmdDX;
  S->discStates = bqKitCmdDiscStates;
  S->rwork = bqKitCmdRWork;
  S->iwork = bqKitCmdIWork;
  S->pwork = bqKitCmdPWork;
  S->userData = NULL;
  for (int_T i = 0; i < S->numDWork; ++i) {
    bqDWork* d = &S->dwork[i];
    if (d->dataType != SS_DOUBLE) {
      return bqKitCmdFail("ssSetDWorkDataType(S, %d, %d): only SS_DOUBLE is supported", (int)i,
                          (int)d->dataType);
    }
    if (d->width < 1 || d->width > BQ_KIT_CMD_MAX_STORAGE - offset) {
      return bqKitCmdFail(
          "ssSetDWorkWidth(S, %d, %d): the command line takes 1 to %d elements "
          "of all DWork vectors together",
          (int)i, (int)d->width, BQ_KIT_CMD_MAX_STORAGE);
    }
    d->data = &bqKitCmdDWork[offset];
    offset += d->width;
  }
  return NULL;
}

/* Flag 0: size method (already run on the probe), sample times, start,
 * initial conditions, with the ports laid out in the wrapper's buffers. */
static const char* bqKitCmdSetUp(time_T t) {
  SimStruct* S = &bqKitCmdRun;
  const char* error;
  int_T offset = 0;
  bqKitCmdRunning = 0;
  *S = bqKitCmdProbe;
  S->t = t;
  for (int_T p = 0; p < S->numInputPorts; ++p) {
    bqInputPort* port = &S->inputPorts[p];
    if (port->width < 1 || port->width > BQ_KIT_CMD_MAX_SIGNALS - offset) {
      return bqKitCmdFail(
          "input port %d has width %d: the command line takes fixed widths, %d "
          "elements in all at most",
          (int)p, (int)port->width, BQ_KIT_CMD_MAX_SIGNALS);
    }
    for (int_T i = offset; i < offset + port->width; ++i) {
      bqKitCmdInput[i] = 0.0;
      bqKitCmdInputPtrs[i] = &bqKitCmdInput[i];
    }
    port->signal = &bqKitCmdInput[offset];
    port->signalPtrs = &bqKitCmdInputPtrs[offset];
    offset += port->width;
  }
  bqKitCmdInputWidth = offset;
  offset = 0;
  for (int_T p = 0; p < S->numOutputPorts; ++p) {
    bqOutputPort* port = &S->outputPorts[p];
    if (port->width < 1 || port->width > BQ_KIT_CMD_MAX_SIGNALS - offset) {
      return bqKitCmdFail(
          "output port %d has width %d: the command line takes fixed widths, %d "
          "elements in all at most",
          (int)p, (int)port->width, BQ_KIT_CMD_MAX_SIGNALS);
    }
    for (int_T i = offset; i < offset + port->width; ++i) bqKitCmdOutput[i] = 0.0;
    port->signal = &bqKitCmdOutput[offset];
    offset += port->width;
  }
  bqKitCmdOutputWidth = offset;
  if ((error = bqKitCmdStorage(S)) != NULL) return error;
  if (S->numSampleTimes < 1 || S->numSampleTimes > BQ_MAX_SAMPLE_TIMES) {
    return bqKitCmdFail("the block declares %d sample times; the command line takes 1 to %d",
                        (int)S->numSampleTimes, BQ_MAX_SAMPLE_TIMES);
  }

  S->methods.initializeSampleTimes(S);
  if ((error = bqKitCmdStatus(S)) != NULL) return error;
  /* A host takes a period that is not finite and positive for a special
   * value, such as inherited: refused, as the native host refuses it. */
  for (int_T i = 0; i < S->numSampleTimes; ++i) {
    const double period = S->sampleTimes[i];
    if (!(period > 0.0 && period <= DBL_MAX)) {
      return bqKitCmdFail(
          "sample time %s is not finite and positive: give a positive sample period as its "
          "dialog parameter",
          bqKitCmdNumber(period));
    }
  }
  /* Optional methods the block did not announce are skipped, as a host
   * skips them. */
  if (S->providedMethods & BQ_KIT_HAS(BQ_MDL_START)) S->methods.start(S);
  if ((error = bqKitCmdStatus(S)) != NULL) return error;
  if (S->providedMethods & BQ_KIT_HAS(BQ_MDL_INITIALIZE_CONDITIONS)) {
    S->methods.initializeConditions(S);
  }
  if ((error = bqKitCmdStatus(S)) != NULL) return error;
  bqKitCmdRunning = 1;
  return NULL;
}

/* Result number index of a call with this flag; NULL when out of memory. */
static mxArray* bqKitCmdResult(int flag, int index) {
  const SimStruct* S = &bqKitCmdRun;
  mxArray* a;
  double* data;
  if (flag == 0 && index == 0) {
    int_T feedthrough = 0;
    for (int_T p = 0; p < S->numInputPorts; ++p) {
      if (S->inputPorts[p].directFeedThrough) feedthrough = 1;
    }
    if ((a = mxCreateDoubleMatrix((mwSize)7, (mwSize)1, mxREAL)) == NULL) return NULL;
    data = mxGetPr(a);
    data[0] = (double)S->numContStates;
    data[1] = (double)S->numDiscStates;
    data[2] = (double)bqKitCmdOutputWidth;
    data[3] = (double)bqKitCmdInputWidth;
    data[4] = 0.0;
    data[5] = (double)feedthrough;
    data[6] = (double)S->numSampleTimes;
    return a;
  }
  if (flag == 0 && index == 1) {
    /* x0: the states after mdlInitializeConditions, continuous then discrete. */
    const int_T n = S->numContStates + S->numDiscStates;
    if ((a = mxCreateDoubleMatrix((mwSize)n, (mwSize)(n > 0 ? 1 : 0), mxREAL)) == NULL) {
      return NULL;
    }
    data = mxGetPr(a);
    for (int_T i = 0; i < S->numContStates; ++i) data[i] = S->contStates[i];
    for (int_T i = 0; i < S->numDiscStates; ++i) data[S->numContStates + i] = S->discStates[i];
    return a;
  }
  if (flag == 0 && index == 3) {
    const int_T n = S->numSampleTimes;
    if ((a = mxCreateDoubleMatrix((mwSize)n, (mwSize)2, mxREAL)) == NULL) return NULL;
    data = mxGetPr(a);
    for (int_T i = 0; i < n; ++i) {
      data[i] = S->sampleTimes[i];
      data[n + i] = S->offsetTimes[i];
    }
    return a;
  }
  if (flag == 3 && index == 0) {
    if ((a = mxCreateDoubleMatrix((mwSize)bqKitCmdOutputWidth, (mwSize)1, mxREAL)) == NULL) {
      return NULL;
    }
    data = mxGetPr(a);
    for (int_T i = 0; i < bqKitCmdOutputWidth; ++i) data[i] = bqKitCmdOutput[i];
    return a;
  }
  return mxCreateDoubleMatrix((mwSize)0, (mwSize)0, mxREAL);
}

static const char* bqKitCmdResults(int flag, int nlhs, mxArray* plhs[]) {
  /* plhs has room for one result even when the caller asked for none. */
  const int count = nlhs > 0 ? nlhs : 1;
  if (plhs == NULL) return NULL;
  for (int i = 0; i < count; ++i) {
    plhs[i] = bqKitCmdResult(flag, i);
    if (plhs[i] == NULL) {
      for (int j = 0; j < i; ++j) {
        mxDestroyArray(plhs[j]);
        plhs[j] = NULL;
      }
      return bqKitCmdFail("out of memory for the results of flag %d", flag);
    }
  }
  return NULL;
}

static const char* bqKitCmdCall(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  SimStruct* S = &bqKitCmdRun;
  const int nparams = nrhs - BQ_KIT_ARG_PARAMS;
  const int probeCount = nparams > 0 && nparams <= BQ_MAX_SFCN_PARAMS ? nparams : 0;
  const char* error;
  double t = 0.0;
  int flag;

  /* The size method says how many parameters the block takes, and checks
   * them: at every call, since every call passes them anew. */
  bqKitCmdPrepare(&bqKitCmdProbe, (int_T)probeCount,
                  probeCount > 0 ? prhs + BQ_KIT_ARG_PARAMS : NULL);
  bqKitCmdProbe.methods.initializeSizes(&bqKitCmdProbe);
  if (nrhs < BQ_KIT_ARG_PARAMS || nlhs < 0 || nlhs > BQ_KIT_CMD_MAX_RESULTS ||
      nparams != bqKitCmdProbe.numSFcnParams) {
    return bqKitCmdUsage(nlhs, nrhs, bqKitCmdProbe.numSFcnParams);
  }
  if ((error = bqKitCmdStatus(&bqKitCmdProbe)) != NULL) return error;
  if (bqKitCmdProbe.refusedInputPorts >= 0 || bqKitCmdProbe.refusedOutputPorts >= 0) {
    return bqKitCmdFail("the block declares more than %d input or output ports", BQ_MAX_PORTS);
  }

  flag = bqKitCmdFlag(prhs[BQ_KIT_ARG_FLAG]);
  if (flag < 0) {
    const mxArray* f = prhs[BQ_KIT_ARG_FLAG];
    if (bqKitCmdIsRealDouble(f) && bqKitCmdCount(f) == 1) {
      return bqKitCmdFail("flag must be 0, 1, 2, 3, 4 or 9 (got %.17g)", mxGetPr(f)[0]);
    }
    return bqKitCmdFail("flag must be 0, 1, 2, 3, 4 or 9 (got %s)", bqKitCmdDescribe(f));
  }
  if (!mxIsEmpty(prhs[BQ_KIT_ARG_T])) {
    if (!bqKitCmdIsRealDouble(prhs[BQ_KIT_ARG_T]) || bqKitCmdCount(prhs[BQ_KIT_ARG_T]) != 1) {
      return bqKitCmdFail("t must be empty or a real double scalar (got %s)",
                          bqKitCmdDescribe(prhs[BQ_KIT_ARG_T]));
    }
    t = mxGetPr(prhs[BQ_KIT_ARG_T])[0];
  }
  /* The wrapper's record keeps the states between calls; an x passed in
   * would be a second copy of them. */
  if (!mxIsEmpty(prhs[BQ_KIT_ARG_X])) {
    return bqKitCmdFail("x must be empty: the block keeps its states itself (got %s)",
                        bqKitCmdDescribe(prhs[BQ_KIT_ARG_X]));
  }

  if (flag == 0) {
    error = bqKitCmdSetUp(t);
  } else if (!bqKitCmdRunning) {
    return bqKitCmdFail(
        "flag %d without a run set up: call flag 0 first, as in [sys, x0, str, "
        "ts] = %s([], [], [], 0, ...)",
        flag, bqKitBlockName);
  } else {
    if (flag == 1 || flag == 2 || flag == 3) {
      const mxArray* u = prhs[BQ_KIT_ARG_U];
      if (!bqKitCmdIsVector(u, (size_t)bqKitCmdInputWidth)) {
        return bqKitCmdFail(
            "u must be a real double vector of %d element%s, all inputs in port order (got %s)",
            (int)bqKitCmdInputWidth, bqKitCmdInputWidth == 1 ? "" : "s", bqKitCmdDescribe(u));
      }
      for (int_T i = 0; i < bqKitCmdInputWidth; ++i) bqKitCmdInput[i] = mxGetPr(u)[i];
    }
    /* The methods read the parameters of this call. */
    S->sfcnParamsCount = (int_T)nparams;
    for (int i = 0; i < nparams; ++i) S->sfcnParams[i] = prhs[BQ_KIT_ARG_PARAMS + i];
    S->t = t;
    S->errorStatus = NULL;
    switch (flag) {
      case 1:
        S->methods.derivatives(S);
        break;
      case 2:
        S->methods.update(S, 0);
        break;
      case 3:
        S->methods.outputs(S, 0);
        break;
      case 4:
        S->methods.getTimeOfNextVarHit(S);
        break;
      default:
        S->methods.terminate(S);
        bqKitCmdRunning = 0;
        break;
    }
    error = bqKitCmdStatus(S);
  }
  if (error != NULL) return error;
  return bqKitCmdResults(flag, nlhs, plhs);
}

/* One call from the command line answered; returns the error message, or
 * NULL. */
static const char* bqKitCmdAnswer(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* error = bqKitCmdCall(nlhs, plhs, nrhs, prhs);
  /* No pointer into the interpreter's arrays outlives the call. */
  for (int i = 0; i < BQ_MAX_SFCN_PARAMS; ++i) {
    bqKitCmdRun.sfcnParams[i] = NULL;
    bqKitCmdProbe.sfcnParams[i] = NULL;
  }
  return error;
}

/* One call from the command line, its error raised in the interpreter. */
static void bqKitCommandLine(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* error;
#if defined(__cplusplus) && defined(__cpp_exceptions)
  /* No exception may unwind into the interpreter. Its own error raising
   * unwinds as well, and a handler here would swallow it: the message is
   * raised only after the handlers have ended. */
  try {
    error = bqKitCmdAnswer(nlhs, plhs, nrhs, prhs);
  } catch (const std::exception& e) {
    error = bqKitCmdFail("a C++ exception left the block: %s", e.what());
  } catch (...) {
    error = "a C++ exception of unknown type left the block";
  }
#else
  error = bqKitCmdAnswer(nlhs, plhs, nrhs, prhs);
#endif
  if (error != NULL) mexErrMsgTxt(error);
}
