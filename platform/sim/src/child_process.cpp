/*
 * Starts a child process with its three standard streams redirected as asked, then watches,
 * signals and reaps it. Starting turns the redirects into posix_spawn file actions and also into
 * plain steps; the child is launched by posix_spawn or, when it must end with its parent, by a
 * fork that carries out the steps itself. Signals are held from the claim of the cleanup
 * registration until the pid is in it. A pid is the child's own only until it is reaped, so
 * waiting and abandoning both drop the registration first and reap second, and nothing is
 * signalled after that.
 */
#include "bqsim/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"

extern char** environ;

namespace bqsim {

// Setting -1 makes a second call harmless: the same number may by then belong to a file opened
// elsewhere.
void FileDescriptor::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// On a pipe the end comes only when the last write end is closed, so a caller that still holds one
// waits here for good.
std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // errno means something only after a negative result, so n == 0 is tested before it. EINTR
      // reads again; another error ends the loop with the text read so far.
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

// Ties init and destroy of the file actions to a scope, so the early returns of start free them.
// Not copyable: two copies would destroy the same object twice.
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
  // Both stay -1 unless a pipe or socket pair is made.
  int fds[2] = {-1, -1};
  switch (redirect.kind()) {
    case Redirect::Kind::Inherit:
      return 0;
    case Redirect::Kind::File:
      return posix_spawn_file_actions_addopen(actions.get(), target, redirect.path().c_str(),
                                              redirect.flags(), redirect.mode());
    case Redirect::Kind::Pipe:
      // Close-on-exec keeps both ends out of other children. The dup2 onto the target makes a copy
      // without that flag, so this child keeps just the stream it needs.
      if (pipe2(fds, O_CLOEXEC) != 0) return errno;
      // fds[0] reads, fds[1] writes.
      ends.child = FileDescriptor(target == STDIN_FILENO ? fds[0] : fds[1]);
      // For stdin the parent keeps the writing end, for stdout and stderr the reading end.
      ends.parent = FileDescriptor(target == STDIN_FILENO ? fds[1] : fds[0]);
      break;
    case Redirect::Kind::Socket:
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
      // A socket pair works both ways, so it does not matter which end the child gets.
      ends.child = FileDescriptor(fds[0]);
      ends.parent = FileDescriptor(fds[1]);
      break;
    case Redirect::Kind::Empty: {
      // A new memory file has no bytes, so a child that reads it meets the end at once. There is
      // no parent's end.
      const int fd = memfd_create("bqsim-empty", MFD_CLOEXEC);
      if (fd < 0) return errno;
      ends.child = FileDescriptor(fd);
      break;
    }
    case Redirect::Kind::Descriptor:
      return posix_spawn_file_actions_adddup2(actions.get(), redirect.fd(), target);
    case Redirect::Kind::Output:
      // Only stderr may follow stdout. start prepares the targets in the order 0, 1, 2, so by the
      // time this dup2 runs in the child its stdout is already the redirected one.
      if (target != STDERR_FILENO) return EINVAL;
      return posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, target);
  }
  return posix_spawn_file_actions_adddup2(actions.get(), ends.child.get(), target);
}

// What the child does to one stream between fork and exec: open `path`
// onto `target`, or make `from` the target.
struct StreamStep {
  // -1 leaves the stream as inherited. With a path, `from` is unused, as the child opens the file
  // itself.
  int target = -1;
  int from = -1;
  const char* path = nullptr;
  int flags = 0;
  mode_t mode = 0;
};

// Runs after prepare has succeeded for the same stream, since it takes the child's end from
// `ends`. The path is borrowed from the redirect, which must outlive the launch; the child then
// needs no heap of its own.
StreamStep stepFor(const Redirect& redirect, int target, const Ends& ends) {
  StreamStep step;
  step.target = target;
  switch (redirect.kind()) {
    case Redirect::Kind::Inherit:
      step.target = -1;
      break;
    case Redirect::Kind::File:
      step.path = redirect.path().c_str();
      step.flags = redirect.flags();
      step.mode = redirect.mode();
      break;
    case Redirect::Kind::Descriptor:
      step.from = redirect.fd();
      break;
    case Redirect::Kind::Output:
      step.from = STDOUT_FILENO;
      break;
    // Pipe, Socket and Empty all left their descriptor in ends.child.
    default:
      step.from = ends.child.get();
      break;
  }
  return step;
}

