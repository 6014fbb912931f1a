// Linear dynamic blocks: a discrete transfer function and a continuous
// process sampled through a zero-order hold. Their state is sized at
// construction; a hit only reads and writes it.
#include <fmt/format.h>

#include <algorithm>

#include "blocks.hpp"
#include "zoh.hpp"

namespace bqsim::builtin {

namespace {

// Transposed direct form II of
//   y(k) = b0 u(k) + ... + bm u(k-m) - a1 y(k-1) - ... - am y(k-m).
class DiscreteTf final : public FixedBlock<DiscreteTf> {
 public:
  DiscreteTf(BlockSetup setup, std::vector<double> b, std::vector<double> a)
      : FixedBlock(std::move(setup), PortLayout{{1}, {b[0] != 0.0}, {1}}),
        b_(std::move(b)),
        a_(std::move(a)),
        state_(b_.size() - 1, 0.0) {}
  void start() override { std::ranges::fill(state_, 0.0); }
  void outputs(std::int64_t, double) override { y0() = current(); }
  bool updates() const override { return true; }
  void update(std::int64_t, double) override {
    const double u = in(0)[0];
    const double y = current();
    const std::size_t m = state_.size();
    for (std::size_t i = 0; i < m; ++i) {
      const double next = i + 1 < m ? state_[i + 1] : 0.0;
      state_[i] = next + b_[i + 1] * u - a_[i + 1] * y;
    }
  }

 private:
  // Without feedthrough the input is not read at all, so that a NaN on it
  // cannot reach the output before the next hit.
  double current() const {
    const double past = state_.empty() ? 0.0 : state_[0];
    return b_[0] != 0.0 ? b_[0] * in(0)[0] + past : past;
  }

  std::vector<double> b_, a_;  // same length m + 1, a_[0] == 1
  std::vector<double> state_;
};

// The dead time delays the input: with zero initial state that equals a
// delay of the output, and it keeps the state-space step free of it.
class Process final : public FixedBlock<Process, ProcessBlock> {
 public:
  Process(BlockSetup setup, ContinuousTransferFunction given, DiscreteStateSpace system,
          int deadTime)
      : FixedBlock(std::move(setup), PortLayout{{1}, {system.d != 0.0 && deadTime == 0}, {1}}),
        given_(std::move(given)),
        discrete_(transferFunction(system)),
        system_(std::move(system)),
        deadTime_(deadTime),
        x_(static_cast<std::size_t>(system_.order), 0.0),
        next_(x_.size(), 0.0),
        pending_(static_cast<std::size_t>(deadTime), 0.0) {
    if (x_.size() <= kInline) {
      std::ranges::copy(system_.phi, small_.phi);
      std::ranges::copy(system_.gamma, small_.gamma);
      std::ranges::copy(system_.c, small_.c);
      state_ = small_.x;
    }
  }

  const DiscreteTransferFunction& discrete() const override { return discrete_; }
  int deadTimeSamples() const override { return deadTime_; }
  const ContinuousTransferFunction& continuous() const override { return given_; }

  void start() override {
    std::ranges::fill(x_, 0.0);
    std::ranges::fill(small_.x, 0.0);
    std::ranges::fill(pending_, 0.0);
    slot_ = 0;
  }
  void outputs(std::int64_t, double) override { outputsOfOrder<0>(); }
  bool updates() const override { return true; }
  void update(std::int64_t, double) override { updateOfOrder<0>(); }

  // A low order, fixed for the block's life, gets the steps written out for
  // it; the sums stay in the same order.
  HitCall outputsCall(HitKey key) override {
    switch (x_.size()) {
      case 1:
        return outputsCallOf<1>();
      case 2:
        return outputsCallOf<2>();
      case 3:
        return outputsCallOf<3>();
      case 4:
        return outputsCallOf<4>();
      default:
        return FixedBlock::outputsCall(key);
    }
  }
  HitCall updateCall(HitKey key) override {
    switch (x_.size()) {
      case 1:
        return updateCallOf<1>();
      case 2:
        return updateCallOf<2>();
      case 3:
        return updateCallOf<3>();
      case 4:
        return updateCallOf<4>();
      default:
        return FixedBlock::updateCall(key);
    }
  }

 private:
  // Without dead time (and, for the output, without feedthrough) the steps
  // skip the tests for them.
  template <std::size_t N>
  HitCall outputsCallOf() {
    if (pending_.empty() && system_.d == 0.0) {
      return {[](void* self, std::int64_t, double) {
                static_cast<Process*>(self)->outputsOfOrder<N, true>();
              },
              this};
    }
    return {[](void* self, std::int64_t, double) {
              static_cast<Process*>(self)->outputsOfOrder<N, false>();
            },
            this};
  }
  template <std::size_t N>
  HitCall updateCallOf() {
    if (pending_.empty()) {
      return {[](void* self, std::int64_t, double) {
                static_cast<Process*>(self)->updateOfOrder<N, true>();
              },
              this};
    }
    return {[](void* self, std::int64_t, double) {
              static_cast<Process*>(self)->updateOfOrder<N, false>();
            },
            this};
  }

