// The whole text of an input file that bqsim reads in one piece (a model
// file, a sweep file), under a limit on its size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace bqsim {

// Reads `file` whole; throws Error naming the file for a folder, a file that
// cannot be opened or read, or more than `limit` bytes. `kind` names what
// the file should be in messages ("model file", "sweep file").
std::string readInputFile(const std::filesystem::path& file, std::size_t limit,
                          std::string_view kind);

}  // namespace bqsim
