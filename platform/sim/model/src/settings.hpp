#pragma once

// Settings as a model file gives them: a block's table, its dialog
// parameters, and the model's own settings at the top.

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/model.hpp"
#include "bqsim/settings.hpp"

namespace bqsim::modelfile {

// Settings of one block, read from its table; remembers which keys were read.
class TomlSettings final : public Settings {
 public:
  TomlSettings(const toml::table& table, std::string block, std::string type,
               std::filesystem::path folder);

  double number(std::string_view key, std::optional<double> fallback) override;
  std::int64_t integer(std::string_view key, std::optional<std::int64_t> fallback) override;
  std::vector<double> numbers(std::string_view key,
                              std::optional<std::vector<double>> fallback) override;
  std::string text(std::string_view key, std::optional<std::string> fallback) override;
  std::filesystem::path file(std::string_view key) override;

  // Every file named by a setting asked for, for the outputs to spare.
  const std::vector<std::filesystem::path>& files() const { return files_; }

  [[noreturn]] void fail(std::string_view key, const std::string& reason) override;
  [[noreturn]] void failBlock(const std::string& reason) override;

  void markUsed(std::string_view key) { used_.insert(std::string(key)); }

  // Keys the block never asked for are most likely misspelt.
  void refuseUnused() const;

 private:
  const toml::node* find(std::string_view key, bool optional);

  const toml::table& table_;
  std::string block_;
  std::string type_;
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> files_;
  std::set<std::string> used_;
};

// Dialog parameters: a number or an array of numbers is one parameter; an
// array of arrays is one parameter per element.
std::vector<MxArrayPtr> dialogParameters(const toml::table& table, std::string_view block);

// The model's own settings: refuses keys a model does not have, and reads
// period, stop and time_unit into `model`.
void readModelSettings(const toml::table& top, const std::filesystem::path& file, Model& model);

}  // namespace bqsim::modelfile
