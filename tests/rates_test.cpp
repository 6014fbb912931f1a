// What the kit's blocks declare and a model resolves: several sample times,
// inherited rates, dynamically sized ports, checked and tunable parameters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/period_rule.hpp"
#include "bqsim/simulation.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// Writes the text as model.toml and loads it from there. A second call with the same folder writes
// to that path again, so a test can load one model after another. Blocks are looked up in the
// fixture folder as well as the block folder. A trace stream stays the caller's to open and close.
bqsim::Model load(const bqtest::TempDir& dir, const std::string& text, std::FILE* trace = nullptr) {
  const auto file = dir.write("model.toml", text);
  bqsim::ModelOptions options;
  options.host.trace = trace;
  options.searchFolders = {BQ_TEST_FIXTURE_DIR, bqtest::blockDir()};
  return bqsim::loadModel(file, options);
}

// The error, its model file's folder left out.
std::string errorOf(const std::function<void()>& action) {
  // Only bqsim::Error becomes text; another exception passes through and fails the test. An action
  // that succeeds gives the empty string, which callers compare against to say that nothing was
  // refused.
  try {
    action();
  } catch (const bqsim::Error& e) {
    const std::string message = e.what();
    const std::size_t model = message.find("model.toml:");
    // Cuts a folder that changes from run to run, so "/some/dir/model.toml:2:1: r: ..." compares
    // as "model.toml:2:1: r: ...". A message without a model position is returned whole, as for a
    // block made outside a model.
    return model == std::string::npos ? message : message.substr(model);
  }
  return "";
}

// Output `port` of block `name` at every hit of one run.
std::vector<std::vector<double>> logOf(bqsim::Model& model, const std::string& name, int port,
                                       std::int64_t hits) {
  // The simulation is made anew on each call while the model is the caller's, so calling twice on
  // one model also checks that a run leaves nothing behind for the next.
  bqsim::Simulation simulation(model);
  const auto out = model.blocks[model.find(name)]->output(port);
  std::vector<std::vector<double>> rows;
  // `out` is fetched once, before the run, and read again at each hit, so it must be a view of the
  // live output. The callback copies its values into a row of their own, or later hits would
  // overwrite earlier ones.
  simulation.run(hits, [&](std::int64_t, double) { rows.emplace_back(out.begin(), out.end()); });
  return rows;
}

// `parameters` is pasted in as TOML text, so "[0, 2, 3]" arrives as an array. The block takes
// exactly four lines of the file; the positions expected in the error messages count on that.
std::string sfunction(const std::string& name, const std::string& function,
                      const std::string& parameters) {
  return fmt::format("[blocks.{}]\ntype = \"sfunction\"\nfunction = \"{}\"\nparameters = {}\n",
                     name, function, parameters);
}

// Ends are written as "block:port" with ports counted from 0. The text opens a [[line]] table, so
// it has to come after the top-level keys such as period.
std::string line(const std::string& from, const std::string& to) {
  return fmt::format("[[line]]\nfrom = \"{}\"\nto = \"{}\"\n", from, to);
}

