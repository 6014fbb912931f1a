#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bqsim {

// Exit status after the watchdog stopped a run.
inline constexpr int kExitStatusTimeout = 124;

// While it lives, a thread that samples the call record: when one sample hit
// (or one set-up, start or end of a block) has not moved on for `limit` while
// a block method runs, it prints one line naming that block, its method and
// the hit, and ends the process with kExitStatusTimeout. Time the host spends
// outside block methods does not count. The run itself makes no system call
// for it.
class Watchdog {
 public:
  Watchdog(const char* program, std::chrono::duration<double> limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch();

  const char* program_;
  std::chrono::duration<double> limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace bqsim
