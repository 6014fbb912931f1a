#include "bqsim/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"

extern char** environ;

namespace bqsim {

void FileDescriptor::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

Redirect Redirect::file(std::filesystem::path path, int flags, mode_t mode) {
  Redirect r(Kind::File);
  r.path_ = std::move(path);
  r.flags_ = flags;
  r.mode_ = mode;
  return r;
}

Redirect Redirect::descriptor(int fd) {
  Redirect r(Kind::Descriptor);
  r.fd_ = fd;
  return r;
}

namespace {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The child's end and the parent's end of one redirected stream; the
// child's is closed here once the child has it.
struct Ends {
  FileDescriptor child;
  FileDescriptor parent;
};

// Makes what `redirect` needs for stream `target` and adds the child's
// file action; 0 or the errno of what failed.
int prepare(const Redirect& redirect, int target, SpawnActions& actions, Ends& ends) {
  int fds[2] = {-1, -1};
  switch (redirect.kind()) {
    case Redirect::Kind::Inherit:
      return 0;
    case Redirect::Kind::File:
      return posix_spawn_file_actions_addopen(actions.get(), target, redirect.path().c_str(),
                                              redirect.flags(), redirect.mode());
    case Redirect::Kind::Pipe:
      if (pipe2(fds, O_CLOEXEC) != 0) return errno;
      // fds[0] reads, fds[1] writes.
      ends.child = FileDescriptor(target == STDIN_FILENO ? fds[0] : fds[1]);
      ends.parent = FileDescriptor(target == STDIN_FILENO ? fds[1] : fds[0]);
      break;
    case Redirect::Kind::Socket:
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
      ends.child = FileDescriptor(fds[0]);
      ends.parent = FileDescriptor(fds[1]);
      break;
    case Redirect::Kind::Empty: {
      const int fd = memfd_create("bqsim-empty", MFD_CLOEXEC);
      if (fd < 0) return errno;
      ends.child = FileDescriptor(fd);
      break;
    }
    case Redirect::Kind::Descriptor:
      return posix_spawn_file_actions_adddup2(actions.get(), redirect.fd(), target);
    case Redirect::Kind::Output:
      if (target != STDERR_FILENO) return EINVAL;
      return posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, target);
  }
  return posix_spawn_file_actions_adddup2(actions.get(), ends.child.get(), target);
}

std::string programName(const ChildOptions& options) {
  if (!options.program.empty()) return options.program.string();
  return options.argv.empty() ? std::string("(no program)") : options.argv.front();
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stop_(std::move(other.stop_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      ended_(std::move(other.ended_)),
      endedOpened_(other.endedOpened_),
      reaped_(other.reaped_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    stop_ = std::move(other.stop_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
    ended_ = std::move(other.ended_);
    endedOpened_ = other.endedOpened_;
    reaped_ = other.reaped_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() noexcept {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  stop_.reset();
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

ChildProcess ChildProcess::start(const ChildOptions& options) {
  int error = 0;
  ChildProcess child = start(options, error);
  if (error != 0) {
    throw Error(fmt::format("cannot start {}: {}", programName(options), std::strerror(error)));
  }
  return child;
}

ChildProcess ChildProcess::start(const ChildOptions& options, int& error) {
  error = 0;
  ChildProcess child;
  if (options.argv.empty()) {
    error = EINVAL;
    return child;
  }
  SpawnActions actions;
  Ends ends[3];
  const Redirect* streams[3] = {&options.in, &options.out, &options.err};
  for (int target = 0; target < 3; ++target) {
    error = prepare(*streams[target], target, actions, ends[target]);
    if (error != 0) return child;
  }

  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> environment;
  if (options.environment) {
    for (const std::string& e : *options.environment) {
      environment.push_back(const_cast<char*>(e.c_str()));
    }
    environment.push_back(nullptr);
  }
  char** const envp = options.environment ? environment.data() : environ;

  SpawnAttributes attributes;
  pid_t pid = -1;
  {
    // Started and registered with no signal in between.
    const SignalsHeld held;
    posix_spawnattr_setsigmask(attributes.get(), options.mask ? &*options.mask : &held.previous());
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK);
    // Claimed first: a signal on another thread while the child starts
    // waits for its pid instead of missing it.
    auto stop = std::make_unique<StopOnSignal>();
    error = options.program.empty()
                ? posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp)
                : posix_spawn(&pid, options.program.c_str(), actions.get(), attributes.get(),
                              argv.data(), envp);
    if (error != 0) return child;
    stop->arm(pid);
    child.pid_ = pid;
    child.stop_ = std::move(stop);
  }
  child.input_ = std::move(ends[0].parent);
  child.output_ = std::move(ends[1].parent);
  child.errors_ = std::move(ends[2].parent);
  return child;
}

int ChildProcess::endedFd() {
  if (!endedOpened_ && pid_ > 0 && !reaped_) {
    endedOpened_ = true;
    ended_ = FileDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  }
  return ended_.get();
}

ChildProcess::State ChildProcess::state() const {
  if (pid_ <= 0 || reaped_) return State::Gone;
  siginfo_t info{};
  // WNOWAIT keeps the pid ours until the registration is dropped.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Its pid may be another process's by now: never signalled again.
    reaped_ = true;
    stop_->release();
    return State::Gone;
  }
  return info.si_pid != 0 ? State::Ended : State::Running;
}

void ChildProcess::kill(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  stop_.reset();
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ended_.reset();
  if (reaped != pid_) return std::nullopt;
  return status;
}

}  // namespace bqsim