TEST(SampleTimes, TwoRatesTellWhichIsDueHitByHit) {
  const bqtest::TempDir dir;
  // Sample times 2 and 3 on a base period of 1. At hit 3 only the second is due: the first has
  // updated at 0 and 2 and the second at 0 alone, which gives {0, 1, 3, 2, 1}. The counts exclude
  // the current hit because outputs come before updates.
  bqsim::Model model = load(dir, "period = 1.0\n" + sfunction("r", "bq_rates", "[0, 2, 3]"));
  // [due 0, due 1, t, updates of rate 0 so far, of rate 1]; the block is
  // called when either is due and holds its outputs in between.
  const std::vector<std::vector<double>> expected = {
      {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 0, 2, 1, 1}, {0, 1, 3, 2, 1}, {1, 0, 4, 2, 2},
      {1, 0, 4, 2, 2}, {1, 1, 6, 3, 2}, {1, 1, 6, 3, 2}, {1, 0, 8, 4, 3}, {0, 1, 9, 5, 3},
  };
  EXPECT_EQ(logOf(model, "r", 0, 10), expected);
  // A second run starts its rates and states again.
  EXPECT_EQ(logOf(model, "r", 0, 10), expected);
  // Traced, the same hits and only the due ones in the trace.
  const fs::path traceFile = dir.path() / "trace.txt";
  std::FILE* trace = std::fopen(traceFile.c_str(), "w");
  ASSERT_NE(trace, nullptr);
  {
    // The inner scope destroys the traced model before the stream is closed, so the model never
    // outlives the file it was given.
    bqsim::Model traced =
        load(dir, "period = 1.0\n" + sfunction("r", "bq_rates", "[0, 2, 3]"), trace);
    EXPECT_EQ(logOf(traced, "r", 0, 10), expected);
  }
  std::fclose(trace);
  const std::string text = bqtest::readFile(traceFile);
  EXPECT_NE(text.find("mdlInitializeSampleTimes -> sample time 2 offset 0, sample time 3 offset 0"),
            std::string::npos)
      << text;
  // Hits 1, 5 and 7 are multiples of neither 2 nor 3 and must leave no call in the trace. Base
  // period 1 makes the time equal the hit number, and the " t=" after the number keeps hit 1 from
  // matching within another hit's line.
  for (int k = 0; k < 10; ++k) {
    const bool due = k % 2 == 0 || k % 3 == 0;
    EXPECT_EQ(text.find(fmt::format("trace: hit {} t={} r mdlOutputs", k, k)) != std::string::npos,
              due)
        << k;
    EXPECT_EQ(text.find(fmt::format("trace: hit {} t={} r mdlUpdate", k, k)) != std::string::npos,
              due)
        << k;
  }
  // Rates with a common step: the block runs in that step's span.
  bqsim::Model even = load(dir, "period = 0.5\n" + sfunction("r", "bq_rates", "[0, 1, 2]"));
  // Sample times 1 and 2 share the step 1, which is two base periods of 0.5. Hit 2 is therefore
  // time 1, where only the first is due, hit 3 holds that row, and hit 4 is time 2, where both are
  // due.
  const auto rows = logOf(even, "r", 0, 6);
  EXPECT_EQ(rows[2], (std::vector<double>{1, 0, 1, 1, 1}));
  EXPECT_EQ(rows[3], rows[2]);
  EXPECT_EQ(rows[4], (std::vector<double>{1, 1, 2, 2, 1}));
}

TEST(SampleTimes, InheritedRateFollowsTheFastestDriver) {
  const bqtest::TempDir dir;
  const std::string slow = "[blocks.slow]\ntype = \"constant\"\nvalue = 5.0\nperiod = 3.0\n";
  const std::string slower = "[blocks.slower]\ntype = \"constant\"\nvalue = 1.0\nperiod = 4.0\n";
  // Declared before their drivers, and one driven by another that inherits.
  bqsim::Model model = load(dir, "period = 1.0\n" + sfunction("second", "bq_rates", "[1]") +
                                     sfunction("first", "bq_rates", "[1]") +
                                     sfunction("both", "bq_rates", "[1, 2]") + slow + slower +
                                     line("slow:0", "first:0") + line("first:0", "second:0") +
                                     line("slower:0", "both:0") + line("first:0", "both:1"));
  // The rate 3 has to travel from slow through first to second, whatever the order of declaration.
  // Each row is the input's 5, the time of the last call and the sample time resolved.
  const auto rows = logOf(model, "second", 0, 7);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // The integer division holds the time between calls: k = 5 gives 5 / 3 = 1, so the row still
    // shows time 3.
    EXPECT_EQ(rows[k], (std::vector<double>{5, 3.0 * static_cast<double>(k / 3), 3})) << k;
  }
  // Its drivers run at 4 and 3. It takes the faster one, 3, and not their common step 1, so it
  // runs on every third base period.
  EXPECT_EQ(model.blocks[model.find("both")].divisor, 3);
  auto& both = dynamic_cast<bqsim::SFunctionBlock&>(*model.blocks[model.find("both")]);
  EXPECT_EQ(both.sampleTime(), 3.0);
  // Driven by a block of sample times 1 and 1.5, which runs every 0.5.
  bqsim::Model multi =
      load(dir, "period = 0.25\n" + sfunction("two", "bq_rates", "[0, 1, 1.5]") +
                    sfunction("after", "bq_rates", "[1]") + line("two:0", "after:0"));
  // The step 0.5 is two base periods of 0.25, and the driven block inherits that step rather than
  // either sample time of its driver.
  EXPECT_EQ(multi.blocks[0].divisor, 2);
  EXPECT_EQ(multi.blocks[1].divisor, 2);
  // Hit 2 is time 0.5, when neither 1 nor 1.5 is due, so the leading 1 is the flag the driver
  // still holds from time 0.
  EXPECT_EQ(logOf(multi, "after", 0, 3)[2], (std::vector<double>{1, 0.5, 0.5}));
  // Nothing drives it: the base period.
  bqsim::Model alone = load(dir, "period = 0.5\n" + sfunction("a", "bq_rates", "[1, 0]"));
  EXPECT_EQ(logOf(alone, "a", 0, 2)[1], (std::vector<double>{0, 0.5, 0.5}));
}

