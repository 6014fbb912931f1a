// A sweep signalled alone, as kill, timeout or a supervisor does: it keeps
// only the runs that ended on their own, leaves no temporary file, says how
// to finish, ends by the signal, and the sweep started again writes the
// table an uninterrupted one writes; killed outright, it leaves no run
// behind. Every wait is on something seen (a run's process, a result
// file), never on time, so that it holds on a loaded machine.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "sweep_records.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = BQ_TEST_SOURCE_DIR;

// Eight runs of the demo loop, each long enough to be caught running.
std::string sweepText(const fs::path& model) {
  return fmt::format(R"(model = "{}"
stop = 1999999.0
timeout = 300.0
[[axis]]
set = "dither.amplitude"
values = [0.2, 0.4, 0.8, 1.6]
[[axis]]
set = "dither.seed"
seeds = [7, 8]
)",
                     model.string());
}

// The pids of the processes whose command line holds `marker`.
std::vector<pid_t> processesWith(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Whether `pid` is a process whose parent is `parent`.
bool childOf(pid_t pid, pid_t parent) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid == parent && state != 'Z';
}

std::size_t resultsIn(const fs::path& folder) { return bqtest::recordCount(folder); }

// Starts `bqsim sweep SWEEP --output OUTPUT --jobs 2`, standard error into
// ERR, with the signals at their defaults (a shell's background job would
// ignore SIGINT).
pid_t startSweep(const fs::path& sweep, const fs::path& output, const fs::path& err) {
  const std::string exe = bqtest::bqsimExe().string();
  std::vector<std::string> args{exe,      "sweep", sweep.string(), "--output", output.string(),
                                "--jobs", "2"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0);
  return pid;
}

// Waits until `ready` holds or the sweep has ended on its own; whether it
// still runs.
template <typename Ready>
bool awaitWhileRunning(pid_t sweep, int& status, Ready ready) {
  for (;;) {
    if (ready()) return true;
    const pid_t ended = waitpid(sweep, &status, WNOHANG);
    if (ended == sweep) return false;
    std::this_thread::yield();
  }
}

struct Moment {
  const char* name;
  std::size_t results;  // results made before the signal; 0: a run only started
};

}  // namespace

TEST(SweepSignal, ResumedAfterAnySignalAtAnyMomentTheTableIsTheUninterruptedOne) {
  const bqtest::TempDir dir;
  // The runs are known by their model's name, this folder's own.
  const fs::path model = dir.path() / "m.toml";
  fs::create_symlink(kSource / "examples" / "selftune.toml", model);
  const fs::path sweep = dir.write("s.toml", sweepText(model));
  const auto whole = bqtest::run(bqtest::bqsimExe().string() + " sweep " + sweep.string() +
                                 " --jobs 2 --output " + (dir.path() / "whole.csv").string());
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const std::string table = bqtest::readFile(dir.path() / "whole.csv");

  const Moment moments[] = {{"before any run ends", 0}, {"mid-way", 3}, {"near the end", 6}};
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const Moment& moment : moments) {
      SCOPED_TRACE(fmt::format("SIG{} {}", sigabbrev_np(sig), moment.name));
      const fs::path output = dir.path() / fmt::format("{}-{}.csv", sig, moment.results);
      const fs::path folder = output.string() + ".d";
      const fs::path err = dir.path() / "err.txt";
      const pid_t pid = startSweep(sweep, output, err);
      ASSERT_GT(pid, 0);
      int status = 0;
      const bool running = awaitWhileRunning(pid, status, [&] {
        if (resultsIn(folder) < moment.results) return false;
        for (const pid_t run : processesWith(model.string())) {
          if (childOf(run, pid)) return true;
        }
        return false;
      });
      if (running) {
        kill(pid, sig);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Ended by the very signal, with one line saying how to finish.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        const std::string said = bqtest::readFile(err);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(fmt::format("stopped by SIG{} with ", sigabbrev_np(sig))),
                  std::string::npos)
            << said;
        EXPECT_NE(
            said.find("run `bqsim sweep " + sweep.string() + " --output " + output.string() + "`"),
            std::string::npos)
            << said;
        EXPECT_FALSE(fs::exists(output));
        EXPECT_GE(resultsIn(folder), moment.results);
        // Its runs went with it, and what they left on their way too.
        EXPECT_TRUE(processesWith(model.string()).empty());
        for (const auto& entry : fs::directory_iterator(folder)) {
          EXPECT_FALSE(entry.path().filename().string().starts_with('.')) << entry.path();
        }
      } else {
        // It made every run before the moment came: nothing to stop.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      const auto resumed = bqtest::run(bqtest::bqsimExe().string() + " sweep " + sweep.string() +
                                       " --jobs 2 --output " + output.string());
      EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
      EXPECT_EQ(bqtest::readFile(output), table);
    }
  }
}

TEST(SweepSignal, KilledOutrightItLeavesNoRunRunning) {
  const bqtest::TempDir dir;
  const fs::path model = dir.path() / "m.toml";
  fs::create_symlink(kSource / "examples" / "selftune.toml", model);
  // Runs of minutes: an orphan would still be running when looked for.
  std::string text = sweepText(model);
  text.replace(text.find("stop = 1999999.0"), 16, "stop = 999999999.0");
  text.replace(text.find("timeout = 300.0"), 15, "timeout = 3000.0");
  const fs::path sweep = dir.write("s.toml", text);
  const fs::path output = dir.path() / "k.csv";
  const pid_t pid = startSweep(sweep, output, dir.path() / "err.txt");
  ASSERT_GT(pid, 0);
  int status = 0;
  // Both of its runs started.
  ASSERT_TRUE(awaitWhileRunning(pid, status, [&] {
    const std::vector<pid_t> runs = processesWith(model.string());
    return std::count_if(runs.begin(), runs.end(), [&](pid_t r) { return childOf(r, pid); }) == 2;
  })) << status;
  const std::vector<pid_t> runs = processesWith(model.string());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The kernel signals them as the sweep ends; they are gone soon after,
  // where an orphan would run on for minutes. The bound only ends a
  // failing test.
  bool gone = false;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gone && std::chrono::steady_clock::now() < bound) {
    gone = processesWith(model.string()).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  for (const pid_t left : processesWith(model.string())) kill(left, SIGKILL);
  EXPECT_EQ(runs.size(), 2u);
}
