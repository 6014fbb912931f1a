// Format choice: a picture's format from its name, and a file recognised as one.
#include "bqsim/plot_format.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

PlotFormat plotFormat(const fs::path& output) {
  std::string extension = output.extension().string();
  // Lower case makes .PNG and .png the same; std::tolower needs an unsigned char value, as a
  // negative one is undefined.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A name without an extension is drawn as PNG.
  if (extension.empty() || extension == ".png") return PlotFormat::Png;
  if (extension == ".svg") return PlotFormat::Svg;
  if (extension == ".pdf") return PlotFormat::Pdf;
  throw Error(fmt::format(
      "{}: a plot is drawn as PNG, SVG or PDF, not {:?}: name the file .png, .svg or .pdf",
      output.string(), output.extension().string()));
}

const char* plotFormatName(PlotFormat format) {
  switch (format) {
    case PlotFormat::Svg:
      return "SVG";
    case PlotFormat::Pdf:
      return "PDF";
    // Png leaves the switch so that a return follows on every path, and without a default a
    // compiler can warn of an enumerator not handled.
    case PlotFormat::Png:
      break;
  }
  return "PNG";
}

bool isPlotFormat(const fs::path& file, PlotFormat format) {
  char head[8] = {};
  std::ifstream in(file, std::ios::binary);
  in.read(head, sizeof head);
  // Only the bytes really read are compared, so a file that is missing, empty or too short matches
  // no format.
  const std::string_view got(head, static_cast<std::size_t>(in.gcount()));
  switch (format) {
    case PlotFormat::Svg:
      return got.starts_with("<?xml") || got.starts_with("<svg");
    case PlotFormat::Pdf:
      return got.starts_with("%PDF");
    case PlotFormat::Png:
      break;
  }
  // The PNG signature holds line-end bytes, which is why the file is opened in binary mode: a text
  // mode could translate them.
  return got == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

}  // namespace bqsim
