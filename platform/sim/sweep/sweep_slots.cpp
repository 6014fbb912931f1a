/*
 * Carries out the pending runs of a sweep as child processes, with one thread per slot. A slot
 * takes an index from the queue, starts the child, waits for its end and passes the result on,
 * while the thread that called run reports progress and takes signals. mutex_ guards the queue,
 * the counts and the first error. A signal, an error or an interrupted child raises stop_, whose
 * descriptor wakes the slots so that they kill their children and leave.
 */
#include "bqsim/sweep_slots.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

using Clock = SweepClock;

StopFlag::StopFlag() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0)
    throw Error(fmt::format("cannot make an event descriptor: {}", std::strerror(errno)));
}

StopFlag::~StopFlag() { close(fd_); }

// Nothing here reads fd_ back, so once written it stays readable and also wakes a poll that begins
// later.
void StopFlag::raise() {
  stopped_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

Slots::Slots(std::deque<std::size_t> pending, double runLimit, Start start, Finish finish)
    : pending_(std::move(pending)),
      runLimit_(runLimit),
      start_(std::move(start)),
      finish_(std::move(finish)),
      changed_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!changed_)
    throw Error(fmt::format("cannot make an event descriptor: {}", std::strerror(errno)));
  // With no set given this only reads the current mask, before run blocks signals; start_ gets it
  // for each child.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
}

Slots::~Slots() {
  // Without the raise the joins would wait for the children to end by themselves.
  stop_.raise();
  for (std::thread& t : threads_) t.join();
}

// The signals are taken on this thread, from a signalfd, and not by the
// cleanup's handler: the handler would kill the runs under the slots, which
// would record those deaths as the runs' outcomes, and end the process
// before the sweep could say what it kept.
void Slots::run(unsigned jobs, const std::function<void(std::size_t, std::size_t)>& progress) {
  const sigset_t caught = handledSignals();
  sigset_t before;
  // Blocked before the threads start, which inherit the mask, and because a signalfd only receives
  // signals that are blocked.
  pthread_sigmask(SIG_BLOCK, &caught, &before);
  const FileDescriptor signals(signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw Error(fmt::format("cannot make a signal descriptor: {}", std::strerror(errno)));
  }
  const std::size_t count = std::min<std::size_t>(jobs, pending_.size());
  {
    const std::lock_guard lock(mutex_);
    // Set before the first thread exists, since a slot that ends at once already counts it down.
    live_ = count;
  }
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this, i] { slot(static_cast<unsigned>(i)); });
  }
  for (;;) {
    std::size_t finished = 0, failed = 0, live = 0;
    {
      const std::lock_guard lock(mutex_);
      finished = finished_;
      failed = failed_;
      live = live_;
    }
    if (live == 0) break;
    progress(finished, failed);
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {changed_.get(), POLLIN, 0}};
    poll(fds, 2, 250);
    takeSignal(signals.get());
    std::uint64_t news = 0;
    [[maybe_unused]] const ssize_t n = read(changed_.get(), &news, sizeof news);
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // One that came as the last slot ended.
  takeSignal(signals.get());
  // After a signal the handled signals stay blocked and error_ is not thrown.
  if (signal_ != 0) return;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  progress(finished_, failed_);
  if (error_) std::rethrow_exception(error_);
}

void Slots::takeSignal(int fd) {
  signalfd_siginfo info{};
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
  if (signal_ == 0) signal_ = static_cast<int>(info.ssi_signo);
  stop_.raise();
}

void Slots::changed() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(changed_.get(), &one, sizeof one);
}

std::optional<std::size_t> Slots::take() {
  const std::lock_guard lock(mutex_);
  if (stop_.raised() || pending_.empty()) return std::nullopt;
  const std::size_t i = pending_.front();
  pending_.pop_front();
  return i;
}

void Slots::fail(std::exception_ptr error) {
  {
    const std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
  }
  stop_.raise();
  changed();
}

// finish_ is called without mutex_, so slots may be in it at the same time.
void Slots::finish(const Ended& ended, unsigned slot) {
  try {
    const bool failed = finish_(ended, slot);
    const std::lock_guard lock(mutex_);
    ++finished_;
    failed_ += failed ? 1 : 0;
  } catch (...) {
    fail(std::current_exception());
  }
  changed();
}

// Waits for the child to end; nothing when the sweep stops first, or the
// child was interrupted with us (the run stays missing, for the next start).
std::optional<Ended> Slots::await(StartedRun& run) {
  const std::optional<Ended> ended = awaitEnd(run);
  if (!ended) {
    const std::lock_guard lock(mutex_);
    discarded_.push_back(run.index);
  }
  return ended;
}

std::optional<Ended> Slots::awaitEnd(StartedRun& run) {
  ChildProcess& child = run.process;
  const int ended = child.endedFd();
  bool killed = false;
  for (;;) {
    int wait = -1;
    if (runLimit_ > 0.0 && !killed) {
      const std::chrono::duration<double, std::milli> left =
          std::chrono::duration<double>(runLimit_) - (Clock::now() - run.started);
      // Rounded up to at least 1 ms so the loop does not spin, and cut to a minute, after which it
      // goes round again: 0.3 ms left waits 1, two hours wait 60000.
      wait = static_cast<int>(std::clamp(std::ceil(left.count()), 1.0, 60000.0));
    }
    // Without a descriptor for the end, the state is looked at about every 2 ms.
    if (ended < 0) wait = wait < 0 ? 2 : std::min(wait, 2);
    pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {ended, POLLIN, 0}};
    poll(fds, ended < 0 ? 1 : 2, wait);
    // Looked at before the state, so a child that ended as the stop came is discarded too.
    if (stop_.raised()) {
      child.kill();
      child.wait();
      return std::nullopt;
    }
    const ChildProcess::State state = child.state();
    // Reaped by the signal cleanup: the sweep is ending.
    if (state == ChildProcess::State::Gone) return std::nullopt;
    if (state == ChildProcess::State::Ended) break;
    if (runLimit_ > 0.0 && !killed &&
        Clock::now() - run.started >= std::chrono::duration<double>(runLimit_)) {
      child.kill();
      killed = true;
    }
  }
  const std::optional<int> status = child.wait();
  if (!status) return std::nullopt;
  const int sig = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  // A death by one of these signals that is not from the run limit stops the sweep and is not
  // recorded as an outcome.
  if (!killed && (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)) {
    interrupted_.store(true);
    stop_.raise();
    return std::nullopt;
  }
  return Ended{run.index, *status, killed};
}

void Slots::slot(unsigned index) {
  // Signals are for the sweep's own thread, which cleans up after them.
  const SignalsHeld held;
  std::optional<Ended> last;
  for (;;) {
    // The next child is started before the last result is passed on, so it already runs while
    // finish_ works. The last result is still passed on when nothing is left to take or the start
    // throws.
    const std::optional<std::size_t> next = take();
    std::optional<StartedRun> started;
    if (next) {
      try {
        started.emplace(start_(*next, mask_));
      } catch (...) {
        fail(std::current_exception());
      }
    }
    if (last) finish(*last, index);
    last.reset();
    if (!started) break;
    last = await(*started);
  }
  {
    const std::lock_guard lock(mutex_);
    --live_;
  }
  changed();
}

}  // namespace bqsim
