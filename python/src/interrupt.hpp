// Ctrl-C during a run: the run stops at the next hit and Python raises
// KeyboardInterrupt once the blocks have been terminated.
#pragma once

#include <signal.h>

#include <atomic>

namespace bqpy {

// While it lives, when active, SIGINT only sets the flag that
// stopRequested() reads; the handler it replaced (Python's) is put back at
// the end. Only the main thread's runs make an active one, one at a time.
class InterruptScope {
 public:
  explicit InterruptScope(bool active);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  bool active_;
  struct sigaction previous_ {};
};

// Whether a SIGINT came while an active InterruptScope lived.
const std::atomic<bool>& stopRequested();

}  // namespace bqpy
