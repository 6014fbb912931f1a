#include "bqsim/call_record.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

// A null call in this record means that no block method is running.
CallRecord gCurrentCall;

namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What the handlers need besides the record, set while a guard lives; static,
// like the record, so that a wrecked heap leaves it whole.
struct HandlerState {
  std::atomic<bool> installed{false};
  char program[64] = {};
  // The main thread's stack, to tell an overflow from any other bad access.
  std::atomic<std::uintptr_t> stackLow{0};
  std::atomic<std::uintptr_t> stackHigh{0};
};
HandlerState gHandler;

// A line assembled without allocating; what does not fit is cut.
class Line {
 public:
  // At most `limit` bytes of `text`, up to its NUL.
  void add(const char* text, std::size_t limit = SIZE_MAX) noexcept {
    if (text == nullptr) return;
    for (; limit > 0 && *text != '\0' && size_ < buffer_.size() - 1; --limit) {
      buffer_[size_++] = *text++;
    }
  }
  void add(std::int64_t value) noexcept {
    char digits[24];
    std::size_t n = 0;
    const bool negative = value < 0;
    // Digits of the magnitude, least significant first, without negating INT64_MIN.
    do {
      const auto digit = static_cast<int>(value % 10);
      digits[n++] = static_cast<char>('0' + (negative ? -digit : digit));
      value /= 10;
    } while (value != 0);
    if (negative) digits[n++] = '-';
    while (n > 0 && size_ < buffer_.size() - 1) buffer_[size_++] = digits[--n];
  }
  const char* text() const noexcept { return buffer_.data(); }
  void write(int fd) noexcept {
    buffer_[size_++] = '\n';
    const char* p = buffer_.data();
    std::size_t left = size_;
    while (left > 0) {
      const ssize_t written = ::write(fd, p, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      p += written;
      left -= static_cast<std::size_t>(written);
    }
  }

 private:
  std::array<char, 2048> buffer_{};
  std::size_t size_ = 0;
};

const char* signalName(int signal) noexcept {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "a fatal signal";
  }
}

bool onMainStack(const void* address) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t low = gHandler.stackLow.load(std::memory_order_relaxed);
  const std::uintptr_t high = gHandler.stackHigh.load(std::memory_order_relaxed);
  // The guard pages lie just below the lowest address the stack may reach.
  constexpr std::uintptr_t kGuard = 1u << 20;
  // A high of 0 means the bounds were never learned, so no overflow is claimed. Adding kGuard to
  // the address, not taking it from low, avoids wrapping below zero.
  return high != 0 && a < high && a + kGuard >= low;
}

// SA_RESETHAND has put back the default action: the signal, raised again,
// stays pending until the handler returns and then ends the process with
// its own status.
void onFatalSignal(int signal, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  Line what;
  what.add("crashed with ");
  what.add(signalName(signal));
  if (signal == SIGSEGV && info != nullptr && onMainStack(info->si_addr)) {
    what.add(" (stack overflow)");
  }
  writeCallLine(gHandler.program, what.text());
  cleanUpRegistered();
  errno = savedErrno;
  raise(signal);
}

void onExit(int status, void* /*unused*/) {
  if (!gHandler.installed.load(std::memory_order_acquire) ||
      gCurrentCall.site.load(std::memory_order_acquire) == 0) {
    return;
  }
  Line what;
  what.add("called exit(");
  what.add(static_cast<std::int64_t>(status));
  what.add(")");
  writeCallLine(gHandler.program, what.text());
  cleanUpRegistered();
  _exit(kExitStatusBlockCalledExit);
}

}  // namespace

void writeCallLine(const char* program, const char* what) noexcept {
  Line line;
  line.add(program);
  line.add(": ");
  // Nothing here is on the heap: the record, the site table's pages and the
  // methods' names, which are literals.
  const std::uint32_t site = gCurrentCall.site.load(std::memory_order_acquire);
  const char* method = gCurrentCall.method.load(std::memory_order_relaxed);
  const char* who = callSiteText(site);
  if (site == 0 || method == nullptr) {
    line.add(what);
    line.add(" outside any block method");
  } else {
    line.add(who != nullptr ? who : "a block", kCallSiteTextBytes);
    line.add(" ");
    line.add(what);
    line.add(" in ");
    line.add(method);
    const std::int64_t hit = gCurrentCall.hit.load(std::memory_order_relaxed);
    if (hit >= 0) {
      line.add(" at hit ");
      line.add(hit);
    }
  }
  line.write(STDERR_FILENO);
}

// What the destructor needs to put the earlier handlers and signal stack back.
struct BlockFaultGuard::Saved {
  std::array<struct sigaction, kFatalSignals.size()> actions{};
  stack_t oldStack{};
  void* stack = MAP_FAILED;
  std::size_t stackSize = 0;
};

BlockFaultGuard::BlockFaultGuard(const char* program) : saved_(std::make_unique<Saved>()) {
  if (gHandler.installed.load()) throw Error("a block fault guard is already installed");

  // The exit guard cannot be removed again; it does nothing once the guard is gone.
  static const bool exitGuardRegistered = on_exit(onExit, nullptr) == 0;
  if (!exitGuardRegistered) throw Error("cannot register the exit guard");

  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
      gHandler.stackLow.store(reinterpret_cast<std::uintptr_t>(low));
      gHandler.stackHigh.store(reinterpret_cast<std::uintptr_t>(low) + size);
    }
    pthread_attr_destroy(&attributes);
  }

  // A handler for a stack overflow cannot run on the stack that overflowed.
  const long minimum = sysconf(_SC_SIGSTKSZ);
  saved_->stackSize = std::max<std::size_t>(std::size_t{1} << 16,
                                            minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
  saved_->stack =
      mmap(nullptr, saved_->stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (saved_->stack == MAP_FAILED) throw Error("cannot map a signal stack");
  stack_t stack{};
  stack.ss_sp = saved_->stack;
  stack.ss_size = saved_->stackSize;
  if (sigaltstack(&stack, &saved_->oldStack) != 0) {
    munmap(saved_->stack, saved_->stackSize);
    throw Error("cannot install a signal stack");
  }

  std::strncpy(gHandler.program, program, sizeof gHandler.program - 1);
  gHandler.installed.store(true, std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &action, &saved_->actions[i]);
  }
}

BlockFaultGuard::~BlockFaultGuard() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &saved_->actions[i], nullptr);
  }
  gHandler.installed.store(false, std::memory_order_release);
  sigaltstack(&saved_->oldStack, nullptr);
  munmap(saved_->stack, saved_->stackSize);
}

}  // namespace bqsim