[[noreturn]] void failChild(int report, int error) {
  // An int is far below PIPE_BUF, so the pipe takes it whole or not at all.
  [[maybe_unused]] const ssize_t n = write(report, &error, sizeof error);
  // _exit and not exit: the exit handlers and unwritten stdio buffers copied from the parent are
  // not the child's to run or flush.
  _exit(127);
}

// The child of fork, up to exec: async-signal-safe calls only. An error
// goes to the parent as the errno on `report`.
[[noreturn]] void becomeChild(pid_t parent, const StreamStep (&steps)[3], const sigset_t& mask,
                              const char* program, char* const* argv, char* const* envp,
                              int report) {
  // Asked first, then checked: a parent gone before the request leaves
  // the child to init, where it would never get the signal.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(report, errno);
  if (getppid() != parent) _exit(127);
  for (const StreamStep& step : steps) {
    if (step.target < 0) continue;
    int from = step.from;
    if (step.path != nullptr) {
      from = open(step.path, step.flags, step.mode);
      if (from < 0) failChild(report, errno);
    }
    // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so the
    // stream would vanish at exec; the flag is cleared by hand instead.
    if (from == step.target) {
      if (fcntl(from, F_SETFD, 0) != 0) failChild(report, errno);
    } else {
      if (dup2(from, step.target) < 0) failChild(report, errno);
      // Only the descriptor opened here is surplus now. One that came in through `from` may be
      // needed by a later step.
      if (step.path != nullptr) close(from);
    }
  }
  // The parent's handlers are not the child's: its cleanup would stop the
  // parent's other children. Exec resets them too, but a signal may come
  // before.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    // KILL and STOP cannot be changed, and sigaction fails for numbers the C library keeps for
    // itself.
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &old) != 0) continue;
    // An ignored signal stays ignored, as it would across exec.
    if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
  }
  // Comes after the handlers are reset: a signal held since before the fork is delivered here, and
  // must meet the default action and not the parent's cleanup.
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  execve(program, argv, envp);
  // Reached only when execve fails, since on success it does not return.
  failChild(report, errno);
}

// Forks and execs as posix_spawn would, for a child that ends with the
// starting thread; the pid, or -1 with `error` set.
pid_t forkChild(const StreamStep (&steps)[3], const sigset_t& mask, const char* program,
                char* const* argv, char* const* envp, int& error) {
  int report[2] = {-1, -1};
  // Close-on-exec is the success signal: a working exec closes the child's write end and the
  // parent reads 0 bytes. After a failure it reads one int, for instance 2 (ENOENT) for a missing
  // program.
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const FileDescriptor reading(report[0]);
  FileDescriptor writing(report[1]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) becomeChild(parent, steps, mask, program, argv, envp, report[1]);
  if (pid < 0) {
    error = errno;
    return -1;
  }
  // The parent's own copy of the write end must go first, or the read below would never see the
  // end of the pipe.
  writing.reset();
  int childError = 0;
  ssize_t n = -1;
  while ((n = read(reading.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof childError)) return pid;  // exec'd
  // The failed child has exited or is about to; reaping it here leaves no zombie, as the caller
  // gets no pid to wait for.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  error = childError;
  return -1;
}

// argv[0] found as posix_spawnp finds it, before a fork, where the child
// may no longer look; as it is when it holds a '/' or nothing matches.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (name.find('/') != std::string::npos || path == nullptr) return name;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    // An empty entry means the current folder: with PATH "/a::/b", the name "tool" is tried as
    // /a/tool, ./tool and /b/tool.
    const std::string_view folder = rest.substr(0, colon);
    const std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + name;
    // access alone would also accept a folder, whose execute bit means it may be searched.
    if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) return name;
    rest.remove_prefix(colon + 1);
  }
}

