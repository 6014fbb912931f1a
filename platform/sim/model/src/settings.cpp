/*
 * Turns the tables of a parsed model file into checked values, throwing an Error that gives the
 * place in the file when a setting is missing, mistyped or out of range. A block pulls its
 * settings one by one from TomlSettings, whose typed readers share one lookup that notes each key
 * asked for. Once the block has read what it wants, refuseUnused compares the table with those
 * notes, so it has to come last. Dialog parameters and the model's top-level settings are read by
 * free functions that keep no such notes.
 */
#include "settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "bqsim/error.hpp"
#include "bqsim/override_name.hpp"
#include "bqsim/toml_keys.hpp"
#include "solver_settings.hpp"
#include "toml_helpers.hpp"

namespace bqsim::modelfile {

namespace fs = std::filesystem;

// The table is held by reference, so it must outlive this object. "type" counts as read from the
// start, or refuseUnused would reject it in a block that never asks for it.
TomlSettings::TomlSettings(const toml::table& table, std::string block, std::string type,
                           fs::path folder)
    : table_(table), block_(std::move(block)), type_(std::move(type)), folder_(std::move(folder)) {
  used_.insert("type");
}

double TomlSettings::number(std::string_view key, std::optional<double> fallback) {
  const toml::node* node = find(key, fallback.has_value());
  // A null node here implies a fallback: without one, find has already thrown. The other readers
  // rely on the same rule.
  if (node == nullptr) return *fallback;
  const auto value = asNumber(*node);
  if (!value) fail(key, fmt::format("must be a number, not {}", describe(*node)));
  return *value;
}

std::int64_t TomlSettings::integer(std::string_view key, std::optional<std::int64_t> fallback) {
  const toml::node* node = find(key, fallback.has_value());
  if (node == nullptr) return *fallback;
  if (node->is_integer()) return *node->value<std::int64_t>();
  const auto value = asNumber(*node);
  // A whole number in another notation passes: 5.0 gives 5. 2.5 fails the floor test and gets the
  // last message, while 1e16 is whole but too large and gets the range message. TOML integers
  // returned above and never meet this limit.
  if (value && std::isfinite(*value) && std::floor(*value) == *value && std::fabs(*value) < 9e15) {
    return static_cast<std::int64_t>(*value);
  }
  // Past 2^53 a double holds no exact integer, so the limit is told apart.
  if (value && std::isfinite(*value) && std::floor(*value) == *value) {
    fail(key, fmt::format("must be a whole number from -9e15 to 9e15, not {}", describe(*node)));
  }
  fail(key, fmt::format("must be a whole number, not {}", describe(*node)));
}

std::vector<double> TomlSettings::numbers(std::string_view key,
                                          std::optional<std::vector<double>> fallback) {
  const toml::node* node = find(key, fallback.has_value());
  if (node == nullptr) return *fallback;
  return numberList(*node, fmt::format("setting '{}' of block '{}'", key, block_));
}

std::string TomlSettings::text(std::string_view key, std::optional<std::string> fallback) {
  const toml::node* node = find(key, fallback.has_value());
  if (node == nullptr) return *fallback;
  if (!node->is_string())
    fail(key, fmt::format("must be a text in quotes, not {}", describe(*node)));
  return *node->value<std::string>();
}

fs::path TomlSettings::file(std::string_view key) {
  const fs::path name = text(key, std::nullopt);
  if (name.empty()) fail(key, "must name a file");
  // A relative name is taken from the folder given to the constructor, not from the working
  // directory. The path is noted whether or not the file exists.
  files_.push_back(name.is_absolute() ? name : folder_ / name);
  return files_.back();
}

void TomlSettings::fail(std::string_view key, const std::string& reason) {
  // An absent key has no place of its own, so the message then points at the block's table.
  const toml::node* node = table_.get(key);
  throw Error(fmt::format("{}: setting '{}' of block '{}': {}", node ? where(*node) : where(table_),
                          key, block_, reason));
}

void TomlSettings::failBlock(const std::string& reason) {
  throw Error(fmt::format("{}: block '{}': {}", where(table_), block_, reason));
}

void TomlSettings::refuseUnused() const {
  for (const auto& [key, node] : table_) {
    if (used_.count(std::string(key.str())) == 0) {
      throw Error(
          fmt::format("{}: unknown setting '{}' for block '{}' of type {}: check the "
                      "spelling against docs/blocks.md",
                      where(node), excerpt(key.str()), block_, type_));
    }
  }
}

const toml::node* TomlSettings::find(std::string_view key, bool optional) {
  // Noted before the lookup, so a key counts as known even when it is absent and the fallback is
  // used.
  used_.insert(std::string(key));
  const toml::node* node = table_.get(key);
  if (node == nullptr && !optional) failBlock(fmt::format("missing setting '{}'", key));
  return node;
}

std::vector<MxArrayPtr> dialogParameters(const toml::table& table, std::string_view block) {
  std::vector<MxArrayPtr> parameters;
  const toml::node* node = table.get("parameters");
  if (node == nullptr) return parameters;
  const toml::array* array = node->as_array();
  // The first element alone decides the shape: [[1, 2], [3]] gives two parameters, [1, 2] gives
  // one, and an empty array gives none.
  if (array != nullptr && !array->empty() && array->get(0)->is_array()) {
    for (const toml::node& element : *array) {
      parameters.push_back(
          makeRealRow(numberList(element, fmt::format("a dialog parameter of block '{}'", block))));
    }
  } else if (array == nullptr || !array->empty()) {
    parameters.push_back(
        makeRealRow(numberList(*node, fmt::format("a dialog parameter of block '{}'", block))));
  }
  return parameters;
}

// Unknown keys are refused before anything is stored, but a later bad value throws with the model
// already partly filled.
void readModelSettings(const toml::table& top, const fs::path& file, Model& model) {
  // The model's own settings: those an override may set, and these.
  std::vector<std::string_view> known(kModelOverrides.begin(), kModelOverrides.end());
  known.insert(known.end(), {"time_unit", "blocks", "line", "log", "loop", "identify", "plot"});
  refuseUnknownKeys(
      top, known, "",
      fmt::format("a model has {}, time_unit, [variables], [blocks.NAME], [[line]], [log], and "
                  "[loop], [identify] or [plot]",
                  fmt::join(kModelOverrides, ", ")));

  model.file = file;
  // Read before the solver table, whose settings are read against this period.
  model.basePeriod = requirePositive(top, "period", file);
  // Without the key, stopTime keeps the value the model came with; zero is accepted.
  if (const toml::node* stop = top.get("stop")) {
    const auto value = asNumber(*stop);
    if (!value || !std::isfinite(*value) || *value < 0.0) {
      throw Error(fmt::format("{}: 'stop' must be a finite number of at least 0, not {}",
                              where(*stop), describe(*stop)));
    }
    model.stopTime = *value;
  }
  if (const toml::node* solver = top.get("solver")) {
    model.solver = readSolverSettings(*solver, model.basePeriod);
  }
  if (const toml::node* unit = top.get("time_unit")) {
    const auto text = unit->value<std::string>();
    const bool oneLine =
        text && !text->empty() && std::none_of(text->begin(), text->end(), [](char c) {
          // Where char is signed, the bytes of a non-ASCII unit such as "µs" are negative and
          // would pass for control characters; as unsigned they are 0x80 or more.
          const auto u = static_cast<unsigned char>(c);
          return u < 0x20 || u == 0x7f;
        });
    if (!unit->is_string() || !oneLine) {
      throw Error(
          fmt::format("{}: 'time_unit' must be a non-empty text of one line in quotes, as in "
                      "time_unit = \"s\", not {}",
                      where(*unit), describe(*unit)));
    }
    model.timeUnit = *text;
  }
}

}  // namespace bqsim::modelfile
