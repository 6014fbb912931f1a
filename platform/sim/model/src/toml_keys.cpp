/*
 * Refuses a table holding a key outside the known list, throwing Error at the first such value
 * met, so that a misspelt key is reported instead of being silently ignored.
 */
#include "bqsim/toml_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bqsim/error.hpp"
#include "toml_helpers.hpp"

namespace bqsim {

void refuseUnknownKeys(const toml::table& table, std::span<const std::string_view> known,
                       std::string_view in, std::string_view fix) {
  for (const auto& [key, node] : table) {
    if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
    throw Error(fmt::format("{}: unknown key '{}'{}{}: {}", modelfile::where(node),
                            excerpt(key.str()), in.empty() ? "" : " ", in, fix));
  }
}

}  // namespace bqsim
