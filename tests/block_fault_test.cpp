// A block that crashes, aborts, overflows its stack, calls exit, spins or
// wrecks the heap ends bqsim with one line naming it, its library, the method
// and the hit; sizes too large to allocate are refused by name before any
// allocation; a block's text is shown with its control characters escaped; a
// MEX file that is no S-function block is refused by name at its set-up call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bqsim/error.hpp"
#include "bqsim/escape.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = BQ_TEST_FIXTURE_DIR;
const std::string kRogue = kFixtures + "/bq_rogue.mexa64";

// No core file; under the sanitizers the fatal signals are left to bqsim's
// own handler, on its own signal stack; and exec, so that no shell adds its
// own word about the signal.
std::string command(const std::string& args) {
  return "ulimit -c 0; ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
         "handle_sigill=0:handle_abort=0:use_sigaltstack=0:detect_stack_use_after_return=0:"
         "detect_leaks=0 exec timeout 60 " +
         bqtest::bqsimExe().string() + " " + args;
}

// bq_rogue has no inputs: the input file is ten hits of time alone.
std::string driveRogue(const bqtest::TempDir& dir, const std::string& how,
                       const std::string& more = "") {
  const auto in = dir.write("hits.csv", "time\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  return command("drive bq_rogue --path " + kFixtures + " --param 1 --param " + how + " --input " +
                 in.string() + " --output " + (dir.path() / "out.csv").string() + more);
}

