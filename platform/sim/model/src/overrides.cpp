#include "overrides.hpp"

#include <fmt/format.h>

#include "bqsim/error.hpp"
#include "bqsim/override_name.hpp"
#include "bqsim/toml_parse.hpp"
#include "toml_helpers.hpp"
#include "variables.hpp"

namespace bqsim::modelfile {

namespace fs = std::filesystem;

namespace {

toml::table& solverTable(toml::table& top) {
  toml::node* solver = top.get("solver");
  if (solver != nullptr && solver->is_table()) return *solver->as_table();
  toml::table table;
  if (solver != nullptr) table.insert("name", std::move(*solver));
  if (solver == nullptr) table.insert("name", "ode4");
  top.insert_or_assign("solver", std::move(table));
  return *top.get("solver")->as_table();
}

}  // namespace

void applyOverride(toml::table& top, const std::string& text, const fs::path& file) {
  const std::size_t equals = text.find('=');
  const std::optional<OverrideName> name =
      equals == std::string::npos ? std::nullopt
                                  : parseOverrideName(std::string_view(text).substr(0, equals));
  if (!name) {
    throw Error(fmt::format(
        "--set {}: write BLOCK.KEY=VALUE, as in --set plant.gain=2, VARIABLE=VALUE, as in "
        "--set T=0.5, or {}",
        excerpt(text, 80), modelOverridesText("=")));
  }
  // The model's own settings, which a sweep varies like any block's.
  toml::table* blocks = top["blocks"].as_table();
  toml::table* settings = name->block.empty()
                              ? &top
                              : (blocks != nullptr ? (*blocks)[name->block].as_table() : nullptr);
  // solver.KEY sets a key of the solver's table, a name alone becoming one,
  // unless a block is called solver.
  if (settings == nullptr && name->block == "solver") settings = &solverTable(top);
  if (settings == nullptr) {
    throw Error(fmt::format("--set {}: {} has no block '{}'", excerpt(text, 80), file.string(),
                            excerpt(name->block)));
  }
  toml::table parsed;
  try {
    parsed = parseToml("value = " + text.substr(equals + 1), "--set " + text);
  } catch (const toml::parse_error& e) {
    // A number out of range is a number: the hint about quoting texts
    // would send the user the wrong way.
    if (const auto number = outOfRange(e.description())) {
      throw Error(fmt::format("--set {}: {}", excerpt(text, 80), *number));
    }
    throw Error(
        fmt::format("--set {}: the value is not valid TOML ({}): quote texts, as in "
                    "--set csv.file='\"data.csv\"'",
                    excerpt(text, 80), parseProblem(e.description())));
  }
  // Moved, not copied: a copy would lose the source that names this --set.
  if (name->variable) {
    setVariable(top, name->key, std::move(*parsed.get("value")), text, file);
    return;
  }
  settings->insert_or_assign(name->key, std::move(*parsed.get("value")));
}

}  // namespace bqsim::modelfile
