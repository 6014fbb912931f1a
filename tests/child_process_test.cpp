// Starting a child process: arguments reach it verbatim, each stream goes
// where it was sent, the mask and environment are the ones given, and a
// child is never left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bqsim/child_process.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using bqsim::ChildOptions;
using bqsim::ChildProcess;
using bqsim::Redirect;

namespace {

// The child's standard output, read to its end, and how it ended.
struct Ran {
  std::string out;
  // The raw status as waitpid gives it. The -1 that stands in when wait() has nothing to give is
  // no normal exit either: its low seven bits are set, so WIFEXITED is false and the test fails.
  int status = -1;
};

// Writes the whole input before it reads any output, so the input must fit in the pipe and the
// child must not fill its output pipe first. The few bytes used here keep both rules.
Ran runToEnd(ChildOptions options, const std::string& input = {}) {
  ChildProcess child = ChildProcess::start(options);
  if (child.input()) {
    EXPECT_EQ(write(child.input().get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    // Closing the write end is what lets cat see the end of its input. Left open, cat would not
    // end and the read below would wait for ever.
    child.input().reset();
  }
  Ran ran;
  if (child.output()) ran.out = bqsim::readToEnd(child.output().get());
  // Waited for after the read: a child blocked on a full output pipe could not end while nobody
  // empties it.
  ran.status = child.wait().value_or(-1);
  return ran;
}

// Options with every field written, as the compiler asks of designated
// initializers.
ChildOptions options(std::vector<std::string> argv, Redirect in, Redirect out,
                     Redirect err = Redirect::inherit()) {
  ChildOptions o;
  o.argv = std::move(argv);
  o.in = std::move(in);
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Sets the file to execute apart from argv[0], which then is merely the name the child is told.
ChildOptions withProgram(ChildOptions o, fs::path program) {
  o.program = std::move(program);
  return o;
}

// The list replaces the parent's environment instead of adding to it: env must print the one
// variable and nothing else.
ChildOptions withEnvironment(ChildOptions o, std::vector<std::string> environment) {
  o.environment = std::move(environment);
  return o;
}

TEST(ChildProcess, StreamsGoWhereTheyAreSent) {
  const bqtest::TempDir dir;
  const Redirect inherit = Redirect::inherit(), pipe = Redirect::pipe();
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    const char* what;
    ChildOptions options;
    std::string input;
    std::string out;
    int exit;
  };
  const std::vector<Case> cases = {
      {"arguments are words, never a command line",
       options({"printf", "%s|", "a b", "$HOME", ";exit 3", "*"}, inherit, pipe), "",
       "a b|$HOME|;exit 3|*|", 0},
      {"a pipe in and a pipe out", options({"cat"}, pipe, pipe), "two\nlines\n", "two\nlines\n", 0},
      {"an empty input ends at once", options({"cat"}, Redirect::empty(), pipe), "", "", 0},
      {"standard error where standard output goes",
       options({"cat", missing}, inherit, pipe, Redirect::output()), "",
       "cat: " + missing + ": No such file or directory\n", 1},
      {"an environment of its own",
       withEnvironment(options({"env"}, inherit, pipe), {"BQ_ONLY=this one"}), "",
       "BQ_ONLY=this one\n", 0},
      {"an exact program, whatever argv[0] says",
       withProgram(options({"no-such-name", "x"}, inherit, pipe), "/usr/bin/printf"), "", "x", 0},
      {"input from a file",
       options({"cat"}, Redirect::file(dir.write("in.txt", "from a file\n"), O_RDONLY), pipe), "",
       "from a file\n", 0},
  };
  // Spawned, or forked to end with its parent: the same child.
  for (const bool forked : {false, true}) {
    for (Case c : cases) {
      // Set on a copy, so the list of cases stays as written for the second round.
      c.options.endWithParent = forked;
      const Ran ran = runToEnd(c.options, c.input);
      EXPECT_EQ(ran.out, c.out) << c.what << (forked ? ", forked" : "");
      // An ASSERT, since WEXITSTATUS means something only for a child that exited by itself.
      ASSERT_TRUE(WIFEXITED(ran.status)) << c.what;
      EXPECT_EQ(WEXITSTATUS(ran.status), c.exit) << c.what << (forked ? ", forked" : "");
    }
  }
}

TEST(ChildProcess, OutputToAFileOrADescriptorOfTheParent) {
  const bqtest::TempDir dir;
  // Longer than the new text on purpose: without the truncation, the tail of the old text would
  // still follow "new".
  const fs::path file = dir.write("out.txt", "old text, longer than the new\n");
  runToEnd(
      options({"printf", "new"}, Redirect::inherit(), Redirect::file(file, O_WRONLY | O_TRUNC)));
  EXPECT_EQ(bqtest::readFile(file), "new");

  const fs::path shared = dir.path() / "shared.txt";
  bqsim::FileDescriptor fd(open(shared.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // Both children write through the one open file and so share its offset. The second therefore
  // goes on after "one " although the file was not opened for appending.
  runToEnd(options({"printf", "one "}, Redirect::inherit(), Redirect::descriptor(fd.get())));
  const std::string missing = (dir.path() / "missing").string();
  runToEnd(options({"cat", missing}, Redirect::inherit(), Redirect::inherit(),
                   Redirect::descriptor(fd.get())));
  EXPECT_EQ(bqtest::readFile(shared), "one cat: " + missing + ": No such file or directory\n");
  EXPECT_NE(fcntl(fd.get(), F_GETFD), -1) << "the parent's descriptor stays open";
}

// The SigBlk line of the child's /proc/self/status: its blocked signals.
std::string blockedIn(const ChildOptions& options) {
  const std::string status = runToEnd(options).out;
  const std::size_t at = status.find("SigBlk:");
  // From the label up to the end of its line. A missing label gives an empty string, which matches
  // none of the expected lines.
  return at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
}

TEST(ChildProcess, TheChildStartsWithTheMaskGiven) {
  ChildOptions status =
      options({"cat", "/proc/self/status"}, Redirect::inherit(), Redirect::pipe());
  sigset_t none;
  sigemptyset(&none);
  // The test thread's own mask is emptied first, as whatever the test runner had blocked would
  // otherwise be inherited and show up in the child.
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // The caller's mask, not the one held while the child starts.
  EXPECT_EQ(blockedIn(status), "SigBlk:\t0000000000000000");
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  status.mask = usr1;
  // Signal n is bit n - 1 of the mask: SIGUSR1 is 10 here, so bit 9, which is hexadecimal 200.
  EXPECT_EQ(blockedIn(status), "SigBlk:\t0000000000000200");
  status.endWithParent = true;
  EXPECT_EQ(blockedIn(status), "SigBlk:\t0000000000000200");
  // Without a mask in the options the child gets the caller's again, here the empty one.
  status.mask.reset();
  EXPECT_EQ(blockedIn(status), "SigBlk:\t0000000000000000");
}

TEST(ChildProcess, OneToEndWithItsParentEndsWithTheThreadThatStartedIt) {
  ChildOptions forever = options({"cat"}, Redirect::pipe(), Redirect::inherit());
  forever.endWithParent = true;
  std::optional<ChildProcess> child;
  // The join returns once the starting thread has ended, while the process lives on. The child's
  // handle is kept outside the thread, so that its destruction cannot be what stops the child.
  std::thread([&] { child.emplace(ChildProcess::start(forever)); }).join();
  // Its input is still open: only the signal ends it.
  const std::optional<int> status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

TEST(ChildProcess, AProgramThatCannotStartIsNamed) {
  const ChildOptions missing =
      options({"bqsim-no-such-program", "x"}, Redirect::inherit(), Redirect::inherit());
  for (const bool forked : {false, true}) {
    ChildOptions o = missing;
    o.endWithParent = forked;
    int error = 0;
    // With an error argument, start reports the errno there and returns an empty child; the form
    // without it, used below, throws a message. Both ways of starting must report the same errno.
    const ChildProcess child = ChildProcess::start(o, error);
    EXPECT_EQ(error, ENOENT) << forked;
    EXPECT_FALSE(child) << forked;
  }
  EXPECT_EQ(bqtest::errorOf([&] { ChildProcess::start(missing); }),
            "cannot start bqsim-no-such-program: No such file or directory");
  // With a program set, the message names that path and not argv[0], which is "x".
  EXPECT_EQ(
      bqtest::errorOf([] {
        ChildProcess::start(withProgram(options({"x"}, Redirect::inherit(), Redirect::inherit()),
                                        "/nonexistent/bqsim-tool"));
      }),
      "cannot start /nonexistent/bqsim-tool: No such file or directory");
}

TEST(ChildProcess, ItsEndIsSeenWithoutReapingIt) {
  ChildProcess child = ChildProcess::start(options({"cat"}, Redirect::pipe(), Redirect::empty()));
  EXPECT_EQ(child.state(), ChildProcess::State::Running);
  child.input().reset();  // cat ends at the end of its input
  pollfd ended{child.endedFd(), POLLIN, 0};
  ASSERT_GE(ended.fd, 0);
  // No time limit: the poll returns when the descriptor becomes readable, which is the child's
  // end.
  ASSERT_EQ(poll(&ended, 1, -1), 1);
  EXPECT_EQ(child.state(), ChildProcess::State::Ended);
  EXPECT_EQ(child.state(), ChildProcess::State::Ended) << "asking does not reap it";
  const std::optional<int> status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(child.state(), ChildProcess::State::Gone);
  EXPECT_FALSE(child.wait()) << "reaped once";
}

TEST(ChildProcess, DroppedOrKilledItIsStoppedAndReaped) {
  // Kept outside the block, to ask about the process after its handle is gone.
  pid_t pid = -1;
  {
    ChildProcess child =
        ChildProcess::start(options({"cat"}, Redirect::pipe(), Redirect::inherit()));
    pid = child.pid();
    // The move leaves the source empty, so one handle alone stops and reaps the child.
    ChildProcess moved = std::move(child);
    EXPECT_FALSE(child);
    EXPECT_EQ(moved.pid(), pid);
  }
  // waitpid would return 0 for a child still running and its pid for one ended but not reaped; -1
  // with ECHILD means that neither is left.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "reaped when dropped";

  ChildProcess child = ChildProcess::start(options({"cat"}, Redirect::pipe(), Redirect::inherit()));
  child.kill(SIGTERM);
  const std::optional<int> status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST(ChildProcess, ASocketToAChildThatHasGoneFailsTheWrite) {
  ChildProcess child =
      ChildProcess::start(options({"true"}, Redirect::socket(), Redirect::inherit()));
  // Once the child is reaped, its end of the socket is closed, so the send below cannot win a race
  // against it.
  child.wait();
  const char byte = 'x';
  // MSG_NOSIGNAL turns the failure into EPIPE; otherwise SIGPIPE would by default end the test
  // program itself.
  EXPECT_EQ(send(child.input().get(), &byte, 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
