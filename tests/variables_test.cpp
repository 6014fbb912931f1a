// Model variables: where a reference takes its variable's value, what
// --set NAME=VALUE does, and the refusals that name the place and the fix.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// The fixed name model.toml is part of the tests: the refusals below are matched against texts
// such as "model.toml:5:7". The overrides are handed over as raw NAME=VALUE texts, so reading and
// refusing them is left to loadModel.
bqsim::Model load(const bqtest::TempDir& dir, const std::string& text,
                  std::vector<std::string> overrides = {}) {
  bqsim::ModelOptions options;
  options.overrides = std::move(overrides);
  options.searchFolders = {bqtest::blockDir()};
  return bqsim::loadModel(dir.write("model.toml", text), options);
}

// A constant, a gain of it and a held copy; each number from a variable.
const char* const kModel = R"(period = "T"
stop = "end"
[variables]
T = 0.5
end = 2.0
k = 3
a = 2.0
level = [5.0, 6.0]
[blocks.c]
type = "constant"
value = "a"
[blocks.d]
type = "constant"
value = ["a", -1.0]
[blocks.e]
type = "constant"
value = "level"
[blocks.g]
type = "gain"
k = "k"
[blocks.slow]
type = "unit_delay"
period = "T"
[[line]]
from = "c:0"
to = "g:0"
[[line]]
from = "g:0"
to = "slow:0"
[log]
signals = ["g:0", "d:0", "e:0"]
)";

}  // namespace

TEST(Variables, EveryReferenceTakesItsValueAndSetChangesThemAll) {
  const bqtest::TempDir dir;
  struct Case {
    std::vector<std::string> overrides;
    double period;
    double stop;
    std::vector<double> logged;  // g:0, d:0 and e:0 at the first hit
  };
  // Traced for the first case: c gives a = 2, g multiplies it by k = 3, so g:0 is 6; d gives [a,
  // -1] = [2, -1] and e gives level = [5, 6]. With k = -2 the gain gives -4. With a = 1.5 both g:0
  // (4.5) and the first element of d:0 (1.5) move, which shows that one variable reaches two
  // blocks.
  const Case cases[] = {
      {{}, 0.5, 2.0, {6.0, 2.0, -1.0, 5.0, 6.0}},
      {{"T=0.25", "k=-2.0"}, 0.25, 2.0, {-4.0, 2.0, -1.0, 5.0, 6.0}},
      {{"a=1.5", "level=[1.0, 1.5]", "end=4.0"}, 0.5, 4.0, {4.5, 1.5, -1.0, 1.0, 1.5}},
      // A block's own setting, set directly, wins over the variable it named.
      {{"g.k=10.0"}, 0.5, 2.0, {20.0, 2.0, -1.0, 5.0, 6.0}},
  };
  for (const Case& c : cases) {
    auto model = load(dir, std::string(kModel), c.overrides);
    // Exact comparison holds here because 0.5, 0.25 and the other numbers of the cases are exact
    // in binary. Keep to such numbers when adding a case.
    EXPECT_EQ(model.basePeriod, c.period) << c.overrides.size();
    EXPECT_EQ(model.stopTime, c.stop);
    // The delay names T itself, apart from the model's own period, so this checks a second
    // reference to the same variable.
    EXPECT_EQ(model.blocks[static_cast<std::size_t>(model.find("slow"))]->samplePeriod(), c.period);
    bqsim::Simulation simulation(model);
    bqsim::Recorder log(model, model.logged, 1);
    // One hit is enough: the logged signals do not pass through the delay, so they have their
    // final values at the first hit.
    simulation.run(1, [&](std::int64_t, double t) { log.record(t); });
    const auto row = log.row(0);
    // The row starts with the time, followed by the elements of the logged signals in the order of
    // [log]: 1 + 5 values here. The assertion ends the test on a wrong width, before the loop
    // reads past the row.
    ASSERT_EQ(row.size(), 1 + c.logged.size());
    for (std::size_t i = 0; i < c.logged.size(); ++i) EXPECT_EQ(row[1 + i], c.logged[i]) << i;
  }
}