// For the error text only; also copes with an empty argv, which start refuses with EINVAL.
std::string programName(const ChildOptions& options) {
  if (!options.program.empty()) return options.program.string();
  return options.argv.empty() ? std::string("(no program)") : options.argv.front();
}

}  // namespace

ChildProcess::ChildProcess() = default;

// The source keeps pid -1, which makes its destructor, kill and wait do nothing; one object at a
// time owns the child.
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
    // The child held so far is killed and reaped before its pid is overwritten, or nobody could
    // reap it later.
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

// The order matters: kill while the pid is surely still this child's, drop the registration, then
// reap. Reaping first would let a signal's cleanup kill a process that had been given the same
// pid.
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

// On failure `error` holds an errno and the returned object has no pid, so destroying it does
// nothing. The child's ends close on return, which lets a reader in the parent see the end once
// the child has closed its copies.
ChildProcess ChildProcess::start(const ChildOptions& options, int& error) {
  error = 0;
  ChildProcess child;
  if (options.argv.empty()) {
    error = EINVAL;
    return child;
  }
  SpawnActions actions;
  Ends ends[3];
  StreamStep steps[3];
  const Redirect* streams[3] = {&options.in, &options.out, &options.err};
  for (int target = 0; target < 3; ++target) {
    error = prepare(*streams[target], target, actions, ends[target]);
    if (error != 0) return child;
    steps[target] = stepFor(*streams[target], target, ends[target]);
  }

  std::vector<char*> argv;
  // The pointers borrow from `options`, which outlives the launch. The exec calls take char*
  // without writing through it, hence the const_cast.
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> environment;
  if (options.environment) {
    for (const std::string& e : *options.environment) {
      environment.push_back(const_cast<char*>(e.c_str()));
    }
    environment.push_back(nullptr);
  }
  // A list that is present but empty gives the child an empty environment; only an absent one
  // passes on the parent's.
  char** const envp = options.environment ? environment.data() : environ;

  SpawnAttributes attributes;
  pid_t pid = -1;
  {
    // Started and registered with no signal in between.
    const SignalsHeld held;
    // A child inherits the mask, and here the cleanup signals are blocked. It is given the mask
    // asked for, or the one from before the hold, so that it does not start deaf to them.
    posix_spawnattr_setsigmask(attributes.get(), options.mask ? &*options.mask : &held.previous());
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK);
    // Claimed first: a signal on another thread while the child starts
    // waits for its pid instead of missing it.
    auto stop = std::make_unique<StopOnSignal>();
    if (options.endWithParent) {
      const std::string program =
          options.program.empty() ? onPath(options.argv.front()) : options.program.string();
      pid = forkChild(steps, options.mask ? *options.mask : held.previous(), program.c_str(),
                      argv.data(), envp, error);
    } else {
      // These return the error number rather than setting errno. Only posix_spawnp searches PATH.
      error = options.program.empty()
                  ? posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp)
                  : posix_spawn(&pid, options.program.c_str(), actions.get(), attributes.get(),
                                argv.data(), envp);
    }
    if (error != 0) return child;
    // Stores the pid and releases a cleanup on another thread that is spinning on the starting
    // slot.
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
  // The flag is set before the call, so a failed pidfd_open is not tried again and a negative
  // descriptor is returned. A pidfd polls as readable once the process has ended.
  if (!endedOpened_ && pid_ > 0 && !reaped_) {
    endedOpened_ = true;
    ended_ = FileDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  }
  return ended_.get();
}

ChildProcess::State ChildProcess::state() const {
  if (pid_ <= 0 || reaped_) return State::Gone;
  // Zeroed, since si_pid is what tells the two good outcomes apart: with WNOHANG, waitid also
  // returns 0 while the child is still running, and si_pid is then 0.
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
  // Waits for the end but leaves the child unreaped, so its pid cannot be reused while the
  // registration is dropped on the next line.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  stop_.reset();
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ended_.reset();
  // Something else reaped the child in between, so its status is unknown.
  if (reaped != pid_) return std::nullopt;
  return status;
}

}  // namespace bqsim
