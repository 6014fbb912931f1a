#pragma once

// Shared by the fuzz targets: a private scratch folder for inputs that the
// code under test reads by path, and a reader of arbitrary bytes as numbers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace bqfuzz {

// A folder of its own under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Replaces file `name` in the folder with `bytes` and returns its path.
  std::filesystem::path write(std::string_view name, std::span<const std::uint8_t> bytes) const;
  std::filesystem::path write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// A broken invariant: says which, and aborts so that libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& what);

// The input as a sequence of bytes and doubles. A double takes one byte that
// picks a value a block must survive (zeros, NaN, infinities, subnormals,
// the ends of the range), a modest value in steps of 1/8, or, from the next
// eight bytes, any bit pattern at all. Reading past the end gives zeros.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return at_ >= bytes_.size(); }
  std::uint8_t byte();
  double number();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace bqfuzz
