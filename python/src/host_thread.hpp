// The one thread that makes every block call of the process: jobs from any
// Python thread run on it one at a time, in the order they come.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace bqpy {

class HostThread {
 public:
  HostThread();
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Runs `job` on the host thread and waits for it to end, rethrowing what
  // it threw. A call made meanwhile from another thread waits for this one.
  // Call without the interpreter lock: the job must not touch Python.
  void call(const std::function<void()>& job);

 private:
  void serve();

  std::mutex caller_;  // held by the one call in progress
  std::mutex mutex_;   // guards what follows
  std::condition_variable wake_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr error_;
  bool done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace bqpy