// What a failed drive leaves in its folder: the input alone, neither the
// output nor a temporary file on its way to it.
std::vector<std::string> leftIn(const bqtest::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

TEST(BlockFault, EachEndsWithOneLineNamingBlockLibraryMethodAndHit) {
  struct Case {
    std::string how;  // what, hit: see the fixture
    int exitCode;
    std::string what;
  };
  const Case cases[] = {
      {"1,3", 128 + 11, "crashed with SIGSEGV in mdlOutputs at hit 3"},
      {"1,-1", 128 + 11, "crashed with SIGSEGV in mdlStart"},
      {"2,0", 128 + 6, "crashed with SIGABRT in mdlOutputs at hit 0"},
      {"3,2", 128 + 11, "crashed with SIGSEGV (stack overflow) in mdlOutputs at hit 2"},
      {"4,5", 125, "called exit(0) in mdlOutputs at hit 5"},
      {"4,-1", 125, "called exit(0) in mdlStart"},
  };
  for (const Case& c : cases) {
    const bqtest::TempDir dir;
    const auto r = bqtest::run(driveRogue(dir, c.how));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.how << ": " << r.err;
    EXPECT_EQ(r.err, "bqsim: bq_rogue (" + kRogue + ") " + c.what + "\n") << c.how;
    EXPECT_EQ(r.out, "") << c.how;
    EXPECT_EQ(leftIn(dir), std::vector<std::string>{"hits.csv"}) << c.how;
  }
}

// The report reads nothing on the heap, which the block has overwritten with
// bytes of no address from a buffer it took before the host's records of it;
// the output's temporary file is removed all the same. Under the address
// sanitizer the overrun itself is caught and reported by the sanitizer.
TEST(BlockFault, AHeapOverrunStillGetsTheOneLineAndTheCleanup) {
  const bqtest::TempDir dir;
  const auto r = bqtest::run(driveRogue(dir, "8,3"));
#ifdef BQ_TEST_SANITIZE
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("AddressSanitizer: heap-buffer-overflow"), std::string::npos) << r.err;
#else
  EXPECT_EQ(r.exitCode, 128 + 11) << r.err;
  EXPECT_EQ(r.err,
            "bqsim: bq_rogue (" + kRogue + ") crashed with SIGSEGV in mdlOutputs at hit 3\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(leftIn(dir), std::vector<std::string>{"hits.csv"});
#endif
}

// The line's room is fixed before the run: a library path one byte too long
// for it keeps its end, the file's name, after "...".
TEST(BlockFault, ALongLibraryPathKeepsItsEndInTheLine) {
  // The room: 508 bytes, less the name, " (", ")" and the end of the text.
  const std::size_t room = 508 - 8 - 4;
  const std::string file = "/bq_rogue.mexa64";
  const bqtest::TempDir dir;
  fs::path deep = dir.path();
  // Folders of up to 100 bytes and their slashes make up the rest; none is
  // left a single byte, which no folder could take.
  std::size_t need = room + 1 - deep.native().size() - file.size();
  while (need > 0) {
    std::size_t n = std::min<std::size_t>(need - 1, 100);
    if (need - (n + 1) == 1) --n;
    deep /= std::string(n, 'd');
    need -= n + 1;
  }
  fs::create_directories(deep);
  const std::string library = deep.native() + file;
  ASSERT_EQ(library.size(), room + 1);
  fs::copy_file(kRogue, library);
  const auto in = dir.write("hits.csv", "time\n0\n1\n");
  const auto r = bqtest::run(command("drive bq_rogue --path " + deep.string() +
                                     " --param 1 --param 1,1 --input " + in.string()));
  EXPECT_EQ(r.exitCode, 128 + 11) << r.err;
  EXPECT_EQ(r.err, "bqsim: bq_rogue (..." + library.substr(library.size() - (room - 3)) +
                       ") crashed with SIGSEGV in mdlOutputs at hit 1\n");
}

// Refused naming the block and the call before any allocation: the child may
// not take 512 MiB of address space (the sanitizer's runtime reserves more,
// so there only the message is checked).
TEST(BlockSizes, TooLargeToAllocateIsRefusedByNameFirst) {
  struct Case {
    std::string shape;  // bq_shape's [period, input width, output width, ...]
    std::string refusal;
  };
  const std::string each =
      " is more than this host allocates: at most 16777216 elements for one port, state vector "
      "or work vector (docs/writing-blocks.md)";
  const Case cases[] = {
      {"1,1,2147483647", "ssSetOutputPortWidth(S, 0, 2147483647)" + each},
      {"1,1,134217728", "ssSetOutputPortWidth(S, 0, 134217728)" + each},
      {"1,16777217,1", "ssSetInputPortWidth(S, 0, 16777217)" + each},
      {"1,16777216,16777216,1,1",
       "declares 33554434 elements of ports, states and work vectors in all, more than this host "
       "allocates for one block: at most 33554432 (docs/writing-blocks.md)"},
  };
  for (const Case& c : cases) {
    const bqtest::TempDir dir;
    const auto in = dir.write("in.csv", "u\n1\n");
#ifdef BQ_TEST_SANITIZE
    const std::string limit = "";
#else
    const std::string limit = "prlimit --as=536870912 ";
#endif
    const auto r = bqtest::run(limit + bqtest::bqsimExe().string() + " drive bq_shape --path " +
                               kFixtures + " --param " + c.shape + " --input " + in.string());
    EXPECT_EQ(r.exitCode, 1) << c.shape << ": " << r.err;
    EXPECT_EQ(r.err, "bqsim: error: bq_shape: " + c.refusal + "\n") << c.shape;
  }
}

// Printed, warned and an error status: each one line, its control
// characters written out, nothing of them reaching the terminal raw.
TEST(BlockText, ControlCharactersAreShownEscaped) {
  const bqtest::TempDir dir;
  const auto r = bqtest::run(driveRogue(dir, "9,1"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err,
            "bq_rogue: ring\\a and\\x1b[2J clear\\nsecond line\n"
            "bq_rogue: warning: bell\\a\\x1b[31m red\\nmore\n"
            "bq_rogue: warning: from mex\\a\\r\n"
            "bqsim: error: bq_rogue at hit 1 (t = 1): first line\\nsecond\\x1b]0;title\\a\\tend\n");
}

TEST(BlockText, EscapeControlsWritesOutEveryControlByteAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, \\ and UTF-8: \xc3\xa9", "plain text, \\ and UTF-8: \xc3\xa9"},
      {"a\nb\rc\td\ae", "a\\nb\\rc\\td\\ae"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bqsim::escapeControls(c.text), c.shown) << c.shown;
}

TEST(BlockFault, RunNamesTheModelsBlockAndItsLibrary) {
  const bqtest::TempDir dir;
  const auto model = dir.write("boom.toml", R"(
period = 1.0
stop = 10.0
[blocks.boom]
type = "sfunction"
function = "bq_rogue"
parameters = [[1.0], [1.0, 4.0]]
[log]
signals = ["boom:0"]
)");
  const auto r = bqtest::run(command("run " + model.string() + " --path " + kFixtures));
  EXPECT_EQ(r.exitCode, 128 + 11) << r.err;
  EXPECT_EQ(r.err, "bqsim: boom (" + kRogue + ") crashed with SIGSEGV in mdlOutputs at hit 4\n");
  EXPECT_EQ(r.out, "");
}

// A crash as a block's storage is given back and its library unloaded (where
// a heap the block wrecked is found out) comes before any output is put in
// place: drive's and run's old outputs stay as they were, and no temporary
// file is left.
TEST(BlockFault, ACrashAtTeardownLeavesTheOldOutputs) {
  const bqtest::TempDir dir;
  const std::string what = "crashed with SIGSEGV in its destructors (unloading the library)";
  {
    dir.write("out.csv", "old\n");
    const auto r = bqtest::run(driveRogue(dir, "10,3"));
    EXPECT_EQ(r.exitCode, 128 + 11) << r.err;
    EXPECT_EQ(r.err, "bqsim: bq_rogue (" + kRogue + ") " + what + "\n");
    EXPECT_EQ(bqtest::readFile(dir.path() / "out.csv"), "old\n");
  }
  {
    const auto model = dir.write("late.toml", R"(
period = 1.0
stop = 10.0
[blocks.late]
type = "sfunction"
function = "bq_rogue"
parameters = [[1.0], [10.0, 4.0]]
[log]
signals = ["late:0"]
)");
    dir.write("run.csv", "old\n");
    dir.write("run.json", "old\n");
    const auto r = bqtest::run(command("run " + model.string() + " --path " + kFixtures +
                                       " --quiet --output " + (dir.path() / "run.csv").string() +
                                       " --summary " + (dir.path() / "run.json").string()));
    EXPECT_EQ(r.exitCode, 128 + 11) << r.err;
    EXPECT_EQ(r.err, "bqsim: bq_rogue (" + kRogue + ") " + what + "\n");
    EXPECT_EQ(bqtest::readFile(dir.path() / "run.csv"), "old\n");
    EXPECT_EQ(bqtest::readFile(dir.path() / "run.json"), "old\n");
  }
  std::vector<std::string> left = leftIn(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"hits.csv", "late.toml", "out.csv", "run.csv", "run.json"}));
}

