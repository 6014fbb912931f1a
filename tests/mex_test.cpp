// The libmx and libmex stand-ins, as blocks, the wrapper and the host use them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mex_host.h"
#include "support.hpp"

namespace {

// Control does not come back from mexErrMsgTxt, so the text reaches a caller through the message
// buffer of mexCallProtected.
void raises(int, mxArray*[], int, const mxArray*[]) { mexErrMsgTxt("bad call"); }
void formats(int, mxArray*[], int nrhs, const mxArray*[]) {
  mexErrMsgIdAndTxt("bq:test", "%d arguments", nrhs);
}
// A block that passes no format still raises, with an empty message.
void formatsNothing(int, mxArray*[], int, const mxArray*[]) {
  mexErrMsgIdAndTxt("bq:test", nullptr);
}
void returnsNormally(int, mxArray* plhs[], int, const mxArray*[]) {
  plhs[0] = mxCreateDoubleScalar(7.0);
}
// Nothing with a destructor may be alive when an error unwinds the call.
void nests(int, mxArray*[], int, const mxArray*[]) {
  // outer has room for the longest inner text: 12 characters of prefix, at most 63 from inner and
  // the terminator make 76 of its 96 bytes.
  char inner[64];
  char outer[96];
  // The inner protected call has already ended when outer is raised, so the second error goes to
  // the protected call around nests itself.
  if (mexCallProtected(raises, 0, nullptr, 0, nullptr, inner, sizeof inner) == 1) {
    std::snprintf(outer, sizeof outer, "outer after %s", inner);
    mexErrMsgTxt(outer);
  }
}

}  // namespace

TEST(Mx, ClassesAndShapes) {
  struct Case {
    mxArray* array;
    bool isDouble, isComplex, isSparse, isEmpty;
    mwSize elements;
  };
  // The element count is rows times columns: the sparse 3 by 3 array with room for 2 nonzeros
  // still counts 9, and 0 by 4 counts 0 and is empty.
  const Case cases[] = {
      {mxCreateDoubleMatrix(2, 3, mxREAL), true, false, false, false, 6},
      {mxCreateDoubleMatrix(1, 1, mxCOMPLEX), true, true, false, false, 1},
      {mxCreateDoubleMatrix(0, 4, mxREAL), true, false, false, true, 0},
      {mxCreateSparse(3, 3, 2, mxREAL), true, false, true, false, 9},
      {mxCreateNumericMatrix(1, 2, mxINT32_CLASS, mxREAL), false, false, false, false, 2},
      {mxCreateString("abc"), false, false, false, false, 3},
      {mxCreateString(""), false, false, false, true, 0},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.array, nullptr);
    EXPECT_EQ(mxIsDouble(c.array), c.isDouble) << mxGetClassName(c.array);
    EXPECT_EQ(mxIsComplex(c.array), c.isComplex) << mxGetClassName(c.array);
    EXPECT_EQ(mxIsSparse(c.array), c.isSparse) << mxGetClassName(c.array);
    EXPECT_EQ(mxIsEmpty(c.array), c.isEmpty) << mxGetClassName(c.array);
    EXPECT_EQ(mxGetNumberOfElements(c.array), c.elements) << mxGetClassName(c.array);
    // Real data only where there are double elements to hold.
    EXPECT_EQ(mxGetPr(c.array) != nullptr, c.isDouble && c.elements > 0);
    mxDestroyArray(c.array);
  }
  mxDestroyArray(nullptr);
}

TEST(Mx, DataIsZeroedAndDuplicatesAreDeep) {
  mxArray* a = mxCreateDoubleMatrix(2, 2, mxREAL);
  for (mwSize i = 0; i < 4; ++i) EXPECT_EQ(mxGetPr(a)[i], 0.0);
  mxGetPr(a)[3] = 5.0;
  // The copy is taken between two writes to a, so b must keep 5 after a changes to 1. Index 3 is
  // the last element of the 2 by 2 array; mxGetScalar reads the first, which is still 0.
  mxArray* b = mxDuplicateArray(a);
  mxGetPr(a)[3] = 1.0;
  EXPECT_EQ(mxGetPr(b)[3], 5.0);
  EXPECT_EQ(mxGetM(b), 2u);
  EXPECT_EQ(mxGetScalar(b), 0.0);
  mxDestroyArray(a);
  mxDestroyArray(b);
}

TEST(Mex, ProtectedCallReturnsTheErrorMessage) {
  char message[64];
  EXPECT_EQ(mexCallProtected(raises, 0, nullptr, 0, nullptr, message, sizeof message), 1);
  EXPECT_STREQ(message, "bad call");
  EXPECT_EQ(mexCallProtected(formats, 0, nullptr, 3, nullptr, message, sizeof message), 1);
  EXPECT_STREQ(message, "3 arguments");
  EXPECT_EQ(mexCallProtected(formatsNothing, 0, nullptr, 0, nullptr, message, sizeof message), 1);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(mexCallProtected(nests, 0, nullptr, 0, nullptr, message, sizeof message), 1);
  EXPECT_STREQ(message, "outer after bad call");
  // Truncated to the buffer, never past it.
  char small[4];
  // Four bytes hold three characters and the terminator.
  EXPECT_EQ(mexCallProtected(raises, 0, nullptr, 0, nullptr, small, sizeof small), 1);
  EXPECT_STREQ(small, "bad");

  mxArray* plhs[1] = {nullptr};
  // message still holds the text of an earlier failure here, so the empty string below shows that
  // a normal return clears it.
  EXPECT_EQ(mexCallProtected(returnsNormally, 1, plhs, 0, nullptr, message, sizeof message), 0);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(mxGetScalar(plhs[0]), 7.0);
  // The array left in plhs belongs to the caller once the call has returned.
  mxDestroyArray(plhs[0]);
}
