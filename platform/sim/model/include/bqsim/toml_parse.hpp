// TOML text parsed for model and sweep files alike, clear of the known fault
// of toml++ 3.3.0 (a character beyond ASCII where its parser asks for
// whitespace reaches an unreachable branch).
#pragma once

#include <toml++/toml.h>

#include <string_view>

namespace bqsim {

// As toml::parse: throws toml::parse_error, which for a character beyond
// ASCII outside every string and comment names the character and its place.
toml::table parseToml(std::string_view text, std::string_view source);

}  // namespace bqsim
