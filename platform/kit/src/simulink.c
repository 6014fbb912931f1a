/* S-function wrapper, included at the end of every block source. It
 * implements the block library's one entry point, mexFunction: the host's
 * set-up call hands the block's methods to the host, and any other call is
 * one from an interpreter's command line, run on a record of the wrapper's
 * own. It builds against our mex API and against another platform's, whose
 * mxArray is opaque and whose mwSize may be signed. */
#ifndef S_FUNCTION_NAME
#error "define S_FUNCTION_NAME before including simulink.c"
#endif
#if !defined(S_FUNCTION_LEVEL) || S_FUNCTION_LEVEL != 2
#error "simulink.c supports level-2 S-functions only (define S_FUNCTION_LEVEL 2)"
#endif

#include <float.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__cplusplus) && defined(__cpp_exceptions)
#include <exception>
#endif

#define BQ_KIT_STR2(x) #x
#define BQ_KIT_STR(x) BQ_KIT_STR2(x)

static const char bqKitBlockName[] = BQ_KIT_STR(S_FUNCTION_NAME);

/* Stubs for the slots the block leaves empty. */
#define BQ_KIT_STUB(method)                             \
  static void bqKitStub_##method(SimStruct* S) {        \
    ssSetErrorStatus(S, "Unexpected call to " #method); \
  }
#define BQ_KIT_TASK_STUB(method)                            \
  static void bqKitStub_##method(SimStruct* S, int_T tid) { \
    UNUSED_ARG(tid);                                        \
    ssSetErrorStatus(S, "Unexpected call to " #method);     \
  }

#if !defined(MDL_CHECK_PARAMETERS)
BQ_KIT_STUB(mdlCheckParameters)
#define bqKitSlot_checkParameters bqKitStub_mdlCheckParameters
#else
#define bqKitSlot_checkParameters mdlCheckParameters
#endif
#if !defined(MDL_PROCESS_PARAMETERS)
BQ_KIT_STUB(mdlProcessParameters)
#define bqKitSlot_processParameters bqKitStub_mdlProcessParameters
#else
#define bqKitSlot_processParameters mdlProcessParameters
#endif
#if !defined(MDL_SET_WORK_WIDTHS)
BQ_KIT_STUB(mdlSetWorkWidths)
#define bqKitSlot_setWorkWidths bqKitStub_mdlSetWorkWidths
#else
#define bqKitSlot_setWorkWidths mdlSetWorkWidths
#endif
#if !defined(MDL_START)
BQ_KIT_STUB(mdlStart)
#define bqKitSlot_start bqKitStub_mdlStart
#else
#define bqKitSlot_start mdlStart
#endif
#if !defined(MDL_INITIALIZE_CONDITIONS)
BQ_KIT_STUB(mdlInitializeConditions)
#define bqKitSlot_initializeConditions bqKitStub_mdlInitializeConditions
#else
#define bqKitSlot_initializeConditions mdlInitializeConditions
#endif
#if !defined(MDL_UPDATE)
BQ_KIT_TASK_STUB(mdlUpdate)
#define bqKitSlot_update bqKitStub_mdlUpdate
#else
#define bqKitSlot_update mdlUpdate
#endif
#if !defined(MDL_DERIVATIVES)
BQ_KIT_STUB(mdlDerivatives)
#define bqKitSlot_derivatives bqKitStub_mdlDerivatives
#else
#define bqKitSlot_derivatives mdlDerivatives
#endif
#if !defined(MDL_ZERO_CROSSINGS)
BQ_KIT_STUB(mdlZeroCrossings)
#define bqKitSlot_zeroCrossings bqKitStub_mdlZeroCrossings
#else
#define bqKitSlot_zeroCrossings mdlZeroCrossings
#endif
#if !defined(MDL_GET_TIME_OF_NEXT_VAR_HIT)
BQ_KIT_STUB(mdlGetTimeOfNextVarHit)
#define bqKitSlot_getTimeOfNextVarHit bqKitStub_mdlGetTimeOfNextVarHit
#else
#define bqKitSlot_getTimeOfNextVarHit mdlGetTimeOfNextVarHit
#endif

#define BQ_KIT_HAS(id) (1u << (id))

