/* Block record of the simulation host and the level-2 S-function vocabulary
 * that blocks use to reach it.
 *
 * A block includes this header after defining S_FUNCTION_NAME and
 * S_FUNCTION_LEVEL, and includes "simulink.c" at its end. The record is a
 * plain C struct: blocks and the host are built separately and meet only
 * through this layout, which is why it carries a version and its own size. */
#ifndef BQ_KIT_SIMSTRUC_H
#define BQ_KIT_SIMSTRUC_H

#include <stdint.h>

/* The array API comes from whichever platform the block is built against. */
#include "mex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef double real_T;
typedef double time_T;
typedef int int_T;
typedef unsigned int uint_T;
typedef int boolean_T;
typedef char char_T;

typedef const real_T* const* InputRealPtrsType;

#define BQ_SIMSTRUCT_VERSION 3u
#define BQ_MAX_PORTS 8
#define BQ_MAX_DWORK 16
#define BQ_MAX_SFCN_PARAMS 16
#define BQ_MAX_SAMPLE_TIMES 4

/* The host's set-up call into mexFunction passes nlhs = 0 and one argument,
 * a 1-by-4 real double array: the two marks, then the address of the
 * host's block record as its high and low 32 bits. An ordinary MEX file
 * reads it as an unexpected argument and can refuse it; the wrapper takes
 * the call only when both marks are there and the address is whole. */
#define BQ_HOST_SETUP_LENGTH 4
#define BQ_HOST_SETUP_MARK0 1651602273.0 /* the bytes "bqsa" */
#define BQ_HOST_SETUP_MARK1 0.3203125

#if defined(__GNUC__)
#define BQ_KIT_LIKELY(c) __builtin_expect(!!(c), 1)
#define BQ_KIT_COLD __attribute__((cold, noinline, unused))
#else
#define BQ_KIT_LIKELY(c) (c)
#define BQ_KIT_COLD
#endif

#define INHERITED_SAMPLE_TIME (-1.0)
#define CONTINUOUS_SAMPLE_TIME (0.0)
#define DYNAMICALLY_SIZED (-1)

#ifndef UNUSED_ARG
#define UNUSED_ARG(arg) ((void)(arg))
#endif

/* Data type ids of DWork vectors. This host allocates SS_DOUBLE only and
 * stops the set-up on any other. */
typedef enum {
  SS_DOUBLE = 0,
  SS_SINGLE,
  SS_INT8,
  SS_UINT8,
  SS_INT16,
  SS_UINT16,
  SS_INT32,
  SS_UINT32,
  SS_BOOLEAN
} BuiltInDTypeId;
typedef int_T DTypeId;

typedef struct SimStruct_tag SimStruct;
typedef void (*bqMethod)(SimStruct* S);
typedef void (*bqTaskMethod)(SimStruct* S, int_T tid);

/* Methods, in the order of the method table. */
typedef enum {
  BQ_MDL_INITIALIZE_SIZES = 0,
  BQ_MDL_INITIALIZE_SAMPLE_TIMES,
  BQ_MDL_CHECK_PARAMETERS,
  BQ_MDL_PROCESS_PARAMETERS,
  BQ_MDL_SET_WORK_WIDTHS,
  BQ_MDL_START,
  BQ_MDL_INITIALIZE_CONDITIONS,
  BQ_MDL_OUTPUTS,
  BQ_MDL_UPDATE,
  BQ_MDL_DERIVATIVES,
  BQ_MDL_ZERO_CROSSINGS,
  BQ_MDL_GET_TIME_OF_NEXT_VAR_HIT,
  BQ_MDL_TERMINATE,
  BQ_MDL_COUNT
} bqMethodId;

/* Every slot is filled by the wrapper: with the block's method, or with a
 * stub that sets the error status "Unexpected call to <method>". */
