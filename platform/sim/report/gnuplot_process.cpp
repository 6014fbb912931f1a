// The gnuplot child process: its start, its commands and what it says on its
// standard error.
#include "bqsim/gnuplot_process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "bqsim/error.hpp"
#include "bqsim/gnuplot_script.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace {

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

namespace {

// Its standard input a socket, not a pipe: a gnuplot that is gone before it
// reads makes the command fail, not this process end by SIGPIPE. It starts
// with the signal mask this thread had.
ChildProcess startGnuplot(const fs::path& output) {
  ChildOptions options;
  // -d: a user's start-up file must not change the picture.
  options.argv = {"gnuplot", "-d"};
  options.in = Redirect::socket();
  options.out = Redirect::file("/dev/null", O_WRONLY);
  options.err = Redirect::pipe();
  int error = 0;
  ChildProcess child = ChildProcess::start(options, error);
  if (error == ENOENT) throw Error(gnuplotMissing(output));
  if (error != 0) {
    throw Error(fmt::format("{}: cannot start gnuplot: {}", output.string(), std::strerror(error)));
  }
  return child;
}

}  // namespace

GnuplotProcess::GnuplotProcess(const fs::path& output) : child_(startGnuplot(output)) {}

void GnuplotProcess::send(std::string_view commands) {
  for (std::size_t sent = 0; sent < commands.size();) {
    const ssize_t n =
        ::send(child_.input().get(), commands.data() + sent, commands.size() - sent, MSG_NOSIGNAL);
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
  child_.input().reset();
  GnuplotResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(child_.errors().get(), buffer, sizeof buffer);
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
  // None when the signal cleanup reaped it, as this process ends.
  result.status = child_.wait().value_or(0);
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
