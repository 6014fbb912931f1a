// Arrays of the host platform. Storage is one heap block per part so that
// mxGetPr hands out a stable pointer for the life of the array.
#include <cstring>
#include <new>

#include "matrix.h"

// Each array is one tagged record: classId decides which parts can be set, real and imag for
// doubles, text for strings. Double arrays are all built by makeDouble, while strings and the
// remaining classes fill in the record themselves. Query functions accept null and answer as for
// an empty array of unknown class. Whoever creates or duplicates an array owns it and ends its
// life with mxDestroyArray.
struct mxArray_tag {
  mxClassID classId = mxUNKNOWN_CLASS;
  mwSize m = 0;
  mwSize n = 0;
  bool complex = false;
  bool sparse = false;
  double* real = nullptr;
  double* imag = nullptr;
  char* text = nullptr;
};

namespace {

// Dividing keeps the test itself from overflowing, and n == 0 is let through first to avoid a
// division by zero. With a 64-bit mwSize and n = 4, m may reach 2^58 - 1, so neither m * n nor its
// size in bytes can wrap.
bool sizeFits(mwSize m, mwSize n) { return n == 0 || m <= static_cast<mwSize>(-1) / 16 / n; }

mxArray* makeDouble(mwSize m, mwSize n, bool complex, bool sparse) {
  if (!sizeFits(m, n)) return nullptr;
  auto* a = new (std::nothrow) mxArray_tag;
  if (a == nullptr) return nullptr;
  a->classId = mxDOUBLE_CLASS;
  a->m = m;
  a->n = n;
  a->complex = complex;
  a->sparse = sparse;
  const mwSize count = m * n;
  // An empty array keeps its dimensions but has null data pointers, so 0 by 3 still reports n = 3.
  if (count > 0) {
    // The trailing parentheses zero the elements.
    a->real = new (std::nothrow) double[count]();
    if (complex) a->imag = new (std::nothrow) double[count]();
    if (a->real == nullptr || (complex && a->imag == nullptr)) {
      // Either part may have been allocated; the other is null, which mxDestroyArray accepts.
      mxDestroyArray(a);
      return nullptr;
    }
  }
  return a;
}

}  // namespace

extern "C" {

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
  return makeDouble(m, n, complexity == mxCOMPLEX, false);
}

mxArray* mxCreateDoubleScalar(double value) {
  mxArray* a = makeDouble(1, 1, false, false);
  if (a != nullptr) a->real[0] = value;
  return a;
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity) {
  // Only doubles carry data here; other numeric classes exist so that callers
  // can be shown a parameter of the wrong class.
  if (classid == mxDOUBLE_CLASS) return mxCreateDoubleMatrix(m, n, complexity);
  // Relies on the order of mxClassID: unknown, cell and struct come before mxLOGICAL_CLASS. The
  // size is checked although nothing is allocated, so that the element count cannot wrap later.
  if (classid < mxLOGICAL_CLASS || classid == mxFUNCTION_CLASS || !sizeFits(m, n)) return nullptr;
  auto* a = new (std::nothrow) mxArray_tag;
  if (a == nullptr) return nullptr;
  a->classId = classid;
  a->m = m;
  a->n = n;
  a->complex = complexity == mxCOMPLEX;
  return a;
}

// Sparse is only a flag here: storage is the full m by n block, whatever nzmax says.
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize /*nzmax*/, mxComplexity complexity) {
  return makeDouble(m, n, complexity == mxCOMPLEX, true);
}

mxArray* mxCreateString(const char* text) {
  if (text == nullptr) text = "";
  auto* a = new (std::nothrow) mxArray_tag;
  if (a == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  a->classId = mxCHAR_CLASS;
  // "abc" becomes 1 by 3 and "" becomes 0 by 0; the terminator is stored but not counted.
  a->m = length == 0 ? 0 : 1;
  a->n = length;
  a->text = new (std::nothrow) char[length + 1];
  if (a->text == nullptr) {
    delete a;
    return nullptr;
  }
  std::memcpy(a->text, text, length + 1);
  return a;
}

mxArray* mxDuplicateArray(const mxArray* array) {
  if (array == nullptr) return nullptr;
  if (array->classId == mxCHAR_CLASS) return mxCreateString(array->text);
  if (array->classId != mxDOUBLE_CLASS)
    return mxCreateNumericMatrix(array->m, array->n, array->classId,
                                 array->complex ? mxCOMPLEX : mxREAL);
  mxArray* copy = makeDouble(array->m, array->n, array->complex, array->sparse);
  if (copy == nullptr) return nullptr;
  const mwSize count = array->m * array->n;
  // makeDouble allocates the same parts for the same shape, so both sides are non-null whenever
  // count is above zero.
  if (count > 0) {
    std::memcpy(copy->real, array->real, count * sizeof(double));
    if (array->complex) std::memcpy(copy->imag, array->imag, count * sizeof(double));
  }
  return copy;
}

void mxDestroyArray(mxArray* array) {
  if (array == nullptr) return;
  delete[] array->real;
  delete[] array->imag;
  delete[] array->text;
  delete array;
}

mxClassID mxGetClassID(const mxArray* array) {
  return array == nullptr ? mxUNKNOWN_CLASS : array->classId;
}

const char* mxGetClassName(const mxArray* array) {
  // Indexed by mxClassID, so the order must match the enum: mxDOUBLE_CLASS is 6 and names[6] is
  // "double".
  static const char* const names[] = {"unknown", "cell",           "struct", "logical", "char",
                                      "void",    "double",         "single", "int8",    "uint8",
                                      "int16",   "uint16",         "int32",  "uint32",  "int64",
                                      "uint64",  "function_handle"};
  return names[mxGetClassID(array)];
}

mwSize mxGetM(const mxArray* array) { return array == nullptr ? 0 : array->m; }
mwSize mxGetN(const mxArray* array) { return array == nullptr ? 0 : array->n; }
mwSize mxGetNumberOfElements(const mxArray* array) {
  return array == nullptr ? 0 : array->m * array->n;
}
bool mxIsDouble(const mxArray* array) { return mxGetClassID(array) == mxDOUBLE_CLASS; }
bool mxIsComplex(const mxArray* array) { return array != nullptr && array->complex; }
bool mxIsSparse(const mxArray* array) { return array != nullptr && array->sparse; }
bool mxIsEmpty(const mxArray* array) { return mxGetNumberOfElements(array) == 0; }
bool mxIsChar(const mxArray* array) { return mxGetClassID(array) == mxCHAR_CLASS; }
bool mxIsNumeric(const mxArray* array) {
  const mxClassID id = mxGetClassID(array);
  // The range leaves out logical, char, void and function handles.
  return id >= mxDOUBLE_CLASS && id <= mxUINT64_CLASS;
}

double* mxGetPr(const mxArray* array) { return array == nullptr ? nullptr : array->real; }
double* mxGetPi(const mxArray* array) { return array == nullptr ? nullptr : array->imag; }
void* mxGetData(const mxArray* array) { return mxGetPr(array); }

double mxGetScalar(const mxArray* array) {
  const double* pr = mxGetPr(array);
  // Non-double arrays have no real part, so they give 0.0 even when their dimensions are not zero.
  return pr == nullptr ? 0.0 : pr[0];
}

}  // extern "C"
