// The worker slots of a local sweep: `jobs` runs at a time, each a child
// process waited for on a thread of its own, stopped at the run limit, and
// every one stopped when the sweep stops early.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bqsim/child_process.hpp"

namespace bqsim {

using SweepClock = std::chrono::steady_clock;

// A run started: its plan index, its process and when it started.
struct StartedRun {
  std::size_t index = 0;
  ChildProcess process;
  SweepClock::time_point started;
};

// How a run ended, for the results to be made of.
struct Ended {
  std::size_t index = 0;
  int status = 0;
  bool killed = false;
};

// Wakes every slot at once when the sweep stops early.
class StopFlag {
 public:
  StopFlag();
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;
  void raise();
  bool raised() const { return stopped_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

// Runs the pending runs, `jobs` at a time. Each slot is a thread that starts
// a run, waits for it and makes its result: starting a process waits for
// the child's exec, so one thread starting every run would set the sweep's
// pace. A slot starts its next run before it makes the last one's result.
class Slots {
 public:
  // Starts run `index` with the signal mask `mask`, the one the sweep was
  // started with; called on a slot thread, which holds the signals off.
  using Start = std::function<StartedRun(std::size_t index, const sigset_t& mask)>;
  // Makes the result of a run that ended on slot `slot` (0 to jobs - 1,
  // one thread each); true when the run failed.
  using Finish = std::function<bool(const Ended&, unsigned slot)>;

  Slots(std::deque<std::size_t> pending, double runLimit, Start start, Finish finish);
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Starts the slots and returns when every one has ended, calling
  // `progress` with runs finished and failed at least every 250 ms. The
  // signals of the cleanup are taken here meanwhile: one stops every run.
  // After such a signal, run() returns with them still held off, for the
  // caller to end by it (endBySignal) once it has cleaned up.
  void run(unsigned jobs, const std::function<void(std::size_t, std::size_t)>& progress);
  // Whether a run was ended by the signal that interrupts the sweep.
  bool interrupted() const { return interrupted_.load(); }
  // The signal that stopped the sweep; 0: none.
  int signal() const { return signal_; }
  // The runs stopped before their end, whose outcomes are not the runs'
  // own: never recorded; once run() has returned.
  const std::vector<std::size_t>& discarded() const { return discarded_; }
  // Results written, and of those the failed runs; once run() has returned.
  std::pair<std::size_t, std::size_t> counts() const { return {finished_, failed_}; }

 private:
  std::optional<std::size_t> take();
  void fail(std::exception_ptr error);
  void finish(const Ended& ended, unsigned slot);
  std::optional<Ended> await(StartedRun& run);
  std::optional<Ended> awaitEnd(StartedRun& run);
  void slot(unsigned index);
  void changed();
  void takeSignal(int fd);

  std::deque<std::size_t> pending_;
  double runLimit_;
  Start start_;
  Finish finish_;
  sigset_t mask_;
  StopFlag stop_;
  std::atomic<bool> interrupted_{false};
  int signal_ = 0;
  FileDescriptor changed_;  // an eventfd: a slot has news for run()
  std::mutex mutex_;
  std::vector<std::size_t> discarded_;
  std::size_t live_ = 0, finished_ = 0, failed_ = 0;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

}  // namespace bqsim
