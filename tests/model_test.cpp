// Model files and the scheduler: the order within a hit, multi-rate holds,
// and one clear error for each kind of bad model.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/override_name.hpp"
#include "bqsim/simulation.hpp"
#include "support.hpp"

namespace {

// Writes the text as model.toml into the test's folder and loads it, so a second load in the same
// folder replaces the first file. That name is why the expected errors begin with "model.toml:"
// and a line and column. An override is a text such as "c.value=[5.0]"; the limits keep their
// defaults unless a test sets one.
bqsim::Model load(const bqtest::TempDir& dir, const std::string& text,
                  std::vector<std::string> overrides = {}, bqsim::ModelLimits limits = {}) {
  const auto file = dir.write("model.toml", text);
  bqsim::ModelOptions options;
  options.overrides = std::move(overrides);
  // Compiled blocks named by a model, such as bq_crit, are looked up here; the fixtures' folder is
  // left out, so a model that needs it goes through loadWithFixtures.
  options.searchFolders = {bqtest::blockDir()};
  options.limits = limits;
  return bqsim::loadModel(file, options);
}

// A model that may name the test fixtures' blocks too.
bqsim::Model loadWithFixtures(const bqtest::TempDir& dir, const std::string& text) {
  bqsim::ModelOptions options;
  options.searchFolders = {bqtest::blockDir(), BQ_TEST_FIXTURE_DIR};
  return bqsim::loadModel(dir.write("model.toml", text), options);
}

// n gains in a chain from a constant, or (ring) in a loop of their own.
std::string gains(int n, bool ring) {
  std::string text = "period = 1.0\nstop = 0.0\n";
  if (!ring) text += "[blocks.c]\ntype = \"constant\"\nvalue = 1.0\n";
  for (int i = 0; i < n; ++i) text += fmt::format("[blocks.g{}]\ntype = \"gain\"\nk = 1.0\n", i);
  if (!ring) text += "[[line]]\nfrom = \"c:0\"\nto = \"g0:0\"\n";
  // A chain starts at 1 because g0 is already fed by c. A ring starts at 0, where (0 + n - 1) % n
  // = n - 1 feeds the last gain back into the first and closes the loop.
  for (int i = ring ? 0 : 1; i < n; ++i) {
    text += fmt::format("[[line]]\nfrom = \"g{}:0\"\nto = \"g{}:0\"\n", (i + n - 1) % n, i);
  }
  return text;
}

// The sort is done when the Simulation is built, so no run is needed, and a model with an
// algebraic loop throws here. order() holds indices into model.blocks, turned into names so that a
// failed comparison can be read.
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
  // The blocks stand in the file as g, c, acc, z, slow. At first only c and z are ready, and c is
  // the earlier; c frees g, and g frees slow. Then z, declared before slow, goes next and frees
  // acc, which in turn comes before slow.
  auto model = load(dir, kChain);
  // acc needs g and z first; z, without feedthrough, needs nothing; ties keep file order.
  EXPECT_EQ(orderOf(model), (std::vector<std::string>{"c", "g", "z", "acc", "slow"}));
}

TEST(Scheduler, AccumulatesThroughTheDelayAndHoldsSlowBlocks) {
  const bqtest::TempDir dir;
  auto model = load(dir, kChain);
  bqsim::Simulation simulation(model);
  // The columns come from the model's [log] signals, in their order, after the time. The last
  // argument matches the five hits that the run below records.
  bqsim::Recorder log(model, model.logged, 5);
  // The callback runs once per hit, after that hit's outputs, so each row holds the values of its
  // own hit.
  simulation.run(5, [&](std::int64_t, double t) { log.record(t); });
  ASSERT_EQ(log.rows(), 5u);
  EXPECT_EQ(log.header(), (std::vector<std::string>{"time", "acc:0[0]", "slow:0[0]"}));
  // The gain gives 3 * 2 = 6 at each hit, and acc adds its own previous value through z, which
  // starts at 0: 6, then 6 + 6 = 12, then 6 + 12 = 18.
  const double acc[] = {6, 12, 18, 24, 30};
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(log.row(r)[0], 0.5 * static_cast<double>(r));
    EXPECT_EQ(log.row(r)[1], acc[r]);
    EXPECT_EQ(log.row(r)[2], 6.0);  // runs at hits 0, 2, 4 and holds in between
  }
}

// The hit calls of a run skip the order check; the run's ends keep it, and
// the block is left as its last call left it, however the run ended.
TEST(Scheduler, PlannedRunKeepsTheMethodOrderAtItsEnds) {
  const bqtest::TempDir dir;
  auto model = loadWithFixtures(dir, R"(
period = 1.0
[blocks.u]
type = "constant"
value = 1.0
[blocks.f]
type = "sfunction"
function = "bq_fail"
parameters = 1.0
[blocks.est]
type = "sfunction"
function = "bq_estim"
parameters = 1.0
[[line]]
from = "u:0"
to = "est:0"
[[line]]
from = "f:0"
to = "est:1"
)");
  // find() gives an index into model.blocks. The cast to a reference throws if the block is of
  // another kind, so a wrong fixture stops the test here. Both references point into the model,
  // which has to outlive them.
  auto& f = dynamic_cast<bqsim::SFunctionBlock&>(*model.blocks[model.find("f")]);
  auto& est = dynamic_cast<bqsim::SFunctionBlock&>(*model.blocks[model.find("est")]);
  bqsim::Simulation simulation(model);
  std::vector<double> seen;
  simulation.run(3, [&](std::int64_t, double) {
    // Input port 1 of est is wired to f. Following its signal pointer shows the value est itself
    // reads at this hit, so a pointer left on other storage would show up in the list below.
    seen.push_back(est.record().inputPorts[1].signalPtrs[0][0]);
  });
  EXPECT_EQ(seen, (std::vector<double>{0.0, 1.0, 2.0}));  // f's output, read in place
  // A run that reaches its end terminates its blocks. From then on a direct call such as
  // est.update() is out of order and has to be refused by the block's own check, even though the
  // run's hit calls skip that check.
  EXPECT_EQ(est.lifecycle().last(), bqsim::Method::Terminate);
  EXPECT_NE(bqtest::errorOf([&] {
              est.update(3, 3.0);
            }).find("est: call of mdlUpdate out of order (after mdlTerminate)"),
            std::string::npos);

  // The same Simulation runs again from hit 0, which works because the first run ended in
  // mdlTerminate. The first run stopped after hit 2; this one reaches hit 3, where f reports its
  // error, and the message gains the block, the hit and the time.
  EXPECT_EQ(bqtest::errorOf([&] { simulation.run(5); }),
            "f at hit 3 (t = 3): the input left its range");
  // The failed run does not terminate its blocks: f stays at the call that failed, and est at its
  // last finished call, the update of hit 2, as hit 3 never got as far as est.
  EXPECT_EQ(f.lifecycle().last(), bqsim::Method::Outputs);
  EXPECT_EQ(est.lifecycle().last(), bqsim::Method::Update);  // hits 0-2 ran in full
  EXPECT_NE(bqtest::errorOf([&] { f.start(); }).find("mdlStart out of order (after mdlOutputs)"),
            std::string::npos);
  // After a failed run the caller has to terminate a block before starting it again; f.start()
  // above shows that a start straight after a hit call is refused.
  est.terminate();
  est.start();  // a further run of its own
}

