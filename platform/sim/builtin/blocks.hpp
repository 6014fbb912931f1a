// What the built-in blocks share: port storage fixed at construction, the
// common settings, and one maker per block type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bqsim/block.hpp"
#include "bqsim/settings.hpp"

namespace bqsim::builtin {

struct PortLayout {
  std::vector<int> inputWidths;
  std::vector<bool> feedthrough;  // one per input port
  std::vector<int> outputWidths;
};

// What every block gets from the factory besides its own settings.
struct BlockSetup {
  std::string name;
  double period = 1.0;
  // Base periods per sample of this block: the block runs at hits 0, n, 2n...
  std::int64_t hitsPerSample = 1;
};

// Port storage sized once, so the addresses handed to the scheduler stay
// valid and no hit allocates. Self is the block's final class, whose own
// outputs() and update() the hit calls run; Interface is Block, or a subclass
// of it that tells more (ProcessBlock).
template <class Self, class Interface = Block>
class FixedBlock : public Interface {
 public:
  FixedBlock(BlockSetup setup, const PortLayout& layout)
      : Interface(std::move(setup.name)), period_(setup.period), feedthrough_(layout.feedthrough) {
    for (const int width : layout.inputWidths) inputs_.emplace_back(width, 0.0);
    for (const int width : layout.outputWidths) outputs_.emplace_back(width, 0.0);
    for (const auto& input : inputs_) reads_.push_back(input.data());
    for (std::size_t p = 0; p < reads_.size() && p < near_.size(); ++p) near_[p] = reads_[p];
    singleY0_ = !outputs_.empty() && outputs_[0].size() == 1;
  }

  int numInputPorts() const override { return static_cast<int>(inputs_.size()); }
  int inputWidth(int port) const override { return static_cast<int>(inputs_[port].size()); }
  bool directFeedthrough(int port) const override { return feedthrough_[port]; }
  int numOutputPorts() const override { return static_cast<int>(outputs_.size()); }
  int outputWidth(int port) const override { return static_cast<int>(outputs_[port].size()); }
  double samplePeriod() const override { return period_; }
  double& input(int port, int element) override { return inputs_[port][element]; }
  std::span<const double> output(int port) const override {
    if (port == 0 && singleY0_) return {&y0_, 1};
    return outputs_[port];
  }
  bool readFrom(int port, const double* source) override {
    reads_[port] = source;
    if (port < kNear) near_[static_cast<std::size_t>(port)] = source;
    return true;
  }

  void start() override {}
  // A block with an update of its own says so in updates() too.
  void update(std::int64_t, double) override {}
  bool updates() const override { return false; }
  void terminate() override {}
  Block::HitCall outputsCall(HitKey) override { return outputsOf(static_cast<Self&>(*this)); }
  Block::HitCall updateCall(HitKey) override { return updateOf(static_cast<Self&>(*this)); }

 protected:
  std::span<const double> in(int port) const {
    const auto p = static_cast<std::size_t>(port);
    return {port < kNear ? near_[p] : reads_[p], inputs_[p].size()};
  }
  // Where each input port is read: its storage, or the output feeding it.
  const double* const* reads() const { return reads_.data(); }
  // The same for one of the first ports, kept in the block: one load nearer.
  const double* nearRead(int port) const { return near_[static_cast<std::size_t>(port)]; }
  std::span<double> out(int port) {
    if (port == 0 && singleY0_) return {&y0_, 1};
    return outputs_[port];
  }
  // Output port 0 when its width is 1, which the block keeps in itself so
  // that the hit writes it without a load; only such blocks use it.
  double& y0() { return y0_; }

 private:
  static constexpr int kNear = 2;
  double period_;
  std::vector<bool> feedthrough_;
  std::vector<std::vector<double>> inputs_;
  std::vector<const double*> reads_;  // one per input port
  std::array<const double*, kNear> near_{};
  std::vector<std::vector<double>> outputs_;
  double y0_ = 0.0;
  bool singleY0_ = false;
};

// Checked reads of settings; each refuses through settings.fail.
double finiteNumber(Settings& settings, std::string_view key, std::optional<double> fallback = {});
std::vector<double> finiteNumbers(Settings& settings, std::string_view key,
                                  std::optional<std::vector<double>> fallback = {});
// The setting `width`: an integer of at least 1.
int width(Settings& settings, int fallback = 1);
// `value` (the setting `key`, or a time derived from it) as a whole number of
// `unit`s, at least `minimum`, by the period rule (bqsim/period_rule.hpp).
// unitName says what the unit is.
std::int64_t wholeMultiple(Settings& settings, std::string_view key, double value, double unit,
                           std::int64_t minimum, std::string_view unitName);
// `initial` (default 0) and `width` (default the length of `initial`) of a
// delayed signal: one value for all elements, or one per element.
std::vector<double> initialSignal(Settings& settings);

using Maker = std::unique_ptr<Block> (*)(BlockSetup setup, Settings& settings);

std::unique_ptr<Block> makeConstant(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeStep(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeSquare(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makePrbs(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeNoise(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeCsvSource(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeSum(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeGain(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeSaturation(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeUnitDelay(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeDelay(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeDiscreteTf(BlockSetup setup, Settings& settings);
std::unique_ptr<Block> makeProcess(BlockSetup setup, Settings& settings);

}  // namespace bqsim::builtin
