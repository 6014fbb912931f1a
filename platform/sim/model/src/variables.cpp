// Model variables: checked, set from the command line, and put in place of
// the texts that name them.
#include "variables.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>

#include "bqsim/error.hpp"
#include "bqsim/override_name.hpp"
#include "bqsim/toml_parse.hpp"
#include "toml_helpers.hpp"

namespace bqsim::modelfile {

namespace fs = std::filesystem;

namespace {

// Keys whose texts name a kind or a library, never a variable.
constexpr std::string_view kLiteralKeys[] = {"type", "function"};

// Arrays may nest to any depth, and an empty one counts as numeric; a single text inside, as in
// [1, "a"], makes the whole value fail.
bool numeric(const toml::node& node) {
  if (node.is_integer() || node.is_floating_point()) return true;
  const toml::array* array = node.as_array();
  return array != nullptr && std::all_of(array->begin(), array->end(),
                                         [](const toml::node& item) { return numeric(item); });
}

// TOML text that parses back to the same values: fmt writes the shortest
// decimal that reads back to the same double.
std::string valueText(const toml::node& node) {
  // value_exact answers for integer nodes only, so the float 2.0 is not turned into the integer 2
  // here.
  if (const auto integer = node.value_exact<std::int64_t>()) return fmt::format("{}", *integer);
  if (const toml::array* array = node.as_array()) {
    std::vector<std::string> items;
    for (const toml::node& item : *array) items.push_back(valueText(item));
    return fmt::format("[{}]", fmt::join(items, ", "));
  }
  // The dereference relies on checkVariables having admitted nothing but numbers and arrays of
  // them.
  std::string text = fmt::format("{}", *node.value_exact<double>());
  // fmt writes 2.0 as "2", which TOML would read back as an integer, so ".0" is added. 0.5, 1e+30,
  // inf and nan each contain one of these characters and stay as they are.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

// The variable's value as a node placed where the reference stood, so that
// a message about the setting names the setting's line. Parsed from text:
// toml++ copies no places.
toml::node_view<toml::node> placed(toml::table& holder, const toml::node& value,
                                   const toml::node& reference) {
  const toml::source_region& at = reference.source();
  const std::size_t line = at.begin.line > 0 ? at.begin.line - 1 : 0;
  const std::size_t column = at.begin.column > 2 ? at.begin.column - 3 : 0;
  const std::string path = at.path ? *at.path : std::string("model");
  holder =
      parseToml(std::string(line, '\n') + std::string(column, ' ') + "v=" + valueText(value), path);
  // The view points into holder, which must therefore outlive it.
  return holder["v"];
}

// Walks values, swaps references for variable values and records each swap in the order met. It
// keeps a reference to the variables table, which must stay in place until the last visit.
class Substitution {
 public:
  explicit Substitution(const toml::table& variables) : variables_(variables) {}

  // Replaces `node` (or its elements) when it names a variable.
  void visit(toml::node& node, const std::string& block, const std::string& key,
             const std::function<void(toml::node&&)>& replace) {
    // Elements are visited one by one and replaced at the same index, so the size stays fixed.
    // With T = [1, 2], the setting ["T", 3] becomes [[1, 2], 3]; an inserted value is not visited
    // again.
    if (const toml::array* array = node.as_array()) {
      toml::array& items = *node.as_array();
      for (std::size_t i = 0; i < array->size(); ++i) {
        visit(*items.get(i), block, key, [&items, i](toml::node&& value) {
          items.replace(items.cbegin() + static_cast<std::ptrdiff_t>(i), std::move(value));
        });
      }
      return;
    }
    const auto name = node.value_exact<std::string>();
    if (!name) return;
    const toml::node* value = variables_.get(*name);
    // Text that names no variable stays as it is, for the setting's own reader to judge.
    if (value == nullptr) return;
    toml::table holder;
    auto moved = placed(holder, *value, node);
    uses_.push_back({*name, block, key});
    // This destroys `node`, so its place and name are used before, and nothing may touch it
    // afterwards.
    replace(std::move(*moved.node()));
  }

  std::vector<VariableUse> uses() && { return std::move(uses_); }

 private:
  const toml::table& variables_;
  std::vector<VariableUse> uses_;
};

// Runs before any substitution, so valueText meets only numbers. As text is refused, one variable
// cannot refer to another.
void checkVariables(const toml::table& variables) {
  for (const auto& [key, value] : variables) {
    const std::string name(key.str());
    if (!isVariableName(name)) {
      throw Error(fmt::format(
          "{}: variable '{}': a name is a letter or '_' and then letters, digits and '_', and "
          "not {}: rename it",
          where(value), excerpt(name), fmt::join(kModelOverrides, ", ")));
    }
    if (!numeric(value)) {
      throw Error(fmt::format(
          "{}: variable '{}' must be a number or an array of numbers, as in T = 1.0, not {}",
          where(value), name, describe(value)));
    }
  }
}

}  // namespace

void setVariable(toml::table& top, const std::string& name, toml::node&& value,
                 const std::string& text, const fs::path& file) {
  toml::table* variables = top["variables"].as_table();
  // Only an existing variable can be set, so a mistyped name fails instead of adding a variable
  // that nothing uses.
  if (variables == nullptr || !variables->contains(name)) {
    throw Error(fmt::format(
        "--set {}: {} has no variable '{}': add {} = ... under [variables], or write "
        "BLOCK.KEY=VALUE, as in --set plant.gain=2, or {}",
        excerpt(text, 80), file.string(), excerpt(name), excerpt(name), modelOverridesText("=")));
  }
  // The new value is not checked here; substituteVariables does that, and as it also removes the
  // table, overrides must be set before it runs.
  variables->insert_or_assign(name, std::move(value));
}

std::vector<VariableUse> substituteVariables(toml::table& top) {
  const toml::node* node = top.get("variables");
  if (node == nullptr) return {};
  const toml::table& variables = requireTable(*node, "variables");
  checkVariables(variables);
  Substitution substitution(variables);
  for (const std::string_view key : {"period", "stop"}) {
    if (toml::node* value = top.get(key)) {
      substitution.visit(*value, "", std::string(key), [&top, key](toml::node&& replacement) {
        top.insert_or_assign(key, std::move(replacement));
      });
    }
  }
  if (toml::table* blocks = top["blocks"].as_table()) {
    for (auto& [name, block] : *blocks) {
      toml::table* settings = block.as_table();
      if (settings == nullptr) continue;  // the builder says what is wrong
      for (auto& [key, value] : *settings) {
        const std::string keyText(key.str());
        // A variable called gain must not change type = "gain".
        if (std::find(std::begin(kLiteralKeys), std::end(kLiteralKeys), keyText) !=
            std::end(kLiteralKeys)) {
          continue;
        }
        substitution.visit(value, std::string(name.str()), keyText,
                           [settings, keyText](toml::node&& replacement) {
                             // The key already exists, so this assigns to its entry and adds none
                             // while the loop is walking the same table.
                             settings->insert_or_assign(keyText, std::move(replacement));
                           });
      }
    }
  }
  std::vector<VariableUse> uses = std::move(substitution).uses();
  // Erased last, because `variables` and the substitution refer into this table; the uses hold
  // their own strings.
  top.erase("variables");
  return uses;
}

}  // namespace bqsim::modelfile
