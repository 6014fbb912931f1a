// Messages of MEX files. An error unwinds the MEX call with longjmp back to
// the caller that set up mexCallProtected, as the real platform does.
#include <atomic>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mex_host.h"

namespace {

struct Guard {
  std::jmp_buf env;
  char* message;
  std::size_t capacity;
};

// One guard per thread and per nesting level; the innermost is current.
thread_local Guard* current = nullptr;

[[noreturn]] void raise(const char* text) {
  if (current == nullptr) {
    std::fprintf(stderr, "Error: %s\n", text);
    std::fflush(stderr);
    std::abort();
  }
  if (current->capacity > 0) {
    std::snprintf(current->message, current->capacity, "%s", text);
  }
  std::longjmp(current->env, 1);
}

// Set by the host before any block runs; read by mexPrintf and mexWarnMsgTxt.
std::atomic<mexPrintHandler> printHandler{nullptr};
std::atomic<mexPrintHandler> warningHandler{nullptr};

}  // namespace

extern "C" {

void mexErrMsgTxt(const char* message) { raise(message == nullptr ? "" : message); }

void mexErrMsgIdAndTxt(const char* /*identifier*/, const char* format, ...) {
  char text[1024] = "";
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  raise(text);
}

void mexWarnMsgTxt(const char* message) {
  const char* text = message == nullptr ? "" : message;
  if (const mexPrintHandler handler = warningHandler.load(std::memory_order_acquire)) {
    handler(text);
    return;
  }
  std::fprintf(stderr, "Warning: %s\n", text);
}

int mexPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const mexPrintHandler handler = printHandler.load(std::memory_order_acquire);
  int written = 0;
  if (format != nullptr && handler == nullptr) {
    written = std::vprintf(format, args);
  } else if (format != nullptr) {
    char text[1024];
    written = std::vsnprintf(text, sizeof text, format, args);
    handler(text);
  }
  va_end(args);
  return written;
}

mexPrintHandler mexSetPrintHandler(mexPrintHandler handler) {
  return printHandler.exchange(handler, std::memory_order_acq_rel);
}

mexPrintHandler mexSetWarningHandler(mexPrintHandler handler) {
  return warningHandler.exchange(handler, std::memory_order_acq_rel);
}

int mexCallProtected(mexFunctionPtr entry, int nlhs, mxArray* plhs[], int nrhs,
                     const mxArray* prhs[], char* message, std::size_t capacity) {
  Guard guard{};
  guard.message = message;
  guard.capacity = message == nullptr ? 0 : capacity;
  if (guard.capacity > 0) message[0] = '\0';
  Guard* const outer = current;
  current = &guard;
  // Nothing with a destructor lives in this frame across setjmp.
  if (setjmp(guard.env) != 0) {
    current = outer;
    return 1;
  }
  entry(nlhs, plhs, nrhs, prhs);
  current = outer;
  return 0;
}

}  // extern "C"
