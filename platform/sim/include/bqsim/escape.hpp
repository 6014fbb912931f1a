#pragma once

// Text from outside the host (a block's messages, a user's input) shown
// safely on a terminal and in one-line records.

#include <string>
#include <string_view>

namespace bqsim {

// `text` with every control byte written out: \n, \r, \t, \a (BEL), \x1b
// (ESC) and \xNN for the others, so that no text can split a line or a
// record, move the cursor, ring or retitle a terminal. Other bytes, UTF-8
// included, are kept.
std::string escapeControls(std::string_view text);

}  // namespace bqsim
