/* The host's set-up path of simulink.c: recognises the host's set-up call,
 * checks the S-function name against the library's file name, hands the
 * block's methods to the host and runs the size method. The call is
 * recognised in every build, so that a block built for an interpreter only
 * says what is wrong when a host loads it. */
#ifndef BQ_KIT_WRAPPER
#error "a piece of simulink.c: end the block source with #include \"simulink.c\""
#endif

#include <stdint.h>
#include <stdio.h>
#include <string.h>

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

/* 1 when this is the host's set-up call, which it then answers; else 0. */
static int bqKitHostCall(int nlhs, int nrhs, const mxArray* prhs[]) {
  SimStruct* S = bqKitHostRecord(nlhs, nrhs, prhs);
  if (S == NULL) return 0;
#if defined(BQ_KIT_HOST_PATH)
  if (S->structVersion != BQ_SIMSTRUCT_VERSION || S->structSize != sizeof(SimStruct)) {
    /* The fixed header is the one part both sides agree on. */
    ssSetErrorStatus(S,
                     "block record of another version: rebuild the block against this host's kit");
    return 1;
  }
  bqKitSetUp(S);
#else
  /* errorStatus is in the fixed header, the same in every version. */
  ssSetErrorStatus(S,
                   "this block was built without the host's set-up path: build it with "
                   "bq_add_block (find_package(BqKit)) or with the flags of "
                   "`pkg-config --cflags bqkit`, which define BQ_KIT_HOST_PATH");
#endif
  return 1;
}
