#pragma once

// The block method running now, kept where a signal handler, an exit guard and
// a watchdog thread can read it. This is the host's one piece of process-wide
// state: a fatal signal or an exit() inside a block's method leaves no other
// way to say which block it was. A block may have wrecked the heap by then, so
// nothing the handler reads lives there: the record is static, the names of
// the blocks are copied into pages of the record's own, and the methods'
// names are string literals. Marking a call costs two plain stores, and one
// more to clear it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace bqsim {

// Who is called: the block's name and library, copied for as long as it lives
// into the record's table, where a crash report reads them. Throws Error
// when the table (kMaxCallSites) is full.
class CallSite {
 public:
  CallSite(std::string_view block, std::string_view library);
  ~CallSite();
  CallSite(CallSite&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  CallSite& operator=(CallSite&& other) noexcept;
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  // 0 for none; what the record holds while the site's method runs.
  std::uint32_t id() const noexcept { return id_; }

 private:
  std::uint32_t id_ = 0;
};

// More than a model's blocks and their libraries.
inline constexpr std::uint32_t kMaxCallSites = std::uint32_t{1} << 21;

// The block's name as its site shows it (escaped, cut to the table's room),
// "(no block)" for id 0.
std::string_view callSiteBlock(std::uint32_t id) noexcept;

// For the fault guard: "BLOCK (LIBRARY)" of site `id`, read within the
// table alone (at most kCallSiteTextBytes, NUL-ended unless overwritten);
// nullptr for id 0 or an id of no mapped page.
inline constexpr std::size_t kCallSiteTextBytes = 508;
const char* callSiteText(std::uint32_t id) noexcept;

// Which method of whom: made once per planned call.
struct CallMark {
  std::uint32_t site;
  const char* method;  // a string literal
};

struct CallRecord {
  std::atomic<std::uint32_t> site{0};  // 0: no block method running
  std::atomic<const char*> method{nullptr};
  std::atomic<std::int64_t> hit{-1};  // -1: not at a sample hit
  // Bumped once per set-up, start and end of a block and per driven row; at
  // sample hits the hit itself shows the progress.
  std::atomic<std::uint64_t> progress{0};
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Defined in call_record.cpp. Written only through ActiveCall and
// markProgress; read by the fault guard and the watchdog.
extern CallRecord gCurrentCall;

// Marks one method call of a block as running for as long as it lives. The
// site is stored last: a reader that sees it sees its method.
class ActiveCall {
 public:
  ActiveCall(const CallSite& site, const char* method, std::int64_t hit) noexcept {
    gCurrentCall.method.store(method, std::memory_order_relaxed);
    gCurrentCall.hit.store(hit, std::memory_order_relaxed);
    gCurrentCall.site.store(site.id(), std::memory_order_release);
  }
  ~ActiveCall() { gCurrentCall.site.store(0, std::memory_order_release); }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;
};

// A block method called at the hit that markHit() last recorded: the
// scheduler records the hit once for all the calls it makes at it.
class ActiveHitCall {
 public:
  explicit ActiveHitCall(const CallMark& mark) noexcept {
    gCurrentCall.method.store(mark.method, std::memory_order_relaxed);
    gCurrentCall.site.store(mark.site, std::memory_order_release);
  }
  ~ActiveHitCall() { gCurrentCall.site.store(0, std::memory_order_release); }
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
// prints such a line and ends with kExitStatusBlockCalledExit. Each line
// begins with `program` (copied, cut to 63 bytes). One guard at a time.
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