typedef struct {
  bqMethod initializeSizes;
  bqMethod initializeSampleTimes;
  bqMethod checkParameters;
  bqMethod processParameters;
  bqMethod setWorkWidths;
  bqMethod start;
  bqMethod initializeConditions;
  bqTaskMethod outputs;
  bqTaskMethod update;
  bqMethod derivatives;
  bqMethod zeroCrossings;
  bqMethod getTimeOfNextVarHit;
  bqMethod terminate;
} bqMethodTable;

typedef struct {
  int_T width;
  int_T directFeedThrough;
  int_T requiredContiguous;
  /* Host: one pointer per element, and the contiguous data when asked for. */
  const real_T* const* signalPtrs;
  const real_T* signal;
} bqInputPort;

typedef struct {
  int_T width;
  real_T* signal; /* host: width writable doubles */
} bqOutputPort;

typedef struct {
  int_T width;
  DTypeId dataType;
  void* data; /* host: width elements of dataType */
} bqDWork;

struct SimStruct_tag {
  /* Fixed header: stays at these offsets in every version. */
  uint32_t structVersion; /* host: BQ_SIMSTRUCT_VERSION */
  uint32_t structSize;    /* host: sizeof(SimStruct) */
  const char* errorStatus;
  const char* libraryPath; /* host: the file the block was loaded from */

  /* Written by the wrapper at set-up. */
  bqMethodTable methods;
  uint32_t providedMethods; /* bit (1u << bqMethodId) when the block has its own */

  /* Host limits; a request beyond them is refused, and the refused count is
   * kept so that the host can report it. */
  int_T maxInputPorts;
  int_T maxOutputPorts;
  int_T refusedInputPorts;  /* -1 while nothing was refused */
  int_T refusedOutputPorts; /* -1 while nothing was refused */

  /* Dialog parameters: count expected by the block, supplied by the host. */
  int_T numSFcnParams;
  int_T sfcnParamsCount;
  const mxArray* sfcnParams[BQ_MAX_SFCN_PARAMS];

  /* Declared sizes. */
  int_T numContStates;
  int_T numDiscStates;
  int_T numSampleTimes;
  int_T numRWork;
  int_T numIWork;
  int_T numPWork;
  int_T numModes;
  int_T numNonsampledZCs;
  uint_T options;

  int_T numInputPorts;
  int_T numOutputPorts;
  bqInputPort inputPorts[BQ_MAX_PORTS];
  bqOutputPort outputPorts[BQ_MAX_PORTS];

  time_T sampleTimes[BQ_MAX_SAMPLE_TIMES];
  time_T offsetTimes[BQ_MAX_SAMPLE_TIMES];

  time_T t;            /* host: time of the current sample hit, or of the solver's stage */
  int_T minorTimeStep; /* host: nonzero while the solver integrates between hits */

  /* Per-instance storage, declared by the size method. The host allocates
   * it after the size method and zeroes it at the start of every run,
   * before mdlStart. */
  int_T numDWork;
  bqDWork dwork[BQ_MAX_DWORK];
  real_T* contStates; /* host: numContStates doubles */
  real_T* dX;         /* host: numContStates doubles */
  real_T* discStates; /* host: numDiscStates doubles */
  real_T* rwork;      /* host: numRWork doubles */
  int_T* iwork;       /* host: numIWork ints */
  void** pwork;       /* host: numPWork pointers */
  void* userData;

  /* Host: where ssWarning goes; when NULL, to mexWarnMsgTxt. */
  void* hostContext;
  void (*hostWarning)(void* context, const char* message);

  /* The first declaration the kit had to refuse, for the host to report:
   * the call as the block wrote it. NULL while nothing was refused. */
  const char* refusedCall;

  /* Host: 1 for each sample time due at the hit being called, else 0. */
  int_T sampleHits[BQ_MAX_SAMPLE_TIMES];
  /* 1 for each dialog parameter declared SS_PRM_NOT_TUNABLE. */
  int_T sfcnParamNotTunable[BQ_MAX_SFCN_PARAMS];
};

