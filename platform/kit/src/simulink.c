/* S-function wrapper, included at the end of every block source: the block
 * library's one entry point, mexFunction, which answers the host's set-up
 * call (simulink_host.c) and runs any other call as one from an
 * interpreter's command line (simulink_cmdline.c), both on the block's
 * method table (simulink_methods.c). It builds against our mex API and
 * against another platform's, whose mxArray is opaque and whose mwSize may
 * be signed. */
#ifndef S_FUNCTION_NAME
#error "define S_FUNCTION_NAME before including simulink.c"
#endif
#if !defined(S_FUNCTION_LEVEL) || S_FUNCTION_LEVEL != 2
#error "simulink.c supports level-2 S-functions only (define S_FUNCTION_LEVEL 2)"
#endif

/* In this order: both paths use the method table. */
#define BQ_KIT_WRAPPER
#include "simulink_methods.c"

#include "simulink_host.c"

#include "simulink_cmdline.c"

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
  if (bqKitHostCall(nlhs, nrhs, prhs)) return;
  bqKitCommandLine(nlhs, plhs, nrhs, prhs);
}