// A block's own thread that calls exit while the host is outside every block
// method ends bqsim with that status, as a program of the block's own would.
// The host waits there for a gnuplot that draws nothing and lives on while
// bqsim does (it writes to bqsim until that fails).
TEST(BlockFault, AnExitFromTheBlocksOwnThreadBetweenMethodsKeepsItsStatus) {
  const bqtest::TempDir dir;
  const auto model = dir.write(
      "exits.toml", bqtest::readFile(fs::path(BQ_TEST_SOURCE_DIR) / "examples" / "selftune.toml") +
                        "\n[blocks.quit]\ntype = \"sfunction\"\nfunction = \"bq_rogue\"\n"
                        "parameters = [[1.0], [6.0, 0.0]]\n");
  fs::create_directory(dir.path() / "bin");
  const auto gnuplot =
      dir.write("bin/gnuplot", "#!/bin/sh\nwhile sleep 0.05; do printf . >&2 || exit 1; done\n");
  fs::permissions(gnuplot, fs::perms::owner_all);
  const auto r =
      bqtest::run("export PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin; " +
                  command("run " + model.string() + " --path " + kFixtures +
                          " --stop 100 --quiet --plot " + (dir.path() / "p.png").string()));
  EXPECT_EQ(r.exitCode, 7) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(BlockFault, TimeoutStopsASpinningBlockAndSparesAHealthyRun) {
  {
    const bqtest::TempDir dir;
    // Never before the limit; the upper bound is only that it ends, however
    // loaded the machine (the stop itself comes at most 0.01 s late here).
    const auto begin = std::chrono::steady_clock::now();
    const auto r = bqtest::run(driveRogue(dir, "5,2", " --timeout 0.2"));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took.count(), 0.2);
    EXPECT_LT(took.count(), 30.0);
    EXPECT_EQ(r.exitCode, 124) << r.err;
    EXPECT_EQ(r.err,
              "bqsim: bq_rogue (" + kRogue + ") exceeded --timeout 0.2 s in mdlOutputs at hit 2\n");
    EXPECT_EQ(leftIn(dir), std::vector<std::string>{"hits.csv"});
  }
  {
    const bqtest::TempDir dir;
    const auto r = bqtest::run(driveRogue(dir, "5,-1", " --timeout 0.2"));
    EXPECT_EQ(r.exitCode, 124) << r.err;
    EXPECT_EQ(r.err, "bqsim: bq_rogue (" + kRogue + ") exceeded --timeout 0.2 s in mdlStart\n");
  }
  {
    // The limit is of one hit: ten hits of 0.15 s each run 1.5 s in all.
    const bqtest::TempDir dir;
    const auto r = bqtest::run(driveRogue(dir, "7,0", " --timeout 1"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  const auto healthy = bqtest::run(
      command("run " + (examples / "selftune.toml").string() + " --stop 500 --timeout 30"));
  EXPECT_EQ(healthy.exitCode, 0) << healthy.err;
  EXPECT_EQ(healthy.err, "");
  for (const std::string bad : {"0", "-1", "nan", "inf"}) {
    const bqtest::TempDir dir;
    const auto r = bqtest::run(driveRogue(dir, "0,0", " --timeout " + bad));
    // A usage error: the reason, then the pointer to --help.
    EXPECT_EQ(r.exitCode, 2) << bad << ": " << r.err;
    EXPECT_EQ(r.err.rfind("bqsim: error: --timeout " + bad + ": give the longest time", 0), 0)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
}

TEST(SetUpCall, AnOrdinaryMexFileIsRefusedAsNoBlock) {
  struct Case {
    std::string name;
    std::string why;
  };
  const Case cases[] = {
      {"mex_twice",
       "(its mexFunction refused the host's set-up call: mex_twice: give one real number)"},
      {"mex_sum", "(its mexFunction returned from the host's set-up call without taking it)"},
  };
  for (const Case& c : cases) {
    const bqtest::TempDir dir;
    const auto in = dir.write("in.csv", "u\n1\n");
    const auto r = bqtest::run(
        command("drive " + c.name + " --path " + kFixtures + " --param 1 --input " + in.string()));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "bqsim: error: " + kFixtures + "/" + c.name +
                         ".mexa64 is not an S-function block " + c.why +
                         ": build it as a block with the kit, its source ending in #include "
                         "\"simulink.c\" (bq_add_block in CMake)\n");
  }
}

TEST(SetUpCall, TheOrdinaryMexFilesWorkAsMexFiles) {
  // So the refusal above is of the set-up call, not of a broken file.
  auto twice = bqsim::Library::load(kFixtures + "/mex_twice.mexa64");
  const bqsim::MxArrayPtr x(mxCreateDoubleScalar(21.0));
  const mxArray* prhs[1] = {x.get()};
  mxArray* plhs[1] = {nullptr};
  char message[256];
  ASSERT_EQ(mexCallProtected(twice->entry(), 1, plhs, 1, prhs, message, sizeof message), 0)
      << message;
  const bqsim::MxArrayPtr y(plhs[0]);
  EXPECT_EQ(mxGetScalar(y.get()), 42.0);
}
