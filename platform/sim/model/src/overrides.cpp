#include "overrides.hpp"

#include <fmt/format.h>

#include "bqsim/error.hpp"
#include "toml_helpers.hpp"

namespace bqsim::modelfile {

namespace fs = std::filesystem;

void applyOverride(toml::table& top, const std::string& text, const fs::path& file) {
  const std::size_t equals = text.find('=');
  // The model's own period and stop, which a sweep varies like any setting.
  const std::string head = text.substr(0, equals);
  const bool topLevel =
      equals != std::string::npos && (head == "period" || head == "stop" || head == "solver");
  const std::size_t dot = topLevel ? std::string::npos : text.find('.');
  if (!topLevel && (dot == std::string::npos || equals == std::string::npos || dot > equals ||
                    dot == 0 || equals == dot + 1)) {
    throw Error(fmt::format(
        "--set {}: write BLOCK.KEY=VALUE, as in --set plant.gain=2, or period=, stop= or solver=",
        excerpt(text, 80)));
  }
  const std::string block = topLevel ? std::string() : text.substr(0, dot);
  const std::string key = topLevel ? head : text.substr(dot + 1, equals - dot - 1);
  toml::table* blocks = top["blocks"].as_table();
  toml::table* settings =
      topLevel ? &top : (blocks != nullptr ? (*blocks)[block].as_table() : nullptr);
  if (settings == nullptr) {
    throw Error(fmt::format("--set {}: {} has no block '{}'", excerpt(text, 80), file.string(),
                            excerpt(block)));
  }
  toml::table parsed;
  try {
    parsed = toml::parse("value = " + text.substr(equals + 1), "--set " + text);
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
  settings->insert_or_assign(key, std::move(*parsed.get("value")));
}

}  // namespace bqsim::modelfile