#define BQ_KIT_STR_2(x) #x
#define BQ_KIT_STR_(x) BQ_KIT_STR_2(x)

/* ---- Dialog parameters ---- */
#define ssSetNumSFcnParams(S, n) ((S)->numSFcnParams = (n))
#define ssGetNumSFcnParams(S) ((S)->numSFcnParams)
#define ssGetSFcnParamsCount(S) ((S)->sfcnParamsCount)

/* Whether a dialog parameter may change during a run; tunable unless the
 * block says otherwise. */
typedef enum {
  SS_PRM_NOT_TUNABLE = 0,
  SS_PRM_TUNABLE = 1,
  SS_PRM_SIM_ONLY_TUNABLE = 2
} ssParamTunability;

static inline void ssSetSFcnParamTunable(SimStruct* S, int_T index, int_T tunable) {
  if (index < 0 || index >= BQ_MAX_SFCN_PARAMS) {
    if (S->refusedCall == 0) {
      S->refusedCall = "ssSetSFcnParamTunable: a parameter index of 0 or more below " BQ_KIT_STR_(
          BQ_MAX_SFCN_PARAMS) " is supported";
    }
    return;
  }
  S->sfcnParamNotTunable[index] = tunable == SS_PRM_NOT_TUNABLE;
}

static inline const mxArray* ssGetSFcnParam(SimStruct* S, int_T index) {
  if (BQ_KIT_LIKELY(index >= 0 && index < S->sfcnParamsCount && index < BQ_MAX_SFCN_PARAMS)) {
    return S->sfcnParams[index];
  }
  return (const mxArray*)0;
}

/* ---- States, work vectors and options ---- */
#define ssSetNumContStates(S, n) ((S)->numContStates = (n))
#define ssGetNumContStates(S) ((S)->numContStates)
#define ssSetNumDiscStates(S, n) ((S)->numDiscStates = (n))
#define ssGetNumDiscStates(S) ((S)->numDiscStates)
#define ssSetNumSampleTimes(S, n) ((S)->numSampleTimes = (n))
#define ssGetNumSampleTimes(S) ((S)->numSampleTimes)
#define ssSetNumRWork(S, n) ((S)->numRWork = (n))
#define ssGetNumRWork(S) ((S)->numRWork)
#define ssSetNumIWork(S, n) ((S)->numIWork = (n))
#define ssGetNumIWork(S) ((S)->numIWork)
#define ssSetNumPWork(S, n) ((S)->numPWork = (n))
#define ssGetNumPWork(S) ((S)->numPWork)
#define ssSetNumModes(S, n) ((S)->numModes = (n))
#define ssSetNumNonsampledZCs(S, n) ((S)->numNonsampledZCs = (n))
#define ssSetOptions(S, opts) ((S)->options = (uint_T)(opts))

/* The storage itself, valid from mdlStart on (the host allocates it after
 * the size method). */
#define ssGetContStates(S) ((S)->contStates)
#define ssGetdX(S) ((S)->dX)
#define ssGetRealDiscStates(S) ((S)->discStates)
#define ssGetDiscStates(S) ((S)->discStates)
#define ssGetRWork(S) ((S)->rwork)
#define ssGetRWorkValue(S, i) ((S)->rwork[(i)])
#define ssSetRWorkValue(S, i, v) ((S)->rwork[(i)] = (v))
#define ssGetIWork(S) ((S)->iwork)
#define ssGetIWorkValue(S, i) ((S)->iwork[(i)])
#define ssSetIWorkValue(S, i, v) ((S)->iwork[(i)] = (v))
#define ssGetPWork(S) ((S)->pwork)
#define ssGetPWorkValue(S, i) ((S)->pwork[(i)])
#define ssSetPWorkValue(S, i, v) ((S)->pwork[(i)] = (v))
#define ssSetUserData(S, p) ((S)->userData = (void*)(p))
#define ssGetUserData(S) ((S)->userData)

