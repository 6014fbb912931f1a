// The check that a table of an input file holds only the keys it may have,
// for model and sweep files alike.
#pragma once

#include <toml++/toml.h>

#include <span>
#include <string_view>

namespace bqsim {

// Throws Error for the first key of `table` (in key order) not in `known`:
// "FILE:LINE:COL: unknown key 'KEY' IN: FIX", with " IN" left out when `in`
// is empty. `in` names the table ("in [log]"); `fix` lists what it may hold.
void refuseUnknownKeys(const toml::table& table, std::span<const std::string_view> known,
                       std::string_view in, std::string_view fix);

}  // namespace bqsim
