// A model's [variables]: numbers named once and referenced by name, as the
// text "T", in the model's period and stop and in any block's setting.
#pragma once

#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bqsim::modelfile {

// One setting that took its value from a variable.
struct VariableUse {
  std::string variable;
  std::string block;  // empty for the model's own period or stop
  std::string key;
};

// Sets variable `name` of [variables] to `value`, as --set NAME=VALUE does;
// throws Error naming `text`, the override, when the model has no such variable.
void setVariable(toml::table& top, const std::string& name, toml::node&& value,
                 const std::string& text, const std::filesystem::path& file);

// Checks [variables], replaces each reference by its variable's value and
// removes the table; returns what referred to what.
std::vector<VariableUse> substituteVariables(toml::table& top);

}  // namespace bqsim::modelfile
