/* The block's method table, shared by both paths of simulink.c: each slot
 * holds the block's method or a stub that refuses the call, and the mask
 * says which methods the block announced. */
#ifndef BQ_KIT_WRAPPER
#error "a piece of simulink.c: end the block source with #include \"simulink.c\""
#endif

#include <stdint.h>

/* Two macros are needed because # quotes its argument unexpanded. With S_FUNCTION_NAME defined as
   gain, BQ_KIT_STR expands it first and yields "gain", while BQ_KIT_STR2 used directly would yield
   "S_FUNCTION_NAME". */
#define BQ_KIT_STR2(x) #x
#define BQ_KIT_STR(x) BQ_KIT_STR2(x)

/* Keep this an array, not a pointer: bqKitSetUp takes sizeof minus 1 as the name's length, so
   "gain" occupies 5 bytes and counts as 4. */
static const char bqKitBlockName[] = BQ_KIT_STR(S_FUNCTION_NAME);

/* Stubs for the slots the block leaves empty. */
#define BQ_KIT_STUB(method)                             \
  static void bqKitStub_##method(SimStruct* S) {        \
    ssSetErrorStatus(S, "Unexpected call to " #method); \
  }
/* The update slot takes a task id as well, so its stub needs this second parameter to fit the
   slot's type. As in the stub above, the message is a string literal and stays valid after the
   stub returns. */
#define BQ_KIT_TASK_STUB(method)                            \
  static void bqKitStub_##method(SimStruct* S, int_T tid) { \
    UNUSED_ARG(tid);                                        \
    ssSetErrorStatus(S, "Unexpected call to " #method);     \
  }

#if !defined(MDL_CHECK_PARAMETERS)
/* A stub is generated only if the block has not defined the matching MDL_ macro before including
   simulink.c. Writing mdlStart without defining MDL_START leaves that method uninstalled: the slot
   gets the stub and its mask bit stays clear. */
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
  /* This method, sample times, outputs and terminate have no stub, so a block lacking one of them
     does not build. On the command line the table is filled after the record is zeroed, and flag 0
     then copies it from the probe to the run. */
  S->methods.initializeSizes = mdlInitializeSizes;
  S->methods.initializeSampleTimes = mdlInitializeSampleTimes;
  S->methods.checkParameters = bqKitSlot_checkParameters;
  S->methods.processParameters = bqKitSlot_processParameters;
  S->methods.setWorkWidths = bqKitSlot_setWorkWidths;
  /* Flag 0 tests the mask before calling this slot or the next one; calling a stub there would
     fail the set-up of a block that simply has no such method. */
  S->methods.start = bqKitSlot_start;
  S->methods.initializeConditions = bqKitSlot_initializeConditions;
  S->methods.outputs = mdlOutputs;
  /* Flags 1, 2 and 4 call their slots without testing the mask, so a stub's error becomes the
     answer to the call. */
  S->methods.update = bqKitSlot_update;
  S->methods.derivatives = bqKitSlot_derivatives;
  S->methods.zeroCrossings = bqKitSlot_zeroCrossings;
  S->methods.getTimeOfNextVarHit = bqKitSlot_getTimeOfNextVarHit;
  S->methods.terminate = mdlTerminate;
  /* No slot is null, so only this mask tells a stub from a real method. Both depend on the same
     MDL_ macros and must change together. */
  S->providedMethods = bqKitProvided;
}
