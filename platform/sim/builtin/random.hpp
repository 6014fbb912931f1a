// Pseudo-random generators written out here, so that a seed gives the same
// sequence with every compiler and standard library.
#pragma once

#include <cmath>
#include <cstdint>

namespace bqsim::builtin {

// SplitMix64: a 64-bit counter through a fixed mixing function. Any seed,
// zero included, gives a full-period sequence, and nearby seeds give
// unrelated ones.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform on [0, 1), with the 53 bits a double holds.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// A maximum-length 31-bit shift register (x^31 + x^28 + 1, Galois form): one
// new bit per step, period 2^31 - 1, ones and zeros balanced over a period.
// The seed only picks the starting point on that sequence.
class ShiftRegister31 {
 public:
  explicit ShiftRegister31(std::uint64_t seed) {
    state_ = static_cast<std::uint32_t>(SplitMix64(seed).next() & kMask);
    if (state_ == 0) state_ = 1;  // the one state the register never leaves
  }
  bool next() {
    const bool bit = (state_ & 1u) != 0;
    state_ >>= 1;
    if (bit) state_ ^= kTaps;
    return bit;
  }

 private:
  static constexpr std::uint32_t kMask = 0x7FFFFFFFu;
  static constexpr std::uint32_t kTaps = 0x48000000u;  // bits 31 and 28
  std::uint32_t state_;
};

// Standard normal numbers by Marsaglia's polar method: the uniform pairs are
// the same everywhere, and the transform needs only a square root (exact in
// IEEE arithmetic) and one logarithm.
class NormalSource {
 public:
  explicit NormalSource(std::uint64_t seed) : uniform_(seed) {}
  double next() {
    for (;;) {
      const double v1 = 2.0 * uniform_.uniform() - 1.0;
      const double v2 = 2.0 * uniform_.uniform() - 1.0;
      const double s = v1 * v1 + v2 * v2;
      if (s > 0.0 && s < 1.0) return v1 * std::sqrt(-2.0 * std::log(s) / s);
    }
  }

 private:
  SplitMix64 uniform_;
};

}  // namespace bqsim::builtin
