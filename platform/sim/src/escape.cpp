// Control bytes of outside text written out (bqsim/escape.hpp).
#include "bqsim/escape.hpp"

#include <fmt/format.h>

namespace bqsim {

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable; the escape byte 0x1b
// becomes the four characters \x1b.
std::string escapeControls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, 0xc3 would be negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      case '\a':
        shown += "\\a";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          shown += fmt::format("\\x{:02x}", byte);
        } else {
          shown += c;
        }
    }
  }
  return shown;
}

}  // namespace bqsim