static const uint32_t bqKitProvided = BQ_KIT_HAS(BQ_MDL_INITIALIZE_SIZES) |
                                      BQ_KIT_HAS(BQ_MDL_INITIALIZE_SAMPLE_TIMES) |
                                      BQ_KIT_HAS(BQ_MDL_OUTPUTS) | BQ_KIT_HAS(BQ_MDL_TERMINATE)
#if defined(MDL_CHECK_PARAMETERS)
                                      | BQ_KIT_HAS(BQ_MDL_CHECK_PARAMETERS)
#endif
#if defined(MDL_PROCESS_PARAMETERS)
                                      | BQ_KIT_HAS(BQ_MDL_PROCESS_PARAMETERS)
#endif
#if defined(MDL_SET_WORK_WIDTHS)
                                      | BQ_KIT_HAS(BQ_MDL_SET_WORK_WIDTHS)
#endif
#if defined(MDL_START)
                                      | BQ_KIT_HAS(BQ_MDL_START)
#endif
#if defined(MDL_INITIALIZE_CONDITIONS)
                                      | BQ_KIT_HAS(BQ_MDL_INITIALIZE_CONDITIONS)
#endif
#if defined(MDL_UPDATE)
                                      | BQ_KIT_HAS(BQ_MDL_UPDATE)
#endif
#if defined(MDL_DERIVATIVES)
                                      | BQ_KIT_HAS(BQ_MDL_DERIVATIVES)
#endif
#if defined(MDL_ZERO_CROSSINGS)
                                      | BQ_KIT_HAS(BQ_MDL_ZERO_CROSSINGS)
#endif
#if defined(MDL_GET_TIME_OF_NEXT_VAR_HIT)
                                      | BQ_KIT_HAS(BQ_MDL_GET_TIME_OF_NEXT_VAR_HIT)
#endif
    ;

/* Every slot of the method table: the block's method, or a stub. */
static void bqKitInstallMethods(SimStruct* S) {
  S->methods.initializeSizes = mdlInitializeSizes;
  S->methods.initializeSampleTimes = mdlInitializeSampleTimes;
  S->methods.checkParameters = bqKitSlot_checkParameters;
  S->methods.processParameters = bqKitSlot_processParameters;
  S->methods.setWorkWidths = bqKitSlot_setWorkWidths;
  S->methods.start = bqKitSlot_start;
  S->methods.initializeConditions = bqKitSlot_initializeConditions;
  S->methods.outputs = mdlOutputs;
  S->methods.update = bqKitSlot_update;
  S->methods.derivatives = bqKitSlot_derivatives;
  S->methods.zeroCrossings = bqKitSlot_zeroCrossings;
  S->methods.getTimeOfNextVarHit = bqKitSlot_getTimeOfNextVarHit;
  S->methods.terminate = mdlTerminate;
  S->providedMethods = bqKitProvided;
}

/* The host's set-up call is recognised in every build, so that a block
 * built for an interpreter only says what is wrong when a host loads it. */
/* One 32-bit half of the record's address, when `value` is one. */
static int bqKitAddressHalf(double value, uint64_t* half) {
  if (!(value >= 0.0 && value < 4294967296.0)) return 0;
  *half = (uint64_t)value;
  return (double)*half == value;
}

/* The host's block record, when this is the host's set-up call; else NULL. */
static SimStruct* bqKitHostRecord(int nlhs, int nrhs, const mxArray* prhs[]) {
  const mxArray* mark;
  const double* data;
  uint64_t high = 0;
  uint64_t low = 0;
  uint64_t address;
  if (nlhs != 0 || nrhs != 1 || prhs == NULL || (mark = prhs[0]) == NULL) return NULL;
  if (!mxIsDouble(mark) || mxIsComplex(mark) || mxIsSparse(mark) ||
      (size_t)mxGetNumberOfElements(mark) != BQ_HOST_SETUP_LENGTH ||
      (data = mxGetPr(mark)) == NULL) {
    return NULL;
  }
  if (data[0] != BQ_HOST_SETUP_MARK0 || data[1] != BQ_HOST_SETUP_MARK1) return NULL;
  if (!bqKitAddressHalf(data[2], &high) || !bqKitAddressHalf(data[3], &low)) return NULL;
  address = (high << 32) | low;
  if (address == 0 || (uint64_t)(uintptr_t)address != address) return NULL;
  return (SimStruct*)(void*)(uintptr_t)address;
}

