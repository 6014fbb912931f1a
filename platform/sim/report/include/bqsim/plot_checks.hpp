// Data checks: what a figure must be before gnuplot is asked to draw it, each
// fault one error line naming the picture, and the range of its times.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "bqsim/plot_figure.hpp"

namespace bqsim {

// Throws Error when `text`, a title, label or name, is not one line.
void checkPlotText(std::string_view what, std::string_view text);

// Throws Error, naming `output`, when what the figure says besides its
// data is unusable: a text that is not one line, no panels, a panel with no
// series, a level of no series or not finite.
void checkFigure(const Figure& figure, const std::filesystem::path& output);

// Throws Error, naming `output`, when a series has not one value per time.
void checkData(const Figure& figure, const std::filesystem::path& output);

bool anyFinite(std::span<const double> values);

// Throws the error of a figure with no finite time to draw.
[[noreturn]] void noFiniteTime(const std::filesystem::path& output);

struct TimeRange {
  double first;
  double last;
};

// The finite times' range, widened when it is a single instant.
TimeRange timeRange(std::span<const double> time);

}  // namespace bqsim
