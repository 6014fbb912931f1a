/*
 * Splits the name side of a --set text into one of three forms, tried in order: a model override,
 * a variable, or BLOCK.KEY. It also words the list of model overrides for messages.
 */
#include "bqsim/override_name.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace bqsim {

std::optional<OverrideName> parseOverrideName(std::string_view name) {
  if (std::find(kModelOverrides.begin(), kModelOverrides.end(), name) != kModelOverrides.end()) {
    return OverrideName{std::string(), std::string(name)};
  }
  if (isVariableName(name)) return OverrideName{std::string(), std::string(name), true};
  const std::size_t dot = name.find('.');
  // The first dot splits, so csv.a.b is block csv and key a.b; an empty block or key gives
  // nullopt.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() ||
      name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  return OverrideName{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

bool isVariableName(std::string_view name) {
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
  };
  // A model override's name is refused here, so no name is both.
  return !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
         std::all_of(name.begin(), name.end(), word) &&
         std::find(kModelOverrides.begin(), kModelOverrides.end(), name) == kModelOverrides.end();
}

std::string modelOverridesText(std::string_view suffix) {
  std::string text;
  for (std::size_t i = 0; i < kModelOverrides.size(); ++i) {
    // Three names come out as "a, b or c".
    const std::string_view joint = i == 0 ? "" : i + 1 == kModelOverrides.size() ? " or " : ", ";
    text += fmt::format("{}{}{}", joint, kModelOverrides[i], suffix);
  }
  return text;
}

}  // namespace bqsim
