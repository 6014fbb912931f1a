// The names an override may set (--set NAME=VALUE, a sweep axis's `set`):
// a block's setting BLOCK.KEY, one of the model's own settings, or one of
// the model's [variables].
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bqsim {

// The model's own settings an override may set, as the model file names them.
inline constexpr std::array<std::string_view, 3> kModelOverrides{"period", "stop", "solver"};

struct OverrideName {
  std::string block;  // empty for one of kModelOverrides or a variable
  std::string key;
  bool variable = false;  // key names one of the model's [variables]
};

// A variable's name: a letter or '_', then letters, digits and '_'; none of
// kModelOverrides.
bool isVariableName(std::string_view name);

// `name` as one of kModelOverrides, a variable's name, or BLOCK.KEY split
// at its first dot with both parts non-empty; no name holds '='.
std::optional<OverrideName> parseOverrideName(std::string_view name);

// kModelOverrides for a message, each followed by `suffix`:
// "period=, stop= or solver=".
std::string modelOverridesText(std::string_view suffix);

}  // namespace bqsim
