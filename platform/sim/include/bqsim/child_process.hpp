// Starting a child process: the one place bqsim starts another program.
// Always argv, never a shell, so that no file name or setting is ever read
// as a command; each standard stream inherited, sent to a file, or joined
// to a pipe the parent keeps; the child is registered with the signal
// cleanup from before it exists until it is reaped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bqsim {

class StopOnSignal;

// One open descriptor, closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Reads `fd` to its end (EINTR retried); what came before an error is kept.
std::string readToEnd(int fd);

// Where one standard stream of the child goes.
class Redirect {
 public:
  enum class Kind { Inherit, File, Pipe, Socket, Empty, Descriptor, Output };

  // The parent's own stream.
  static Redirect inherit() { return Redirect(Kind::Inherit); }
  // A file the child opens with `flags` (O_RDONLY, O_WRONLY | O_CREAT |
  // O_TRUNC, ...) before the program starts.
  static Redirect file(std::filesystem::path path, int flags, mode_t mode = 0644);
  // A pipe whose other end the parent gets: it writes the child's standard
  // input, or reads its output.
  static Redirect pipe() { return Redirect(Kind::Pipe); }
  // The same over a local stream socket: a write to a child that has gone
  // fails with EPIPE (send with MSG_NOSIGNAL) instead of raising SIGPIPE.
  static Redirect socket() { return Redirect(Kind::Socket); }
  // A fresh anonymous file of its own, empty: input ends at once, output
  // goes nowhere once the child has ended (it is held in memory until then).
  static Redirect empty() { return Redirect(Kind::Empty); }
  // The parent's descriptor `fd`, which stays the parent's.
  static Redirect descriptor(int fd);
  // For standard error only: wherever standard output goes.
  static Redirect output() { return Redirect(Kind::Output); }

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  int flags() const { return flags_; }
  mode_t mode() const { return mode_; }
  int fd() const { return fd_; }

 private:
  explicit Redirect(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::filesystem::path path_;
  int flags_ = 0;
  mode_t mode_ = 0;
  int fd_ = -1;
};

struct ChildOptions {
  // argv[0] first: the program's name, and its path when `program` is empty.
  std::vector<std::string> argv;
  // The exact file to run; empty: argv[0] as the shell finds it on PATH
  // (or as it is, when it holds a '/').
  std::filesystem::path program;
  Redirect in = Redirect::inherit();
  Redirect out = Redirect::inherit();
  Redirect err = Redirect::inherit();
  // The child's signal mask; none: the mask of the calling thread.
  std::optional<sigset_t> mask;
  // NAME=VALUE entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Killed (SIGKILL) by the kernel when the thread that starts it ends, as
  // it does when this process is killed outright; it never starts when that
  // has already happened. Started by fork and exec instead of posix_spawn,
  // which cannot ask for that signal; the starting thread must outlive the
  // child.
  bool endWithParent = false;
};

// A started child. Until it is reaped, a signal that ends this process
// stops it, and so does dropping this object (kill, then wait).
class ChildProcess {
 public:
  // Starts the child, or throws Error "cannot start PROGRAM: REASON".
  static ChildProcess start(const ChildOptions& options);
  // Starts the child; on failure gives the errno instead (ENOENT: no such
  // program), for callers with a message of their own.
  static ChildProcess start(const ChildOptions& options, int& error);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // Whether a child was started (false after start(options, error) failed).
  explicit operator bool() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The parent's ends of the streams redirected to a pipe or socket.
  FileDescriptor& input() { return input_; }
  FileDescriptor& output() { return output_; }
  FileDescriptor& errors() { return errors_; }

  // A descriptor that becomes readable when the child ends, for poll;
  // -1 where the kernel has none. Opened on the first call.
  int endedFd();

  enum class State { Running, Ended, Gone };
  // Without blocking or reaping: Gone when the child was reaped elsewhere
  // (by the signal cleanup, as this process ends).
  State state() const;

  // Sends `sig` while the child is not reaped.
  void kill(int sig = SIGKILL) const;

  // Waits for the child to end and reaps it: its wait status, or none when
  // it was reaped elsewhere. The registration is dropped first, while the
  // ended child still holds its pid.
  std::optional<int> wait();

 private:
  ChildProcess();
  void abandon() noexcept;

  pid_t pid_ = -1;
  std::unique_ptr<StopOnSignal> stop_;
  FileDescriptor input_, output_, errors_;
  FileDescriptor ended_;
  bool endedOpened_ = false;
  mutable bool reaped_ = false;  // state() learns it too
};

}  // namespace bqsim