  // N is the order, or 0 for any; Lean as above. A low order steps with
  // the copies in the block itself, one load nearer.
  template <std::size_t N, bool Lean = false>
  void outputsOfOrder() {
    const std::size_t n = N > 0 ? N : x_.size();
    const double* c = N > 0 ? small_.c : system_.c.data();
    const double* x = N > 0 ? small_.x : state_;
    double y = 0.0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < n; ++i) y += c[i] * x[i];
    if (!Lean && system_.d != 0.0) y += system_.d * heldInput();
    y0() = y;
  }
  template <std::size_t N, bool Lean = false>
  void updateOfOrder() {
    const double u = Lean ? in(0)[0] : heldInput();
    const std::size_t n = N > 0 ? N : x_.size();
    const double* phi = N > 0 ? small_.phi : system_.phi.data();
    const double* gamma = N > 0 ? small_.gamma : system_.gamma.data();
    double* x = N > 0 ? small_.x : state_;
    double local[N > 0 ? N : 1];
    double* next = N > 0 ? local : next_.data();
#pragma GCC unroll 4
    for (std::size_t i = 0; i < n; ++i) {
      double sum = gamma[i] * u;
#pragma GCC unroll 4
      for (std::size_t j = 0; j < n; ++j) sum += phi[i * n + j] * x[j];
      next[i] = sum;
    }
#pragma GCC unroll 4
    for (std::size_t i = 0; i < n; ++i) x[i] = next[i];
    if (!Lean && !pending_.empty()) {
      pending_[slot_] = in(0)[0];
      if (++slot_ == pending_.size()) slot_ = 0;
    }
  }

  // The input the hold applies at this hit: the one of deadTime_ hits ago.
  double heldInput() const { return pending_.empty() ? in(0)[0] : pending_[slot_]; }

  ContinuousTransferFunction given_;
  DiscreteTransferFunction discrete_;
  DiscreteStateSpace system_;
  int deadTime_;
  std::vector<double> x_, next_;
  // Orders up to kInline: the matrices and the state, in the block.
  static constexpr std::size_t kInline = 4;
  struct {
    double phi[kInline * kInline];
    double gamma[kInline];
    double c[kInline];
    double x[kInline];
  } small_{};
  double* state_ = x_.data();    // small_.x or x_: where the state is
  std::vector<double> pending_;  // the last deadTime_ inputs, oldest at slot_
  std::size_t slot_ = 0;
};

}  // namespace

std::unique_ptr<Block> makeDiscreteTf(BlockSetup setup, Settings& settings) {
  std::vector<double> b = finiteNumbers(settings, "num");
  std::vector<double> a = finiteNumbers(settings, "den");
  if (a[0] == 0.0) {
    settings.fail("den", "must not start with 0: its first coefficient is that of z^0");
  }
  const std::size_t length = std::max(a.size(), b.size());
  const double lead = a[0];
  b.resize(length, 0.0);
  a.resize(length, 0.0);
  for (std::size_t i = 0; i < length; ++i) {
    b[i] /= lead;
    a[i] /= lead;
  }
  return std::make_unique<DiscreteTf>(std::move(setup), std::move(b), std::move(a));
}

std::unique_ptr<Block> makeProcess(BlockSetup setup, Settings& settings) {
  const std::vector<double> num = settings.numbers("num");
  const std::vector<double> den = settings.numbers("den");
  if (const auto problem = checkContinuousTf(num, den))
    settings.fail(problem->key, problem->reason);
  const double deadTime = finiteNumber(settings, "dead_time", 0.0);
  // The block keeps one input per sample of dead time.
  constexpr double kMaxDeadSamples = 1 << 24;
  if (deadTime / setup.period > kMaxDeadSamples + 0.5) {
    settings.fail("dead_time", fmt::format("is {:.6g} sample periods of {}; it may be at most {} "
                                           "(the inputs it holds must fit in memory): shorten it "
                                           "or sample the process more slowly",
                                           deadTime / setup.period, setup.period,
                                           static_cast<std::int64_t>(kMaxDeadSamples)));
  }
  const auto deadSamples = static_cast<int>(
      wholeMultiple(settings, "dead_time", deadTime, setup.period, 0, "the block's sample period"));
  DiscreteStateSpace system = discretiseStateSpace(num, den, setup.period);
  return std::make_unique<Process>(std::move(setup), ContinuousTransferFunction{num, den, deadTime},
                                   std::move(system), deadSamples);
}

}  // namespace bqsim::builtin
