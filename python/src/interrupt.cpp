// The SIGINT handler of a run and the flag it sets.
#include "interrupt.hpp"

namespace bqpy {

namespace {

// A signal handler reaches only what lives at a fixed place: this flag is
// the one piece of process-wide state of the package's own.
std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onInterrupt(int) { gStop.store(true, std::memory_order_relaxed); }

}  // namespace

InterruptScope::InterruptScope(bool active) : active_(active) {
  if (!active_) return;
  gStop.store(false, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_);
}

InterruptScope::~InterruptScope() {
  if (!active_) return;
  sigaction(SIGINT, &previous_, nullptr);
  gStop.store(false, std::memory_order_relaxed);
}

const std::atomic<bool>& stopRequested() { return gStop; }

}  // namespace bqpy
