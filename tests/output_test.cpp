// Outputs as the user points them: a regular file keeps its mode, a link is
// followed and kept, a device, a FIFO and - get the data as written; an
// output that is an input or another output is refused before the run; a
// failed or interrupted run leaves every output as it was and nothing behind.
// Device nodes are made in a temporary folder, never the system's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// Runs bqsim as a separate process on files laid out in temporary folders, then judges it by its
// exit code, its messages and what is left on disk. Most tests build a shell command through
// bqsim() or OutputKinds::as() and hand it to bqtest::run; the interruption test needs a process
// it can signal half way, so it starts one through Child and watches the folder with waitFor().
// Data written by drive is compared with one reference text, expected(), made from the input
// below. modeOf(), hidden() and snapshot() read the folder afterwards, so whatever a test sets up
// must be in place before its command runs.
const char* const kUy = "time,u,y\n0,0,0\n1,1,0.05\n2,1,0.25\n3,-1,0.3\n4,-1,0.1\n";
// A command prefix, so the trailing space matters. Dropping the supplementary groups as well keeps
// a group of root's from granting access that the permission cases expect to be refused.
constexpr const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
constexpr uid_t kNobodyId = 65534;

fs::path selftune() { return fs::path(BQ_TEST_SOURCE_DIR) / "examples" / "selftune.toml"; }

std::string bqsim(const std::string& args) { return bqtest::bqsimExe().string() + " " + args; }

// A folder the unprivileged user may write in too.
struct Sandbox : bqtest::TempDir {
  // This replaces the whole mode with 0777 and so sets no sticky bit: any user may rename or
  // remove entries here, whoever owns them. A refusal inside this folder therefore has to come
  // from the file's own mode.
  Sandbox() { fs::permissions(path(), fs::perms::all); }
  fs::path file(const std::string& name, const std::string& text, fs::perms mode) const {
    const fs::path f = write(name, text);
    // Set after the file exists, so the umask has no say in the mode a test asks for.
    fs::permissions(f, mode);
    return f;
  }
};

// NAME<count> -> ... -> NAME1 -> target, each link relative; returns the first.
fs::path linkChain(const fs::path& folder, const std::string& name, int count,
                   const fs::path& target) {
  // Holds what the next link points at: first the target, then the bare name of the link just
  // made, which resolves in the link's own folder. With count 2 and name "long", long1 -> target
  // and long2 -> long1, and folder/long2 is returned. With count 0 no link is made and the target
  // itself comes back, joined to the folder.
  fs::path next = target;
  for (int i = 1; i <= count; ++i) {
    const std::string link = name + std::to_string(i);
    fs::create_symlink(next, folder / link);
    next = link;
  }
  return folder / next;
}

// Names of the hidden files ".NAME.XXXXXX" (and any other) in a folder.
std::vector<std::string> hidden(const fs::path& folder) {
  // Looks at one folder without descending, so a test whose output lands in a subfolder has to ask
  // about that subfolder too. The iterator leaves out "." and "..", which would otherwise match.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

// Content and mode of every file and link under a folder.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    // Links are tested first because is_regular_file() follows them: a link would otherwise be
    // recorded as its target's content, and replacing the link by a plain copy would go unnoticed.
    // Folders, sockets and devices get no entry.
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      // The mode is written in decimal, so 0644 shows as 420 in a failure message. That is enough
      // for comparing two snapshots.
      files[name] = std::to_string(static_cast<int>(entry.status().permissions())) + " " +
                    bqtest::readFile(entry.path());
    }
  }
  return files;
}

// Uses lstat, so a link is reported as a link and not as what it points to. If the file is
// missing, the expectation fails and the zeroed struct gives mode 0, which matches no file type.
mode_t modeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
  return st.st_mode;
}

bool makeDevice(const fs::path& node, unsigned minor) {
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return false;
  // mknod's mode is cut by the umask: with 022, 0666 becomes 0644 and the unprivileged user could
  // not write to the node. Setting the mode again makes it 0666 whatever the umask.
  fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read |
                            fs::perms::others_write);
  return true;
}

