#pragma once

// The block method running now, kept where a signal handler, an exit guard and
// a watchdog thread can read it. This is the host's one piece of process-wide
// state: a fatal signal or an exit() inside a block's method leaves no other
// way to say which block it was. Marking a call costs one plain store, and one
// more to clear it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace bqsim {

// Who is called: strings that outlive every call made through it.
struct CallSite {
  const char* block;
  const char* library;
};

// Which method of whom: made once per planned call, so that marking the call
// stores one pointer.
struct CallMark {
  const CallSite* site;
  const char* method;
};

struct CallRecord {
  std::atomic<const CallMark*> call{nullptr};  // nullptr: no block method running
  std::atomic<std::int64_t> hit{-1};           // -1: not at a sample hit
  // Bumped once per set-up, start and end of a block and per driven row; at
  // sample hits the hit itself shows the progress.
  std::atomic<std::uint64_t> progress{0};
};

static_assert(std::atomic<const CallMark*>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Defined in call_record.cpp. Written only through ActiveCall and
// markProgress; read by the fault guard and the watchdog.
extern CallRecord gCurrentCall;

// Marks one method call of a block as running for as long as it lives.
class ActiveCall {
 public:
  ActiveCall(const CallSite* site, const char* method, std::int64_t hit) noexcept
      : mark_{site, method} {
    gCurrentCall.hit.store(hit, std::memory_order_relaxed);
    gCurrentCall.call.store(&mark_, std::memory_order_release);
  }
  ~ActiveCall() { gCurrentCall.call.store(nullptr, std::memory_order_release); }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  CallMark mark_;
};

// A block method called at the hit that markHit() last recorded: the
// scheduler records the hit once for all the calls it makes at it.
class ActiveHitCall {
 public:
  explicit ActiveHitCall(const CallMark* mark) noexcept {
    gCurrentCall.call.store(mark, std::memory_order_release);
  }
  ~ActiveHitCall() { gCurrentCall.call.store(nullptr, std::memory_order_release); }
  ActiveHitCall(const ActiveHitCall&) = delete;
  ActiveHitCall& operator=(const ActiveHitCall&) = delete;
};

// The hit now being made; a new hit is progress to the watchdog.
inline void markHit(std::int64_t hit) noexcept {
  gCurrentCall.hit.store(hit, std::memory_order_relaxed);
}

// One step of the run, seen by the watchdog. Called from one thread only, so
// a load and a store do without a locked instruction.
inline void markProgress() noexcept {
  auto& p = gCurrentCall.progress;
  p.store(p.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Exit status after a block called exit(); a crash ends with the signal.
inline constexpr int kExitStatusBlockCalledExit = 125;

// While it lives: a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
// on an alternate stack so that a stack overflow is caught too, prints one
// line naming the running block, its library, the method and the hit, then
// ends the process with the signal; an exit() from inside a block's method
// prints such a line and ends with kExitStatusBlockCalledExit. `program`
// begins each line and must outlive the guard. One guard at a time.
class BlockFaultGuard {
 public:
  explicit BlockFaultGuard(const char* program);
  ~BlockFaultGuard();
  BlockFaultGuard(const BlockFaultGuard&) = delete;
  BlockFaultGuard& operator=(const BlockFaultGuard&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Writes one line to standard error with write(2) alone, safe in a signal
// handler: "PROGRAM: BLOCK (LIBRARY) WHAT in METHOD at hit N", the hit left
// out outside sample hits, or "PROGRAM: WHAT outside any block method" when
// none is running.
void writeCallLine(const char* program, const char* what) noexcept;

}  // namespace bqsim
