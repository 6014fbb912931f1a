#include "bqsim/watchdog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "bqsim/call_record.hpp"
#include "bqsim/cleanup.hpp"

namespace bqsim {

Watchdog::Watchdog(const char* program, std::chrono::duration<double> limit)
    : program_(program), limit_(limit), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Watchdog::watch() {
  using Clock = std::chrono::steady_clock;
  // A stop comes at most a few percent late; short limits are sampled finely.
  const std::chrono::duration<double> tick(std::clamp(limit_.count() / 20, 0.001, 0.1));
  // Progress is a new count or a new hit: within a run each hit is new, and
  // between runs the count moves on.
  std::uint64_t seen = gCurrentCall.progress.load(std::memory_order_relaxed);
  std::int64_t seenHit = gCurrentCall.hit.load(std::memory_order_relaxed);
  Clock::time_point since = Clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::duration_cast<Clock::duration>(tick),
                         [this] { return stop_; })) {
    const Clock::time_point now = Clock::now();
    const std::uint64_t progress = gCurrentCall.progress.load(std::memory_order_relaxed);
    const std::int64_t hit = gCurrentCall.hit.load(std::memory_order_relaxed);
    if (progress != seen || hit != seenHit ||
        gCurrentCall.site.load(std::memory_order_acquire) == 0) {
      seen = progress;
      seenHit = hit;
      since = now;
      continue;
    }
    if (now - since >= limit_) {
      // No allocation: the block may have stopped inside the allocator.
      char what[64] = {};
      fmt::format_to_n(what, sizeof what - 1, "exceeded --timeout {} s", limit_.count());
      writeCallLine(program_, what);
      cleanUpRegistered();
      _exit(kExitStatusTimeout);
    }
  }
}

}  // namespace bqsim
