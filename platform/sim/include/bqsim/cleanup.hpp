// What a command must undo when a signal ends it: temporary files and
// folders to remove, child processes to stop. A signal handler can reach
// only what lives at a fixed place, so this registry is the one piece of
// process-wide state of the host; entries are made and dropped by the RAII
// objects below, and the handler uses only async-signal-safe calls.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>

namespace bqsim {

// From now on SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGQUIT stop every registered
// child (kill, then wait), remove every registered file, then every
// registered folder, and end the process by the same signal, so that its
// parent sees which one. A signal the process was started ignoring stays
// ignored (nohup). Call once, early in main; calling again does nothing.
void installSignalCleanup();

// Stops every registered child and removes every registered file and then
// folder, with async-signal-safe calls only: for a handler, an exit guard or
// a watchdog that ends the process some other way.
void cleanUpRegistered() noexcept;

// The signals installSignalCleanup took over (not those started ignored):
// what a command that waits for them itself may block and take.
sigset_t handledSignals();

// Cleans up as the handler does, then ends the process by `sig` (status
// 128 + sig where the signal cannot end it); async-signal-safe.
[[noreturn]] void endBySignal(int sig) noexcept;

// While it lives, `path` is removed if a signal ends the process: a file
// with unlink, a folder with rmdir (so register the files inside it too).
class RemoveOnSignal {
 public:
  enum class Kind { File, Folder };
  explicit RemoveOnSignal(const std::filesystem::path& path, Kind kind = Kind::File);
  ~RemoveOnSignal() { release(); }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  // The path is no longer ours to remove (renamed into place, or removed).
  void release();

 private:
  int slot_;
};

// While it lives, the child `pid` is killed and reaped if a signal ends the
// process. Release it before reaping the child (waitid with WNOWAIT keeps
// the pid from being reused in between).
class StopOnSignal {
 public:
  explicit StopOnSignal(pid_t pid);
  // Claimed before a child is started on a thread that holds the signals
  // off: a signal meanwhile waits for arm() or release() instead of missing
  // the child. Never on the thread that takes the signals.
  StopOnSignal();
  void arm(pid_t pid);
  ~StopOnSignal() { release(); }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
  void release();

 private:
  int slot_;
};

// Holds the cleanup signals off for a scope, so that nothing is created
// and left unregistered by a signal between the two steps; a signal that
// comes meanwhile is handled when the scope ends.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  // The mask in force before the scope, e.g. for a child to start with.
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

}  // namespace bqsim
