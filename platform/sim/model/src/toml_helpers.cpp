/*
 * Turns TOML nodes into numbers, lists and tables, or into an Error that says where the bad value
 * stands and what it is. The numeric readers share asNumber, which answers nothing for a node that
 * is no number and leaves the throwing to its callers, since they know the setting's name. Their
 * messages join where, for the place, with describe, for the value found. Parser failures take
 * another path: parseProblem first tries outOfRange and otherwise passes on an excerpt of the
 * parser's text.
 */
#include "toml_helpers.hpp"

#include <fmt/format.h>

#include <cmath>

#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"

namespace bqsim::modelfile {

namespace fs = std::filesystem;

std::optional<std::string> outOfRange(std::string_view description) {
  constexpr std::string_view head = "Error while parsing floating-point: '";
  constexpr std::string_view tail = "' could not be interpreted as a value";
  // The strict size test means head and tail cannot overlap and at least one character of the
  // number lies between them.
  if (description.size() > head.size() + tail.size() && description.starts_with(head) &&
      description.ends_with(tail)) {
    const std::string_view number =
        description.substr(head.size(), description.size() - head.size() - tail.size());
    return numberProblem(number, NumberText::TooLarge);
  }
  return std::nullopt;
}

std::string parseProblem(std::string_view description) {
  if (auto number = outOfRange(description)) return std::move(*number);
  return excerpt(description, 200);
}

std::string where(const toml::node& node) {
  const toml::source_region& s = node.source();
  const std::string path = s.path ? *s.path : std::string("model");
  // rfind from position 0 matches only a prefix. Such a source is named by its text alone, without
  // line and column.
  if (path.rfind("--set", 0) == 0) return excerpt(path, 80);
  return fmt::format("{}:{}:{}", path, s.begin.line, s.begin.column);
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    // Each dereference below relies on its case having fixed the node's type.
    case toml::node_type::string:
      return fmt::format("the text \"{}\"", excerpt(*node.value<std::string>()));
    case toml::node_type::integer:
      return fmt::format("the integer {}", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("the number {}", *node.value<double>());
    case toml::node_type::boolean:
      return *node.value<bool>() ? "true" : "false";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

std::optional<double> asNumber(const toml::node& node) {
  // Integers beyond 2^53 are rounded to a nearby double: 9007199254740993 becomes
  // 9007199254740992.
  if (node.is_integer()) return static_cast<double>(*node.value<std::int64_t>());
  if (node.is_floating_point()) return *node.value<double>();
  return std::nullopt;
}

std::vector<double> numberList(const toml::node& node, const std::string& what) {
  // A lone number becomes a list of one; an empty array gives an empty list, not an error.
  if (const auto single = asNumber(node)) return {*single};
  const toml::array* array = node.as_array();
  if (array == nullptr) {
    throw Error(fmt::format("{}: {} must be a number or an array of numbers, not {}", where(node),
                            what, describe(node)));
  }
  std::vector<double> values;
  for (const toml::node& element : *array) {
    const auto value = asNumber(element);
    if (!value) {
      // Elements are counted from 1: in [1, "a"] one value is already stored, so the message names
      // element 2.
      throw Error(fmt::format("{}: {}: element {} must be a number, not {}", where(element), what,
                              values.size() + 1, describe(element)));
    }
    values.push_back(*value);
  }
  return values;
}

// The reference points into the node's own tree and lasts only as long as that table does.
const toml::table& requireTable(const toml::node& node, std::string_view what) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    throw Error(fmt::format("{}: {} must be a table, not {}", where(node), what, describe(node)));
  }
  return *table;
}

double requirePositive(const toml::table& top, std::string_view key, const fs::path& file,
                       std::optional<double> fallback) {
  const toml::node* node = top.get(key);
  if (node == nullptr) {
    // The fallback stands in for a missing key only, and is returned unchecked; a key that is
    // present with a bad value still throws.
    if (fallback) return *fallback;
    throw Error(fmt::format("{}: missing '{}': give the base sample period, as in {} = 0.1",
                            file.string(), key, key));
  }
  const auto value = asNumber(*node);
  if (!value || !std::isfinite(*value) || *value <= 0.0) {
    throw Error(fmt::format("{}: '{}' must be a finite positive number, not {}", where(*node), key,
                            describe(*node)));
  }
  return *value;
}

}  // namespace bqsim::modelfile
