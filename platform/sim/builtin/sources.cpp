// Blocks without inputs: their output at a hit follows from the hit (or its
// time) alone, never from a sum accumulated over hits.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks.hpp"
#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "random.hpp"

namespace bqsim::builtin {

namespace {

PortLayout sourcePorts(int width) { return {{}, {}, {width}}; }

class Constant final : public FixedBlock<Constant> {
 public:
  Constant(BlockSetup setup, std::vector<double> value)
      : FixedBlock(std::move(setup), sourcePorts(static_cast<int>(value.size()))),
        value_(std::move(value)) {}
  void outputs(std::int64_t, double) override { std::ranges::copy(value_, out(0).begin()); }

 private:
  std::vector<double> value_;
};

class Step final : public FixedBlock<Step> {
 public:
  Step(BlockSetup setup, double time, double before, double after)
      : FixedBlock(std::move(setup), sourcePorts(1)), time_(time), before_(before), after_(after) {}
  void outputs(std::int64_t, double t) override { y0() = t >= time_ ? after_ : before_; }

 private:
  double time_, before_, after_;
};

// Levels from the hit counter in whole base periods, so that the switch
// falls on the same hit after 10^9 periods as after one.
class Square final : public FixedBlock<Square> {
 public:
  Square(BlockSetup setup, double low, double high, std::int64_t halfHits, std::int64_t delayHits)
      : FixedBlock(std::move(setup), sourcePorts(1)),
        levels_{low, high},
        halfHits_(halfHits),
        waveHits_(2 * halfHits),
        delayHits_(delayHits) {}
  // The phase steps on from the last call when the hit follows it, saving
  // a division per hit; any other hit computes it afresh.
  void outputs(std::int64_t hit, double) override {
    // The hit after the last is past the delay: its phase is one step on.
    if (hit == nextHit_) [[likely]] {
      nextHit_ = hit + 1;
      if (++phase_ == waveHits_) phase_ = 0;
      y0() = levels_[phase_ < halfHits_];
      return;
    }
    bool high = false;
    if (hit >= delayHits_) {
      phase_ = (hit - delayHits_) % waveHits_;
      nextHit_ = hit + 1;
      high = phase_ < halfHits_;
    }
    y0() = levels_[high];
  }

 private:
  double levels_[2];  // low, high
  std::int64_t halfHits_, waveHits_, delayHits_;
  std::int64_t nextHit_ = -1;  // the hit after the last one at or past the delay
  std::int64_t phase_ = 0;     // (that hit - delayHits_) modulo the wave period
};

// A generator's draws are sequential, so the block draws forward up to the
// draw the hit asks for: the output depends on the hit, not on how often
// outputs() was called at it.
class Prbs final : public FixedBlock<Prbs> {
 public:
  Prbs(BlockSetup setup, double amplitude, double offset, std::uint64_t seed, std::int64_t holdHits,
       double until)
      : FixedBlock(std::move(setup), sourcePorts(1)),
        offset_(offset),
        seed_(seed),
        holdHits_(holdHits),
        until_(until),
        levels_{offset - amplitude, offset + amplitude} {
    reset();
  }
  void start() override { reset(); }
  void outputs(std::int64_t hit, double t) override { outputsAt<false>(hit, t); }
  // A new draw at every hit, the common case, needs no division.
  HitCall outputsCall(HitKey key) override {
    if (holdHits_ != 1) return FixedBlock::outputsCall(key);
    return {[](void* self, std::int64_t hit, double t) {
              static_cast<Prbs*>(self)->outputsAt<true>(hit, t);
            },
            this};
  }

 private:
  template <bool EveryHit>
  void outputsAt(std::int64_t hit, double t) {
    if (t >= until_) {
      y0() = offset_;
      return;
    }
    const std::int64_t wanted = EveryHit ? hit : hit / holdHits_;
    // A run calls at hit after hit: one draw, without the loop.
    if (EveryHit && wanted == drawn_ + 1) [[likely]] {
      bit_ = bits_.next();
      drawn_ = wanted;
      y0() = levels_[bit_];
      return;
    }
    for (; drawn_ < wanted; ++drawn_) bit_ = bits_.next();
    y0() = levels_[bit_];
  }
  void reset() {
    bits_ = ShiftRegister31(seed_);
    bit_ = bits_.next();
    drawn_ = 0;
  }

  double offset_;
  std::uint64_t seed_;
  std::int64_t holdHits_;
  double until_;
  double levels_[2];  // low, high
  ShiftRegister31 bits_{0};
  bool bit_ = false;
  std::int64_t drawn_ = 0;
};

class Noise final : public FixedBlock<Noise> {
 public:
  Noise(BlockSetup setup, double mean, double stddev, std::uint64_t seed, double until)
      : FixedBlock(setup, sourcePorts(1)),
        mean_(mean),
        stddev_(stddev),
        seed_(seed),
        hitsPerSample_(setup.hitsPerSample),
        until_(until) {
    reset();
  }
  void start() override { reset(); }
  void outputs(std::int64_t hit, double t) override {
    if (t >= until_) {
      y0() = mean_;
      return;
    }
    for (const std::int64_t wanted = hit / hitsPerSample_; drawn_ < wanted; ++drawn_) {
      value_ = normal_.next();
    }
    y0() = mean_ + stddev_ * value_;
  }

 private:
  void reset() {
    normal_ = NormalSource(seed_);
    value_ = normal_.next();
    drawn_ = 0;
  }

