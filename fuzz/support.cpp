/*
 * Gives fuzz targets files on disk and numbers decoded from raw input. ScratchFolder creates a
 * unique directory, writes files into it and deletes the tree on destruction; Reader walks a byte
 * span with one cursor that byte() and number() share, so the order of calls decides what each
 * value becomes. Set-up and write failures end in fail(), which aborts.
 */
#include "support.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

namespace bqfuzz {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "bqfuzz.XXXXXX").string();
  // mkdtemp replaces the X's in place, so path_ can be taken from pattern only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    fail(fmt::format("cannot create a scratch folder {}: {}", pattern, std::strerror(errno)));
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload reports a failed removal without throwing filesystem_error, which
  // would terminate the program from a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path ScratchFolder::write(std::string_view name, std::span<const std::uint8_t> bytes) const {
  const fs::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also catches errors that surface only then.
  out.close();
  if (!out) fail(fmt::format("cannot write {}", file.string()));
  return file;
}

fs::path ScratchFolder::write(std::string_view name, std::string_view text) const {
  return write(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// At the end it returns 0 and leaves the cursor where it is.
std::uint8_t Reader::byte() { return empty() ? 0 : bytes_[at_++]; }

double Reader::number() {
  using limits = std::numeric_limits<double>;
  static constexpr double kEdges[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      2.0,
                                      1e-3,
                                      1e3,
                                      limits::quiet_NaN(),
                                      -limits::quiet_NaN(),
                                      limits::infinity(),
                                      -limits::infinity(),
                                      limits::denorm_min(),
                                      -limits::denorm_min(),
                                      limits::min(),
                                      -limits::min(),
                                      limits::max(),
                                      -limits::max(),
                                      limits::epsilon(),
                                      1.0 + limits::epsilon(),
                                      1e-300,
                                      1e300,
                                      1e154,
                                      -1e154,
                                      1e-154,
                                      0.1,
                                      -0.1,
                                      9007199254740993.0,
                                      4503599627370496.5};
  constexpr std::size_t kEdgeCount = sizeof kEdges / sizeof kEdges[0];
  const std::uint8_t pick = byte();
  if (pick < kEdgeCount) return kEdges[pick];
  // Picks 29 to 191 land here: 29 gives -10.375, 112 gives 0 and 191 gives 9.875.
  if (pick < 192) return (static_cast<double>(pick) - 112.0) / 8.0;
  std::uint64_t bits = 0;
  // The first byte is the most significant, and missing ones count as zero: 3F F0 at the end of
  // the input gives 1.0.
  for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace bqfuzz
