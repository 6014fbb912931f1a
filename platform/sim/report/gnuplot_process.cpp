// The gnuplot child process: its start, its commands and what it says on its
// standard error.
#include "bqsim/gnuplot_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"
#include "bqsim/gnuplot_script.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

// A child process that is never left behind: stopped by a signal that ends
// this process, and killed when abandoned.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), stop_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Its exit status, once it has ended.
  int wait() {
    // Waited for without reaping, so that its pid cannot be reused before
    // the signal handler forgets it.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return reap();
  }

 private:
  int reap() {
    stop_.release();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_;
  StopOnSignal stop_;
};

std::string gnuplotMissing(const fs::path& output) {
  return fmt::format(
      "{}: gnuplot is not on PATH; install it with `apt-get install --no-install-recommends "
      "gnuplot-nox`",
      output.string());
}

// The message of a line `"FILE" line N: message`, if it is one.
std::optional<std::string_view> locatedMessage(std::string_view line) {
  const std::size_t at = line.find(" line ");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 6;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || line.substr(i, 2) != ": ") return std::nullopt;
  return line.substr(i + 2);
}

}  // namespace

// gnuplot echoes the offending command and a caret before the line that says
// what is wrong; warnings look alike but do not stop it, and FILE is our
// script, which means nothing to the user.
std::string gnuplotMessage(const GnuplotResult& run) {
  std::string_view first;
  std::string_view rest = run.err;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    const auto message = locatedMessage(line);
    if (message && !message->empty() && !message->starts_with("warning:")) {
      return std::string(*message);
    }
    const std::size_t text = line.find_first_not_of(" \t");
    if (first.empty() && text != std::string_view::npos) first = line.substr(text);
  }
  if (!first.empty()) return std::string(first);
  if (WIFEXITED(run.status)) return fmt::format("exit status {}", WEXITSTATUS(run.status));
  return fmt::format("killed by signal {}", WTERMSIG(run.status));
}

// Destroyed in reverse: the child is stopped before its pipes close.
struct GnuplotProcess::State {
  std::optional<Fd> errors;
  std::optional<Fd> commands;
  std::optional<Child> child;
};

GnuplotProcess::GnuplotProcess(const fs::path& output) : state_(std::make_unique<State>()) {
  int errors[2];
  int commands[2];
  if (pipe2(errors, O_CLOEXEC) != 0) {
    throw Error(fmt::format("{}: cannot start gnuplot: {}", output.string(), std::strerror(errno)));
  }
  state_->errors.emplace(errors[0]);
  Fd errorsIn(errors[1]);
  // A socket, not a pipe: a gnuplot that is gone before it reads makes
  // the command fail, not this process end by SIGPIPE.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
    throw Error(fmt::format("{}: cannot start gnuplot: {}", output.string(), std::strerror(errno)));
  }
  state_->commands.emplace(commands[0]);
  Fd commandsOut(commands[1]);

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), commandsOut.get(), 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), errorsIn.get(), 2);

  // -d: a user's start-up file must not change the picture.
  std::string program = "gnuplot";
  std::string defaults = "-d";
  char* argv[] = {program.data(), defaults.data(), nullptr};
  SpawnAttributes attributes;
  pid_t pid = 0;
  // Started and registered with no signal in between; the child starts
  // with the signal mask this process had.
  const SignalsHeld held;
  posix_spawnattr_setsigmask(attributes.get(), &held.previous());
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK);
  const int spawned =
      posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
  if (spawned == ENOENT) throw Error(gnuplotMissing(output));
  if (spawned != 0) {
    throw Error(
        fmt::format("{}: cannot start gnuplot: {}", output.string(), std::strerror(spawned)));
  }
  state_->child.emplace(pid);
}

GnuplotProcess::~GnuplotProcess() = default;

void GnuplotProcess::send(std::string_view commands) {
  for (std::size_t sent = 0; sent < commands.size();) {
    const ssize_t n = ::send(state_->commands->get(), commands.data() + sent,
                             commands.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

GnuplotResult GnuplotProcess::load(const fs::path& script) {
  static constexpr std::string_view kDrawn = "bqsim: script drawn\n";
  send("load " + gnuplotString(script.string()) + "\nif (GPVAL_ERRNO == 0) { print '" +
       std::string(kDrawn.substr(0, kDrawn.size() - 1)) + "' }\n");
  // Nothing more: gnuplot ends when the script is drawn.
  state_->commands->reset();
  GnuplotResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(state_->errors->get(), buffer, sizeof buffer);
    if (n > 0) {
      result.err.append(buffer, static_cast<std::size_t>(n));
      if (result.err.ends_with(kDrawn)) {
        result.err.resize(result.err.size() - kDrawn.size());
        return result;
      }
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  result.status = state_->child->wait();
  state_->child.reset();
  return result;
}

void requireGnuplot(const fs::path& output) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry is the current folder, as the search takes it.
    const fs::path program = fs::path(folder.empty() ? "." : folder) / "gnuplot";
    std::error_code ec;
    if (fs::is_regular_file(program, ec) && access(program.c_str(), X_OK) == 0) return;
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  throw Error(gnuplotMissing(output));
}

}  // namespace bqsim