  double mean_, stddev_;
  std::uint64_t seed_;
  std::int64_t hitsPerSample_;
  double until_;
  NormalSource normal_{0};
  double value_ = 0.0;
  std::int64_t drawn_ = 0;
};

class CsvSource final : public FixedBlock<CsvSource> {
 public:
  CsvSource(BlockSetup setup, std::vector<double> values)
      : FixedBlock(setup, sourcePorts(1)),
        values_(std::move(values)),
        hitsPerSample_(setup.hitsPerSample) {}
  void outputs(std::int64_t hit, double) override {
    const std::int64_t last = static_cast<std::int64_t>(values_.size()) - 1;
    y0() = values_[static_cast<std::size_t>(std::min(hit / hitsPerSample_, last))];
  }

 private:
  std::vector<double> values_;
  std::int64_t hitsPerSample_;
};

}  // namespace

std::unique_ptr<Block> makeConstant(BlockSetup setup, Settings& settings) {
  // Any value, NaN and infinities included: a constant is also how a model
  // feeds a block a degenerate input on purpose.
  std::vector<double> value = settings.numbers("value");
  if (value.empty()) settings.fail("value", "must hold at least one number");
  return std::make_unique<Constant>(std::move(setup), std::move(value));
}

std::unique_ptr<Block> makeStep(BlockSetup setup, Settings& settings) {
  const double time = finiteNumber(settings, "time");
  const double before = finiteNumber(settings, "before", 0.0);
  const double after = finiteNumber(settings, "after", 1.0);
  return std::make_unique<Step>(std::move(setup), time, before, after);
}

std::unique_ptr<Block> makeSquare(BlockSetup setup, Settings& settings) {
  const double low = finiteNumber(settings, "low", 0.0);
  const double high = finiteNumber(settings, "high", 1.0);
  const double wavePeriod = finiteNumber(settings, "wave_period");
  const double delay = finiteNumber(settings, "delay", 0.0);
  const std::int64_t halfSamples =
      wholeMultiple(settings, "wave_period", wavePeriod, 2.0 * setup.period, 1,
                    "two sample periods, so that each half is whole samples");
  const std::int64_t delaySamples =
      wholeMultiple(settings, "delay", delay, setup.period, 0, "the block's sample period");
  const std::int64_t hits = setup.hitsPerSample;
  return std::make_unique<Square>(std::move(setup), low, high, halfSamples * hits,
                                  delaySamples * hits);
}

namespace {

// A random source may stop at a time, so that the rest of a run shows the
// loop without it; by default it never does.
double untilTime(Settings& settings) {
  const double until = settings.number("until", std::numeric_limits<double>::infinity());
  if (std::isnan(until)) settings.fail("until", "must be a time, not nan");
  return until;
}

}  // namespace

std::unique_ptr<Block> makePrbs(BlockSetup setup, Settings& settings) {
  const double amplitude = finiteNumber(settings, "amplitude");
  const double offset = finiteNumber(settings, "offset", 0.0);
  const auto seed = static_cast<std::uint64_t>(settings.integer("seed", 1));
  const std::int64_t hold = settings.integer("hold", 1);
  if (hold < 1 || hold > (std::int64_t{1} << 31)) {
    settings.fail("hold", "must be a whole number of samples from 1 to 2^31");
  }
  const std::int64_t holdHits = hold * setup.hitsPerSample;
  return std::make_unique<Prbs>(std::move(setup), amplitude, offset, seed, holdHits,
                                untilTime(settings));
}

std::unique_ptr<Block> makeNoise(BlockSetup setup, Settings& settings) {
  const double stddev = finiteNumber(settings, "stddev");
  if (stddev < 0.0) settings.fail("stddev", "must not be negative");
  const double mean = finiteNumber(settings, "mean", 0.0);
  const auto seed = static_cast<std::uint64_t>(settings.integer("seed", 1));
  return std::make_unique<Noise>(std::move(setup), mean, stddev, seed, untilTime(settings));
}

std::unique_ptr<Block> makeCsvSource(BlockSetup setup, Settings& settings) {
  const std::filesystem::path file = settings.file("file");
  const std::string column = settings.text("column");
  CsvTable table;
  try {
    table = readCsv(file);
  } catch (const Error& e) {
    settings.fail("file", e.what());
  }
  const auto found = std::ranges::find(table.header, column);
  if (found == table.header.end()) {
    // A header may be long: name a few of its columns.
    constexpr std::size_t kShown = 8;
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < std::min(kShown, table.header.size()); ++i) {
      shown.push_back(csvHeaderField(excerpt(table.header[i])));
    }
    if (table.header.size() > kShown) {
      shown.push_back(fmt::format("... ({} in all)", table.header.size()));
    }
    settings.fail("column",
                  fmt::format("{} has no column \"{}\"; its columns are {}", table.file.string(),
                              excerpt(column), fmt::join(shown, ", ")));
  }
  if (table.rows == 0) {
    settings.fail("file", fmt::format("{} has no data rows", table.file.string()));
  }
  const auto index = static_cast<std::size_t>(found - table.header.begin());
  std::vector<double> values(table.rows);
  for (std::size_t row = 0; row < table.rows; ++row) values[row] = table.at(row, index);
  return std::make_unique<CsvSource>(std::move(setup), std::move(values));
}

}  // namespace bqsim::builtin
