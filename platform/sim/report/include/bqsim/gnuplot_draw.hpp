// One picture drawn by gnuplot: its data and script written into a private
// temporary folder, gnuplot run on them, the picture checked and copied out.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/os.h>

#include "bqsim/gnuplot_process.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/plot_format.hpp"

namespace bqsim {

// The script of a picture, given the absolute paths of its data file and of
// the picture it must `set output` to.
using GnuplotScript = std::function<std::string(const std::filesystem::path& data,
                                                const std::filesystem::path& picture)>;

// Has `gnuplot` draw `script` over the data `writeData` writes and copies
// the picture, checked to be a `format` file, into `out`; nothing is
// committed. Throws Error naming out's target when gnuplot fails.
void drawWith(GnuplotProcess& gnuplot, const std::function<void(fmt::ostream&)>& writeData,
              const GnuplotScript& script, PlotFormat format, OutputFile& out);

// drawWith() a gnuplot of its own over `data`. Throws Error naming out's
// target when gnuplot is missing or fails.
void drawGnuplot(std::string_view data, const GnuplotScript& script, PlotFormat format,
                 OutputFile& out);

}  // namespace bqsim
