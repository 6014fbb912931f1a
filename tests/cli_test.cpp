// bqsim drive as a user runs it: output format, chaining, and one clear
// error line with a non-zero exit code for every kind of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bqsim/csv.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// The result is a shell command line: arguments are not quoted here, so callers may add
// redirections or an empty '' parameter, and must quote whatever the shell would split.
std::string command(const std::string& args) { return bqtest::bqsimExe().string() + " " + args; }

// bqsim under a memory and time limit, for inputs that have no end: a build
// that failed to bound them stops here instead of exhausting the machine.
std::string limited(const std::string& args) { return bqtest::limited(command(args)); }

// Holds for a path without a single quote of its own.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Seven hits, one time unit apart, so it suits blocks driven with --param 1. The trace test looks
// for the row at t = 3, with u = -1 and y = 0.3.
const char* const kUy =
    "time,u,y\n0,0,0\n1,1,0.05\n2,1,0.25\n3,-1,0.3\n4,-1,0.1\n5,1,-0.2\n6,1,0.1\n";

}  // namespace

TEST(Drive, WritesOneRowPerHitAndChains) {
  const bqtest::TempDir dir;
  const auto uy = dir.write("uy.csv", kUy);
  const auto theta = dir.path() / "theta.csv";
  const auto r = bqtest::run(
      command("drive bq_estim --param 1 --input " + uy.string() + " --output " + theta.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const bqsim::CsvTable t = bqsim::readCsv(theta);
  ASSERT_EQ(t.rows, 7u);
  EXPECT_EQ(t.header.front(), "time");
  // Six output elements, [0] to [5], after the time column.
  EXPECT_EQ(t.header.back(), "bq_estim:0[5]");
  // Row 0 is the first hit and column 1 the first output element, column 0 being the time.
  EXPECT_EQ(t.at(0, 1), 0.04);

  // The estimator's output is the critical-point block's input, time and all.
  const auto chained = bqtest::run(command("drive bq_crit --param 1 --input " + theta.string()));
  ASSERT_EQ(chained.exitCode, 0) << chained.err;
  EXPECT_EQ(chained.out.substr(0, chained.out.find('\n')), "time,bq_crit:0[0],bq_crit:0[1]");
  // Eight line ends: the header and one row for each of the seven hits handed on from the
  // estimator.
  EXPECT_EQ(std::count(chained.out.begin(), chained.out.end(), '\n'), 8);

  // No rows, no hits: a run of set-up and terminate alone, and a header.
  const auto none = bqtest::run(
      command("drive bq_estim --param 1 --input " + dir.write("none.csv", "time,u,y\n").string()));
  ASSERT_EQ(none.exitCode, 0) << none.err;
  // The first line end is also the last character, so the header is the whole output.
  EXPECT_EQ(none.out.find('\n'), none.out.size() - 1) << none.out;
  EXPECT_EQ(none.out.rfind("time,bq_estim:0[0],", 0), 0u) << none.out;
}

TEST(Drive, TraceShowsEveryCallWithItsHit) {
  const bqtest::TempDir dir;
  const auto uy = dir.write("uy.csv", kUy);
  const auto r = bqtest::run(command("drive bq_estim --param 1 --trace --input " + uy.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The trace goes to standard error and so does not mix with the CSV rows on standard output.
  EXPECT_NE(r.err.find("trace: bq_estim mdlInitializeSizes param1=[1]"), std::string::npos);
  EXPECT_NE(r.err.find("trace: hit 3 t=3 bq_estim mdlOutputs(tid 0) in0=[-1] in1=[0.3] -> out0=["),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("trace: bq_estim mdlTerminate"), std::string::npos);
  // It has no continuous states: no mdlDerivatives.
  EXPECT_EQ(r.err.find("mdlDerivatives"), std::string::npos) << r.err;

  // Continuous states are the solver's, at continuous sample time only.
  const auto u = dir.write("u.csv", "time,u\n0,1\n1,2\n");
  // The list makes bq_shape declare a continuous state at sample time 1, a combination that the
  // host refuses. The refusal comes before the header is written, hence the empty standard output
  // below.
  const auto shaped = bqtest::run(command("drive bq_shape --path " BQ_TEST_FIXTURE_DIR
                                          " --param 1,1,1,1,1 --trace --input " +
                                          u.string()));
  EXPECT_NE(shaped.exitCode, 0);
  EXPECT_NE(shaped.err.find("bq_shape: declares 1 continuous state with sample time 1: the "
                            "solver integrates continuous states at CONTINUOUS_SAMPLE_TIME only"),
            std::string::npos)
      << shaped.err;
  EXPECT_EQ(shaped.out, "");
}

TEST(Drive, SearchesPathFoldersFirstAndNeverTheInputFolder) {
  const bqtest::TempDir libs;
  const bqtest::TempDir data;
  // The same library under two other names: one in a folder given by --path, one beside the input
  // file. The two runs fail with different messages, and the message tells whether the library was
  // found.
  fs::copy_file(bqtest::blockDir() / "bq_estim.mexa64", libs.path() / "bq_copy.mexa64");
  fs::copy_file(bqtest::blockDir() / "bq_estim.mexa64", data.path() / "bq_estim2.mexa64");
  const auto uy = data.write("uy.csv", kUy);
  // Found through --path, then refused by the name check: it is bq_estim.
  const auto viaPath = bqtest::run(command("drive bq_copy --path " + libs.path().string() +
                                           " --param 1 --input " + uy.string()));
  EXPECT_EQ(viaPath.exitCode, 1);
  EXPECT_NE(viaPath.err.find("does not match its library file name 'bq_copy'"), std::string::npos)
      << viaPath.err;
  // Its library lies in the input file's own folder, yet no --path names that folder: "not found"
  // is the proof that it was not searched.
  const auto beside = bqtest::run(command("drive bq_estim2 --param 1 --input " + uy.string()));
  EXPECT_EQ(beside.exitCode, 1);
  EXPECT_NE(beside.err.find("bq_estim2.mexa64 not found"), std::string::npos) << beside.err;
}

TEST(Drive, BadInputGivesOneLineAndNoOutputFile) {
  const bqtest::TempDir dir;
  const auto uy = dir.write("uy.csv", kUy).string();
  const std::string wide = dir.write("wide.csv", "a,b,c\n1,2,3\n").string();
  const std::string late = dir.write("late.csv", "time,u,y\n0,1,1\n2,1,1\n").string();
  const std::string word = dir.write("word.csv", "u,y\n1,1\n1,one\n").string();
  const std::string range = dir.write("range.csv", "u,y\n1,1\n1,-1e999\n").string();
  struct Case {
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {"drive bq_nope --param 1 --input " + uy, "block library bq_nope.mexa64 not found in "},
      {"drive bq/estim --param 1 --input " + uy, "contains '/'"},
      {"drive bq_estim --input " + uy, "bq_estim: expects 1 dialog parameter, 0 supplied"},
      {"drive bq_estim --param 1 --param 2 --input " + uy,
       "expects 1 dialog parameter, 2 supplied"},
      {"drive bq_estim --param 1,x --input " + uy, "--param '1,x': 'x' is not a number"},
      {"drive bq_estim --param '' --input " + uy, "dialog parameter 1 is empty"},
      {"drive bq_estim --param 0 --input " + uy, "sample time 0 is not finite and positive"},
      {"drive bq_estim --param 1 --input " + dir.path().string() + "/none.csv", "cannot open"},
      {"drive bq_estim --param 1 --input " + wide, "wide.csv:1: 3 input columns, bq_estim takes 2"},
      {"drive bq_estim --param 1 --input " + late, "late.csv:3:1: time 2 is not the time of hit 1"},
      {"drive bq_estim --param 1 --input " + word, "word.csv:3:2: 'one' is not a number"},
      {"drive bq_estim --param 1e400 --input " + uy,
       "--param '1e400': '1e400' is out of range: a number lies within"},
      {"drive bq_estim --param 1 --input " + range, "range.csv:3:2: '-1e999' is out of range"},
      {"drive bq_estim --param 1 --input " + dir.path().string(),
       "--input: " + dir.path().string() + ": is a folder: give a CSV file"},
      {"drive bq_estim --param 1 --path " + dir.path().string() + "/none --input " + uy,
       "--path " + dir.path().string() + "/none: no such folder: give a folder that holds"},
      {"drive bq_estim --param 1 --path " + uy + " --input " + uy,
       "--path " + uy + ": is not a folder"},
  };
  // One output path for all cases: since each case checks that it is absent, none can inherit a
  // file from the case before.
  const auto out = dir.path() / "out.csv";
  for (const Case& c : cases) {
    const auto r = bqtest::run(command(c.args + " --output " + out.string()));
    EXPECT_EQ(r.exitCode, 1) << c.args;
    EXPECT_EQ(r.err.rfind("bqsim: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    // A single line end, so that no second message or usage hint follows the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.args;
  }
  // Nothing but the inputs is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);
}

// As `make run` prints it: with the log written, in at most 21 lines (the dead-time demo fills
// them).
TEST(Run, DemoPrintsItsExpectedSummary) {
  for (const std::string name : {"selftune", "selftune_deadtime", "identify_uy", "identify_prbs"}) {
    const bqtest::TempDir dir;
    const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
    // Writing the log matters for the comparison: without --output the summary ends with one more
    // line, saying that the log was not written, and would no longer equal the expected file.
    const auto r = bqtest::run(command("run " + (examples / (name + ".toml")).string() +
                                       " --output " + (dir.path() / "log.csv").string()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, bqtest::readFile(examples / (name + ".expected"))) << name;
    EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 21) << r.out;
  }
}

// The worked example of docs/metrics.md played from a file: T = 0.5, a step
// 0 -> 50 at t = 0.5, y 0 5 30 45 56 53 49 51 50. With --rise 0.2,0.8 the
// levels are 10 and 40 (t = 1.5 and 2: 0.5); with --settle 0.1 the band is
// 45..55, left last at t = 2.5 (56): settled from t = 3, 2.5 after the step.
// evaluate = [0, 2] keeps y 0 5 30 45 up to t = 2: 45 >= 45 at t = 2, rise
// 1; never settled; IAE 0.5·(50 + 45 + 20 + 5) = 60, ISE 0.5·4950 = 2475,
// ITAE 0.5·(22.5 + 20 + 7.5) = 25.
TEST(Run, SummaryOfARecordedResponse) {
  const bqtest::TempDir dir;
  dir.write("resp.csv", "r,y\n0,0\n50,0\n50,5\n50,30\n50,45\n50,56\n50,53\n50,49\n50,51\n50,50\n");
  // The table [loop] comes last in the text, which the second half of the test relies on to add a
  // key to it. No process is named there, so the summary has an estimated row and no exact one.
  // theta and pair are constants that fill the estimate and critical entries, so the figures of
  // the response depend on the recorded columns alone.
  const std::string model = R"(period = 0.5
stop = 4.5
[blocks.r]
type = "csv"
file = "resp.csv"
column = "r"
[blocks.y]
type = "csv"
file = "resp.csv"
column = "y"
[blocks.theta]
type = "constant"
value = [0.04, 0.06, 0.004, -1.3, 0.4, -0.01]
[blocks.pair]
type = "constant"
value = [0.0005, 8.0]
[loop]
setpoint = "r:0"
output = "y:0"
control = "y:0"
estimate = "theta:0"
critical = "pair:0"
)";
  const auto file = dir.write("resp.toml", model);
  // The part common to both runs: neither the rise and settling limits nor the window touches it.
  // Ten hits are t = 0 to 4.5 in steps of 0.5, both ends counted.
  const std::string head =
      "resp.toml: 10 hits, period 0.5, t = 0 … 4.5\n"
      "                   critical gain  critical period         Kp         Ti\n"
      "  estimated                    5                8      0.315      23.24\n"
      "no exact critical point: [loop] names no process\n"
      "model                      b0           b1           b2           a1           a2"
      "           a3\n"
      "  estimated             0.04         0.06        0.004         -1.3          0.4"
      "        -0.01\n";
  const auto r = bqtest::run(command("run " + file.string() + " --rise 0.2,0.8 --settle 0.1 " +
                                     "--steps --output " + (dir.path() / "log.csv").string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Worked from the errors 50, 45, 20, 5, 6, 3, 1, 1 and 0 from t = 0.5 on: they sum to 131, so
  // IAE is 0.5·131 = 65.5; their squares sum to 4997, so ISE is 2498.5; weighted with the time
  // since the step they sum to 76, so ITAE is 38. The peak of 56 is 6 above the new level, 12 % of
  // the step of 50, and comes at t = 2.5, which is 2 after the step. With a single step, median
  // and worst agree.
  EXPECT_EQ(r.out,
            head +
                "setpoint steps: 1 (--steps lists each; docs/metrics.md)\n"
                "                             median      worst\n"
                "  rise time 20–80 %             0.5        0.5\n"
                "  settling time 10 %            2.5        2.5\n"
                "  overshoot %                    12         12\n"
                "  undershoot %                    0          0\n"
                "  peak time                       2          2\n"
                "  IAE                          65.5       65.5\n"
                "  ISE                        2498.5     2498.5\n"
                "  ITAE                           38         38\n"
                "every segment (docs/metrics.md)\n"
                "        time     from       to      rise  settling overshoot% "
                "undershoot%      peak peak time    steady        IAE        ISE       ITAE\n"
                "         0.5        0       50       0.5       2.5         12           0 "
                "       56         2        50       65.5     2498.5         38\n");

  // The key is appended to the end of the text and so falls into [loop], the last table. The file
  // name stays the same because the summary starts with it.
  dir.write("resp.toml", model + "evaluate = [0.0, 2.0]\n");
  const auto window = bqtest::run(command("run " + file.string()));
  ASSERT_EQ(window.exitCode, 0) << window.err;
  // Now with the default limits: the rise levels are 5 and 45, reached at t = 1 and t = 2. The
  // highest value inside the window is 45 at t = 2, so the peak time is 1.5 and there is no
  // overshoot, although the full record goes up to 56.
  EXPECT_EQ(window.out, head +
                            "setpoint steps in t = 0 … 2: 1 (--steps lists each; docs/metrics.md)\n"
                            "                             median      worst\n"
                            "  rise time 10–90 %               1          1\n"
                            "  settling time 2 %           never      never   settled in 0 of 1\n"
                            "  overshoot %                     0          0\n"
                            "  undershoot %                    0          0\n"
                            "  peak time                     1.5        1.5\n"
                            "  IAE                            60         60\n"
                            "  ISE                          2475       2475\n"
                            "  ITAE                           25         25\n"
                            "log not written: --output FILE keeps it (- for standard output)\n");
}

TEST(Run, WritesLogAndPlotOnlyWhenComplete) {
  const bqtest::TempDir dir;
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  const auto csv = dir.path() / "log.csv";
  const auto png = dir.path() / "loop.png";
  const auto r = bqtest::run(command("run " + (examples / "selftune.toml").string() +
                                     " --stop 200 --quiet --output " + csv.string() + " --plot " +
                                     png.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const bqsim::CsvTable log = bqsim::readCsv(csv);
  // From t = 0 to t = 200 with both ends logged, one row per time unit.
  EXPECT_EQ(log.rows, 201u);
  EXPECT_EQ(log.header[1], "setpoint:0[0]");
  // Bytes 1 to 3 of the PNG signature; byte 0 is not a letter.
  EXPECT_EQ(bqtest::readFile(png).substr(1, 3), "PNG");
  // The log and the picture, with no temporary file of either left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Without a critical-point block the identification summary computes the
// pair with the block's routine: the same figures as the example's block.
TEST(Run, IdentificationWithoutACriticalBlockComputesTheSamePoint) {
  const bqtest::TempDir dir;
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  std::string model = bqtest::readFile(examples / "identify_uy.toml");
  // Removes the first occurrence and fails if there is none, so that a reworded example shows up
  // here instead of leaving the block in place and the test without meaning. The ASSERT leaves the
  // lambda, not the test.
  const auto cut = [&](const std::string& text) {
    const std::size_t at = model.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    model.erase(at, text.size());
  };
  // The block, the line that feeds it and the entry that names it must go together: a line or an
  // entry left behind would refer to a block that is no longer in the model.
  cut("[blocks.critical]\ntype = \"sfunction\"\nfunction = \"bq_crit\"\nparameters = \"T\"\n");
  cut("[[line]]\nfrom = \"estimator:0\"\nto = \"critical:0\"\n");
  cut("critical = \"critical:0\"\n");
  const std::string data = (fs::path(BQ_TEST_SOURCE_DIR) / "data/uy.csv").string();
  const std::size_t at = model.find("\"../data/uy.csv\"");
  // The copy lives in another folder, so the example's relative data path must become an absolute
  // one. The text occurs twice, and the first replacement takes away the first occurrence, so the
  // same search then finds the second. 16 is the length of ../data/uy.csv, 14 characters, with its
  // two quotes.
  model.replace(at, 16, "\"" + data + "\"");
  model.replace(model.find("\"../data/uy.csv\""), 16, "\"" + data + "\"");
  // Written under the example's own name, which the summary prints and the comparison below
  // includes.
  const auto file = dir.write("identify_uy.toml", model);
  const auto r = bqtest::run(
      command("run " + file.string() + " --output " + (dir.path() / "log.csv").string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, bqtest::readFile(examples / "identify_uy.expected"));
}

// A process beyond the third-order model gets the exact point of its
// frequency response and a line that says the estimate approximates it.
TEST(Run, ProcessBeyondTheModelIsSaidSo) {
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  // The first part is a model file with its options behind it, the second the line expected in the
  // summary. Five denominator coefficients make a process of order 4, one more than the model can
  // hold.
  const std::pair<std::string, std::string> cases[] = {
      {"selftune.toml --set plant.den='[24.0, 50.0, 35.0, 10.0, 1.0]'",
       "a third-order model cannot hold this process (order 4 in all)"},
      {"selftune_deadtime.toml --set plant.dead_time=7.0",
       "a third-order model cannot hold the dead time (order 10 in all)"},
  };
  for (const auto& [args, line] : cases) {
    // The joined path still has the options behind it, and the shell splits them off at the
    // spaces. It works because the file name comes first in the string.
    const auto r = bqtest::run(command("run " + (examples / args).string() + " --stop 50"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The line ends before and after it make sure that the sentence stands on a line of its own.
    EXPECT_NE(r.out.find("\n" + line + ": the estimate only approximates it\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  exact (ZOH)  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  relative error "), std::string::npos) << r.out;
  }
  // Two samples of dead time on a second-order process make a third order,
  // which the model holds: no such line, and the six exact coefficients.
  const auto r = bqtest::run(command("run " + (examples / "selftune_deadtime.toml").string() +
                                     " --set plant.den='[2.0, 3.0, 1.0]' --set plant.dead_time=1.0"
                                     " --stop 50"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("cannot hold"), std::string::npos) << r.out;
  // The spaces and the space after the digit pin a bare 0 in the column of b0: the exact row is
  // there, and its first coefficient is zero and not merely a number starting with 0.
  EXPECT_NE(r.out.find("\n  exact (ZOH)" + std::string(14, ' ') + "0 "), std::string::npos)
      << r.out;
}

// The identification plot draws each exact value as a flat line beside its
// estimate: a gnuplot in front of the real one keeps its script and data.
TEST(Run, IdentificationPlotShowsTheExactValues) {
  const bqtest::TempDir dir;
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  bqtest::writeKeepingGnuplot(dir);
  const auto png = dir.path() / "uy.png";
  // The test's bin folder comes first in PATH, so bqsim starts the gnuplot that keeps the script.
  // The real one must still be found behind it, as the picture is checked too.
  const auto r = bqtest::run("env PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin " +
                             command("run " + (examples / "identify_uy.toml").string() +
                                     " --quiet --plot " + png.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(bqtest::readFile(png).substr(1, 3), "PNG");
  const std::string script = bqtest::readFile(dir.path() / "plot.gp");
  // Each search starts where the last one ended, so the titles must also come in this order. The
  // closing quote in each title keeps 'b0' from matching 'b0 exact'. Once a title is missing, the
  // position is npos and the titles after it fail as well.
  std::size_t at = 0;
  for (const char* title :
       {"'b0'", "'b0 exact'", "'b1'", "'b1 exact'", "'b2'", "'b2 exact'", "'a1'", "'a1 exact'",
        "'a2'", "'a2 exact'", "'a3'", "'a3 exact'", "'critical gain'", "'gain exact'",
        "'critical period'", "'period exact'"}) {
    at = script.find(std::string("title ") + title, at);
    EXPECT_NE(at, std::string::npos) << title << "\n" << script;
  }
  // Each exact value dashed in the colour of its estimate.
  for (const char* part :
       {"linetype 1 title 'b0'", "linetype 1 dashtype (6,4) linewidth 2.5 title 'b0 exact'",
        "linetype 3 title 'a3'", "linetype 3 dashtype (6,4) linewidth 2.5 title 'a3 exact'",
        "axes x1y2 linetype 2 dashtype (6,4) linewidth 2.5 title 'period exact'"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
  }
  // One series per title, in their order: each estimate, then its exact
  // value. The last value of each:
  std::vector<double> last;
  for (const std::string& series : bqtest::keptPlotSeries(dir)) {
    // Takes the last row: the series ends with a line end, so the search starts one character
    // before it and finds the line end in front of the last row. With a single row nothing is
    // found, and npos + 1 wraps to 0, the start of that row.
    std::istringstream rows(series.substr(series.rfind('\n', series.size() - 2) + 1));
    double t = 0.0;
    double v = 0.0;
    rows >> t >> v;
    last.push_back(v);
  }
  // Eight pairs: six coefficients, the gain and the period. An ASSERT, as the indices below would
  // otherwise run past the end.
  ASSERT_EQ(last.size(), 16u) << script;
  const double exact[6] = {0.05, 0.1, 0.03, -1.9, 1.18, -0.24};
  // Coefficient i has its estimate at 2i and its exact value at 2i + 1: a1 is i = 3, at 6 and 7.
  // The exact value must survive the way through the plot data unchanged, while the estimate may
  // be off by 1 %, for a1 by 0.019.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(last[2 * i + 1], exact[i]) << i;
    EXPECT_NEAR(last[2 * i], exact[i], 0.01 * std::abs(exact[i])) << i;
  }
  // After the twelve coefficient series come the gain at 12 and 13 and the period at 14 and 15,
  // the odd one of each being exact.
  EXPECT_NEAR(last[13], 1.42051, 1e-5);  // as the summary shows it
  EXPECT_NEAR(last[15], 10.1885, 1e-4);
}

// The loop's picture: the exact critical point as dashed lines at the
// summary's values, the process in the title, the model's time unit.
TEST(Run, LoopPlotShowsTheExactCriticalPoint) {
  const bqtest::TempDir dir;
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  bqtest::writeKeepingGnuplot(dir);
  // The key goes in front of the whole text: in TOML a top-level key has to stand before the first
  // table, and at the end it would belong to the last one.
  const auto model = dir.write(
      "seconds.toml", "time_unit = \"time in s\"\n" + bqtest::readFile(examples / "selftune.toml"));
  const auto png = dir.path() / "loop.png";
  const auto r =
      bqtest::run("env PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin " +
                  command("run " + model.string() + " --stop 200 --plot " + png.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(bqtest::readFile(png).substr(1, 3), "PNG");
  EXPECT_NE(r.out.find("exact (ZOH)            5.59881          8.44314"), std::string::npos)
      << r.out;
  const std::string script = bqtest::readFile(dir.path() / "plot.gp");
  // The numbers are cut short on purpose. ", 5.5988" and ", 8.4431" are the starts of the
  // summary's 5.59881 and 8.44314, so the script may carry more digits than the summary shows.
  for (const std::string part :
       {"title 'seconds.toml: process 1 / (6 s^3 + 11 s^2 + 6 s + 1)'", "set xlabel 'time in s'",
        // The gain in the colour of the estimate, the period on its right axis.
        ", 5.5988", "axes x1y1 with lines linetype 1 dashtype", "title 'gain exact'", ", 8.4431",
        "axes x1y2 with lines linetype 2 dashtype", "title 'period exact'"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
  }

  // Without a process the title is the file name and no line is drawn.
  const auto given =
      dir.write("given.toml", std::regex_replace(bqtest::readFile(examples / "selftune.toml"),
                                                 std::regex("process = \"plant\"\n"), ""));
  // Uses the same gnuplot and the same picture name, so plot.gp now holds the script of this run
  // and not that of the one before.
  const auto without =
      bqtest::run("env PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin " +
                  command("run " + given.string() + " --stop 20 --quiet --plot " + png.string()));
  ASSERT_EQ(without.exitCode, 0) << without.err;
  const std::string plain = bqtest::readFile(dir.path() / "plot.gp");
  EXPECT_NE(plain.find("title 'given.toml'\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("set xlabel 'time'"), std::string::npos) << plain;
  // Every title of an exact level ends in "exact'", so one search rules out both the gain's and
  // the period's.
  EXPECT_EQ(plain.find("exact'"), std::string::npos) << plain;
}

// The name's extension picks the format, for the loop and the
// identification picture alike; any other is refused before the run.
TEST(Run, PlotFormatFollowsTheExtension) {
  const bqtest::TempDir dir;
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  const struct {
    const char* model;
    const char* name;
    // The first bytes of the file, the sign of its real format. An SVG may start with the XML
    // declaration or with its root element, so either will do.
    std::vector<std::string> heads;  // any of them
  } cases[] = {
      {"selftune.toml", "loop.svg", {"<?xml", "<svg"}},
      {"selftune.toml", "loop.pdf", {"%PDF"}},
      {"selftune.toml", "loop.png", {"\x89PNG\r\n\x1a\n"}},
      {"selftune.toml", "LOOP.SVG", {"<?xml", "<svg"}},
      {"identify_uy.toml", "uy.pdf", {"%PDF"}},
      {"identify_uy.toml", "uy.svg", {"<?xml", "<svg"}},
  };
  // LOOP.SVG stands in the list to show that upper case is accepted as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir.path() / c.name;
    const auto r = bqtest::run(command("run " + (examples / c.model).string() +
                                       " --stop 300 --quiet --plot " + out.string()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string text = bqtest::readFile(out);
    EXPECT_TRUE(std::any_of(c.heads.begin(), c.heads.end(), [&](const std::string& h) {
      return text.starts_with(h);
    })) << text.substr(0, 40);
    // Removed after each case, because the refusals below check that the folder is empty.
    fs::remove(out);
  }
  // The last extension alone decides: loop.svg.txt is a .txt file and refused, although .svg
  // occurs in its name.
  for (const char* name : {"loop.jpg", "loop.svg.txt", "loop.eps"}) {
    SCOPED_TRACE(name);
    const auto out = dir.path() / name;
    const auto r = bqtest::run(command("run " + (examples / "selftune.toml").string() +
                                       " --quiet --plot " + out.string()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(out.string() + ": a plot is drawn as PNG, SVG or PDF, not \"" +
                         out.extension().string() + "\": name the file .png, .svg or .pdf"),
              std::string::npos)
        << r.err;
    // Neither a picture nor a temporary file: the name is refused before anything is created.
    EXPECT_TRUE(fs::is_empty(dir.path())) << name;
  }
}

TEST(Run, BlockErrorStopsTheRunWithItsTime) {
  const bqtest::TempDir dir;
  // The block is called f in the model and bq_fail is its function. The error below must use the
  // model's name, since one function may serve several blocks.
  const auto model = dir.write("fail.toml", R"(
period = 1.0
stop = 10.0
[blocks.f]
type = "sfunction"
function = "bq_fail"
parameters = 1.0
[log]
signals = ["f:0"]
)");
  const auto csv = dir.path() / "log.csv";
  const auto r = bqtest::run(command("run " + model.string() +
                                     " --path " BQ_TEST_FIXTURE_DIR " --output " + csv.string()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "bqsim: error: f at hit 3 (t = 3): the input left its range\n");
  // Hits 0 to 2 went well before the error, and still no partial log may appear under the name
  // asked for.
  EXPECT_FALSE(fs::exists(csv));
}

TEST(Run, ReportsTheFirstNonFiniteValueOfEachSignal) {
  const bqtest::TempDir dir;
  const auto model = dir.write("nan.toml", R"(
period = 0.5
stop = 3.0
[blocks.e]
type = "step"
time = 1.0
before = 1.0
after = 0.0
[blocks.pair]
type = "constant"
value = [0.0, -20.0]
[blocks.ctl]
type = "sfunction"
function = "bq_loopctl"
parameters = 0.5
[[line]]
from = "e:0"
to = "ctl:0"
[[line]]
from = "pair:0"
to = "ctl:1"
[log]
signals = ["e:0", "ctl:0"]
)");
  // A reset time of 0 sends the integrator to its limit, then 0/0 makes it NaN
  // at t = 1, and the output shows it from the next hit on.
  const auto r = bqtest::run(command("run " + model.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The comparison is with the whole of standard error: the later hits of ctl:0 add no further
  // lines, and e:0, which stays finite, has none at all. The exit status above remains 0, since a
  // non-finite value is a warning and not an error.
  EXPECT_EQ(r.err, "bqsim: warning: ctl:0[0] is first non-finite (nan) at t = 1.5\n");
}

// The log is never held whole: a log of 3 x 10^8 values, which memory
// would have had to hold as 2.2 GiB, runs.
TEST(Run, TakesALogLargerThanMemoryWouldHold) {
  const bqtest::TempDir dir;
  std::string values = "1.5";
  // Starts at 1 as the first value is already in the string: 3000 in all. With 100,001 hits of 8
  // bytes a value that makes about 2.4 x 10^9 bytes.
  for (int i = 1; i < 3000; ++i) values += ", 1.5";
  const auto model = dir.write("wide.toml",
                               "period = 1.0\nstop = 100000.0\n"
                               "[blocks.k]\ntype = \"constant\"\nvalue = [" +
                                   values + "]\n[log]\nsignals = [\"k:0\"]\n");
  const auto r = bqtest::run(command("run " + model.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // One hit more than the stop time over the period, as t = 0 counts too.
  EXPECT_EQ(r.out.rfind("wide.toml: 100,001 hits", 0), 0u) << r.out;
}

TEST(Inputs, EndlessOrHugeInputsStopAtTheirLimit) {
  const bqtest::TempDir dir;
  const auto fifo = dir.path() / "stream.csv";
  // The value is part of the file name, so the two models used below do not overwrite each other.
  const auto deadTime = [&](const std::string& value) {
    return dir.write("dead" + value + ".toml",
                     "period = 1.0\nstop = 1.0\n"
                     "[blocks.u]\ntype = \"constant\"\nvalue = 1.0\n"
                     "[blocks.p]\ntype = \"process\"\nnum = [1.0]\n"
                     "den = [1.0, 1.0]\ndead_time = " +
                         value +
                         "\n[[line]]\nfrom = \"u:0\"\nto = "
                         "\"p:0\"\n");
  };
  // Named by the number of signs, which differs between the cases. The width stays the same in
  // both, so it could not tell them apart.
  const auto sum = [&](const std::string& signs, int width) {
    return dir.write("sum" + std::to_string(signs.size()) + ".toml",
                     "period = 1.0\n[blocks.s]\ntype = \"sum\"\nsigns = \"" + signs +
                         "\"\nwidth = " + std::to_string(width) + "\n");
  };
  const auto source = dir.write("source.toml", R"(
period = 1.0
stop = 1.0
[blocks.d]
type = "csv"
file = "stream.csv"
column = "u"
)");
  // The writer ends on SIGPIPE once bqsim stops reading, or at its own timeout.
  const auto fed = [&](const std::string& lines) {
    // The writer must run in the background: opening a FIFO for writing blocks until somebody
    // opens it for reading, and bqsim is started only after this command. What the writer says
    // when its pipe breaks is thrown away, so that it does not count as a line of bqsim's. The
    // line passes through two shells, which is why the backslashes in the tr call below are
    // doubled twice.
    return "(timeout 100 sh -c \"" + lines + "\" >" + quoted(fifo) + " 2>/dev/null &); ";
  };
  struct Case {
    std::string writer;
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {"", "run " + quoted(deadTime("1e9")),
       "setting 'dead_time' of block 'p': is 1e+09 sample periods of 1; it may be at most "
       "16777216 (the inputs it holds must fit in memory)"},
      {"", "run " + quoted(deadTime("2147483647")), "it may be at most 16777216"},
      {"", "run " + quoted(sum(std::string(5000, '+'), 1048576)),
       "setting 'signs' of block 's': has 5000 signs; a sum takes at most 4096 inputs"},
      {"", "run " + quoted(sum(std::string(32, '-'), 1048576)),
       "setting 'width' of block 's': times the 32 inputs must not exceed 16777216"},
      {"", "drive bq_estim --param 1 --input /dev/zero",
       "--input: /dev/zero:1: a line longer than 1048576 bytes, the most a line may hold"},
      {fed("echo u,y; yes 0, | tr -d '\\\\n'"), "drive bq_estim --param 1 --input " + quoted(fifo),
       "--input: " + fifo.string() + ":2: a line longer than 1048576 bytes"},
      // Eight columns reach the limit in fewer rows, which matters under the sanitizers.
      {fed("echo u,b,c,d,e,f,g,h; yes 1,1,1,1,1,1,1,1"), "run " + quoted(source),
       "source.toml:6:8: setting 'file' of block 'd': " + fifo.string() +
           ":2097154: more than 16777216 numbers (rows times columns), the most a CSV input may "
           "hold"},
      {fed("echo u; yes ''"), "run " + quoted(source),
       "stream.csv: more than 33554432 lines, the most a CSV file may have"},
      {fed("yes '#'"), "run " + quoted(fifo),
       "stream.csv: more than 67108864 bytes, the most a model file may have"},
  };
  for (const Case& c : cases) {
    // A new FIFO for each case: a writer of the last one that has not yet
    // seen its reader go must not feed this one.
    fs::remove(fifo);
    // bqsim reads the same name as if it were a plain file, and a FIFO has no size to be asked for
    // beforehand: the limits must be applied while reading.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const auto r = bqtest::run(c.writer + limited(c.args));
    EXPECT_EQ(r.exitCode, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Inputs, BareModelFileNameSearchesItsOwnFolder) {
  const bqtest::TempDir dir;
  // The library is put beside the model and no --path is given, so the model's folder is the place
  // where the run can find it.
  fs::copy_file(fs::path(BQ_TEST_FIXTURE_DIR) / "bq_fail.mexa64", dir.path() / "bq_fail.mexa64");
  dir.write("m.toml", R"(
period = 1.0
stop = 1.0
[blocks.f]
type = "sfunction"
function = "bq_fail"
parameters = 1.0
)");
  // A bare name has an empty folder part and "./m.toml" has "."; both must mean the current
  // folder, which the cd below makes the model's.
  for (const std::string name : {"m.toml", "./m.toml"}) {
    const auto r =
        bqtest::run("cd " + quoted(dir.path()) + " && " + command("run --quiet " + name));
    // The block gives its error at hit 3, as the test of the block error shows. With stop = 1 the
    // run ends before that and succeeds.
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
  }
}

TEST(Inputs, BlockNameWithACommaRoundTripsThroughTheLog) {
  const bqtest::TempDir dir;
  // TOML needs quotes around a key with a comma, and single quotes around text that itself has
  // double ones. In the log the same names need the quoting of CSV, without which "a,b" would be
  // split into two columns.
  const auto model = dir.write("m.toml", R"(
period = 1.0
stop = 2.0
[blocks."a,b"]
type = "constant"
value = 3.0
[blocks.'say "hi"']
type = "gain"
k = 2.0
[[line]]
from = "a,b:0"
to = 'say "hi":0'
[log]
signals = ["a,b:0", 'say "hi":0']
)");
  const auto csv = dir.path() / "log.csv";
  const auto r = bqtest::run(command("run --quiet " + quoted(model) + " --output " + quoted(csv)));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const bqsim::CsvTable log = bqsim::readCsv(csv);
  // Read back with the CSV reader, the names come out as the model has them, and there are three
  // columns, not four.
  EXPECT_EQ(log.header, (std::vector<std::string>{"time", "a,b:0[0]", "say \"hi\":0[0]"}));
  // Row 2 is t = 2 and column 2 the gain block, after the time and the constant: 2 · 3 = 6.
  EXPECT_EQ(log.at(2, 2), 6.0);
}

TEST(Inputs, UnreadableLibraryIsToldAsSuch) {
  // As root the run below switches to uid 65534, which must be able to reach the program through
  // every folder above it. Where it cannot, the run would fail for a reason that has nothing to do
  // with the library.
  if (geteuid() == 0 && !bqtest::unprivilegedCanRunBqsim()) {
    GTEST_SKIP() << "uid 65534 cannot reach bqsim in this build folder";
  }
  const bqtest::TempDir dir;
  const auto library = dir.path() / "bq_estim.mexa64";
  fs::copy_file(bqtest::blockDir() / "bq_estim.mexa64", library);
  fs::permissions(library, fs::perms::none);
  // Others may enter and list the folder, and may read the input file below, so the library is the
  // one thing the other user is denied. Otherwise the message could be about the folder or the CSV
  // file instead.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const auto uy = dir.write("uy.csv", kUy);
  fs::permissions(uy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root reads any file: drop to nobody for the run.
  const std::string as =
      geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // The folder is named by --path, so the library is found there, and the error must be about
  // reading it and not that it is missing.
  const auto r = bqtest::run(as + command("drive bq_estim --path " + quoted(dir.path()) +
                                          " --param 1 --input " + quoted(uy)));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "bqsim: error: " + library.string() +
                       ": cannot read the library: Permission denied (check the file's "
                       "permissions)\n");
}

TEST(Conventions, VersionHelpAndExitStatus) {
  const auto version = bqtest::run(command("--version"));
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "bqsim " BQ_TEST_VERSION "\n");

  // Each --help ends with an example and the page to read.
  for (const std::string which : {"", "run ", "drive "}) {
    const auto help = bqtest::run(command(which + "--help"));
    EXPECT_EQ(help.exitCode, 0) << which;
    const std::size_t example = help.out.rfind("\nExample: bqsim ");
    ASSERT_NE(example, std::string::npos) << help.out;
    // Finds the line that starts with "Docs: " after the example and requires its line end to be
    // the last character of the text. If that line is missing, npos + 1 is 0, the search finds the
    // first line end of the help, and the check fails as it should.
    EXPECT_EQ(help.out.find('\n', help.out.find("\nDocs: ", example) + 1), help.out.size() - 1)
        << help.out;
  }
  EXPECT_NE(bqtest::run(command("--help"))
                .out.find("Exit status: 0 success, 1 a bad model, "
                          "input or block error, 2 a usage error."),
            std::string::npos);

  const bqtest::TempDir dir;
  const std::string model = (fs::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml").string();
  const std::string uy = dir.write("uy.csv", kUy).string();
  struct Case {
    std::string args;
    int status;
  };
  // Status 2 is for a command line that is wrong in itself: something missing, an unknown word, a
  // value out of its form such as a reversed --rise pair. Status 1 is for a proper command line
  // whose file or parameter turns out bad.
  const Case cases[] = {
      {"", 2},
      {"frob", 2},
      {"run", 2},
      {"run " + model + " --colour", 2},
      {"run " + model + " --stop soon", 2},
      {"run " + model + " --rise 0.2", 2},
      {"run " + model + " --rise 0.9,0.1", 2},
      {"run " + model + " --settle 1.5", 2},
      {"drive bq_estim --param 1", 2},
      {"drive --input " + uy, 2},
      // What the command line names is wrong: not a usage error.
      {"run " + dir.path().string() + "/missing.toml", 1},
      {"run " + dir.write("bad.toml", "period = 0.0\n").string(), 1},
      {"drive bq_estim --param 0 --input " + uy, 1},
      {"drive bq_estim --param 1 --input " + dir.path().string() + "/none.csv", 1},
  };
  for (const Case& c : cases) {
    // The output option is added to every case, the empty one included, so that the check below
    // means something: none of these failures may leave a file under that name.
    const auto r = bqtest::run(command(c.args + " --output " + (dir.path() / "o.csv").string()));
    EXPECT_EQ(r.exitCode, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_NE(r.err, "") << c.args;
    EXPECT_FALSE(fs::exists(dir.path() / "o.csv")) << c.args;
  }
}

// "-" as the input is standard input; its errors name it so.
TEST(Drive, ReadsStandardInputForDash) {
  const bqtest::TempDir dir;
  const auto uy = dir.write("uy.csv", kUy);
  const auto fromFile = bqtest::run(command("drive bq_estim --param 1 --input " + uy.string()));
  const auto piped =
      bqtest::run(command("drive bq_estim --param 1 --input - < '" + uy.string() + "'"));
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  // The rows must be the same to the byte, so the way the input arrives leaves no trace in the
  // output.
  EXPECT_EQ(piped.out, fromFile.out);

  const auto bad = bqtest::run(command("drive bq_estim --param 1 --input - < '" +
                                       dir.write("bad.csv", "u,y\n1,1\n1,one\n").string() + "'"));
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err,
            "bqsim: error: --input: standard input:3:2: 'one' is not a number: write a decimal "
            "number, nan, "
            "inf or -inf\n");
  // A file named "-" is reached as ./-.
  dir.write("-", kUy);
  // Run from within the folder so that the name can be given as ./-; a bare - would again mean
  // standard input, which this command does not redirect.
  const auto named = bqtest::run("cd '" + dir.path().string() + "' && " +
                                 command("drive bq_estim --param 1 --input ./-"));
  ASSERT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(named.out, fromFile.out);
}

TEST(Run, SaysWhenTheLogWasNotWritten) {
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  const std::string note = "log not written: --output FILE keeps it (- for standard output)\n";
  const auto bare =
      bqtest::run(command("run " + (examples / "selftune.toml").string() + " --stop 300"));
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  // The note must be the last thing printed, where it is not lost above a long summary.
  EXPECT_TRUE(bare.out.ends_with(note)) << bare.out;
  const bqtest::TempDir dir;
  const auto kept = bqtest::run(command("run " + (examples / "selftune.toml").string() +
                                        " --stop 300 --output " + (dir.path() / "l.csv").string()));
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(kept.out.find("log not written"), std::string::npos) << kept.out;
}

TEST(Usage, ACommandLineThatCannotBeParsedGetsStatusTwoAndTwoLines) {
  const std::string model = (fs::path(BQ_TEST_SOURCE_DIR) / "examples" / "selftune.toml").string();
  const bqtest::TempDir dir;
  const std::string uy = dir.write("uy.csv", kUy).string();
  struct Case {
    std::string args;
    int exitCode;
    std::string first;  // the first line; the second points at --help
  };
  // Here the whole text of standard error is compared, so a change of wording in the command-line
  // parser shows up at once. In the run cases the model is a good one, so the option or word
  // behind it is the only thing to object to.
  const Case cases[] = {
      {"", 2, "A subcommand is required"},
      {"frob", 2, "'frob' is not a command of bqsim: give drive, run, plot or sweep"},
      {"--frob", 2, "The following argument was not expected: --frob"},
      {"run", 2, "model is required"},
      {"drive", 2, "block is required"},
      {"drive bq_estim --param 1", 2, "--input is required"},
      {"run " + model + " --stop abc", 2, "Could not convert: --stop = abc"},
      {"drive bq_estim --param 1 --input " + uy + " --timeout x", 2,
       "Could not convert: --timeout = x"},
      {"run " + model + " --bogus", 2, "The following argument was not expected: --bogus"},
      {"run " + model + " extra", 2, "The following argument was not expected: extra"},
      {"run " + model + " --output", 2, "--output: 1 required TEXT missing"},
      {"run " + model + " --stop 1 --stop 2", 2, "--stop: At Most 1 required but received 2"},
  };
  for (const Case& c : cases) {
    const auto r = bqtest::run(command(c.args));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << ": " << r.err;
    // Two lines and no more: the reason and the pointer to the help. Lines with bqsim's own
    // "error:" prefix belong to the cases further down.
    EXPECT_EQ(r.err, c.first + "\nRun with --help for more information.\n") << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // Values the parser takes but bqsim cannot use are bqsim's own errors.
  const std::pair<std::string, std::string> refused[] = {
      {"run " + model + " --stop -1", "--stop -1: give a finite time of at least 0"},
      {"run " + model + " --stop nan", "--stop nan: give a finite time of at least 0"},
      {"run " + model + " --stop 1e300",
       "stop time 1e+300 is 1e+300 base periods of 1, more than the 1e+12 a run may take: "
       "shorten the run (--stop, or 'stop' in the model)"},
      {"run " + model + " --set c.value", "--set c.value: write BLOCK.KEY=VALUE, as in"},
  };
  for (const auto& [args, message] : refused) {
    const auto r = bqtest::run(command(args));
    EXPECT_EQ(r.exitCode, 1) << args << ": " << r.err;
    // Compared from the start of the text but not to its end, since the hint on --set goes on with
    // an example.
    EXPECT_EQ(r.err.rfind("bqsim: error: " + message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A loop of one's own names only its setpoint and output (and, to be drawn,
// its control and process input): it gets the step metrics and a picture,
// and nothing of the self-tuning loop's critical point.
TEST(Run, ALoopOfOnesOwnGetsStepMetricsAndItsPicture) {
  const bqtest::TempDir dir;
  // Shared by all cases: each adds its own [loop] table at the end. In the closed loop the sum
  // takes the plant's output away from the square wave. The constant of width 2 is connected to
  // nothing and serves as a wrong choice in the refused cases.
  const std::string blocks = R"(period = 0.5
stop = 200.0
[blocks.r]
type = "square"
low = 0.0
high = 1.0
wave_period = 100.0
[blocks.e]
type = "sum"
signs = "+-"
[blocks.k]
type = "gain"
k = 2.0
[blocks.plant]
type = "process"
num = [1.0]
den = [2.0, 1.0]
[blocks.mid]
type = "constant"
value = [1.0, 2.0]
[[line]]
from = "r:0"
to = "e:0"
[[line]]
from = "plant:0"
to = "e:1"
[[line]]
from = "e:0"
to = "k:0"
[[line]]
from = "k:0"
to = "plant:0"
)";
  struct Case {
    std::string loop;
    int exitCode;
    std::string expected;  // in the summary, or in the error
  };
  // Two waves of 100 time units fit into the 200 of the run, with two changes of level each: four
  // setpoint steps. The first two cases differ in that the second also names control and input,
  // and both must run. The other three leave out the output, give one half of the estimate and
  // critical pair, or name a signal of width 2 where one value is needed.
  const Case cases[] = {
      {"setpoint = \"r:0\"\noutput = \"plant:0\"\n", 0, "setpoint steps: 4"},
      {"setpoint = \"r:0\"\noutput = \"plant:0\"\ncontrol = \"k:0\"\ninput = \"k:0\"\n", 0,
       "setpoint steps: 4"},
      {"setpoint = \"r:0\"\n", 1, "[loop] needs output = \"block:port\""},
      {"setpoint = \"r:0\"\noutput = \"plant:0\"\ncritical = \"mid:0\"\n", 1,
       "[loop] names critical without estimate: give both for a self-tuning loop, or neither"},
      {"setpoint = \"r:0\"\noutput = \"plant:0\"\ninput = \"mid:0\"\n", 1,
       "[loop] input = \"mid:0\" has width 2: input is the process input, width 1"},
  };
  for (const Case& c : cases) {
    const auto model = dir.write("own.toml", blocks + "[loop]\n" + c.loop);
    const fs::path json = dir.path() / "summary.json";
    const auto r = bqtest::run(command("run " + model.string() + " --summary " + json.string()));
    ASSERT_EQ(r.exitCode, c.exitCode) << c.loop << r.err;
    if (c.exitCode != 0) {
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
      // A refused model has neither a summary nor a picture, so the remaining checks are for the
      // loops that run.
      continue;
    }
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  rise time 10–90 %"), std::string::npos) << r.out;
    // No line may mention the critical point, not even to say that there is none; the JSON summary
    // says instead that the loop is not self-tuning.
    EXPECT_EQ(r.out.find("critical"), std::string::npos) << r.out;
    EXPECT_NE(bqtest::readFile(json).find("\"self_tuning\": false"), std::string::npos);
    const fs::path png = dir.path() / "own.png";
    const auto plotted =
        bqtest::run(command("run " + model.string() + " --quiet --plot " + png.string()));
    ASSERT_EQ(plotted.exitCode, 0) << plotted.err;
    EXPECT_EQ(bqtest::readFile(png).substr(1, 3), "PNG");
  }
}

// Two runs of the demo with different dither amplitudes drawn over one
// another: a series per run in each panel, named by its file, and a window
// that cuts both.
TEST(Plot, RunsSideBySideWithinTheirWindow) {
  const bqtest::TempDir dir;
  const fs::path model = fs::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml";
  // One model for both runs, with the dither's amplitude set from the command line: nothing else
  // can make the logs differ.
  for (const auto& [name, amplitude] :
       {std::pair{"small.csv", "0.1"}, std::pair{"large.csv", "0.4"}}) {
    const auto r = bqtest::run(command("run " + model.string() +
                                       " --quiet --stop 300 --set dither.amplitude=" + amplitude +
                                       " --output " + (dir.path() / name).string()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  bqtest::writeKeepingGnuplot(dir);
  const auto png = dir.path() / "both.png";
  // The order of the files here is the order of the runs within each panel, and so of the series
  // compared below.
  const std::string runs =
      (dir.path() / "small.csv").string() + " " + (dir.path() / "large.csv").string();
  const auto r = bqtest::run(
      "env PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin " +
      command("plot " + runs +
              " --signals setpoint:0[0],plant_input:0[0] --from 100 --to 200 --output " +
              png.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(bqtest::readFile(png).substr(1, 3), "PNG");
  const std::string script = bqtest::readFile(dir.path() / "plot.gp");
  for (const char* part : {"title 'small.csv'", "title 'large.csv'", "'plant_input:0[0]'"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
  }
  // Two panels of two runs; every time within the window, from its start to its end.
  const std::vector<std::string> series = bqtest::keptPlotSeries(dir);
  // Two signals times two runs, panel by panel: 0 and 1 are the setpoint of the small and the
  // large run, 2 and 3 their process inputs.
  ASSERT_EQ(series.size(), 4u) << script;
  for (const std::string& rows : series) {
    std::istringstream in(rows);
    // A negative first marks that no row was read yet; the window starts at 100, so no real time
    // can be mistaken for it. A series without rows keeps the -1 and fails the checks below.
    double t = 0.0, v = 0.0, first = -1.0, last = -1.0;
    while (in >> t >> v) {
      if (first < 0.0) first = t;
      last = t;
    }
    // Both ends of the window belong to it.
    EXPECT_EQ(first, 100.0);
    EXPECT_EQ(last, 200.0);
  }
  // The dither differs, so the process inputs do; the setpoints do not.
  EXPECT_EQ(series[0], series[1]);
  EXPECT_NE(series[2], series[3]);

  struct Refused {
    std::string args;
    std::string expected;
  };
  // Both logs end at t = 300, so a window from 500 on holds no sample. Without --signals every
  // logged signal would be drawn, and 12 are more than the 8 allowed. In the last case the window
  // runs backwards.
  const Refused refused[] = {
      {runs + " --signals nothing:0[0]", "small.csv: no signal 'nothing:0[0]'"},
      {runs + " --signals setpoint:0[0] --from 500", "no sample of"},
      {runs, "12 signals to draw, more than the 8 one picture holds: name some with --signals"},
      {runs + " --from 200 --to 100", "the window's start must not be after its end"},
  };
  // The picture would go over one of the logs it is drawn from. It must be refused for that
  // reason, as the user would lose the run.
  const auto over = bqtest::run(command("plot " + runs + " --signals setpoint:0[0] --output " +
                                        (dir.path() / "large.csv").string()));
  EXPECT_EQ(over.exitCode, 1);
  EXPECT_NE(over.err.find("is the run"), std::string::npos) << over.err;
  for (const Refused& c : refused) {
    const auto bad =
        bqtest::run(command("plot " + c.args + " --output " + (dir.path() / "no.png").string()));
    EXPECT_EQ(bad.exitCode, 1) << c.args;
    EXPECT_NE(bad.err.find(c.expected), std::string::npos) << bad.err;
  }
}

// The run's own plot takes the window too, and draws the process input,
// dither and all, beside the control signal.
TEST(Run, PlotWindowCutsEverySeriesAndShowsTheProcessInput) {
  const bqtest::TempDir dir;
  const fs::path model = fs::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml";
  bqtest::writeKeepingGnuplot(dir);
  const auto png = dir.path() / "loop.png";
  // The window starts between two hits: with a period of 1 the first sample not before 99.5 is the
  // one at t = 100, which is what the series must begin with.
  const auto r = bqtest::run("env PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin " +
                             command("run " + model.string() + " --quiet --stop 300 --plot " +
                                     png.string() + " --from 99.5 --to 200"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string script = bqtest::readFile(dir.path() / "plot.gp");
  for (const char* part : {"title 'control signal'", "title 'process input'"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
  }
  const std::vector<std::string> series = bqtest::keptPlotSeries(dir);
  // Makes sure that the six indices used below exist; there may be more series, as the exact
  // levels follow.
  ASSERT_GE(series.size(), 6u) << script;
  for (std::size_t s = 0; s < 6; ++s) {  // the signals; the exact levels come after
    std::istringstream in(series[s]);
    double t = 0.0, v = 0.0, first = -1.0, last = -1.0;
    std::size_t rows = 0;
    while (in >> t >> v) {
      if (rows++ == 0) first = t;
      last = t;
    }
    EXPECT_EQ(first, 100.0) << s;
    EXPECT_EQ(last, 200.0) << s;
    // t = 100 to 200 with both ends is 101 rows. The count shows that the rows between are all
    // there, which the first and last time alone would not.
    EXPECT_EQ(rows, 101u) << s;
  }
  // control and process input differ by the dither.
  EXPECT_NE(series[2], series[3]);
}

// A model without [loop] or [identify] draws what its [plot] names: a
// panel per entry, a series per element.
TEST(Run, APlotTableDrawsItsSignalsInStackedPanels) {
  const bqtest::TempDir dir;
  const std::string blocks = R"(period = 1.0
stop = 20.0
[blocks.u]
type = "square"
low = 0.0
high = 1.0
wave_period = 10.0
[blocks.pair]
type = "constant"
value = [1.0, 2.0]
[blocks.g]
type = "gain"
k = 3.0
[[line]]
from = "u:0"
to = "g:0"
)";
  struct Case {
    std::string plot;
    int exitCode;
    std::vector<std::string> expected;  // in the script, or the error
  };
  // With signals, each entry has a panel of its own, and an entry of width 2 gives two series,
  // told apart by [0] and [1]; a signal of width 1 goes without an index. With panels, the inner
  // list shares one panel, labelled with both names. The refusals are an empty list, both keys at
  // once, and a block that the model does not have.
  const Case cases[] = {
      {"signals = [\"u:0\", \"pair:0\"]\n",
       0,
       {"title 'u:0'", "title 'pair:0[0]'", "title 'pair:0[1]'"}},
      {"panels = [[\"u:0\", \"g:0\"]]\n", 0, {"'u:0, g:0'", "title 'u:0'", "title 'g:0'"}},
      {"signals = []\n", 1, {"[plot] takes signals ="}},
      {"signals = [\"u:0\"]\npanels = [[\"g:0\"]]\n", 1, {"one of the two"}},
      {"signals = [\"v:0\"]\n", 1, {"there is no block 'v'"}},
  };
  // Set up once for all cases: every run that draws replaces the script of the one before.
  bqtest::writeKeepingGnuplot(dir);
  for (const Case& c : cases) {
    const auto model = dir.write("own.toml", blocks + "[plot]\n" + c.plot);
    const auto png = dir.path() / "own.png";
    const auto r =
        bqtest::run("env PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin " +
                    command("run " + model.string() + " --quiet --plot " + png.string()));
    ASSERT_EQ(r.exitCode, c.exitCode) << c.plot << r.err;
    // A refused model draws nothing, and plot.gp would still be that of an earlier case, so the
    // error text is searched instead.
    const std::string text = c.exitCode == 0 ? bqtest::readFile(dir.path() / "plot.gp") : r.err;
    for (const std::string& part : c.expected) {
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
  }
  const auto both = dir.write(
      "both.toml",
      blocks + "[loop]\nsetpoint = \"u:0\"\noutput = \"g:0\"\n[plot]\nsignals = [\"u:0\"]\n");
  // Run without --plot: the two tables exclude each other when the model is read, whether or not a
  // picture is asked for.
  const auto refused = bqtest::run(command("run " + both.string()));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("[plot] is for a model without [loop] or [identify]"),
            std::string::npos)
      << refused.err;
}
