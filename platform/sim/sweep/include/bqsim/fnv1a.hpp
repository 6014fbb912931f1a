// FNV-1a, 64 bits: the check of a run record and the fingerprint of a
// sweep's input files. It tells damaged or edited bytes, not an attack.
#pragma once

#include <cstdint>
#include <string_view>

namespace bqsim {

constexpr std::uint64_t kFnv1a64Start = 14695981039346656037ULL;

// The hash of `bytes` continued from `hash`, so that a file can be hashed
// a buffer at a time.
inline std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = kFnv1a64Start) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace bqsim