/* ---- DWork vectors ---- */
static inline int_T ssSetNumDWork(SimStruct* S, int_T n) {
  if (n < 0 || n > BQ_MAX_DWORK) {
    if (S->refusedCall == 0) {
      S->refusedCall =
          "ssSetNumDWork: a count from 0 to " BQ_KIT_STR_(BQ_MAX_DWORK) " is supported";
    }
    return 0;
  }
  S->numDWork = n;
  return 1;
}
#define ssGetNumDWork(S) ((S)->numDWork)

static inline bqDWork* bqKitDWork(SimStruct* S, int_T index) {
  static bqDWork nowhere;
  if (index >= 0 && index < S->numDWork) return &S->dwork[index];
  S->errorStatus = "DWork index out of range: declare it first with ssSetNumDWork";
  return &nowhere;
}

#define ssSetDWorkWidth(S, i, w) (bqKitDWork((S), (i))->width = (w))
#define ssGetDWorkWidth(S, i) (bqKitDWork((S), (i))->width)
#define ssSetDWorkDataType(S, i, type) (bqKitDWork((S), (i))->dataType = (DTypeId)(type))
#define ssGetDWorkDataType(S, i) (bqKitDWork((S), (i))->dataType)
#define ssGetDWork(S, i) (bqKitDWork((S), (i))->data)

/* ---- Messages ---- */
/* Text for the host's output, one line per call; in a host run it goes to
 * the host's standard error with the block's name. */
#define ssPrintf mexPrintf

static inline void ssWarning(SimStruct* S, const char* message) {
  if (S->hostWarning != 0) {
    S->hostWarning(S->hostContext, message);
  } else {
    mexWarnMsgTxt(message);
  }
}

/* ---- Ports ---- */
static inline int_T ssSetNumInputPorts(SimStruct* S, int_T n) {
  if (n < 0 || n > S->maxInputPorts || n > BQ_MAX_PORTS) {
    S->refusedInputPorts = n;
    return 0;
  }
  S->numInputPorts = n;
  return 1;
}

static inline int_T ssSetNumOutputPorts(SimStruct* S, int_T n) {
  if (n < 0 || n > S->maxOutputPorts || n > BQ_MAX_PORTS) {
    S->refusedOutputPorts = n;
    return 0;
  }
  S->numOutputPorts = n;
  return 1;
}

#define ssGetNumInputPorts(S) ((S)->numInputPorts)
#define ssGetNumOutputPorts(S) ((S)->numOutputPorts)

/* A port outside the declared ones sets the error status and yields a
 * port of no storage; kept out of line, as the hit path never takes it. */
BQ_KIT_COLD static bqInputPort* bqKitNoInputPort(SimStruct* S) {
  static bqInputPort nowhere;
  S->errorStatus = "input port index out of range";
  return &nowhere;
}

BQ_KIT_COLD static bqOutputPort* bqKitNoOutputPort(SimStruct* S) {
  static bqOutputPort nowhere;
  S->errorStatus = "output port index out of range";
  return &nowhere;
}

/* Whether the block declared the port. */
static inline int_T bqKitHasInput(const SimStruct* S, int_T port) {
  return port >= 0 && port < S->numInputPorts;
}

static inline int_T bqKitHasOutput(const SimStruct* S, int_T port) {
  return port >= 0 && port < S->numOutputPorts;
}

static inline bqInputPort* bqKitInputPort(SimStruct* S, int_T port) {
  if (BQ_KIT_LIKELY(bqKitHasInput(S, port))) return &S->inputPorts[port];
  return bqKitNoInputPort(S);
}

static inline bqOutputPort* bqKitOutputPort(SimStruct* S, int_T port) {
  if (BQ_KIT_LIKELY(bqKitHasOutput(S, port))) return &S->outputPorts[port];
  return bqKitNoOutputPort(S);
}

