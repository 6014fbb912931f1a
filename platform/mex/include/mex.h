/* MEX API of the host platform (libmex): the entry point every MEX file
 * exports and the messages it may raise. */
#ifndef BQ_PLATFORM_MEX_H
#define BQ_PLATFORM_MEX_H

#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/* Ends the current MEX call with an error; never returns to its caller. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void mexErrMsgTxt(const char* message);
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...);
void mexWarnMsgTxt(const char* message);
int mexPrintf(const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif
