// The built-in blocks: what each computes, what it declares to the
// scheduler, and what settings it refuses.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bqsim/builtin.hpp"
#include "bqsim/error.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using bqsim::Block;
using bqtest::sameDouble;

using Value = std::variant<double, std::int64_t, std::vector<double>, std::string>;
using Entries = std::map<std::string, Value, std::less<>>;

// Settings from a map. Its refusals start with the key, so a test can tell
// which setting was blamed; it also catches a block that blames a setting
// the model does not have, or ignores one it was given.
class FakeSettings final : public bqsim::Settings {
 public:
  // With the default empty folder, file() gives back the setting's text as it stands; the CSV test
  // passes its temporary folder instead, so that relative names resolve there.
  explicit FakeSettings(Entries entries, fs::path folder = {})
      : entries_(std::move(entries)), folder_(std::move(folder)) {}

  // An integer entry is widened, so n(2) and 2.0 both serve where a block asks for a number. A
  // list or a text entry ends in fail(), which throws, so control does not run off the end.
  double number(std::string_view key, std::optional<double> fallback) override {
    const Value* value = find(key);
    if (value == nullptr) return orMissing(key, fallback);
    if (const auto* d = std::get_if<double>(value)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
    fail(key, "is not a number");
  }
  // Stricter than number(): a double is refused even when it is whole, which is why the tests wrap
  // counts such as widths, seeds and sample numbers in n().
  std::int64_t integer(std::string_view key, std::optional<std::int64_t> fallback) override {
    const Value* value = find(key);
    if (value == nullptr) return orMissing(key, fallback);
    if (const auto* i = std::get_if<std::int64_t>(value)) return *i;
    fail(key, "is not an integer");
  }
  // A single number is read as a list of one by way of number(), so {"initial", 5.0} arrives as
  // {5.0}. A text entry is therefore refused with number()'s wording.
  std::vector<double> numbers(std::string_view key,
                              std::optional<std::vector<double>> fallback) override {
    const Value* value = find(key);
    if (value == nullptr) return orMissing(key, std::move(fallback));
    if (const auto* v = std::get_if<std::vector<double>>(value)) return *v;
    return {number(key, std::nullopt)};
  }
  std::string text(std::string_view key, std::optional<std::string> fallback) override {
    const Value* value = find(key);
    if (value == nullptr) return orMissing(key, std::move(fallback));
    if (const auto* s = std::get_if<std::string>(value)) return *s;
    fail(key, "is not text");
  }
  // Passing no fallback makes the setting a required one: an absent key throws "missing ..."
  // rather than yielding the bare folder.
  fs::path file(std::string_view key) override { return folder_ / text(key, std::nullopt); }

  // Blaming a key that is not among the entries gives a message that starts with "fail()" instead
  // of the key, so the prefix checks of the refusal tests do not match it.
  [[noreturn]] void fail(std::string_view key, const std::string& reason) override {
    if (!entries_.contains(key)) throw bqsim::Error(fmt::format("fail() on absent {}", key));
    throw bqsim::Error(fmt::format("{}: {}", key, reason));
  }
  [[noreturn]] void failBlock(const std::string& reason) override {
    throw bqsim::Error("block: " + reason);
  }

  // Lists, in map order, the entries that no getter asked for. make() expects the list to be
  // empty, so a misspelt or ignored setting in a test case shows up by name.
  std::vector<std::string> unread() const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entries_) {
      if (!read_.contains(key)) keys.push_back(key);
    }
    return keys;
  }

 private:
  // The getters reach the entries through here, and the key is noted before the lookup, so asking
  // counts as reading even when the key is absent. fail() does its own lookup and does not mark a
  // key as read.
  const Value* find(std::string_view key) {
    read_.emplace(key);
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
  }
  template <class T>
  T orMissing(std::string_view key, std::optional<T> fallback) {
    // An empty fallback is how a block marks a setting as required. A fallback that holds a value,
    // even an empty list, is returned as it is.
    if (!fallback) throw bqsim::Error(fmt::format("missing {}", key));
    return *std::move(fallback);
  }

  // The transparent comparator of Entries lets a string_view be looked up without first building a
  // string.
  Entries entries_;
  fs::path folder_;
  std::set<std::string, std::less<>> read_;
};

// The base period travels with the block because hitsPerSample() and run() need it to turn the
// block's own samples into scheduler hits and times.
struct Built {
  std::unique_ptr<Block> block;
  double base;
};

// A started block; every setting given must have been read.
Built make(const std::string& type, Entries entries, double base = 1.0, fs::path folder = {}) {
  // These settings live only as long as this call, so a block has to take what it needs from them
  // while it is being built; a reference kept for later would dangle in run().
  FakeSettings settings(std::move(entries), std::move(folder));
  auto block = bqsim::makeBuiltinBlock(type, "b", settings, bqsim::BuildContext{base});
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and so cannot be
  // used in a function that returns one.
  EXPECT_EQ(settings.unread(), std::vector<std::string>{}) << type;
  block->start();
  return {std::move(block), base};
}

std::int64_t hitsPerSample(const Built& b) {
  // Rounded, not truncated: in doubles 0.3 / 0.1 is 2.9999999999999996, which must count as 3 hits
  // per sample.
  return std::llround(b.block->samplePeriod() / b.base);
}

// Runs `samples` of the block's own samples as the scheduler would, feeding
// u(k) to every element of every input, and returns output 0 element 0.
std::vector<double> run(
    const Built& b, int samples, const std::function<double(int)>& u = [](int) { return 0.0; }) {
  // One sample is inputs, outputs(), read, update(), in that order. The output is read before
  // update() because update() moves the state on to the next sample.
  Block& block = *b.block;
  std::vector<double> y;
  for (int k = 0; k < samples; ++k) {
    // Hits count base periods, not samples: with a period of 2 on a base of 1 the block sees hits
    // 0, 2, 4. The time is the product of hit and base, so no rounding error builds up over a long
    // run.
    const std::int64_t hit = k * hitsPerSample(b);
    const double t = static_cast<double>(hit) * b.base;
    for (int port = 0; port < block.numInputPorts(); ++port) {
      for (int i = 0; i < block.inputWidth(port); ++i) block.input(port, i) = u(k);
    }
    block.outputs(hit, t);
    y.push_back(block.output(0)[0]);
    block.update(hit, t);
  }
  return y;
}

// Picks the list alternative of Value by its type, including the empty list in v({}), and also
// serves to write expected outputs in the checks.
std::vector<double> v(std::initializer_list<double> values) { return values; }
// Picks the integer alternative of Value by its type; a double in its place would be refused by
// FakeSettings::integer().
std::int64_t n(std::int64_t value) { return value; }

// --- Ports, feedthrough, and every type covered --------------------------

struct LayoutCase {
  std::string type;
  Entries settings;
  // One width per input port, with feedthrough running parallel to it. A source has both lists
  // empty.
  std::vector<int> inputs;
  std::vector<bool> feedthrough;
  int outputWidth;
};

TEST(BuiltinBlocks, DeclareTheirPortsAndFeedthroughAndActAccordingly) {
  // Feedthrough follows from the coefficients. A discrete_tf passes its input straight on when
  // num[0] is not zero, so {1, 1} does and {0, 1} does not. For a process it takes a numerator of
  // the denominator's degree: s / (s + 1) has it, 1 / (s + 1) has not, and a dead time of 2
  // samples takes it away again.
  const std::vector<LayoutCase> cases{
      {"constant", {{"value", v({1, 2, 3})}}, {}, {}, 3},
      {"step", {{"time", 2.0}}, {}, {}, 1},
      {"square", {{"wave_period", 4.0}}, {}, {}, 1},
      {"prbs", {{"amplitude", 0.5}}, {}, {}, 1},
      {"noise", {{"stddev", 1.0}}, {}, {}, 1},
      {"sum", {{"signs", std::string("+-")}, {"width", n(3)}}, {3, 3}, {true, true}, 3},
      {"gain", {{"k", 2.0}, {"width", n(2)}}, {2}, {true}, 2},
      {"saturation", {{"lower", -1.0}, {"upper", 1.0}}, {1}, {true}, 1},
      {"unit_delay", {{"initial", v({1, 2})}}, {2}, {false}, 2},
      {"delay", {{"samples", n(2)}, {"width", n(3)}}, {3}, {false}, 3},
      {"discrete_tf", {{"num", v({1, 1})}, {"den", v({1, -0.5})}}, {1}, {true}, 1},
      {"discrete_tf", {{"num", v({0, 1})}, {"den", v({1, -0.5})}}, {1}, {false}, 1},
      {"process", {{"num", v({1})}, {"den", v({1, 1})}}, {1}, {false}, 1},
      {"process", {{"num", v({1, 0})}, {"den", v({1, 1})}}, {1}, {true}, 1},
      {"process", {{"num", v({1, 0})}, {"den", v({1, 1})}, {"dead_time", 2.0}}, {1}, {false}, 1},
  };
  std::set<std::string> covered{"csv"};  // has a test of its own, needing a file
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.type);
    covered.insert(c.type);
    const Built b = make(c.type, c.settings);
    Block& block = *b.block;
    EXPECT_EQ(block.samplePeriod(), 1.0);
    // An ASSERT, because the loop below indexes c.inputs and c.feedthrough by port and a wrong
    // port count would run past their ends.
    ASSERT_EQ(block.numInputPorts(), static_cast<int>(c.inputs.size()));
    bool anyFeedthrough = false;
    for (int port = 0; port < block.numInputPorts(); ++port) {
      EXPECT_EQ(block.inputWidth(port), c.inputs[port]);
      EXPECT_EQ(block.directFeedthrough(port), c.feedthrough[port]);
      anyFeedthrough = anyFeedthrough || c.feedthrough[port];
      // The inputs are poisoned before the first outputs() call, straight after start(), so a NaN
      // in the output can have come through at this hit alone and not from a state. A source has
      // nothing to poison and must stay free of NaN.
      for (int i = 0; i < block.inputWidth(port); ++i) block.input(port, i) = std::nan("");
    }
    ASSERT_EQ(block.numOutputPorts(), 1);
    EXPECT_EQ(block.outputWidth(0), c.outputWidth);
    // A NaN input reaches the output at the same hit exactly when the block
    // says it feeds through.
    block.outputs(0, 0.0);
    const auto y = block.output(0);
    EXPECT_EQ(std::ranges::any_of(y, [](double e) { return std::isnan(e); }), anyFeedthrough);
  }
  const auto types = bqsim::builtinBlockTypes();
  // Compares with the library's own list, so a new block type fails here until it gets a case
  // above. Types with several cases, such as process, count once because this is a set.
  EXPECT_EQ(covered, std::set<std::string>(types.begin(), types.end()));
}

// The comparisons are exact on purpose: the period has to come back as the very double that was
// given, whether it is the base or the block's own setting.
TEST(BuiltinBlocks, PeriodDefaultsToTheBaseAndCanBeSet) {
  EXPECT_EQ(make("gain", {{"k", 1.0}}, 0.1).block->samplePeriod(), 0.1);
  EXPECT_EQ(make("gain", {{"k", 1.0}, {"period", 0.3}}, 0.1).block->samplePeriod(), 0.3);
}

TEST(BuiltinBlocks, UnknownTypeListsTheKnownOnes) {
  // There are no entries at all, so if a required setting were read before the type was looked up,
  // the error would be "missing ..." and would not quote the unknown type.
  FakeSettings settings({});
  try {
    bqsim::makeBuiltinBlock("integrator", "b", settings, {});
    FAIL() << "no error";
  } catch (const bqsim::Error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("\"integrator\""), std::string::npos) << message;
    for (const std::string_view type : bqsim::builtinBlockTypes()) {
      EXPECT_NE(message.find(type), std::string::npos) << message;
    }
  }
}

// --- Settings refused, each once ------------------------------------------

struct RefusalCase {
  std::string type;
  Entries settings;
  std::string blamed;  // the key the message must start with
  // The cases that hang on whole samples set 0.1 here; the rest do not depend on the base and keep
  // 1.0.
  double base = 1.0;
};

TEST(BuiltinBlocks, RefuseBadSettingsNamingThem) {
  // Where two settings disagree, the expected key fixes which one is blamed: limits of 2 and 1
  // blame "upper", three initial values for a width of 2 blame "initial". NaN has cases of its own
  // because a test such as period <= 0 is false for it. A dead time of 0.25 on a base of 0.1 is
  // 2.5 samples.
  const std::vector<RefusalCase> cases{
      {"gain", {{"k", 1.0}, {"period", 0.0}}, "period"},
      {"gain", {{"k", 1.0}, {"period", -1.0}}, "period"},
      {"gain", {{"k", 1.0}, {"period", std::nan("")}}, "period"},
      {"gain", {{"k", HUGE_VAL}}, "k"},
      {"gain", {{"k", 1.0}, {"width", n(0)}}, "width"},
      {"constant", {{"value", v({})}}, "value"},
      {"step", {{"time", std::nan("")}}, "time"},
      // Half of 0.3 is 1.5 samples of 0.1.
      {"square", {{"wave_period", 0.3}}, "wave_period", 0.1},
      {"square", {{"wave_period", 0.4}, {"delay", 0.05}}, "delay", 0.1},
      {"square", {{"wave_period", 0.4}, {"delay", -0.1}}, "delay", 0.1},
      {"prbs", {{"amplitude", 1.0}, {"hold", n(0)}}, "hold"},
      {"noise", {{"stddev", -1.0}}, "stddev"},
      {"sum", {{"signs", std::string("")}}, "signs"},
      {"sum", {{"signs", std::string("+*")}}, "signs"},
      {"saturation", {{"lower", 2.0}, {"upper", 1.0}}, "upper"},
      {"saturation", {{"lower", std::nan("")}, {"upper", 1.0}}, "lower"},
      {"unit_delay", {{"initial", v({1, 2, 3})}, {"width", n(2)}}, "initial"},
      {"delay", {{"samples", n(0)}}, "samples"},
      {"discrete_tf", {{"num", v({1})}, {"den", v({0, 1})}}, "den"},
      {"discrete_tf", {{"num", v({})}, {"den", v({1})}}, "num"},
      {"process", {{"num", v({1})}, {"den", v({0, 1})}}, "den"},
      {"process", {{"num", v({1, 2, 3})}, {"den", v({1, 1})}}, "num"},
      {"process", {{"num", v({std::nan("")})}, {"den", v({1, 1})}}, "num"},
      {"process", {{"num", v({1})}, {"den", v({1, 1})}, {"dead_time", 0.25}}, "dead_time", 0.1},
      {"process", {{"num", v({1})}, {"den", v({1, 1})}, {"dead_time", -0.1}}, "dead_time", 0.1},
      // Dead time counts the block's own samples, here 0.2 each.
      {"process",
       {{"num", v({1})}, {"den", v({1, 1})}, {"period", 0.2}, {"dead_time", 0.1}},
       "dead_time",
       0.1},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} blaming {}", c.type, c.blamed));
    // Built without make(), as the refusal is expected from makeBuiltinBlock() itself and there
    // should be no block to start.
    FakeSettings settings(c.settings);
    try {
      bqsim::makeBuiltinBlock(c.type, "b", settings, bqsim::BuildContext{c.base});
      ADD_FAILURE() << "no error";
    } catch (const bqsim::Error& e) {
      // rfind() with position 0 tests for a prefix. FakeSettings::fail() writes "key: reason", so
      // this also rejects "missing ...", "block: ..." and a refusal that blames another key.
      EXPECT_EQ(std::string(e.what()).rfind(c.blamed + ": ", 0), 0u) << e.what();
    }
  }
}

// --- Sources ----------------------------------------------------------------

TEST(BuiltinBlocks, StepSwitchesAtTheFirstHitAtOrAfterItsTime) {
  // Hit 3 comes at 3 · 0.1, which as a double is 0.30000000000000004, just past 0.3; the switch
  // belongs at sample 3 and not one later.
  const Built b = make("step", {{"time", 0.3}, {"before", 2.0}, {"after", -1.0}}, 0.1);
  EXPECT_EQ(run(b, 6), v({2, 2, 2, -1, -1, -1}));
}

struct SquareCase {
  double base, period, wavePeriod, delay;
  // These are the delay and half the wave period, divided by the base: 0.5 and 2.0 on a base of
  // 0.1 give 5 and 10.
  std::int64_t firstHigh, halfHits;  // in base periods
};

// Over a long run the switches stay on exact hits, where a time compared
// with an accumulated sum of periods would drift by a hit sooner or later.
TEST(BuiltinBlocks, SquareSwitchesAtExactHitsOverLongRuns) {
  const std::vector<SquareCase> cases{
      {0.1, 0.1, 2.0, 0.5, 5, 10},
      {0.1, 0.2, 2.0, 0.4, 4, 10},  // runs at every other hit
      {0.01, 0.01, 0.06, 0.0, 0, 3},
  };
  constexpr std::int64_t kHits = 400'000;
  for (const SquareCase& c : cases) {
    SCOPED_TRACE(fmt::format("wave period {} at {}", c.wavePeriod, c.period));
    const Built b = make("square",
                         {{"low", -1.0},
                          {"high", 2.0},
                          {"wave_period", c.wavePeriod},
                          {"delay", c.delay},
                          {"period", c.period}},
                         c.base);
    const std::int64_t step = hitsPerSample(b);
    std::vector<std::int64_t> switches;
    // Starts at the low level, so a wave that is high from hit 0 on, as in the case without delay,
    // records hit 0 as its first switch.
    double last = -1.0;
    for (std::int64_t hit = 0; hit < kHits; hit += step) {
      // The loop steps over the hits that are not the block's own, and update() is left out: the
      // level must follow from the hit that is passed in, without any state moved on by update().
      b.block->outputs(hit, static_cast<double>(hit) * c.base);
      const double y = b.block->output(0)[0];
      ASSERT_TRUE(y == -1.0 || y == 2.0);
      if (y != last) switches.push_back(hit);
      last = y;
    }
    std::vector<std::int64_t> expected;
    // Up and down switches alternate at equal distances, so one arithmetic series covers both: 5,
    // 15, 25 and so on in the first case.
    for (std::int64_t hit = c.firstHigh; hit < kHits; hit += c.halfHits) expected.push_back(hit);
    EXPECT_EQ(switches, expected);
  }
}

