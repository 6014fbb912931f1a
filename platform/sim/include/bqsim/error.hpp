#pragma once

#include <stdexcept>
#include <string>

namespace bqsim {

// One clear message for the user: what went wrong, where, and the fix.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace bqsim