// The hit runs a phase's calls in rounds of a fixed count and then the rest:
// every call runs once, in order, whatever the count, with one rate or two.
TEST(Scheduler, EveryCallOfAPhaseRunsOnceAtEachHitWhateverTheirCount) {
  const bqtest::TempDir dir;
  for (const bool twoRates : {false, true}) {
    // The counts lie on and around 16 and 32, with small ones and 40 beside them. They count only
    // the gains: c, one, count and z bring the model to n + 4 blocks, and slow to n + 5.
    for (const int n : {1, 2, 15, 16, 17, 31, 32, 33, 40}) {
      std::string text = "period = 1.0\nstop = 0.0\n[blocks.c]\ntype = \"constant\"\nvalue = 1.0\n";
      for (int i = 0; i < n; ++i)
        text += fmt::format("[blocks.g{}]\ntype = \"gain\"\nk = 2.0\n", i);
      text += "[[line]]\nfrom = \"c:0\"\nto = \"g0:0\"\n";
      for (int i = 1; i < n; ++i) {
        text += fmt::format("[[line]]\nfrom = \"g{}:0\"\nto = \"g{}:0\"\n", i - 1, i);
      }
      // A delay and a sum count the hits in the update phase; with two
      // rates a slow copy of the count holds between its hits.
      text += R"(
[blocks.one]
type = "constant"
value = 1.0
[blocks.count]
type = "sum"
signs = "++"
[blocks.z]
type = "unit_delay"
[[line]]
from = "one:0"
to = "count:0"
[[line]]
from = "z:0"
to = "count:1"
[[line]]
from = "count:0"
to = "z:0"
)";
      if (twoRates) {
        text += "[blocks.slow]\ntype = \"gain\"\nk = 1.0\nperiod = 2.0\n";
        text += "[[line]]\nfrom = \"count:0\"\nto = \"slow:0\"\n";
      }
      auto model = load(dir, text);
      bqsim::Simulation simulation(model);
      // The pointers are taken once and read at every hit, so this relies on a block's output
      // storage staying where it is during a run.
      const double* last = model.blocks[model.find(fmt::format("g{}", n - 1))]->output(0).data();
      const double* count = model.blocks[model.find("count")]->output(0).data();
      // A null pointer stands for the one-rate model, which has no block slow; the callback tests
      // for it before reading.
      const double* slow = twoRates ? model.blocks[model.find("slow")]->output(0).data() : nullptr;
      std::vector<double> seen, slowSeen;
      simulation.run(5, [&](std::int64_t, double) {
        // Each gain doubles the value from c, so n gains give 2 to the power n: 8 for three gains,
        // 65536 for sixteen. A gain run twice in a row changes nothing here, but one skipped or
        // run before its source on the first hit does. Powers of two are exact in a double, so
        // plain equality will do.
        EXPECT_EQ(*last, std::ldexp(1.0, n)) << n << " gains";
        seen.push_back(*count);
        if (slow != nullptr) slowSeen.push_back(*slow);
      });
      // count is 1 plus the value that z stored at the hit before. If an update of z were left
      // out, count would repeat a value instead of rising by 1.
      EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5})) << n << " gains";
      if (twoRates) {
        // slow has twice the base period, so it copies count at hits 0, 2 and 4 (values 1, 3 and
        // 5) and keeps each copy through the odd hit that follows.
        EXPECT_EQ(slowSeen, (std::vector<double>{1, 1, 3, 3, 5})) << n << " gains";
      }
    }
  }
}

// A sum of two scalars, as the scheduler runs it, equals the sum from 0 of
// sign times input, port by port, bit for bit: signed zeros, infinities and
// overflow included, for every pair of signs.
TEST(Scheduler, TwoInputSumMatchesTheSignedSumFromZero) {
  const bqtest::TempDir dir;
  // The pairs reach the cases where a shortcut would differ: zeros of either sign, 1e308 + 1e308,
  // which overflows to infinity, infinities of opposite sign, whose sum is NaN, and the smallest
  // positive subnormal.
  const std::vector<std::pair<double, double>> inputs{
      {-0.0, -0.0},   {-0.0, 0.0},     {0.0, -0.0},           {0.0, 0.0},       {1.5, -2.25},
      {1e308, 1e308}, {-1e308, 1e308}, {HUGE_VAL, -HUGE_VAL}, {-HUGE_VAL, 0.1}, {0x1p-1074, -0.0}};
  // Infinities are spelled out in TOML's own words, inf and -inf; other values use fmt's default
  // form, the shortest digits that read back as the same value.
  const auto toml = [](double x) {
    if (std::isinf(x)) return std::string(x > 0 ? "inf" : "-inf");
    return fmt::format("{}", x);
  };
  for (const std::string signs : {"++", "+-", "-+", "--"}) {
    for (const auto& [a, b] : inputs) {
      auto model = load(dir, fmt::format(R"(
period = 1.0
stop = 0.0
[blocks.a]
type = "constant"
value = {}
[blocks.b]
type = "constant"
value = {}
[blocks.s]
type = "sum"
signs = "{}"
[[line]]
from = "a:0"
to = "s:0"
[[line]]
from = "b:0"
to = "s:1"
)",
                                         toml(a), toml(b), signs));
      bqsim::Simulation simulation(model);
      const double* y = model.blocks[model.find("s")]->output(0).data();
      double seen = 0.0;
      simulation.run(1, [&](std::int64_t, double) { seen = *y; });
      // Starting from 0.0 matters for signed zeros. With signs ++ and both inputs -0.0, the steps
      // give 0.0 + -0.0 = 0.0 and again 0.0, while a bare a + b would give -0.0. A faster sum in
      // the scheduler has to keep this result.
      double want = 0.0;
      want += (signs[0] == '+' ? 1.0 : -1.0) * a;
      want += (signs[1] == '+' ? 1.0 : -1.0) * b;
      // Plain == cannot serve here: it takes -0.0 and 0.0 as equal, and it fails for the NaN that
      // infinity minus infinity gives even when both sides agree.
      EXPECT_TRUE(bqtest::sameDouble(seen, want))
          << signs << " of " << a << ", " << b << ": " << seen << ", want " << want;
    }
  }
}