#define ssSetInputPortWidth(S, p, w) (bqKitInputPort((S), (p))->width = (w))
#define ssGetInputPortWidth(S, p) (bqKitInputPort((S), (p))->width)
#define ssSetInputPortDirectFeedThrough(S, p, f) (bqKitInputPort((S), (p))->directFeedThrough = (f))
#define ssSetInputPortRequiredContiguous(S, p, f) \
  (bqKitInputPort((S), (p))->requiredContiguous = (f))
/* The signal accessors read the field on each path of the check, so that
 * the hit path loads it straight from the record. */
static inline InputRealPtrsType bqKitInputPtrs(SimStruct* S, int_T port) {
  if (BQ_KIT_LIKELY(bqKitHasInput(S, port))) return S->inputPorts[port].signalPtrs;
  return bqKitNoInputPort(S)->signalPtrs;
}

static inline const real_T* bqKitInputSignal(SimStruct* S, int_T port) {
  if (BQ_KIT_LIKELY(bqKitHasInput(S, port))) return S->inputPorts[port].signal;
  return bqKitNoInputPort(S)->signal;
}

static inline real_T* bqKitOutputSignal(SimStruct* S, int_T port) {
  if (BQ_KIT_LIKELY(bqKitHasOutput(S, port))) return S->outputPorts[port].signal;
  return bqKitNoOutputPort(S)->signal;
}

#define ssGetInputPortRealSignalPtrs(S, p) bqKitInputPtrs((S), (p))
#define ssGetInputPortRealSignal(S, p) bqKitInputSignal((S), (p))
#define ssSetOutputPortWidth(S, p, w) (bqKitOutputPort((S), (p))->width = (w))
#define ssGetOutputPortWidth(S, p) (bqKitOutputPort((S), (p))->width)
#define ssGetOutputPortRealSignal(S, p) bqKitOutputSignal((S), (p))

/* ---- Sample times ---- */
static inline void bqKitSetTime(SimStruct* S, time_T* slots, int_T index, time_T value) {
  if (index >= 0 && index < BQ_MAX_SAMPLE_TIMES) {
    slots[index] = value;
  } else {
    S->errorStatus = "sample time index out of range";
  }
}

#define ssSetSampleTime(S, i, t) bqKitSetTime((S), (S)->sampleTimes, (i), (t))
#define ssSetOffsetTime(S, i, t) bqKitSetTime((S), (S)->offsetTimes, (i), (t))
#define ssGetSampleTime(S, i) ((S)->sampleTimes[(i)])
#define ssGetOffsetTime(S, i) ((S)->offsetTimes[(i)])
#define ssGetT(S) ((S)->t)
/* Between two sample hits the host's solver calls mdlOutputs and
 * mdlDerivatives of continuous blocks at its stages: minor time steps. */
#define ssIsMinorTimeStep(S) ((S)->minorTimeStep != 0)
#define ssIsMajorTimeStep(S) ((S)->minorTimeStep == 0)

/* A sample time the block never declared is an error, as a port outside
 * the declared ones is, rather than a rate that is never due. */
BQ_KIT_COLD static int_T bqKitNoSampleTime(SimStruct* S) {
  S->errorStatus =
      "ssIsSampleHit: sample time index out of range: declare it first with "
      "ssSetNumSampleTimes";
  return 0;
}

/* Whether sample time `sti` is due at this call. The host calls a block with
 * several sample times at every hit where any of them is due; the task id
 * is not needed to tell, as this host runs one task. */
static inline int_T ssIsSampleHit(SimStruct* S, int_T sti, int_T tid) {
  UNUSED_ARG(tid);
  if (BQ_KIT_LIKELY(sti >= 0 && sti < S->numSampleTimes && sti < BQ_MAX_SAMPLE_TIMES)) {
    return S->sampleHits[sti] != 0;
  }
  return bqKitNoSampleTime(S);
}

/* ---- Errors ---- */
/* The message must outlive the call: a string literal or static storage. */
#define ssSetErrorStatus(S, msg) ((S)->errorStatus = (msg))
#define ssGetErrorStatus(S) ((S)->errorStatus)

#ifdef __cplusplus
}
#endif

#endif
