#include "bqsim/toml_parse.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace bqsim {
namespace {

// One code point of UTF-8 text at `at`, and its length; none (length 0) for a
// byte that starts no whole sequence, which toml++ reports on its own.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

CodePoint decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead >= 0xF8 || at + length > text.size()) return {};
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length};
}

// U+2603, never whitespace to toml++, and no more allowed outside a string or
// comment than the character it stands for.
constexpr std::string_view kStandIn = "\xE2\x98\x83";

}  // namespace

toml::table parseToml(std::string_view text, std::string_view source) {
  bool beyondAscii = false;
  for (const char c : text) beyondAscii = beyondAscii || static_cast<unsigned char>(c) >= 0x80;
  if (!beyondAscii) return toml::parse(text, source);

  // A first parse of the text with every such character (but a leading byte
  // order mark) made one toml++ handles safely: it either fails, or shows
  // they are all in strings and comments, where the real text is safe too.
  // Columns count code points, so places are those of the real text.
  std::string probe;
  probe.reserve(text.size() + text.size() / 2);
  // toml++ skips a leading byte order mark and counts no column for it.
  const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t at = start;
  probe.append(text.substr(0, at));
  for (; at < text.size();) {
    const CodePoint c =
        static_cast<unsigned char>(text[at]) >= 0x80 ? decode(text, at) : CodePoint{};
    if (c.length == 0) {
      probe.push_back(text[at++]);
      continue;
    }
    probe.append(kStandIn);
    at += c.length;
  }
  try {
    (void)toml::parse(std::string_view(probe), source);
  } catch (const toml::parse_error& e) {
    // The place of the failure in the real text: a character stood in for
    // is the fault's kind of input.
    const toml::source_position place = e.source().begin;
    std::size_t line = 1, column = 1;
    for (at = start; at < text.size();) {
      const CodePoint c = decode(text, at);
      if (line == place.line && column == place.column) {
        if (c.length != 0) {
          const std::string what = fmt::format(
              "U+{:04X} is outside every string and comment: TOML takes characters beyond "
              "ASCII only in strings and comments; quote it or remove it",
              static_cast<std::uint32_t>(c.value));
          // The exception keeps a copy of the text.
          throw toml::parse_error(what.c_str(), e.source());
        }
        break;
      }
      if (text[at] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
      at += c.length != 0 ? c.length : 1;
    }
    throw;
  }
  return toml::parse(text, source);
}

}  // namespace bqsim