// The scheduler runs a process of low order by steps written out for that
// order; they equal the block's own outputs() and update(), bit for bit,
// with and without dead time and feedthrough, and past the orders written out.
TEST(Scheduler, ProcessStepsOfEachOrderMatchTheBlocksOwnMethods) {
  struct Case {
    std::string num, den;
    double deadTime;
  };
  // The order is the length of den less one, so these run from order 1 to order 5. A num as long
  // as its den gives direct feedthrough, as in the fifth and seventh cases. At the period of 0.5,
  // dead times of 2.0 and 1.0 are four hits and two.
  const std::vector<Case> cases{
      {"[1.0]", "[2.0, 1.0]", 0.0},
      {"[1.0, 0.5]", "[1.0, 3.0, 1.0]", 0.0},
      {"[1.0]", "[6.0, 11.0, 6.0, 1.0]", 0.0},
      {"[1.0]", "[6.0, 11.0, 6.0, 1.0]", 2.0},
      {"[0.5, 1.0, 0.0, 1.0]", "[1.0, 3.0, 3.0, 1.0]", 0.0},
      {"[1.0]", "[1.0, 4.0, 6.0, 4.0, 1.0]", 0.0},
      {"[1.0, 0.0, 0.0, 0.0, 2.0]", "[1.0, 4.0, 6.0, 4.0, 1.0]", 1.0},
      {"[1.0]", "[1.0, 5.0, 10.0, 10.0, 5.0, 1.0]", 0.0},
  };
  const bqtest::TempDir dir;
  // Sixty hits of 0.5 cover ten periods of the square wave, so the process meets many steps both
  // ways and a dead time is long past.
  constexpr int kHits = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num + " / " + c.den + fmt::format(", dead time {}", c.deadTime));
    const std::string text = fmt::format(R"(
period = 0.5
stop = 0.0
[blocks.u]
type = "square"
low = -1.0
high = 2.5
wave_period = 3.0
[blocks.p]
type = "process"
num = {}
den = {}
dead_time = {}
[[line]]
from = "u:0"
to = "p:0"
)",
                                         c.num, c.den, c.deadTime);
    // The scheduler's run is recorded in full first. The comparison then uses a second model
    // loaded from the same text, because a process keeps state, and sharing one would mix the two
    // runs.
    auto planned = load(dir, text);
    bqsim::Simulation simulation(planned);
    const double* y = planned.blocks[planned.find("p")]->output(0).data();
    std::vector<double> seen;
    simulation.run(kHits, [&](std::int64_t, double) { seen.push_back(*y); });

    // No Simulation is built for this model, so the test does the scheduler's work by hand: it
    // starts the blocks, carries u's output to p's input, and calls outputs and updates in the
    // order of a hit.
    auto own = load(dir, text);
    bqsim::Block& u = *own.blocks[own.find("u")];
    bqsim::Block& p = *own.blocks[own.find("p")];
    u.start();
    p.start();
    for (int k = 0; k < kHits; ++k) {
      // The factor has to equal the period in the model text, or the blocks would be given other
      // times than in the planned run.
      const double t = k * 0.5;
      u.outputs(k, t);
      // The input is copied before p.outputs(), since a process with direct feedthrough uses the
      // input of the same hit.
      p.input(0, 0) = u.output(0)[0];
      p.outputs(k, t);
      EXPECT_TRUE(bqtest::sameDouble(seen[k], p.output(0)[0]))
          << "hit " << k << ": " << seen[k] << ", its own methods " << p.output(0)[0];
      // Updates come after both outputs and the comparison: they move the state on to hit k + 1,
      // while the outputs of hit k need the state from before.
      u.update(k, t);
      p.update(k, t);
    }
  }
}

// The hit plan calls every mdlUpdate a block announced, an empty one (est's)
// as well as one with a body, which runs at every hit.
TEST(Scheduler, CallsEveryUpdateABlockAnnounced) {
  const bqtest::TempDir dir;
  auto model = loadWithFixtures(dir, R"(
period = 1.0
[blocks.u]
type = "constant"
value = 2.0
[blocks.s]
type = "sfunction"
function = "bq_store"
parameters = 1.0
[blocks.est]
type = "sfunction"
function = "bq_estim"
parameters = 1.0
[[line]]
from = "u:0"
to = "s:0"
[[line]]
from = "u:0"
to = "est:0"
[[line]]
from = "u:0"
to = "est:1"
)");
  // s outputs [updates so far, sum of its inputs, twice that, time of the
  // last update]: four hits make three updates before the last outputs.
  bqsim::Simulation simulation(model);
  const double* y = model.blocks[model.find("s")]->output(0).data();
  std::vector<double> last;
  // Each hit overwrites the four values, so last ends with the outputs of hit 3, taken before any
  // effect of that hit's own update.
  simulation.run(4, [&](std::int64_t, double) { last.assign(y, y + 4); });
  // Updates at hits 0, 1 and 2 each add the input 2.0, so the count is 3, the sum 6 and its double
  // 12, and the last update was at time 2.
  EXPECT_EQ(last, (std::vector<double>{3.0, 6.0, 12.0, 2.0}));
  for (const char* name : {"est", "s"}) {
    // The flag is checked for both blocks because est's update is empty: leaving it out would
    // change no output, so the values above could not show it.
    EXPECT_TRUE(dynamic_cast<bqsim::SFunctionBlock&>(*model.blocks[model.find(name)]).hitUpdates())
        << name;
  }
}

