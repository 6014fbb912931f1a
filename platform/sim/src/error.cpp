/*
 * Turns a piece of text into one line fit for an error message, cutting it to a byte limit and
 * escaping its control characters.
 */
#include "bqsim/error.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace bqsim {

std::string excerpt(std::string_view text, std::size_t limit) {
  std::string shown;
  // With limit 2, the bytes 61 c3 a9 are first cut before a9, a continuation byte, so cut steps
  // back to 1 and one letter stays.
  std::size_t cut = std::min(limit, text.size());
  // Never half a UTF-8 character.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  const std::string_view kept = text.substr(0, cut);
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      shown += fmt::format("\\x{:02x}", byte);
    } else {
      shown += c;
    }
  }
  if (kept.size() < text.size()) shown += fmt::format("... ({} bytes in all)", text.size());
  return shown;
}

}  // namespace bqsim