// The period rule's one tolerance: relative to the count, absolute below one.
TEST(SampleTimes, AWholeMultipleAbsorbsOnlyTheRoundingOfDecimalTimes) {
  struct Case {
    double value, unit;
    bool whole;
    double nearest;
  };
  // The cases sit on both sides of the limit. At a count near 1e6, an error of 5e-4 is 5e-10 of
  // the count and passes, while 2e-3 is 2e-9 of it and fails. A half rounds away from zero, so 2.5
  // has nearest 3 although it is not whole.
  const Case cases[] = {
      {0.3, 0.1, true, 3.0},  // 2.9999999999999996
      {0.7, 0.1, true, 7.0},
      {2.0, 1.0, true, 2.0},
      {0.0, 1.0, true, 0.0},
      {5e-10, 1.0, true, 0.0},  // near zero the tolerance is 1e-9 itself
      {2e-9, 1.0, false, 0.0},
      {1.0 + 5e-10, 1.0, true, 1.0},
      {1.0 + 2e-9, 1.0, false, 1.0},
      {1e6 + 5e-4, 1.0, true, 1e6},  // 5e-10 of the count
      {1e6 + 2e-3, 1.0, false, 1e6},
      {2.5, 1.0, false, 3.0},
      {-2.0, 1.0, true, -2.0},  // the sign is the caller's to refuse
      {1.0, 0.0, false, HUGE_VAL},
      {std::nan(""), 1.0, false, std::nan("")},
  };
  for (const Case& c : cases) {
    const bqsim::Multiple m = bqsim::multipleOf(c.value, c.unit);
    const std::string what = fmt::format("{} / {}", c.value, c.unit);
    EXPECT_EQ(m.whole, c.whole) << what;
    // NaN equals nothing, itself included, so for that case only the `whole` flag can be compared.
    if (!std::isnan(c.nearest)) {
      EXPECT_EQ(m.nearest, c.nearest) << what;
      EXPECT_EQ(m.ratio, c.value / c.unit) << what;
    }
  }
}

TEST(SampleTimes, RefusalsNameTheBlockAndTheSampleTime) {
  const bqtest::TempDir dir;
  struct Case {
    std::string parameters;
    std::string expected;
  };
  const Case cases[] = {
      {"[0, 2, 2.5]",
       "model.toml:2:1: block 'r' has sample time 2.5 (index 1), not a whole multiple of the base "
       "period 1: make it n times 1"},
      {"[0, 1, 3e9]",
       "model.toml:2:1: block 'r' has sample time 3000000000 (index 1), 3e+09 base periods of 1, "
       "more "
       "than 1073741824: shorten it"},
      {"[0, 1, -1]",
       "model.toml:2:1: r: sample time (index 1) is INHERITED_SAMPLE_TIME: this host inherits "
       "the rate only of a block with one sample time"},
      {"[0, 1, 0]",
       "model.toml:2:1: r: sample time (index 1) is CONTINUOUS_SAMPLE_TIME: this host runs a "
       "continuous block with that sample time alone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        errorOf([&] { load(dir, "period = 1.0\n" + sfunction("r", "bq_rates", c.parameters)); }),
        c.expected);
  }
}

