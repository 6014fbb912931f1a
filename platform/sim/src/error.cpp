/*
 * Shortens text for messages, with control bytes written out and the full length added when
 * something was cut.
 */
#include "bqsim/error.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bqsim/escape.hpp"

namespace bqsim {

std::string excerpt(std::string_view text, std::size_t limit) {
  // With "aé" (3 bytes) and limit 2, the cut falls inside the é and moves back to 1: "a... (3
  // bytes in all)".
  std::size_t cut = std::min(limit, text.size());
  // Never half a UTF-8 character.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  const std::string_view kept = text.substr(0, cut);
  std::string shown = escapeControls(kept);
  if (kept.size() < text.size()) shown += fmt::format("... ({} bytes in all)", text.size());
  return shown;
}

}  // namespace bqsim