#if defined(BQ_KIT_HOST_PATH)

/* The library's file name without folder and extension. */
static size_t bqKitFileStem(const char* path, const char** stem) {
  const char* base = path;
  const char* dot = NULL;
  const char* p;
  for (p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      base = p + 1;
      dot = NULL;
    } else if (*p == '.') {
      dot = p;
    }
  }
  *stem = base;
  return (size_t)((dot != NULL && dot != base ? dot : p) - base);
}

static char bqKitNameError[512];

static void bqKitSetUp(SimStruct* S) {
  const char* stem = "";
  size_t stemLength;
  if (S->libraryPath == NULL) {
    ssSetErrorStatus(S,
                     "the host passed no library file name to check the S-function name against");
    return;
  }
  stemLength = bqKitFileStem(S->libraryPath, &stem);
  if (stemLength != sizeof bqKitBlockName - 1 || strncmp(stem, bqKitBlockName, stemLength) != 0) {
    snprintf(bqKitNameError, sizeof bqKitNameError,
             "S-function name '%s' does not match its library file name '%.*s': "
             "rename the library to %s.<mex extension>",
             bqKitBlockName, (int)stemLength, stem, bqKitBlockName);
    ssSetErrorStatus(S, bqKitNameError);
    return;
  }

  bqKitInstallMethods(S);

  mdlInitializeSizes(S);
}

#endif /* BQ_KIT_HOST_PATH */

/* ---- Command-line path ----
 * [sys, x0, str, ts] = NAME(t, x, u, flag, P1, ..., Pn), the debugging
 * syntax of S-functions. The run that flag 0 sets up lives in a record of the
 * wrapper's own, so nothing an interpreter passes is ever taken for one. */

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

/* One call from the command line; returns the error message, or NULL. */
static const char* bqKitCommandLine(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* error = bqKitCmdCall(nlhs, plhs, nrhs, prhs);
  /* No pointer into the interpreter's arrays outlives the call. */
  for (int i = 0; i < BQ_MAX_SFCN_PARAMS; ++i) {
    bqKitCmdRun.sfcnParams[i] = NULL;
    bqKitCmdProbe.sfcnParams[i] = NULL;
  }
  return error;
}

#if defined(__GNUC__)
#define BQ_KIT_EXPORT __attribute__((visibility("default")))
#else
#define BQ_KIT_EXPORT
#endif

#ifdef __cplusplus
extern "C"
#endif
    BQ_KIT_EXPORT void
    mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* error;
#if defined(BQ_KIT_HOST_PATH)
  SimStruct* S = bqKitHostRecord(nlhs, nrhs, prhs);
  if (S != NULL) {
    if (S->structVersion != BQ_SIMSTRUCT_VERSION || S->structSize != sizeof(SimStruct)) {
      /* The fixed header is the one part both sides agree on. */
      ssSetErrorStatus(
          S, "block record of another version: rebuild the block against this host's kit");
      return;
    }
    bqKitSetUp(S);
    return;
  }
#else
  {
    SimStruct* S = bqKitHostRecord(nlhs, nrhs, prhs);
    if (S != NULL) {
      /* errorStatus is in the fixed header, the same in every version. */
      ssSetErrorStatus(S,
                       "this block was built without the host's set-up path: build it with "
                       "bq_add_block (find_package(BqKit)) or with the flags of "
                       "`pkg-config --cflags bqkit`, which define BQ_KIT_HOST_PATH");
      return;
    }
  }
#endif
#if defined(__cplusplus) && defined(__cpp_exceptions)
  /* No exception may unwind into the interpreter. Its own error raising
   * unwinds as well, and a handler here would swallow it: the message is
   * raised only after the handlers have ended. */
  try {
    error = bqKitCommandLine(nlhs, plhs, nrhs, prhs);
  } catch (const std::exception& e) {
    error = bqKitCmdFail("a C++ exception left the block: %s", e.what());
  } catch (...) {
    error = "a C++ exception of unknown type left the block";
  }
#else
  error = bqKitCommandLine(nlhs, plhs, nrhs, prhs);
#endif
  if (error != NULL) mexErrMsgTxt(error);
}
