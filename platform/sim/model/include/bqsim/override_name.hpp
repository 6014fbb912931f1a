// The names an override may set (--set NAME=VALUE, a sweep axis's `set`):
// a block's setting BLOCK.KEY, or one of the model's own settings.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bqsim {

// The model's own settings an override may set, as the model file names them.
inline constexpr std::array<std::string_view, 3> kModelOverrides{"period", "stop", "solver"};

struct OverrideName {
  std::string block;  // empty for one of kModelOverrides
  std::string key;
};

// `name` as one of kModelOverrides, or as BLOCK.KEY split at its first dot
// with both parts non-empty; no name holds '='.
std::optional<OverrideName> parseOverrideName(std::string_view name);

// kModelOverrides for a message, each followed by `suffix`:
// "period=, stop= or solver=".
std::string modelOverridesText(std::string_view suffix);

}  // namespace bqsim
