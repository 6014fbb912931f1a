// The host thread's hand-over of jobs.
#include "host_thread.hpp"

#include "bqsim/call_record.hpp"

namespace bqpy {

HostThread::HostThread() : thread_([this] { serve(); }) {}

HostThread::~HostThread() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HostThread::call(const std::function<void()>& job) {
  const std::lock_guard one(caller_);
  std::unique_lock lock(mutex_);
  job_ = &job;
  done_ = false;
  error_ = nullptr;
  wake_.notify_all();
  wake_.wait(lock, [this] { return done_; });
  if (error_) std::rethrow_exception(error_);
}

void HostThread::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return job_ != nullptr || stopping_; });
    if (job_ == nullptr) return;
    const std::function<void()>* job = job_;
    job_ = nullptr;
    lock.unlock();
    std::exception_ptr error;
    try {
      // A block that crashes or calls exit() is named, as on the command
      // line, before the process ends.
      const bqsim::BlockFaultGuard guard("bqsim");
      (*job)();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    error_ = error;
    done_ = true;
    wake_.notify_all();
  }
}

}  // namespace bqpy
