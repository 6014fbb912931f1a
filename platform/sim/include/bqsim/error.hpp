#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bqsim {

// One clear message for the user: what went wrong, where, and the fix.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// An error a block reported through its error status: the message names the
// block, and the hit when it came at one.
class BlockError : public Error {
 public:
  using Error::Error;
};

// A piece of the user's input as it may appear in a message: control bytes
// escaped by escapeControls (bqsim/escape.hpp), so that a NUL or a newline cannot cut or split
// the message, and cut to `limit` bytes, saying how long the whole was.
std::string excerpt(std::string_view text, std::size_t limit = 40);

}  // namespace bqsim