TEST(Scheduler, OverrideReplacesASetting) {
  const bqtest::TempDir dir;
  // The value is given as an array of one element, which a gain of width 1 accepts just as it does
  // the plain number in the file.
  auto model = load(dir, kChain, {"c.value=[5.0]"});
  bqsim::Simulation simulation(model);
  bqsim::Recorder log(model, model.logged, 1);
  simulation.run(1, [&](std::int64_t, double t) { log.record(t); });
  // Column 0 is the time and column 1 is acc. At the first hit z still gives 0, so acc is 3 * 5 =
  // 15, against 6 without the override.
  EXPECT_EQ(log.row(0)[1], 15.0);
}

// The one reading of override names, for --set and a sweep's axes alike.
TEST(OverrideNames, AreAModelSettingAVariableOrBlockDotKey) {
  // In a row, read holds the expected block and key. The block is empty for a model setting or a
  // variable, and only the variable flag tells those two apart. nullopt means that the name is
  // refused.
  struct Case {
    std::string_view name;
    std::optional<std::pair<std::string, std::string>> read;  // block, key
    bool variable = false;
  };
  const Case cases[] = {
      {"period", {{"", "period"}}},
      {"stop", {{"", "stop"}}},
      {"solver", {{"", "solver"}}},
      {"plant.gain", {{"plant", "gain"}}},
      {"period.gain", {{"period", "gain"}}},  // a block may be called period
      {"a.b.c", {{"a", "b.c"}}},              // split at the first dot
      {"T", {{"", "T"}}, true},               // one of the model's [variables]
      {"gain", {{"", "gain"}}, true},
      {"_t2", {{"", "_t2"}}, true},
      {"2T", std::nullopt},
      {"T-1", std::nullopt},
      {".gain", std::nullopt},
      {"plant.", std::nullopt},
      {"", std::nullopt},
      {"plant.gain=2", std::nullopt},
      {"period=", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto name = bqsim::parseOverrideName(c.name);
    // This check has to stop the test: were it to go on after a mismatch, the lines below could
    // read an expected value that is not there.
    ASSERT_EQ(name.has_value(), c.read.has_value()) << c.name;
    if (name) {
      EXPECT_EQ(name->block, c.read->first) << c.name;
      EXPECT_EQ(name->key, c.read->second) << c.name;
      EXPECT_EQ(name->variable, c.variable) << c.name;
    }
  }
  // The argument is put after each name, so one function can word the list with or without the
  // equals sign.
  EXPECT_EQ(bqsim::modelOverridesText("="), "period=, stop= or solver=");
}

TEST(ModelErrors, EachNamesThePlaceAndTheFix) {
  const bqtest::TempDir dir;
  dir.write("data.csv", "time,u\n0,1\n");
  const std::string head = "period = 1.0\nstop = 3.0\n";
  const std::string constant = "[blocks.c]\ntype = \"constant\"\nvalue = 1.0\n";
  const std::string gain = "[blocks.g]\ntype = \"gain\"\nk = 2.0\n";
  const std::string feed = "[[line]]\nfrom = \"c:0\"\nto = \"g:0\"\n";
  // The dialog parameter of bq_crit also sets its sample time, which is why cases below that
  // change only the parameter expect errors about sample time.
  const std::string crit =
      "[blocks.k]\ntype = \"sfunction\"\nfunction = \"bq_crit\"\nparameters = 1.0\n";
  dir.write("bad.csv", "u\n1\nx\n");
  std::string wide = "c0";
  // With twenty columns, the error about a missing one has to cut its list short and give the
  // total. The file is a header line alone.
  for (int i = 1; i < 20; ++i) wide += fmt::format(",c{}", i);
  dir.write("wide.csv", wide + "\n");
  const std::string loop =
      constant +
      "[blocks.theta]\ntype = \"constant\"\nvalue = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]\n"
      "[blocks.pair]\ntype = \"constant\"\nvalue = [1.0, 2.0]\n[loop]\nsetpoint = \"c:0\"\n"
      "output = \"c:0\"\ncontrol = \"c:0\"\nestimate = \"theta:0\"\ncritical = \"pair:0\"\n";
  // This too ends inside its table, so a case can add keys to [identify]. It has a valid estimate,
  // which leaves the added key as the one thing to refuse.
  const std::string identify =
      constant +
      "[blocks.theta]\ntype = \"constant\"\nvalue = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]\n"
      "[identify]\nestimate = \"theta:0\"\n";
  struct Case {
    std::string model;
    std::vector<std::string> overrides;
    std::string expected;
  };
  // An unknown key or a bad setting is placed at its value: in "colour = 1" the 1 is at column 10.
  // A fault of a whole block is placed at its table's bracket, column 1. Columns count characters,
  // not bytes: in the case with U+3001, the two-byte letter before it counts once, which gives
  // column 14.
  const Case cases[] = {
      {"period = \n", {}, "model.toml:1:"},
      {head + "[blocks.c]\ntype = \"constant\"\nvalue = -1e400\n",
       {},
       "model.toml:5:15: '1e400' is out of range: a number lies within"},
      // A number out of range is told so, with no hint about quoting texts.
      {head + constant,
       {"c.value=1e999"},
       "--set c.value=1e999: '1e999' is out of range: a number lies within"},
      {"period = 0.0\n" + constant, {}, "model.toml:1:10: 'period' must be a finite positive"},
      // Beyond ASCII outside strings and comments, refused before toml++ 3.3.0
      // reaches its known fault; in strings and comments it is read as given.
      {"period = 1.0 \u00e9\n",
       {},
       "model.toml:1:14: U+00E9 is outside every string and comment: TOML takes characters "
       "beyond ASCII only in strings and comments; quote it or remove it"},
      {"# r\u00e9gl\u00e9\nperiod = \"\u00e9\" \u3001\n", {}, "model.toml:2:14: U+3001 is outside"},
      {head + constant,
       {"c.value=1 \u00e9"},
       "--set c.value=1 \u00e9: the value is not valid TOML (U+00E9 is outside every string"},
      {"# \u00e9\n" + head + "[blocks.g]\ntype = \"gain\"\nk = \"\u00e9\"\n",
       {},
       "the text \"\u00e9\""},
      {"period = -1.0\n" + constant, {}, "'period' must be a finite positive"},
      {"period = nan\n" + constant, {}, "'period' must be a finite positive"},
      {head + "colour = 1\n" + constant, {}, "model.toml:3:10: unknown key 'colour'"},
      {head + "time_unit = 1\n" + constant,
       {},
       "model.toml:3:13: 'time_unit' must be a non-empty text of one line in quotes, as in "
       "time_unit = \"s\", not the integer 1"},
      {head + "time_unit = \"\"\n" + constant, {}, "model.toml:3:13: 'time_unit' must be"},
      {head + "time_unit = \"s\\nt\"\n" + constant, {}, "model.toml:3:13: 'time_unit' must be"},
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
      {head + constant,
       {"x.value=1"},
       "--set x.value=1: " + (dir.path() / "model.toml").string() + " has no block 'x'"},
      // An override's own errors name it, not "model:0:0".
      {head + constant,
       {"c.value=\"x\""},
       "--set c.value=\"x\": setting 'value' of block 'c' must be a number or an array"},
      {head + constant,
       {"c.value=[1, {a = 2}]"},
       "--set c.value=[1, {a = 2}]: setting 'value' of block 'c': element 2 must be a number"},
      // Periods are counted in base periods before the count is an integer.
      {head + constant + "period = 1e300\n",
       {},
       "model.toml:6:10: block 'c' has sample time 1e+300, 1e+300 base periods of 1; setting "
       "'period' may make it at most 1073741824 base periods"},
      {head + constant, {"c.period=1e300"}, "--set c.period=1e300: block 'c' has sample time"},
      {head + "[blocks.d]\ntype = \"delay\"\nsamples = 1e300\n",
       {},
       "model.toml:5:11: setting 'samples' of block 'd': must be a whole number from -9e15 to "
       "9e15, not the number 1e+300"},
      {head + crit, {"k.parameters=1e300"}, "--set k.parameters=1e300: block 'k' has sample time"},
      // Each place once, the deepest that shows the problem.
      {head + "[blocks.k]\ntype = \"sfunction\"\nfunction = \"bq_crit\"\nparameters = "
              "[[1.0], [\"x\"]]\n",
       {},
       "model.toml:6:23: a dialog parameter of block 'k': element 1 must be a number"},
      {head + "[blocks.k]\ntype = \"sfunction\"\nfunction = \"bq_crit\"\nparameters = 0.0\n",
       {},
       "model.toml:3:1: k: sample time 0 is not finite and positive"},
      // A CSV source's errors say which block read the file.
      {head + "[blocks.d]\ntype = \"csv\"\nfile = \"bad.csv\"\ncolumn = \"u\"\n",
       {},
       "model.toml:5:8: setting 'file' of block 'd': " + (dir.path() / "bad.csv").string() +
           ":3:1: 'x' is not a number"},
      {head + "[blocks.d]\ntype = \"csv\"\nfile = \"none.csv\"\ncolumn = \"u\"\n",
       {},
       "model.toml:5:8: setting 'file' of block 'd': " + (dir.path() / "none.csv").string() +
           ": cannot open: No such file or directory"},
      {head + "[blocks.d]\ntype = \"csv\"\nfile = \"wide.csv\"\ncolumn = \"u\"\n",
       {},
       "has no column \"u\"; its columns are c0, c1, c2, c3, c4, c5, c6, c7, ... (20 in all)"},
      // Echoed input is escaped and cut short.
      {head + "[blocks.\"a\\u0000b\"]\ntype = \"constant\"\nvalue = 1.0\n",
       {},
       "model.toml:3:1: block name 'a\\x00b' must be 1 to 200 bytes without control characters"},
      {head + "[blocks." + std::string(300, 'n') + "]\ntype = \"constant\"\nvalue = 1.0\n",
       {},
       "... (300 bytes in all)' must be 1 to 200 bytes"},
      {head + "[blocks.c]\ntype = \"" + std::string(10000, 'x') + "\"\n",
       {},
       "unknown block type 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx... (10000 bytes in all)'"},
      {head + "\"a\\nb\" = 1\n" + constant, {}, "model.toml:3:10: unknown key 'a\\nb'"},
      // Each table's unknown key with the fix its own message words.
      {head + "solvr = \"ode4\"\n" + constant,
       {},
       "model.toml:3:9: unknown key 'solvr': a model has period, stop, solver, time_unit, "
       "[variables], "
       "[blocks.NAME], [[line]], [log], and [loop], [identify] or [plot]"},
      {head + constant + gain + feed + "via = \"c:0\"\n",
       {},
       "model.toml:12:7: unknown key 'via' in a line: a line has from and to"},
      {head + constant + "[log]\nsignal = [\"c:0\"]\n",
       {},
       "model.toml:7:10: unknown key 'signal' in [log]: it has signals = [\"block:port\", ...]"},
      {head + constant + gain + "[[line]]\nfrom = \"c:0\"\nto = \"g:0\\u001b[2J\"\n",
       {},
       "'g:0\\x1b[2J' is not of the form block:port"},
      {head + loop + "evaluate = [2.0, 1.0]\n", {}, "model.toml:18:12: [loop] evaluate must be"},
      {head + loop + "evaluate = 3.0\n", {}, "[loop] evaluate must be [first, last]"},
      {head + loop + "evaluate = [1.0, \"end\"]\n", {}, "[loop] evaluate must be"},
      {head + loop + "evaluate = [1.0, 2.0, 3.0]\n", {}, "[loop] evaluate must be"},
      {head + loop + "evaluate = [nan, 2.0]\n", {}, "[loop] evaluate must be"},
      {head + loop + "evalute = [1.0, 2.0]\n", {}, "unknown key 'evalute' in [loop]"},
      // Identification runs.
      {head + loop + "[identify]\nestimate = \"theta:0\"\n",
       {},
       "model.toml:12:1: a model has [loop] or [identify], not both"},
      {head + identify + "process = \"c\"\nexact = [1, 2, 3, 4, 5, 6]\n",
       {},
       "[identify] takes process or exact, not both"},
      {head + identify + "exact = [1, 2, 3]\n", {}, "[identify] exact must be six finite numbers"},
      {head + identify + "exact = [1, 2, 3, 4, 5, inf]\n", {}, "[identify] exact must be six"},
      {head + identify + "exact = \"true\"\n", {}, "[identify] exact must be a number or an array"},
      {head + identify + "process = \"nowhere\"\n", {}, "[identify] process must name a block"},
      {head + identify + "critical = \"c:0\"\n",
       {},
       "[identify] critical = \"c:0\" has width 1: critical is the critical gain and period, "
       "width 2"},
      {head + identify + "setpoint = \"c:0\"\n", {}, "unknown key 'setpoint' in [identify]"},
      {head + constant + "[identify]\nestimate = \"c:0\"\n",
       {},
       "[identify] estimate = \"c:0\" has width 1"},
      {head + constant + "[identify]\ncritical = \"c:0\"\n",
       {},
       "[identify] needs estimate = \"block:port\""},
      {head + constant + "[identify]\n", {}, "[identify] needs estimate"},
  };
  for (const Case& c : cases) {
    try {
      auto model = load(dir, c.model, c.overrides);
      // Building the Simulation belongs inside the try: some faults, such as an algebraic loop,
      // pass loadModel and are found only when the blocks are sorted.
      bqsim::Simulation simulation(model);
      ADD_FAILURE() << "accepted:\n" << c.model;
    } catch (const bqsim::Error& e) {
      const std::string message = e.what();
      // Only a part of the message is compared, so a case can leave out the rest of the wording or
      // the folder's path.
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      // A place is never followed by another place of the same file.
      EXPECT_FALSE(
          std::regex_search(message, std::regex(R"(model\.toml:\d+:\d+: \S*model\.toml:)")))
          << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      // The bound holds even for the type name of 10000 bytes, so text echoed from a model has to
      // be shortened before it goes into a message. The path of the temporary folder counts
      // towards it as well.
      EXPECT_LT(message.size(), 400u) << message;
    }
  }
}

TEST(ModelErrors, TheModelFileItself) {
  const bqtest::TempDir dir;
  const bqsim::ModelOptions options;
  // Here the whole message is compared, from the path at its start to the hint at its end.
  EXPECT_EQ(bqtest::errorOf([&] { bqsim::loadModel(dir.path() / "none.toml", options); }),
            (dir.path() / "none.toml").string() +
                ": cannot open: No such file or directory (check the file name)");
  EXPECT_EQ(bqtest::errorOf([&] { bqsim::loadModel(dir.path(), options); }),
            dir.path().string() + ": is a folder: give the model file (.toml) in it");
}

TEST(ModelErrors, LimitsNameTheirValue) {
  const bqtest::TempDir dir;
  // Four blocks, c and three gains, joined by three lines. The text has 23 lines, and the limits
  // below are set just under what it needs.
  const std::string model = gains(3, false);
  struct Case {
    bqsim::ModelLimits limits;
    std::string expected;
  };
  // Starts from the default limits and changes one of them, so that no other limit can be the one
  // that stops the load.
  const auto with = [](auto set) {
    bqsim::ModelLimits limits;
    set(limits);
    return limits;
  };
  const Case cases[] = {
      {with([](auto& l) { l.fileBytes = 100; }),
       "model.toml: more than 100 bytes, the most a model"},
      {with([](auto& l) { l.blocks = 3; }),
       "model.toml:3:1: 4 blocks, more than the 3 a model may have"},
      {with([](auto& l) { l.lineEnds = 2; }),
       "model.toml:23:6: more than 2 line ends, the most a model may have"},
      {with([](auto& l) { l.portValues = 4; }),
       "model.toml:9:1: block 'g1' brings the values on the model's ports past 4"},
  };
  for (const Case& c : cases) {
    const std::string message = bqtest::errorOf([&] { load(dir, model, {}, c.limits); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
  // The same model loads under the default limits, so the errors above come from the lowered limit
  // and not from the text. An empty message means that nothing was thrown.
  EXPECT_EQ(bqtest::errorOf([&] { load(dir, model); }), "");
}

TEST(Scheduler, ModelsOfAHundredThousandBlocks) {
  const bqtest::TempDir dir;
  constexpr int n = 100000;
  auto chain = load(dir, gains(n, false));
  const std::vector<std::string> order = orderOf(chain);
  // The constant c is one block more than the n gains, so the default limits must let 100001
  // blocks through.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(order[0], "c");
  EXPECT_EQ(order[1], "g0");
  EXPECT_EQ(order[n], fmt::format("g{}", n - 1));

  // The loop is named by its ends, not by all of its blocks.
  auto ring = load(dir, gains(n, true));
  EXPECT_EQ(bqtest::errorOf([&] { bqsim::Simulation simulation(ring); }),
            (dir.path() / "model.toml").string() +
                ":3:1: algebraic loop through g0 -> g1 -> g2 -> g3 -> g4 -> g5 -> ... (100000 "
                "blocks in all) -> g99998 -> g99999 -> g0: every loop needs a block without "
                "direct feedthrough, such as a unit_delay");
}