TEST(BuiltinBlocks, PrbsIsReproducibleBySeedAndHoldsItsLevel) {
  // The levels are offset ± amplitude, here 1.5 and 0.5. Holding each draw for 3 samples turns
  // 30,000 samples into 10,000 draws.
  const Entries settings{{"amplitude", 0.5}, {"offset", 1.0}, {"hold", n(3)}, {"seed", n(7)}};
  const auto a = run(make("prbs", settings), 30'000);
  EXPECT_EQ(a, run(make("prbs", settings), 30'000));
  Entries other = settings;
  other["seed"] = n(8);
  const auto b = run(make("prbs", other), 30'000);
  int changes = 0;
  int high = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    ASSERT_TRUE(a[k] == 1.5 || a[k] == 0.5) << a[k];
    if (k > 0 && a[k] != a[k - 1]) {
      ++changes;
      EXPECT_EQ(k % 3, 0u) << "switched inside a hold at sample " << k;
    }
    high += a[k] == 1.5;
  }
  // The number of high draws has a standard deviation of sqrt(10,000 / 4) = 50, which is 150
  // samples at 3 per draw, so the margin is four of them. For the changes below, 300 is six times
  // 50. The seed is fixed, so the figures do not vary from run to run.
  EXPECT_NEAR(high, 15'000, 600);
  EXPECT_NEAR(changes, 5'000, 300);  // half of the 10^4 chances to switch
  EXPECT_NE(a, b);
}

// The sequence is part of every model's expected output: pin its start.
TEST(BuiltinBlocks, PrbsSequenceIsPinned) {
  std::string text;
  // Seed, offset and hold are left out, so the string also pins their defaults: changing one of
  // those would alter it just as a new generator would.
  for (const double y : run(make("prbs", {{"amplitude", 1.0}}), 32)) text += y > 0 ? '+' : '-';
  EXPECT_EQ(text, "+-----++--+++-+--+------+--++--+");
}

TEST(BuiltinBlocks, NoiseIsReproducibleBySeedWithTheGivenMoments) {
  const Entries settings{{"stddev", 2.0}, {"mean", 0.5}, {"seed", n(3)}};
  constexpr int kSamples = 100'000;
  const auto a = run(make("noise", settings), kSamples);
  EXPECT_EQ(a, run(make("noise", settings), kSamples));
  Entries other = settings;
  other["seed"] = n(4);
  EXPECT_NE(a, run(make("noise", other), kSamples));

  double sum = 0.0;
  for (const double y : a) sum += y;
  const double mean = sum / kSamples;
  double squares = 0.0;
  for (const double y : a) squares += (y - mean) * (y - mean);
  // Divides by n - 1 because the mean was estimated from the same samples.
  const double stddev = std::sqrt(squares / (kSamples - 1));
  // About five standard errors of each estimate.
  EXPECT_NEAR(mean, 0.5, 0.03);
  // The standard error of the deviation is 2 / sqrt(2 · 100,000) ≈ 0.0045, against 2 /
  // sqrt(100,000) ≈ 0.0063 for the mean, hence the narrower margin here.
  EXPECT_NEAR(stddev, 2.0, 0.025);
}

// Switched off at `until`: the mid level (or the mean) from that time on, and
// the same values as without it before.
TEST(BuiltinBlocks, RandomSourcesStopAtUntil) {
  struct Case {
    const char* type;
    Entries settings;
    double rest;
  };
  const Case cases[] = {
      {"prbs", {{"amplitude", 0.5}, {"offset", 1.0}}, 1.0},
      {"noise", {{"stddev", 2.0}, {"mean", 0.5}}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto free = run(make(c.type, c.settings), 40);
    Entries stopped = c.settings;
    // At a base of 1.0 sample k is at time k, so samples 0 to 24 are still drawn and sample 25,
    // exactly at the limit, is already at rest.
    stopped["until"] = 25.0;
    const auto y = run(make(c.type, stopped), 40);
    for (std::size_t k = 0; k < y.size(); ++k) {
      EXPECT_EQ(y[k], k < 25 ? free[k] : c.rest) << "sample " << k;
    }
    stopped["until"] = std::nan("");
    try {
      // The refusal must come while the block is built: NaN compares false with any time, so later
      // on the limit would simply not take effect.
      make(c.type, stopped);
      ADD_FAILURE() << "until = nan accepted";
    } catch (const bqsim::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("until", 0), 0u) << e.what();
    }
  }
}

TEST(BuiltinBlocks, NoiseDrawsOncePerOwnSample) {
  // At twice the base period the block sees hits 0, 2, 4...: the same
  // values as at the base period, one per sample of its own.
  const auto fast = run(make("noise", {{"stddev", 1.0}}, 0.5), 20);
  // Both runs take 20 samples, but the second spans hits 0 to 38 in steps of 2. A block that
  // derived its draws from the hit number would give other values.
  EXPECT_EQ(fast, run(make("noise", {{"stddev", 1.0}, {"period", 1.0}}, 0.5), 20));
}

TEST(BuiltinBlocks, CsvPlaysAColumnThenHoldsItsLastValue) {
  const bqtest::TempDir dir;
  dir.write("in.csv", "time,u,y\n0,1,10\n1,2,20\n2,3,30\n");
  const Entries settings{{"file", std::string("in.csv")}, {"column", std::string("y")}};
  // Three rows for five samples: samples 3 and 4 lie past the end and repeat the 30.
  EXPECT_EQ(run(make("csv", settings, 1.0, dir.path()), 5), v({10, 20, 30, 30, 30}));
  // Row k at the block's k-th hit, whatever the base period.
  Entries slow = settings;
  slow["period"] = 2.0;
  EXPECT_EQ(run(make("csv", slow, 1.0, dir.path()), 4), v({10, 20, 30, 30}));

  Entries missing = settings;
  missing["column"] = std::string("w");
  FakeSettings refused(missing, dir.path());
  try {
    bqsim::makeBuiltinBlock("csv", "b", refused, {});
    FAIL() << "no error";
  } catch (const bqsim::Error& e) {
    const std::string message = e.what();
    // The file itself is fine, so the blame has to fall on "column", with the wanted name quoted
    // and the header's names listed to choose from.
    EXPECT_EQ(message.rfind("column: ", 0), 0u) << message;
    EXPECT_NE(message.find("\"w\""), std::string::npos) << message;
    EXPECT_NE(message.find("time, u, y"), std::string::npos) << message;
  }
}

// --- Math -------------------------------------------------------------------

TEST(BuiltinBlocks, SumAppliesOneSignPerInput) {
  const Built b = make("sum", {{"signs", std::string("+-+")}, {"width", n(2)}});
  // Each port and element gets its own value, which run() could not do, so a swapped port or
  // element would show: 1 - 10 + 100 = 91 and 2 - 20 + 200 = 182.
  const std::vector<std::vector<double>> inputs{{1, 2}, {10, 20}, {100, 200}};
  for (int port = 0; port < 3; ++port) {
    for (int i = 0; i < 2; ++i) b.block->input(port, i) = inputs[port][i];
  }
  b.block->outputs(0, 0.0);
  EXPECT_EQ(std::vector<double>(b.block->output(0).begin(), b.block->output(0).end()),
            v({91, 182}));
}

TEST(BuiltinBlocks, GainAndSaturationActElementwiseAndLetNanThrough) {
  // Below, on, between and above the limits -1 and 2, then both infinities and NaN. The width is
  // taken from this list, so a value added here needs one more entry in each of the wanted lists
  // below.
  const std::vector<double> u{-5, -1, 0.5, 2, 7, -HUGE_VAL, HUGE_VAL, std::nan("")};
  const Entries width{{"width", n(static_cast<std::int64_t>(u.size()))}};
  const auto apply = [&](const std::string& type, Entries settings) {
    settings.insert(width.begin(), width.end());
    const Built b = make(type, settings);
    for (std::size_t i = 0; i < u.size(); ++i) b.block->input(0, static_cast<int>(i)) = u[i];
    b.block->outputs(0, 0.0);
    return std::vector<double>(b.block->output(0).begin(), b.block->output(0).end());
  };
  const auto saturated = apply("saturation", {{"lower", -1.0}, {"upper", 2.0}});
  const auto gained = apply("gain", {{"k", -2.0}});
  const std::vector<double> wantSaturated{-1, -1, 0.5, 2, 2, -1, 2, std::nan("")};
  const std::vector<double> wantGained{10, 2, -1, -4, -14, HUGE_VAL, -HUGE_VAL, std::nan("")};
  for (std::size_t i = 0; i < u.size(); ++i) {
    // sameDouble() instead of ==, because the last wanted value is NaN and NaN is not equal to
    // itself.
    EXPECT_TRUE(sameDouble(saturated[i], wantSaturated[i])) << i << ": " << saturated[i];
    EXPECT_TRUE(sameDouble(gained[i], wantGained[i])) << i << ": " << gained[i];
  }
}

// --- Delays -----------------------------------------------------------------

struct DelayCase {
  std::string type;
  Entries settings;
  int samples;
  std::vector<double> initial;
};

TEST(BuiltinBlocks, DelaysGiveTheInputOfNSamplesAgo) {
  // The first case spreads one initial value over the width of 2; the second and third take their
  // width from the length of the list; the last has no initial value and must start from 0.
  const std::vector<DelayCase> cases{
      {"unit_delay", {{"initial", 5.0}, {"width", n(2)}}, 1, {5, 5}},
      {"unit_delay", {{"initial", v({1, 2})}}, 1, {1, 2}},
      {"delay", {{"samples", n(3)}, {"initial", v({1, 2})}}, 3, {1, 2}},
      {"delay", {{"samples", n(7)}}, 7, {0}},
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.type, c.samples));
    const Built b = make(c.type, c.settings);
    Block& block = *b.block;
    const int width = block.inputWidth(0);
    ASSERT_EQ(width, static_cast<int>(c.initial.size()));
    // Gives a different value for each sample and element, so reading one sample too early or the
    // wrong element cannot pass. With 3 samples of delay, sample 5 of element 1 must be u(2, 1) =
    // 21.
    const auto u = [](int k, int i) { return 10.0 * k + i; };
    // Thirty samples take even the delay of 7 round its length four times, beyond the first
    // filling.
    for (int k = 0; k < 30; ++k) {
      for (int i = 0; i < width; ++i) block.input(0, i) = u(k, i);
      block.outputs(k, k);
      for (int i = 0; i < width; ++i) {
        const double want = k < c.samples ? c.initial[i] : u(k - c.samples, i);
        ASSERT_EQ(block.output(0)[i], want) << "sample " << k << " element " << i;
      }
      block.update(k, k);
    }
  }
}

// --- Discrete transfer functions ----------------------------------------

struct DiscreteTfCase {
  std::vector<double> num, den;  // ascending powers of z^-1
  std::function<double(int)> impulse;
};

TEST(BuiltinBlocks, DiscreteTfFollowsItsDifferenceEquation) {
  // In the first case 1 / (1 - 0.5 z^-1) gives 0.5^k and the numerator adds 0.5 · 0.5^(k-1), so
  // from k = 1 on the sum is 2 · 0.5^k: 1, 0.5, 0.25. Only the term at k = 0 lacks the second
  // part.
  const std::vector<DiscreteTfCase> cases{
      // (1 + 0.5 z^-1) / (1 - 0.5 z^-1), given unnormalised.
      {{2, 1}, {2, -1}, [](int k) { return k == 0 ? 1.0 : 2.0 * std::pow(0.5, k); }},
      // z^-1 / (1 - 0.5 z^-1): no feedthrough.
      {{0, 1}, {1, -0.5}, [](int k) { return k == 0 ? 0.0 : std::pow(0.5, k - 1); }},
      // A finite impulse response, longer than the denominator.
      {{1, 2, 3}, {1}, [](int k) { return k < 3 ? k + 1.0 : 0.0; }},
  };
  for (const DiscreteTfCase& c : cases) {
    SCOPED_TRACE(fmt::format("num {} den {}", c.num, c.den));
    const auto y = run(make("discrete_tf", {{"num", c.num}, {"den", c.den}}), 20,
                       [](int k) { return k == 0 ? 1.0 : 0.0; });
    for (int k = 0; k < 20; ++k) EXPECT_NEAR(y[k], c.impulse(k), 1e-15) << "sample " << k;
  }
}

// --- Zero-order-hold discretisation -----------------------------------------

TEST(Zoh, FirstOrderLagAndDoubleIntegratorHaveTheirKnownCoefficients) {
  for (const double T : {0.001, 0.1, 1.0, 5.0}) {
    SCOPED_TRACE(T);
    const double pole = std::exp(-T);
    const double gain = -std::expm1(-T);  // 1 - e^-T without cancellation
    // Scaled numerator and denominator: the same process.
    const auto lag = bqsim::discretiseZoh(v({3}), v({3, 3}), T);
    ASSERT_EQ(lag.den.size(), 2u);
    ASSERT_EQ(lag.num.size(), 2u);
    EXPECT_EQ(lag.den[0], 1.0);
    EXPECT_NEAR(lag.den[1], -pole, 1e-14 * pole);
    // Exactly zero, not merely small: a leftover here would read as direct feedthrough in a
    // process that has none.
    EXPECT_EQ(lag.num[0], 0.0);
    EXPECT_NEAR(lag.num[1], gain, 1e-14 * gain);

    // 1/s^2: (T^2/2) (z + 1) / (z - 1)^2.
    const auto doubleIntegrator = bqsim::discretiseZoh(v({1}), v({1, 0, 0}), T);
    // At T = 0.001 this is 5e-7, so the margins below are scaled by it; a fixed 1e-12 would allow
    // a relative error of 2e-6.
    const double h = T * T / 2;
    ASSERT_EQ(doubleIntegrator.num.size(), 3u);
    EXPECT_NEAR(doubleIntegrator.den[1], -2.0, 1e-14);
    EXPECT_NEAR(doubleIntegrator.den[2], 1.0, 1e-14);
    EXPECT_NEAR(doubleIntegrator.num[0], 0.0, 1e-14 * h);
    EXPECT_NEAR(doubleIntegrator.num[1], h, 1e-12 * h);
    EXPECT_NEAR(doubleIntegrator.num[2], h, 1e-12 * h);
  }
}

struct StepCase {
  std::string name;
  std::vector<double> num, den;  // descending powers of s
  double period;
  std::function<double(double)> step;  // the continuous step response
};

// A zero-order hold is exact for a step input, so both the discrete
// transfer function and the process block must hit the analytic step
// response of the continuous process at every sample.
TEST(Zoh, StepResponseMatchesTheContinuousOneAtEverySample) {
  const double zeta = 0.2;
  const double wd = std::sqrt(1 - zeta * zeta);
  // Each response is the inverse transform of num / (den · s). For 1 / ((s + 1)(s + 2)) the
  // partial fractions are 0.5 / s - 1 / (s + 1) + 0.5 / (s + 2), which give the three terms of the
  // first case.
  const std::vector<StepCase> cases{
      {"two real poles",
       {1},
       {1, 3, 2},
       0.1,
       [](double t) { return 0.5 - std::exp(-t) + 0.5 * std::exp(-2 * t); }},
      {"a zero",
       {2, 1},
       {1, 3, 2},
       0.2,
       [](double t) { return 0.5 + std::exp(-t) - 1.5 * std::exp(-2 * t); }},
      {"triple pole",
       {1},
       {1, 3, 3, 1},
       0.25,
       [](double t) { return 1 - std::exp(-t) * (1 + t + t * t / 2); }},
      {"lightly damped pair",
       {1},
       {1, 2 * zeta, 1},
       0.3,
       [=](double t) {
         return 1 - std::exp(-zeta * t) * (std::cos(wd * t) + zeta / wd * std::sin(wd * t));
       }},
      {"double integrator", {1}, {1, 0, 0}, 0.5, [](double t) { return t * t / 2; }},
      {"not strictly proper", {1, 0}, {1, 1}, 0.2, [](double t) { return std::exp(-t); }},
  };
  constexpr int kSamples = 80;
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tf = bqsim::discretiseZoh(c.num, c.den, c.period);
    ASSERT_EQ(tf.den.size(), c.den.size());
    ASSERT_EQ(tf.num.size(), c.den.size());
    EXPECT_EQ(tf.den[0], 1.0);
    std::vector<double> y(kSamples);
    for (int k = 0; k < kSamples; ++k) {
      double sum = 0.0;
      // Samples before k = 0 count as zero, so the sum stops at i = k. A strictly proper process
      // has num[0] = 0 and therefore y[0] = 0.
      for (std::size_t i = 0; i < tf.num.size() && static_cast<int>(i) <= k; ++i) {
        sum += tf.num[i];  // u = 1 at every sample
        if (i > 0) sum -= tf.den[i] * y[k - i];
      }
      y[k] = sum;
    }
    const Built b =
        make("process", {{"num", c.num}, {"den", c.den}, {"period", c.period}}, c.period);
    const auto block = run(b, kSamples, [](int) { return 1.0; });
    const auto* process = dynamic_cast<const bqsim::ProcessBlock*>(b.block.get());
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->deadTimeSamples(), 0);
    // Exact equality: the block has to run on the very coefficients that discretiseZoh() returns
    // for the same arguments.
    EXPECT_EQ(process->discrete().num, tf.num);
    EXPECT_EQ(process->discrete().den, tf.den);
    for (int k = 0; k < kSamples; ++k) {
      const double want = c.step(k * c.period);
      // Absolute for values below 1 and relative above: the double integrator reaches t = 39.5 and
      // 780.125, where 1e-12 alone would be finer than doubles can follow.
      const double tolerance = 1e-12 * std::fmax(1.0, std::fabs(want));
      EXPECT_NEAR(y[k], want, tolerance) << "transfer function, sample " << k;
      EXPECT_NEAR(block[k], want, tolerance) << "process block, sample " << k;
    }
  }
}

TEST(Zoh, DeadTimeDelaysTheOutputByWholeSamples) {
  const Entries plant{{"num", v({1, 0.5})}, {"den", v({1, 3, 3, 1})}, {"period", 0.1}};
  Entries delayed = plant;
  delayed["dead_time"] = 0.3;
  // A sine with a pulse at each seventh sample does not repeat under a small shift, so a delay
  // that is off by one sample shows.
  const auto u = [](int k) { return std::sin(0.3 * k) + (k % 7 == 0 ? 1.0 : 0.0); };
  const Built b = make("process", delayed, 0.1);
  const auto y = run(make("process", plant, 0.1), 200, u);
  const auto yd = run(b, 200, u);
  EXPECT_EQ(dynamic_cast<const bqsim::ProcessBlock&>(*b.block).deadTimeSamples(), 3);
  // Compared exactly, since dead time must shift the samples of the plain process and not change
  // their arithmetic.
  for (int k = 0; k < 200; ++k) EXPECT_EQ(yd[k], k < 3 ? 0.0 : y[k - 3]) << "sample " << k;
}

// --- Runs ---------------------------------------------------------------------

TEST(BuiltinBlocks, StartBeginsARunAfresh) {
  const std::vector<std::pair<std::string, Entries>> cases{
      {"unit_delay", {{"initial", 3.0}}},
      {"delay", {{"samples", n(4)}}},
      {"discrete_tf", {{"num", v({0, 1})}, {"den", v({1, -0.9})}}},
      {"process", {{"num", v({1})}, {"den", v({1, 2, 1})}, {"dead_time", 2.0}}},
      {"prbs", {{"amplitude", 1.0}}},
      {"noise", {{"stddev", 1.0}}},
  };
  const auto u = [](int k) { return std::cos(0.7 * k); };
  for (const auto& [type, settings] : cases) {
    SCOPED_TRACE(type);
    // make() has already started the block, so the first run is the reference. After terminate()
    // and start() states, delay lines and random generators must all be back at their beginning
    // for the second run to equal it bit for bit.
    const Built b = make(type, settings);
    const auto first = run(b, 50, u);
    b.block->terminate();
    b.block->start();
    EXPECT_EQ(run(b, 50, u), first);
  }
}

}  // namespace
