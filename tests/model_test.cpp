// Model files and the scheduler: the order within a hit, multi-rate holds,
// and one clear error for each kind of bad model.
#include <gtest/gtest.h>

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"
#include "support.hpp"

namespace {

bqsim::Model load(const bqtest::TempDir& dir, const std::string& text,
                  std::vector<std::string> overrides = {}) {
  const auto file = dir.write("model.toml", text);
  bqsim::ModelOptions options;
  options.overrides = std::move(overrides);
  options.searchFolders = {bqtest::blockDir()};
  return bqsim::loadModel(file, options);
}

std::vector<std::string> orderOf(bqsim::Model& model) {
  bqsim::Simulation simulation(model);
  std::vector<std::string> names;
  for (int b : simulation.order()) names.push_back(model.blocks[b]->name());
  return names;
}

// A gain fed by a constant, declared before it, and a delay loop around a sum.
const char* const kChain = R"(
period = 0.5
stop = 2.0
[blocks.g]
type = "gain"
k = 3.0
[blocks.c]
type = "constant"
value = 2.0
[blocks.acc]
type = "sum"
signs = "++"
[blocks.z]
type = "unit_delay"
[blocks.slow]
type = "gain"
k = 1.0
period = 1.0
[[line]]
from = "c:0"
to = "g:0"
[[line]]
from = "g:0"
to = ["acc:0", "slow:0"]
[[line]]
from = "acc:0"
to = "z:0"
[[line]]
from = "z:0"
to = "acc:1"
[log]
signals = ["acc:0", "slow:0"]
)";

}  // namespace

TEST(Scheduler, SortsByFeedthroughOnceAndKeepsFileOrderOtherwise) {
  const bqtest::TempDir dir;
  auto model = load(dir, kChain);
  // acc needs g and z first; z, without feedthrough, needs nothing; ties keep file order.
  EXPECT_EQ(orderOf(model), (std::vector<std::string>{"c", "g", "z", "acc", "slow"}));
}

TEST(Scheduler, AccumulatesThroughTheDelayAndHoldsSlowBlocks) {
  const bqtest::TempDir dir;
  auto model = load(dir, kChain);
  bqsim::Simulation simulation(model);
  bqsim::Recorder log(model, model.logged, 5);
  simulation.run(5, [&](std::int64_t, double t) { log.record(t); });
  ASSERT_EQ(log.rows(), 5u);
  EXPECT_EQ(log.header(), (std::vector<std::string>{"time", "acc:0[0]", "slow:0[0]"}));
  const double acc[] = {6, 12, 18, 24, 30};
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(log.row(r)[0], 0.5 * static_cast<double>(r));
    EXPECT_EQ(log.row(r)[1], acc[r]);
    EXPECT_EQ(log.row(r)[2], 6.0);  // runs at hits 0, 2, 4 and holds in between
  }
}

TEST(Scheduler, OverrideReplacesASetting) {
  const bqtest::TempDir dir;
  auto model = load(dir, kChain, {"c.value=[5.0]"});
  bqsim::Simulation simulation(model);
  bqsim::Recorder log(model, model.logged, 1);
  simulation.run(1, [&](std::int64_t, double t) { log.record(t); });
  EXPECT_EQ(log.row(0)[1], 15.0);
}

TEST(ModelErrors, EachNamesThePlaceAndTheFix) {
  const bqtest::TempDir dir;
  dir.write("data.csv", "time,u\n0,1\n");
  const std::string head = "period = 1.0\nstop = 3.0\n";
  const std::string constant = "[blocks.c]\ntype = \"constant\"\nvalue = 1.0\n";
  const std::string gain = "[blocks.g]\ntype = \"gain\"\nk = 2.0\n";
  const std::string feed = "[[line]]\nfrom = \"c:0\"\nto = \"g:0\"\n";
  const std::string loop =
      constant +
      "[blocks.theta]\ntype = \"constant\"\nvalue = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]\n"
      "[blocks.pair]\ntype = \"constant\"\nvalue = [1.0, 2.0]\n[loop]\nsetpoint = \"c:0\"\n"
      "output = \"c:0\"\ncontrol = \"c:0\"\nestimate = \"theta:0\"\ncritical = \"pair:0\"\n";
  struct Case {
    std::string model;
    std::vector<std::string> overrides;
    std::string expected;
  };
  const Case cases[] = {
      {"period = \n", {}, "model.toml:1:"},
      {"period = 0.0\n" + constant, {}, "model.toml:1:10: 'period' must be a finite positive"},
      {"period = -1.0\n" + constant, {}, "'period' must be a finite positive"},
      {"period = nan\n" + constant, {}, "'period' must be a finite positive"},
      {head + "colour = 1\n" + constant, {}, "model.toml:3:10: unknown key 'colour'"},
      {head + "[blocks.c]\ntype = \"gainn\"\n",
       {},
       "model.toml:4:8: setting 'type' of block 'c': "
       "unknown block type 'gainn'"},
      {head + constant + "valeu = 2.0\n",
       {},
       "model.toml:6:9: unknown setting 'valeu' for block "
       "'c' of type constant"},
      {head + constant + gain + "[[line]]\nfrom = \"nope:0\"\nto = \"g:0\"\n",
       {},
       "model.toml:10:8: 'nope:0': there is no block 'nope'"},
      {head + constant + gain + "[[line]]\nfrom = \"c:0\"\nto = \"g:1\"\n",
       {},
       "'g:1': block 'g' has 1 input port, numbered from 0 to 0"},
      {head + "[blocks.c]\ntype = \"constant\"\nvalue = [1.0, 2.0]\n" + gain + feed,
       {},
       "model.toml:11:6: line c:0 -> g:0: output width 2 does not match input width 1"},
      {head + constant + gain, {}, "model.toml:6:1: input 'g:0' is not connected"},
      {head + constant + gain + feed + feed,
       {},
       "model.toml:14:6: a second line into 'g:0' (the "
       "first is at "},
      {head + gain + "[[line]]\nfrom = \"g:0\"\nto = \"g:0\"\n",
       {},
       "model.toml:3:1: algebraic loop through g -> g"},
      {head + constant + "period = 1.5\n",
       {},
       "block 'c' has sample time 1.5, not a whole "
       "multiple of the base period 1"},
      {head + "[blocks.d]\ntype = \"csv\"\nfile = \"data.csv\"\ncolumn = \"y\"\n",
       {},
       "setting 'column' of block 'd'"},
      {head + constant, {"c.value=abc"}, "--set c.value=abc: the value is not valid TOML"},
      {head + constant, {"x.value=1"}, "--set x.value=1: "},
      {head + loop + "evaluate = [2.0, 1.0]\n", {}, "model.toml:18:12: [loop] evaluate must be"},
      {head + loop + "evaluate = 3.0\n", {}, "[loop] evaluate must be [first, last]"},
      {head + loop + "evaluate = [1.0, \"end\"]\n", {}, "[loop] evaluate must be"},
      {head + loop + "evaluate = [1.0, 2.0, 3.0]\n", {}, "[loop] evaluate must be"},
      {head + loop + "evaluate = [nan, 2.0]\n", {}, "[loop] evaluate must be"},
      {head + loop + "evalute = [1.0, 2.0]\n", {}, "unknown key 'evalute' in [loop]"},
  };
  for (const Case& c : cases) {
    try {
      auto model = load(dir, c.model, c.overrides);
      bqsim::Simulation simulation(model);
      ADD_FAILURE() << "accepted:\n" << c.model;
    } catch (const bqsim::Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
}
