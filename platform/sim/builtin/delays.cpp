// Delays of whole samples: their output at a hit comes from earlier hits
// only, so they have no direct feedthrough and break loops.
#include <fmt/format.h>

#include <algorithm>

#include "blocks.hpp"

namespace bqsim::builtin {

namespace {

// A ring of `samples` past inputs, allocated once: the output is the oldest
// entry, which update() then overwrites with the current input.
class TransportDelay final : public FixedBlock<TransportDelay> {
 public:
  TransportDelay(BlockSetup setup, std::int64_t samples, std::vector<double> initial)
      : FixedBlock(std::move(setup), PortLayout{{static_cast<int>(initial.size())},
                                                {false},
                                                {static_cast<int>(initial.size())}}),
        initial_(std::move(initial)),
        ring_(static_cast<std::size_t>(samples) * initial_.size()),
        entries_(ring_.size()) {
    reset();
  }
  void start() override { reset(); }
  void outputs(std::int64_t, double) override {
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(slot_), initial_.size(),
                out(0).begin());
  }
  bool updates() const override { return true; }
  void update(std::int64_t, double) override {
    std::ranges::copy(in(0), ring_.begin() + static_cast<std::ptrdiff_t>(slot_));
    slot_ += initial_.size();
    if (slot_ == ring_.size()) slot_ = 0;
  }
  // One element, the common case, without the copy loops.
  HitCall outputsCall(HitKey key) override {
    if (initial_.size() != 1) return FixedBlock::outputsCall(key);
    return {[](void* self, std::int64_t, double) {
              auto& block = *static_cast<TransportDelay*>(self);
              block.y0() = block.ring_[block.slot_];
            },
            this};
  }
  HitCall updateCall(HitKey key) override {
    if (initial_.size() != 1) return FixedBlock::updateCall(key);
    // A unit delay's one entry is always the oldest: its slot stays 0.
    if (entries_ == 1) {
      return {[](void* self, std::int64_t, double) {
                auto& block = *static_cast<TransportDelay*>(self);
                block.ring_[0] = block.nearRead(0)[0];
              },
              this};
    }
    return {[](void* self, std::int64_t, double) {
              auto& block = *static_cast<TransportDelay*>(self);
              block.ring_[block.slot_] = block.nearRead(0)[0];
              if (++block.slot_ == block.entries_) block.slot_ = 0;
            },
            this};
  }

 private:
  void reset() {
    for (std::size_t i = 0; i < ring_.size(); i += initial_.size()) {
      std::ranges::copy(initial_, ring_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    slot_ = 0;
  }

  std::vector<double> initial_;
  std::vector<double> ring_;
  std::size_t entries_;   // ring_.size(), kept where the hit reads it
  std::size_t slot_ = 0;  // first element of the oldest entry
};

}  // namespace

std::unique_ptr<Block> makeUnitDelay(BlockSetup setup, Settings& settings) {
  return std::make_unique<TransportDelay>(std::move(setup), 1, initialSignal(settings));
}

std::unique_ptr<Block> makeDelay(BlockSetup setup, Settings& settings) {
  // The ring holds samples × width doubles; past this many, the model more
  // likely wants a slower sample period than a gigabyte of history.
  constexpr std::int64_t kMaxValues = std::int64_t{1} << 24;
  const std::int64_t samples = settings.integer("samples");
  if (samples < 1 || samples > kMaxValues) {
    settings.fail("samples", fmt::format("must be a whole number from 1 to {}", kMaxValues));
  }
  std::vector<double> initial = initialSignal(settings);
  if (samples * static_cast<std::int64_t>(initial.size()) > kMaxValues) {
    settings.fail("samples", fmt::format("times the width ({}) must not exceed {}", initial.size(),
                                         kMaxValues));
  }
  return std::make_unique<TransportDelay>(std::move(setup), samples, std::move(initial));
}

}  // namespace bqsim::builtin
