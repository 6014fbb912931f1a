#pragma once

#include <toml++/toml.h>

#include <filesystem>
#include <string>

namespace bqsim::modelfile {

// Applies one `--set NAME=VALUE` (NAME as bqsim/override_name.hpp reads it)
// to the parsed model, in place of the file's value.
void applyOverride(toml::table& top, const std::string& text, const std::filesystem::path& file);

}  // namespace bqsim::modelfile
