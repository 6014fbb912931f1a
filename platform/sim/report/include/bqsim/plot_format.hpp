// Format choice: which file format a picture is drawn in, by the name it is
// given, and how a file of each format is recognised.
#pragma once

#include <filesystem>

namespace bqsim {

// The file formats a picture is drawn in, each by its gnuplot terminal.
enum class PlotFormat { Png, Svg, Pdf };

// The format an output's name asks for by its extension (.png, .svg, .pdf,
// in any case; none, as for - or a device, is PNG). Throws Error for any
// other extension. The name is the one given, not where a link leads.
PlotFormat plotFormat(const std::filesystem::path& output);

// "PNG", "SVG" or "PDF", for messages.
const char* plotFormatName(PlotFormat format);

// Whether `file` starts as a file of `format` does.
bool isPlotFormat(const std::filesystem::path& file, PlotFormat format);

}  // namespace bqsim
