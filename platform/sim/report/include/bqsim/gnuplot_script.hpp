// The gnuplot script and terminal: the text gnuplot reads to draw a figure,
// the size and geometry of its picture, and strings quoted so that gnuplot
// expands nothing in them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "bqsim/plot_figure.hpp"
#include "bqsim/plot_format.hpp"

namespace bqsim {

// The picture's size in pixels: a title over panels of equal height.
constexpr int kPlotWidth = 1000;
constexpr int kPanelHeight = 240;
constexpr int kTitleHeight = 40;
inline int plotHeight(std::size_t panels) {
  return kTitleHeight + kPanelHeight * static_cast<int>(panels);
}

// The plot area, fixed in pngcairo's terminal units (200 per pixel, x from
// 0 to 199,800) where the margins of 12 and 4 characters put it, so that its
// pixel columns are known beforehand: the border lies on pixels 120 and 879
// (959 without a right axis).
constexpr double kTermPerPixel = 200;
constexpr double kTermWidth = (kPlotWidth - 1) * kTermPerPixel;
constexpr double kAreaLeft = 120 * kTermPerPixel;
inline double areaRight(bool rightAxis) {
  return kTermWidth - 1 - (rightAxis ? 120 : 40) * kTermPerPixel;
}

// `text` as a gnuplot string that expands nothing: single quotes, no
// backquote commands, no macros; a quote itself is written twice.
std::string gnuplotString(std::string_view text);

// The `set terminal` of a picture of `width` × `height` pixels (PDF: at
// 150 per inch) in `format`.
std::string gnuplotTerminal(PlotFormat format, int width, int height);

// The script that draws `figure` over [tMin, tMax] as steps from the binary
// file `data`, each series' rows (time, value as two doubles) after the one
// before, into `picture`. `finite` says of each series, panel by panel,
// whether any value is finite; `rows`, how many rows of the data are its.
// Both paths are absolute.
std::string figureScript(const Figure& figure, double tMin, double tMax,
                         std::span<const char> finite, std::span<const std::size_t> rows,
                         const std::filesystem::path& data, const std::filesystem::path& picture);

}  // namespace bqsim