TEST(DynamicWidths, PassThroughTakesTheWidthOfItsLine) {
  const bqtest::TempDir dir;
  bqsim::Model model = load(
      dir,
      "period = 1.0\n[blocks.one]\ntype = \"constant\"\nvalue = 7.0\n"
      "[blocks.three]\ntype = \"constant\"\nvalue = [1.0, 2.0, 3.0]\n" +
          sfunction("p1", "bq_rates", "[2]") + sfunction("p3", "bq_rates", "[2]") +
          sfunction("sum", "bq_rates", "[3]") + line("one:0", "p1:0") + line("three:0", "p3:0") +
          line("p3:0", "sum:0") + line("three:0", "sum:1") + "[log]\nsignals = [\"p3:0\"]\n");
  // Port 0 carries the values and port 1 the width the block was given, so the same function shows
  // 1 behind a scalar and 3 behind a vector.
  EXPECT_EQ(logOf(model, "p1", 0, 1)[0], (std::vector<double>{7}));
  EXPECT_EQ(logOf(model, "p1", 1, 1)[0], (std::vector<double>{1}));
  EXPECT_EQ(logOf(model, "p3", 0, 1)[0], (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(logOf(model, "p3", 1, 1)[0], (std::vector<double>{3}));
  // One input comes straight from the source and the other through p3, so the width 3 has to pass
  // through one dynamically sized block to reach the next. Both carry {1, 2, 3}, hence the doubled
  // values.
  EXPECT_EQ(logOf(model, "sum", 0, 1)[0], (std::vector<double>{2, 4, 6}));
}

TEST(DynamicWidths, RefusalsNameTheBlockAndThePort) {
  const bqtest::TempDir dir;
  const std::string sources =
      "period = 1.0\n[blocks.one]\ntype = \"constant\"\nvalue = 7.0\n"
      "[blocks.three]\ntype = \"constant\"\nvalue = [1.0, 2.0, 3.0]\n";
  struct Case {
    std::string blocks;
    std::string expected;
  };
  const Case cases[] = {
      {sfunction("s", "bq_rates", "[3]") + line("one:0", "s:0") + line("three:0", "s:1"),
       "model.toml:8:1: s: output port 0 is DYNAMICALLY_SIZED, and the block's dynamically "
       "sized inputs have widths 1 and 3: this host sizes such an output only when they share "
       "one width"},
      {sfunction("f", "bq_rates", "[4]") + line("one:0", "f:0"),
       "model.toml:8:1: f: output port 0 is DYNAMICALLY_SIZED, and no input port is: this host "
       "takes such an output's width from the block's dynamically sized inputs; give the output "
       "a fixed width"},
      {sfunction("p", "bq_rates", "[2]") + sfunction("q", "bq_rates", "[2]") + line("p:0", "q:0") +
           line("q:0", "p:0"),
       "model.toml:8:1: p: input port 0 is DYNAMICALLY_SIZED and no width reaches it: a loop of "
       "dynamically sized ports needs a fixed width in it"},
      {sfunction("p", "bq_rates", "[2]") + "[blocks.g]\ntype = \"gain\"\nk = 1.0\n" +
           line("three:0", "p:0") + line("p:0", "g:0"),
       "model.toml:12:1: line p:0 -> g:0: output width 3 does not match input width 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { load(dir, sources + c.blocks); }), c.expected);
  }
  // Outside a model nothing resolves it.
  auto block = bqtest::makeBlock(
      bqsim::Library::load(fs::path(BQ_TEST_FIXTURE_DIR) / "bq_rates.mexa64"), "bq_rates", {{2}});
  // The width stays at the marker value until a model replaces it, so start() has to refuse the
  // block rather than run it with that as a size.
  EXPECT_EQ(block->inputWidth(0), DYNAMICALLY_SIZED);
  EXPECT_EQ(errorOf([&] { block->start(); }),
            "bq_rates: has DYNAMICALLY_SIZED ports, which only a model resolves, from the lines "
            "into the block: run it in a model");
}

TEST(Parameters, CheckedAtSetUpAndAtEveryChange) {
  const auto library = bqsim::Library::load(fs::path(BQ_TEST_FIXTURE_DIR) / "bq_checked.mexa64");
  const std::string refusal = "the gain must be finite and 0 or more";
  EXPECT_EQ(errorOf([&] {
              bqtest::makeBlock(library, "c", {{1.0}, {-1.0}, {0.0}});
            }),
            "c: mdlCheckParameters: " + refusal);
  // The second parameter is the gain: input 3 times gain 2 gives 6.
  auto block = bqtest::makeBlock(library, "c", {{1.0}, {2.0}, {0.0}});
  block->start();
  block->input(0, 0) = 3.0;
  block->outputs(0, 0.0);
  EXPECT_EQ(block->output(0)[0], 6.0);
  // A negative number and NaN break the two halves of the rule, 0 or more and finite. The message
  // counts parameters from 1, so index 1 is reported as parameter 2.
  for (double bad : {-3.0, std::nan("")}) {
    EXPECT_EQ(errorOf([&] { block->replaceParameter(1, bqsim::makeRealRow(std::vector{bad})); }),
              "c: mdlCheckParameters refused the new dialog parameter 2: " + refusal);
  }
  // A refused change must leave the old value in place, so that the block can go on running with
  // it.
  EXPECT_EQ(mxGetPr(block->record().sfcnParams[1])[0], 2.0);
  block->replaceParameter(1, bqsim::makeRealRow(std::vector{4.0}));
  block->outputs(1, 1.0);
  // The input is not written again: the 3 set earlier is still there, and the accepted gain 4
  // takes effect at the next outputs call.
  EXPECT_EQ(block->output(0)[0], 12.0);
  // Not tunable: refused during the run, taken between runs.
  const auto fixed = [&] { block->replaceParameter(2, bqsim::makeRealRow(std::vector{1.0})); };
  EXPECT_EQ(errorOf(fixed),
            "c: dialog parameter 3 is not tunable (ssSetSFcnParamTunable(S, 2, "
            "SS_PRM_NOT_TUNABLE)): it cannot change during a run; change it between runs");
  EXPECT_EQ(mxGetPr(block->record().sfcnParams[2])[0], 0.0);
  block->terminate();
  // The same call that was refused after start() is accepted once terminate() has ended the run,
  // hence the empty error.
  EXPECT_EQ(errorOf(fixed), "");
  EXPECT_EQ(block->record().sfcnParamNotTunable[1], 0);
  // In a model, at its place.
  const bqtest::TempDir dir;
  EXPECT_EQ(errorOf([&] {
              load(dir, "period = 1.0\n[blocks.one]\ntype = \"constant\"\nvalue = 7.0\n" +
                            sfunction("c", "bq_checked", "[[1.0], [-2.0], [0.0]]") +
                            line("one:0", "c:0"));
            }),
            "model.toml:5:1: c: mdlCheckParameters: " + refusal);
}

TEST(Messages, WarningGoesToStandardErrorUnderTheBlocksName) {
  const bqtest::TempDir dir;
  const fs::path input = dir.write("u.csv", "u\n1\n2\n");
  const fs::path output = dir.path() / "y.csv";
  const auto r = bqtest::run(
      bqtest::bqsimExe().string() + " drive bq_checked --path " + std::string(BQ_TEST_FIXTURE_DIR) +
      " --param 1 --param 0 --param 0 --input " + input.string() + " --output " + output.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The whole of standard error is compared, so a second copy of the warning or another message
  // fails the test. The exit code of 0 shows that a warning does not stop the run.
  EXPECT_EQ(r.err, "bq_checked: warning: the gain is 0: the output stays 0\n");
}

TEST(Drive, RefusesWhatOnlyAModelResolves) {
  const bqtest::TempDir dir;
  const fs::path input = dir.write("u.csv", "u\n1\n");
  const fs::path output = dir.path() / "y.csv";
  struct Case {
    std::string parameter;
    std::string expected;
  };
  const Case cases[] = {
      {"2",
       "bq_rates: has DYNAMICALLY_SIZED ports: drive takes fixed widths; run it in a model, "
       "whose lines give the widths"},
      {"1,0",
       "bq_rates: declares INHERITED_SAMPLE_TIME: drive runs a block at its own sample time; "
       "run it in a model, whose lines give the rate"},
      {"0,1,2", "bq_rates: declares 2 sample times: drive runs blocks of one; run it in a model"},
  };
  // Each parameter is one comma-separated vector whose first entry picks the mode, so "0,1,2"
  // declares the sample times 1 and 2. The refusal must come before the output file is created.
  // The cases share one path, so a file left by one would also fail those after it.
  for (const Case& c : cases) {
    const auto r = bqtest::run(bqtest::bqsimExe().string() + " drive bq_rates --path " +
                               std::string(BQ_TEST_FIXTURE_DIR) + " --param " + c.parameter +
                               " --input " + input.string() + " --output " + output.string());
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace
