#include "bqsim/cleanup.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "bqsim/error.hpp"

namespace bqsim {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

// A slot is free, being written (the handler leaves it alone), armed, or
// claimed for a child that another thread is starting (the handler waits).
enum SlotState : int { kFree = 0, kWriting = 1, kArmed = 2, kStarting = 3 };

struct PathSlot {
  std::atomic<int> state{kFree};
  bool folder = false;
  char path[PATH_MAX] = {};
};

struct ChildSlot {
  std::atomic<int> state{kFree};
  pid_t pid = 0;
};

// Everything the handler may touch. The block method being called, for a
// crash report, is kept beside it in call_record.cpp.
struct Registry {
  PathSlot paths[96];
  ChildSlot children[64];
  std::atomic<bool> installed{false};
  std::atomic<unsigned long> handled{0};  // bit N: signal N ends by the cleanup
};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

Registry registry;

template <typename Slot, std::size_t N>
int claim(Slot (&slots)[N], const char* what) {
  for (std::size_t i = 0; i < N; ++i) {
    int expected = kFree;
    if (slots[i].state.compare_exchange_strong(expected, kWriting)) return static_cast<int>(i);
  }
  throw Error(fmt::format("more than {} {} open at once", N, what));
}

void signalSet(sigset_t& set) {
  sigemptyset(&set);
  for (const int s : kSignals) sigaddset(&set, s);
}

void onSignal(int sig) { endBySignal(sig); }

}  // namespace

// Only async-signal-safe calls from here on.
void endBySignal(int sig) noexcept {
  cleanUpRegistered();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void cleanUpRegistered() noexcept {
  for (ChildSlot& child : registry.children) {
    // Its pid comes within the start of a process, on a thread that holds
    // the signals off.
    while (child.state.load() == kStarting) {
    }
    if (child.state.load() != kArmed) continue;
    kill(child.pid, SIGKILL);
    while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (const bool folders : {false, true}) {
    for (PathSlot& slot : registry.paths) {
      if (slot.state.load() != kArmed || slot.folder != folders) continue;
      if (folders) {
        rmdir(slot.path);
      } else {
        unlink(slot.path);
      }
    }
  }
}

void installSignalCleanup() {
  if (registry.installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  signalSet(action.sa_mask);  // one cleanup at a time
  for (const int s : kSignals) {
    struct sigaction old {};
    sigaction(s, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
    registry.handled.fetch_or(1UL << s);
  }
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kSignals) {
    if ((registry.handled.load() & (1UL << s)) != 0) sigaddset(&set, s);
  }
  return set;
}

RemoveOnSignal::RemoveOnSignal(const std::filesystem::path& path, Kind kind)
    : slot_(claim(registry.paths, "temporary files and folders")) {
  PathSlot& slot = registry.paths[slot_];
  const std::string& text = path.native();
  if (text.size() >= sizeof slot.path) {
    slot.state.store(kFree);
    throw Error(fmt::format("{}: the path is too long", text));
  }
  std::memcpy(slot.path, text.c_str(), text.size() + 1);
  slot.folder = kind == Kind::Folder;
  slot.state.store(kArmed);
}

void RemoveOnSignal::release() {
  if (slot_ < 0) return;
  registry.paths[slot_].state.store(kFree);
  slot_ = -1;
}

StopOnSignal::StopOnSignal(pid_t pid) : slot_(claim(registry.children, "child processes")) {
  registry.children[slot_].pid = pid;
  registry.children[slot_].state.store(kArmed);
}

StopOnSignal::StopOnSignal() : slot_(claim(registry.children, "child processes")) {
  registry.children[slot_].state.store(kStarting);
}

void StopOnSignal::arm(pid_t pid) {
  registry.children[slot_].pid = pid;
  registry.children[slot_].state.store(kArmed);
}

void StopOnSignal::release() {
  if (slot_ < 0) return;
  registry.children[slot_].state.store(kFree);
  slot_ = -1;
}

SignalsHeld::SignalsHeld() {
  sigset_t set;
  signalSet(set);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace bqsim
