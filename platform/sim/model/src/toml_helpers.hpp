#pragma once

// Reading a model file's TOML: its values, their places and the words for
// them in messages.

#include <toml++/toml.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bqsim::modelfile {

// A well-formed float beyond double's range, which the parser calls a value
// it "could not interpret", told as out of range.
std::optional<std::string> outOfRange(std::string_view description);

// The parser's words, or the range of a number too large.
std::string parseProblem(std::string_view description);

// "file:line:col" of a node, or the command-line override it came from.
std::string where(const toml::node& node);

std::string describe(const toml::node& node);

std::optional<double> asNumber(const toml::node& node);

// A number, or an array of numbers; `what` names the value in messages.
std::vector<double> numberList(const toml::node& node, const std::string& what);

const toml::table& requireTable(const toml::node& node, std::string_view what);

double requirePositive(const toml::table& top, std::string_view key,
                       const std::filesystem::path& file, std::optional<double> fallback = {});

}  // namespace bqsim::modelfile
