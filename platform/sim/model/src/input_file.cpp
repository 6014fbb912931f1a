// Reading an input file whole, in chunks, so that an endless one (a device,
// a pipe fed forever) stops at the limit instead of exhausting memory.
#include "bqsim/input_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

std::string readInputFile(const fs::path& file, std::size_t limit, std::string_view kind) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    throw Error(fmt::format("{}: is a folder: give the {} (.toml) in it", file.string(), kind));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw Error(fmt::format("{}: cannot open: {} (check the file name)", file.string(),
                            std::strerror(errno)));
  }
  std::string text;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) {
      throw Error(fmt::format("{}: more than {} bytes, the most a {} may have: is it a {}?",
                              file.string(), limit, kind, kind));
    }
  }
  if (in.bad()) {
    throw Error(fmt::format("{}: read error: {}", file.string(), std::strerror(errno)));
  }
  return text;
}

}  // namespace bqsim
