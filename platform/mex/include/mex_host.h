/* Host side of libmex: what an interpreter or simulation host needs to call
 * a MEX entry point and get back an error raised inside it. Not for MEX
 * files themselves. */
#ifndef BQ_PLATFORM_MEX_HOST_H
#define BQ_PLATFORM_MEX_HOST_H

#include "mex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*mexFunctionPtr)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/* Calls entry(nlhs, plhs, nrhs, prhs). Returns 0 when it returned normally,
 * 1 when it raised an error through mexErrMsgTxt; the message (truncated to
 * capacity) is then in message. The entry must not leave C++ objects with
 * destructors alive on the stack when it raises, as with the real platform. */
int mexCallProtected(mexFunctionPtr entry, int nlhs, mxArray* plhs[], int nrhs,
                     const mxArray* prhs[], char* message, size_t capacity);

/* Where mexPrintf's text goes: to handler, once set, instead of standard
 * output. A host whose standard output carries data sets one. Returns the
 * handler set before (NULL: standard output). */
typedef void (*mexPrintHandler)(const char* text);
mexPrintHandler mexSetPrintHandler(mexPrintHandler handler);
/* Where mexWarnMsgTxt's message goes: to handler, once set, instead of
 * "Warning: MESSAGE" on standard error. Returns the handler set before. */
mexPrintHandler mexSetWarningHandler(mexPrintHandler handler);

#ifdef __cplusplus
}
#endif

#endif
