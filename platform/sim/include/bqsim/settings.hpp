#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bqsim {

// The settings of one block as a model file gives them. Every getter throws
// Error naming the file, line and column of the setting (or of the block when
// the setting is missing) and what to write instead. A getter with a fallback
// makes the setting optional. Keys that no getter asked for are refused once
// the block is built.
class Settings {
 public:
  virtual ~Settings() = default;

  virtual double number(std::string_view key, std::optional<double> fallback = {}) = 0;
  virtual std::int64_t integer(std::string_view key, std::optional<std::int64_t> fallback = {}) = 0;
  // An array of numbers; a single number counts as an array of one.
  virtual std::vector<double> numbers(std::string_view key,
                                      std::optional<std::vector<double>> fallback = {}) = 0;
  virtual std::string text(std::string_view key, std::optional<std::string> fallback = {}) = 0;
  // A file name, relative names taken from the model file's folder.
  virtual std::filesystem::path file(std::string_view key) = 0;

  // Refuses the value of `key` (which must be present) with this reason.
  [[noreturn]] virtual void fail(std::string_view key, const std::string& reason) = 0;
  // Refuses the block as a whole (for a problem of no single setting).
  [[noreturn]] virtual void failBlock(const std::string& reason) = 0;
};

// What a block needs of the model it is built into.
struct BuildContext {
  double basePeriod = 1.0;
};

}  // namespace bqsim