TEST(Variables, RefusalsNameThePlaceAndTheFix) {
  const bqtest::TempDir dir;
  const std::string good(kModel);
  // Replaces the first match only, in a fresh copy of the good model. A text that the model does
  // not contain makes find return npos and replace throw, so a case gone stale after an edit of
  // kModel fails loudly instead of testing the unchanged model.
  const auto swap = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string model;
    std::vector<std::string> overrides;
    std::string expected;
  };
  const Case cases[] = {
      {good, {"X=1.0"}, "--set X=1.0: "},
      {good, {"X=1.0"}, "has no variable 'X': add X = ... under [variables]"},
      {swap("end = 2.0", "end = \"two\""), {}, "model.toml:5:7: variable 'end' must be a number"},
      {swap("end = 2.0", "2end = 2.0"), {}, "variable '2end': a name is a letter or '_'"},
      {swap("end = 2.0", "period = 2.0"), {}, "variable 'period': a name is"},
      // A bad value told at the setting that names it, not at the variable.
      {good, {"k=\"x\""}, "variable 'k' must be a number"},
      {good, {"T=-1.0"}, "model.toml:1:10: 'period' must be"},
      {swap("k = \"k\"", "k = \"level\""), {}, "model.toml:20:5: setting 'k' of block 'g'"},
      // A text that names no variable stays a text.
      {swap("k = \"k\"", "k = \"kk\""), {}, "setting 'k' of block 'g': must be a number"},
      {swap("[variables]", "variables = 1\n[x]"), {}, "variables must be a table"},
  };
  // A case passes when loading throws bqsim::Error, the message contains the expected part and it
  // stays on one line. Another type of exception is not caught here and fails the test.
  for (const Case& c : cases) {
    try {
      load(dir, c.model, c.overrides);
      ADD_FAILURE() << "accepted: " << c.expected;
    } catch (const bqsim::Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// The demo's exact critical point is computed from the process sampled at
// the same period as the estimator's and the critical-point block's T.
TEST(Variables, ThePeriodOfTheDemoMovesAsOne) {
  const fs::path model = fs::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml";
  const std::string run =
      bqtest::bqsimExe().string() + " run " + model.string() + " --set stop=2000";
  const auto byVariable = bqtest::run(run + " --set T=0.5");
  ASSERT_EQ(byVariable.exitCode, 0) << byVariable.err;
  // The hits at both ends count: 2000 / 0.5 = 4000 periods, plus the hit at time 0, makes 4,001.
  EXPECT_NE(byVariable.out.find("4,001 hits, period 0.5"), std::string::npos) << byVariable.out;
  EXPECT_NE(byVariable.out.find("  exact (ZOH)            7.03068          7.45015"),
            std::string::npos)
      << byVariable.out;
  // The same change made without the variable, in the four places that need it. Equal output,
  // character for character, shows that setting T reaches them all.
  const auto byHand = bqtest::run(run +
                                  " --set period=0.5 --set controller.parameters=0.5"
                                  " --set estimator.parameters=0.5 --set critical.parameters=0.5");
  ASSERT_EQ(byHand.exitCode, 0) << byHand.err;
  EXPECT_EQ(byVariable.out, byHand.out);

  struct Refused {
    std::string overrides;
    std::vector<std::string> expected;
  };
  // The cases differ in who is out of step. In the first the plant follows the new base period
  // while two blocks keep T = 1; in the second a single block leaves the others; in the third the
  // plant alone is put back to 1. The advice expected in the message changes accordingly.
  const Refused refused[] = {
      {" --set period=0.5",
       {"selftune.toml:",
        "block 'plant' samples every 0.5 but block 'estimator' has T = 1 and "
        "block 'critical' has T = 1",
        "--set T=0.5"}},
      {" --set critical.parameters=2.0",
       {"block 'plant' samples every 1 but block 'critical' has T = 2",
        "give that block the period's variable: write parameters = \"T\""}},
      {" --set period=0.5 --set estimator.parameters=0.5 --set critical.parameters=0.5"
       " --set plant.period=1.0",
       {"block 'plant' samples every 1 but block 'estimator' has T = 0.5",
        "put T = 1 under [variables]"}},
  };
  for (const Refused& r : refused) {
    const auto result = bqtest::run(run + r.overrides);
    EXPECT_NE(result.exitCode, 0) << r.overrides;
    // All the parts must occur, in whatever order, and on standard error rather than in the normal
    // output.
    for (const std::string& part : r.expected) {
      EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
    }
  }
}
