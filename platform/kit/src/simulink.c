/* S-function wrapper, included at the end of every block source. It
 * implements the block library's one entry point, mexFunction, and hands the
 * block's methods to the host. */
#ifndef S_FUNCTION_NAME
#error "define S_FUNCTION_NAME before including simulink.c"
#endif
#if !defined(S_FUNCTION_LEVEL) || S_FUNCTION_LEVEL != 2
#error "simulink.c supports level-2 S-functions only (define S_FUNCTION_LEVEL 2)"
#endif

#include <stdio.h>
#include <string.h>

#define BQ_KIT_STR2(x) #x
#define BQ_KIT_STR(x) BQ_KIT_STR2(x)

static const char bqKitBlockName[] = BQ_KIT_STR(S_FUNCTION_NAME);

/* Stubs for the slots the block leaves empty. */
#define BQ_KIT_STUB(method) \
  static void bqKitStub_##method(SimStruct* S) { ssSetErrorStatus(S, "Unexpected call to " #method); }
#define BQ_KIT_TASK_STUB(method)                          \
  static void bqKitStub_##method(SimStruct* S, int_T tid) { \
    UNUSED_ARG(tid);                                      \
    ssSetErrorStatus(S, "Unexpected call to " #method);   \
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

static const uint32_t bqKitProvided =
    BQ_KIT_HAS(BQ_MDL_INITIALIZE_SIZES) | BQ_KIT_HAS(BQ_MDL_INITIALIZE_SAMPLE_TIMES) |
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
    ssSetErrorStatus(S, "the host passed no library file name to check the S-function name against");
    return;
  }
  stemLength = bqKitFileStem(S->libraryPath, &stem);
  if (stemLength != sizeof bqKitBlockName - 1 ||
      strncmp(stem, bqKitBlockName, stemLength) != 0) {
    snprintf(bqKitNameError, sizeof bqKitNameError,
             "S-function name '%s' does not match its library file name '%.*s': "
             "rename the library to %s.<mex extension>",
             bqKitBlockName, (int)stemLength, stem, bqKitBlockName);
    ssSetErrorStatus(S, bqKitNameError);
    return;
  }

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

  mdlInitializeSizes(S);
}

#endif /* BQ_KIT_HOST_PATH */

static void bqKitCommandLine(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  UNUSED_ARG(nlhs);
  UNUSED_ARG(plhs);
  UNUSED_ARG(nrhs);
  UNUSED_ARG(prhs);
  mexErrMsgTxt(BQ_KIT_STR(S_FUNCTION_NAME) " is an S-function block: place it in a model and "
                                           "let the simulation host call it");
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
#if defined(BQ_KIT_HOST_PATH)
  if (nlhs == BQ_HOST_SETUP_CALL && nrhs == BQ_HOST_SETUP_CALL && plhs != NULL &&
      plhs[0] != NULL) {
    SimStruct* S = (SimStruct*)(void*)plhs[0];
    if (S->structVersion != BQ_SIMSTRUCT_VERSION || S->structSize != sizeof(SimStruct)) {
      /* The fixed header is the one part both sides agree on. */
      ssSetErrorStatus(S, "block record of another version: rebuild the block against this host's kit");
      return;
    }
    bqKitSetUp(S);
    return;
  }
#endif
  bqKitCommandLine(nlhs, plhs, nrhs, prhs);
}