// Root runs each case itself and once more as an unprivileged user.
class OutputKinds : public ::testing::TestWithParam<bool> {
 protected:
  // A skip here keeps the test body from running. The user id is checked first, since trying bqsim
  // as another user makes sense only when this process may switch to it. With the parameter false
  // nothing is checked: the command runs as whoever started the tests, even where the case is
  // named "root".
  void SetUp() override {
    if (nobody() && geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
    if (nobody() && !bqtest::unprivilegedCanRunBqsim()) {
      GTEST_SKIP() << "uid 65534 cannot reach bqsim in this build folder";
    }
  }
  bool nobody() const { return GetParam(); }
  // The prefix goes directly before bqsim, so shell text that a test puts in front, such as a
  // umask, still runs in the shell as the test's own user and is inherited.
  std::string as(const std::string& args) const {
    return (nobody() ? std::string(kNobody) : std::string()) + bqsim(args);
  }
  // A file of the user the command runs as.
  void own(const fs::path& file) const {
    // Changing the owner needs root, which SetUp has made sure of by the time nobody() is true
    // here. A failed assertion leaves this helper but not the calling test, which goes on with the
    // failure recorded.
    if (nobody()) {
      ASSERT_EQ(lchown(file.c_str(), kNobodyId, kNobodyId), 0);
    }
  }
  std::string drive(const fs::path& input, const std::string& output) const {
    return as("drive bq_estim --param 1 --input " + input.string() + " --output " + output);
  }
  // What drive writes for kUy, as sent to standard output.
  static std::string expected() {
    // Worked out once per process, on the first call, and shared by the tests that follow. It runs
    // as the test's own user with no --output, so the reference does not depend on the file
    // handling under test. The folder lives until the command has finished.
    static const std::string text = [] {
      const bqtest::TempDir dir;
      return bqtest::run(
                 bqsim("drive bq_estim --param 1 --input " + dir.write("uy.csv", kUy).string()))
          .out;
    }();
    return text;
  }
};

INSTANTIATE_TEST_SUITE_P(Users, OutputKinds, ::testing::Values(false, true),
                         [](const auto& user) { return user.param ? "nobody" : "root"; });

TEST_P(OutputKinds, RegularFileIsReplacedWholeWithItsMode) {
  // Guards the comparisons below: if the reference run had failed, expected() could be empty, and
  // an empty output would then match it.
  ASSERT_NE(expected().find("bq_estim:0[5]"), std::string::npos);
  const Sandbox dir;
  const auto uy = dir.write("uy.csv", kUy);
  const auto old = dir.file("old.csv", "old\n", fs::perms::owner_read | fs::perms::owner_write);
  own(old);
  const auto r = bqtest::run(drive(uy, old.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(bqtest::readFile(old), expected());
  // The mode was 0600 before the run. An output put in place as a new file with default
  // permissions would typically show 0644 here.
  EXPECT_EQ(modeOf(old), S_IFREG | 0600);
  // A new file gets the mode the umask leaves, as any created file does.
  const auto made = dir.path() / "new.csv";
  const auto m = bqtest::run("umask 027; " + drive(uy, made.string()));
  ASSERT_EQ(m.exitCode, 0) << m.err;
  // A file created with 0666 under umask 027 ends up as 0666 & ~027 = 0640: the group loses write,
  // others lose everything.
  EXPECT_EQ(modeOf(made), S_IFREG | 0640);
  EXPECT_EQ(bqtest::readFile(made), expected());
  if (nobody()) {
    // Its folder is writable, but the file is root's and not for others to write.
    const auto roots =
        dir.file("roots.csv", "root's\n",
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Renaming a new file over this one needs write permission on the folder alone, and the folder
    // grants it. The refusal therefore shows that the existing file's own mode, 0604, is respected
    // as well.
    const auto refused = bqtest::run(drive(uy, roots.string()));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err,
              "bqsim: error: " + roots.string() + ": cannot write: Permission denied\n");
    EXPECT_EQ(bqtest::readFile(roots), "root's\n");
    // Nor may it make the hidden file in a folder of root's.
    fs::create_directory(dir.path() / "closed");
    const auto closed = bqtest::run(drive(uy, (dir.path() / "closed" / "x.csv").string()));
    EXPECT_EQ(closed.exitCode, 1);
    EXPECT_EQ(closed.err, "bqsim: error: " + (dir.path() / "closed" / "x.csv").string() +
                              ": cannot create a file in " + (dir.path() / "closed").string() +
                              ": Permission denied (check the folder exists and is writable)\n");
    EXPECT_TRUE(fs::is_empty(dir.path() / "closed"));
  }
  EXPECT_TRUE(hidden(dir.path()).empty());
}

TEST_P(OutputKinds, SymlinkIsFollowedAndStaysALink) {
  const Sandbox dir;
  const auto uy = dir.write("uy.csv", kUy);
  fs::create_directory(dir.path() / "data");
  fs::permissions(dir.path() / "data", fs::perms::all);
  const auto real =
      dir.file("data/real.csv", "old\n",
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  own(real);
  // A chain of two links, the last relative to its own folder.
  fs::create_symlink("data/real.csv", dir.path() / "out.csv");
  // This link is absolute and leads to out.csv, whose target is relative, so following the chain
  // takes both kinds of step: chain.csv -> out.csv -> data/real.csv.
  fs::create_symlink(dir.path() / "out.csv", dir.path() / "chain.csv");
  // A link to a name that does not exist yet makes that file.
  fs::create_symlink("data/made.csv", dir.path() / "dangling.csv");
  // As many links in a row as the kernel follows are followed.
  linkChain(dir.path(), "long", 40, "data/real.csv");
  // chain.csv and long40 both end at data/real.csv, so that file is replaced twice and must keep
  // its mode both times; dangling.csv ends at data/made.csv.
  for (const char* link : {"chain.csv", "dangling.csv", "long40"}) {
    const auto r = bqtest::run(drive(uy, (dir.path() / link).string()));
    ASSERT_EQ(r.exitCode, 0) << link << ": " << r.err;
  }
  EXPECT_EQ(fs::read_symlink(dir.path() / "out.csv"), "data/real.csv");
  EXPECT_EQ(fs::read_symlink(dir.path() / "chain.csv"), dir.path() / "out.csv");
  EXPECT_EQ(fs::read_symlink(dir.path() / "dangling.csv"), "data/made.csv");
  EXPECT_EQ(bqtest::readFile(real), expected());
  EXPECT_EQ(modeOf(real), S_IFREG | 0640);
  EXPECT_EQ(bqtest::readFile(dir.path() / "data" / "made.csv"), expected());
  EXPECT_TRUE(hidden(dir.path()).empty());
  // The data folder is checked separately because the files really written are there, and hidden()
  // does not descend.
  EXPECT_TRUE(hidden(dir.path() / "data").empty());
}

TEST_P(OutputKinds, FifoAndStandardOutputGetTheDataAsWritten) {
  const Sandbox dir;
  const auto uy = dir.write("uy.csv", kUy);
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  fs::permissions(fifo, fs::perms::all);
  // Opening a FIFO for writing blocks until someone reads, so the command below starts cat in the
  // background first. The shell then saves bqsim's exit code before `wait`, which would overwrite
  // $?, and waits so that cat has finished this file before it is compared.
  const auto got = dir.path() / "got";
  // A reader on the other end, bounded in time should nothing ever open it.
  const auto r = bqtest::run("timeout 60 cat " + fifo.string() + " >" + got.string() + " & " +
                             drive(uy, fifo.string()) + "; rc=$?; wait; exit $rc");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(bqtest::readFile(got), expected());
  EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));

  const auto out = bqtest::run(drive(uy, "-"));
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out, expected());
  const auto log = bqtest::run(as("run " + selftune().string() + " --stop 5 --quiet --output -"));
  ASSERT_EQ(log.exitCode, 0) << log.err;
  EXPECT_EQ(log.out.substr(0, log.out.find(',')), "time");
  // Seven line ends: the header, whose first column was just checked, and six rows. Anything else
  // mixed into standard output would change the count.
  EXPECT_EQ(std::count(log.out.begin(), log.out.end(), '\n'), 7);
  EXPECT_EQ(hidden(dir.path()), std::vector<std::string>{});
}

TEST_P(OutputKinds, CharacterDevicesAreWrittenAndKept) {
  const Sandbox dir;
  const auto uy = dir.write("uy.csv", kUy);
  const auto null = dir.path() / "null";
  const auto full = dir.path() / "full";
  // The nodes are made by the test process itself, also in the unprivileged case, where only bqsim
  // runs as the other user. Without the right to make nodes the test is skipped, not failed.
  if (!makeDevice(null, 3) || !makeDevice(full, 7)) GTEST_SKIP() << "mknod refused";

  const auto ok = bqtest::run(drive(uy, null.string()));
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  // This device opens normally and fails each write with ENOSPC, so the error appears only once
  // data is flushed, not when the output is opened.
  const auto nospace = bqtest::run(drive(uy, full.string()));
  EXPECT_EQ(nospace.exitCode, 1);
  EXPECT_EQ(nospace.err,
            "bqsim: error: " + full.string() + ": write failed: No space left on device\n");
  // Standard output on a full device, named - or by default.
  for (const std::string& output : {std::string(" --output -"), std::string()}) {
    const auto stdoutFull =
        bqtest::run("(" + as("drive bq_estim --param 1 --input " + uy.string() + output) + " >" +
                    full.string() + ")");
    EXPECT_EQ(stdoutFull.exitCode, 1);
    EXPECT_EQ(stdoutFull.err,
              "bqsim: error: standard output: write failed: No space left on device\n");
  }
  // Had an output been written beside the node and renamed over it, the node would now be a
  // regular file.
  for (const auto& node : {null, full}) {
    EXPECT_TRUE(S_ISCHR(modeOf(node))) << node;
    EXPECT_EQ(modeOf(node) & 0777, 0666u) << node;
  }

  // One output that fails keeps the others from being put in place.
  const auto old = dir.file("log.csv", "old\n", fs::perms::owner_read | fs::perms::owner_write);
  own(old);
  // The log could be written without trouble; it is the plot that fails. The log must then stay
  // "old" as well, which requires that no output is put in place until the others have succeeded.
  const auto both = bqtest::run(as("run " + selftune().string() + " --stop 50 --quiet --output " +
                                   old.string() + " --plot " + full.string()));
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_NE(both.err.find(full.string() + ": write failed: No space left on device"),
            std::string::npos)
      << both.err;
  EXPECT_EQ(bqtest::readFile(old), "old\n");
  EXPECT_TRUE(hidden(dir.path()).empty());
  // Nor does the summary of a run that failed to write its log get printed.
  const auto summary =
      bqtest::run(as("run " + selftune().string() + " --stop 50 --output " + full.string()));
  EXPECT_EQ(summary.exitCode, 1);
  EXPECT_EQ(summary.err,
            "bqsim: error: " + full.string() + ": write failed: No space left on device\n");
  EXPECT_EQ(summary.out, "");
}

// Each refusal comes before anything is written: every file in the folder
// is as it was.
TEST(OutputClash, RefusedBeforeTheRun) {
  const Sandbox dir;
  const auto uy = dir.write("uy.csv", kUy).string();
  fs::create_symlink("uy.csv", dir.path() / "uy-link.csv");
  // A symbolic link can be resolved to the input's path, but a hard link is a second, equally real
  // path to it. Telling that the two are one file takes a comparison of the files themselves, not
  // of their names.
  fs::create_hard_link(dir.path() / "uy.csv", dir.path() / "uy-hard.csv");
  // Apart: the folder's snapshot cannot look through it.
  const bqtest::TempDir links;
  // One link more than the 40 that the symlink test above expects to be followed, so the two tests
  // pin the limit from both sides.
  const auto tooLong = linkChain(links.path(), "long", 41, "new.csv").string();
  fs::create_directory(dir.path() / "libs");
  // The library, and the model below, are copied in so that the commands name copies as outputs.
  // If a refusal fails to happen, the originals are not overwritten.
  fs::copy_file(bqtest::blockDir() / "bq_estim.mexa64", dir.path() / "libs" / "bq_estim.mexa64");
  const auto model = dir.path() / "loop.toml";
  fs::copy_file(selftune(), model);
  dir.write("data.csv", "time,v\n0,1\n1,2\n");
  // The model names data.csv without a folder while the case below gives its full path, so the two
  // spellings have to be recognised as the same file.
  const auto fromCsv = dir.write("csv.toml", R"(
period = 1.0
stop = 1.0
[blocks.data]
type = "csv"
file = "data.csv"
column = "v"
[log]
signals = ["data:0"]
)");
  const std::string d = dir.path().string() + "/";
  const std::string drive = "drive bq_estim --param 1 --input " + uy + " --output ";
  const std::string run = "run " + model.string() + " --stop 5 ";
  fs::create_directory(dir.path() / "adir");
  const std::string notAFile =
      ": give the name of a file to write (a new or regular file, a character device, a FIFO, "
      "or - for standard output)";
  // Arguments paired with a part of the expected message. Outputs are also compared with each
  // other when neither exists yet: new.csv and libs/../new.csv have no file to compare, so the
  // paths must be brought to one form. A vector is used because cases are added below.
  std::vector<std::pair<std::string, std::string>> cases = {
      {drive + uy, "--output would overwrite the input"},
      {drive + d + "uy-link.csv", "--output would overwrite the input"},
      {"drive bq_estim --param 1 --input " + d + "uy-link.csv --output " + uy,
       "--output would overwrite the input"},
      {drive + tooLong, tooLong + ": more than 40 symbolic links in a row"},
      {drive + d + "uy-hard.csv", "--output would overwrite the input"},
      {"drive bq_estim --path " + d + "libs --param 1 --input " + uy + " --output " + d +
           "libs/bq_estim.mexa64",
       "--output would overwrite the block library"},
      {run + "--quiet --output " + model.string(), "--output would overwrite the model file"},
      {run + "--quiet --plot " + model.string(), "--plot would overwrite the model file"},
      {"run " + fromCsv.string() + " --quiet --output " + d + "data.csv",
       "data.csv, which the model reads"},
      {run + "--quiet --output " + d + "x.png --plot " + d + "x.png",
       "--output and --plot name the same file"},
      {run + "--quiet --output " + d + "new.csv --plot " + d + "libs/../new.csv",
       "--output and --plot name the same file"},
      {run + "--quiet --output " + d + "uy.csv --plot " + d + "uy-link.csv",
       "--output and --plot name the same file"},
      {run + "--output -", "--output and the summary (standard output; --quiet leaves it out)"},
      // No output at all is not what an empty name asks for.
      {drive + "''", "--output '': an output has an empty name: give a file name, or -"},
      {run + "--quiet --output ''", "--output '': an output has an empty name"},
      {run + "--quiet --plot ''", "--plot '': an output has an empty name"},
      // Kinds of file no output can be.
      {drive + d + "adir", d + "adir: is a folder" + notAFile},
      {run + "--quiet --output " + d + "adir", d + "adir: is a folder" + notAFile},
  };
  const fs::path socketPath = dir.path() / "sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that the terminating zero copied by strcpy fits as well.
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // bind() has created the socket's entry in the folder, and closing the descriptor does not
  // remove it, so the path stays a socket for the case below.
  close(listener);
  cases.push_back({drive + socketPath.string(), socketPath.string() + ": is a socket" + notAFile});
  // Making a block device needs privilege; where it is refused, this one case is left out and the
  // others still run.
  if (mknod((dir.path() / "blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    cases.push_back({drive + d + "blk", d + "blk: is a block device" + notAFile});
  }
  // Taken once, after the whole setup and before the first command. Comparing with it after each
  // case shows which command changed something.
  const auto before = snapshot(dir.path());
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    const auto r = bqtest::run(bqsim(args));
    EXPECT_EQ(r.exitCode, 1);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("bqsim: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// Whatever stops a run, before or after the simulation, the old log stays.
TEST(FailedRun, LeavesTheOldOutputAsItWas) {
  const Sandbox dir;
  // Does two jobs: as an empty folder it is a PATH without gnuplot, and as TMPDIR it would show
  // any working files a failed plot left behind.
  const Sandbox temp;
  fs::create_directory(dir.path() / "adir");
  fs::create_directory(dir.path() / "bin");
  const auto failing =
      dir.write("bin/gnuplot", "#!/bin/sh\necho 'gnuplot: out of ink' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  const auto noLoop = dir.write("noloop.toml", R"(
period = 1.0
stop = 5.0
[blocks.k]
type = "constant"
value = 1.0
[log]
signals = ["k:0"]
)");
  // Every role names a 1-wide constant: the summary would read past it.
  const auto allNarrow = dir.write("narrow.toml", R"(
period = 1.0
stop = 5.0
[blocks.k]
type = "constant"
value = 1.0
[loop]
setpoint = "k:0"
output = "k:0"
control = "k:0"
estimate = "k:0"
critical = "k:0"
)");
  const auto narrowCritical = dir.write("critical.toml", R"(
period = 1.0
stop = 5.0
[blocks.k]
type = "constant"
value = 1.0
[blocks.theta]
type = "constant"
value = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
[loop]
setpoint = "k:0"
output = "k:0"
control = "k:0"
estimate = "theta:0"
critical = "k:0"
)");
  // With a period of 1, hits counted from 0 put hit 3 at t = 3, well before the stop at 10. The
  // run thus fails part way through the simulation, not while loading.
  const auto blockFails = dir.write("fail.toml", R"(
period = 1.0
stop = 10.0
[blocks.f]
type = "sfunction"
function = "bq_fail"
parameters = 1.0
[log]
signals = ["f:0"]
)");
  const std::string d = dir.path().string() + "/";
  const std::string loop = "run " + selftune().string() + " --stop 100 --quiet ";
  const std::string noGnuplot = "env PATH=" + temp.path().string() + " ";
  // The folder with the failing script comes first, so it is found before an installed gnuplot.
  const std::string badGnuplot =
      "env PATH=" + d + "bin:/usr/bin:/bin TMPDIR=" + temp.path().string() + " ";
  // A link to itself: following it has no end, so it must be stopped by the link limit.
  fs::create_symlink("ring.png", dir.path() / "ring.png");
  const std::pair<std::string, std::string> cases[] = {
      {bqsim(loop + "--plot " + d + "missing/p.png"), "missing: No such file or directory"},
      {bqsim(loop + "--plot " + d + "ring.png"), "ring.png: more than 40 symbolic links"},
      {bqsim(loop + "--plot " + d + "adir"), "adir: is a folder"},
      {noGnuplot + bqsim(loop + "--plot " + d + "p.png"), "gnuplot is not on PATH"},
      {bqsim("run " + noLoop.string() + " --plot " + d + "p.png"),
       "has no [loop], [identify] or [plot] table"},
      {bqsim("run " + allNarrow.string()),
       ":11:12: [loop] estimate = \"k:0\" has width 1: estimate is b0, b1, b2, a1, a2, a3, "
       "width 6"},
      {bqsim("run " + narrowCritical.string()),
       ":15:12: [loop] critical = \"k:0\" has width 1: critical is the critical gain and "
       "period, width 2"},
      {bqsim("run " + blockFails.string() + " --path " BQ_TEST_FIXTURE_DIR),
       "f at hit 3 (t = 3): the input left its range"},
      // After the whole simulation.
      {badGnuplot + bqsim(loop + "--plot " + d + "p.png"), "gnuplot failed: gnuplot: out of ink"},
  };
  const auto old = dir.file("log.csv", "old\n", fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& [command, message] : cases) {
    SCOPED_TRACE(command);
    // --output is added to every command here, so each one has a log at stake, whatever the reason
    // it fails.
    const auto r = bqtest::run(command + " --output " + old.string());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(bqtest::readFile(old), "old\n");
    EXPECT_TRUE(hidden(dir.path()).empty());
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_FALSE(fs::exists(dir.path() / "p.png"));
  }
}

// bqsim as a child of its own, with its streams in files and the signals
// it handles at their defaults whatever this process was started with.
class Child {
 public:
  // args[0] must be the path of the program, as posix_spawn does not search PATH. env is the
  // child's whole environment, with nothing inherited from this process. The strings need to live
  // only until the constructor returns.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const fs::path& folder) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (folder / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (folder / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t set;
    sigemptyset(&set);
    // The one set serves twice, so the order matters: while still empty it becomes the child's
    // signal mask, blocking nothing, and then it is filled with the signals to reset. An ignored
    // signal stays ignored across exec, and a test started with SIGHUP ignored would otherwise
    // pass that on.
    posix_spawnattr_setsigmask(&attributes, &set);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, s);
    posix_spawnattr_setsigdefault(&attributes, &set);
    // Without these flags the mask and the defaults set above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // The check matters: pid_ is -1 once wait() has run, and kill() with -1 addresses every
    // process this one may signal. A test that stops early still gets its child ended and reaped
    // here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // WNOWAIT leaves an ended child to be collected by wait(), so asking does not lose its status.
  // With WNOHANG the call also succeeds when nothing has ended, and then si_pid is 0, which is
  // what tells the two apart.
  bool running() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // To be called before wait(), which gives up the process id.
  void signal(int sig) const { kill(pid_, sig); }
  // Returns the raw status, for WIFSIGNALED and its relatives. It starts again when a signal
  // interrupts the wait, and then clears pid_, as the number may be reused by another process.
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Polls until `ready` or the child ends, for at most a minute.
bool waitFor(const Child& child, const std::function<bool()>& ready) {
  // The short sleep in the loop lets brief phases be caught. A child that ends first gives false
  // even if the condition has just come true, since the callers need it alive to signal it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline && child.running()) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::uintmax_t temporarySize(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".log.csv.", 0) == 0) {
      std::error_code ec;
      // The file may vanish between the listing and this call, so the error is taken as "none".
      // One is added to tell an empty file from no file: 0 means none, 1 means present but empty,
      // 101 means 100 bytes.
      const auto size = fs::file_size(entry.path(), ec);
      return ec ? 0 : size + 1;
    }
  }
  return 0;
}

// 0 while the file is empty, else the number in it.
pid_t pidIn(const fs::path& file) {
  const std::string text = bqtest::readFile(file);
  // A number without its line end may be half written and counts as not there yet.
  return text.empty() || text.back() != '\n' ? 0 : std::stoi(text);
}

TEST(InterruptedRun, LeavesNothingBehindAndEndsByTheSignal) {
  enum class Phase { Simulation, Writing, Plotting };
  const std::pair<int, Phase> cases[] = {
      {SIGTERM, Phase::Simulation}, {SIGINT, Phase::Writing},   {SIGHUP, Phase::Writing},
      {SIGINT, Phase::Plotting},    {SIGTERM, Phase::Plotting},
  };
  for (const auto& [sig, phase] : cases) {
    SCOPED_TRACE(::testing::Message() << strsignal(sig) << " while "
                                      << (phase == Phase::Simulation ? "simulating"
                                          : phase == Phase::Writing  ? "writing the log"
                                                                     : "plotting"));
    const Sandbox dir;
    const Sandbox temp;
    const auto old = dir.write("log.csv", "old\n");
    // The script below writes its process id to a .part file and renames it, so once this name
    // exists the number is complete. It ends in `exec sleep`, which keeps the same process id, so
    // the number names the sleeping process itself and not a shell waiting for it.
    const auto pidFile = dir.path() / "gnuplot.pid";
    fs::create_directory(dir.path() / "bin");
    // A gnuplot that takes its time, and says who it is.
    const auto slow = dir.write("bin/gnuplot", "#!/bin/sh\necho $$ >" + pidFile.string() +
                                                   ".part && mv " + pidFile.string() + ".part " +
                                                   pidFile.string() + "\nexec sleep 60\n");
    fs::permissions(slow, fs::perms::owner_all);
    std::vector<std::string> args = {bqtest::bqsimExe().string(),
                                     "run",
                                     selftune().string(),
                                     "--quiet",
                                     "--output",
                                     old.string()};
    // A short run reaches gnuplot soon and then hangs in the slow script. The other phases need a
    // run long enough to still be going when the signal arrives.
    if (phase == Phase::Plotting) {
      args.insert(args.end(), {"--stop", "200", "--plot", (dir.path() / "p.png").string()});
    } else {
      args.insert(args.end(), {"--stop", "200000"});
    }
    Child child(
        args,
        {"PATH=" + dir.path().string() + "/bin:/usr/bin:/bin", "TMPDIR=" + temp.path().string()},
        dir.path());
    const bool caught = waitFor(child, [&] {
      switch (phase) {
        case Phase::Simulation:
          // The log is written as the run goes: caught from its start.
          return temporarySize(dir.path()) >= 1;
        case Phase::Writing:
          // More than 1 means that data has reached the file, while the simulation case is content
          // with the file existing.
          return temporarySize(dir.path()) > 1;
        case Phase::Plotting:
          return fs::exists(pidFile);
      }
      return false;
    });
    ASSERT_TRUE(caught) << bqtest::readFile(dir.path() / "stderr");
    const pid_t gnuplot = phase == Phase::Plotting ? pidIn(pidFile) : 0;
    child.signal(sig);
    const int status = child.wait();
    // The child has to die by the signal, not exit with a code of its own: that is how a shell or
    // other parent learns that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(bqtest::readFile(old), "old\n");
    EXPECT_TRUE(hidden(dir.path()).empty()) << hidden(dir.path()).front();
    EXPECT_FALSE(fs::exists(dir.path() / "p.png"));
    EXPECT_TRUE(fs::is_empty(temp.path()));
    if (gnuplot > 0) {
      // Signal 0 delivers nothing and only asks whether the process exists. A process that has
      // ended but not been collected still counts as existing, so ESRCH means gnuplot was both
      // stopped and reaped.
      EXPECT_EQ(kill(gnuplot, 0), -1) << "gnuplot " << gnuplot << " still there";
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

}  // namespace
