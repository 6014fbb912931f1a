// Pictures of a logged run, drawn by gnuplot as stacked panels over one time
// axis: a figure whose samples are all at hand drawn in one call. This
// header also gathers every part of the plot for its callers.
#pragma once

#include "bqsim/column_reduction.hpp"
#include "bqsim/gnuplot_draw.hpp"
#include "bqsim/gnuplot_process.hpp"
#include "bqsim/gnuplot_script.hpp"
#include "bqsim/loop_plot.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/plot_checks.hpp"
#include "bqsim/plot_figure.hpp"
#include "bqsim/plot_format.hpp"
#include "bqsim/plot_stream.hpp"

namespace bqsim {

// Draws every series as steps, since the signals are sampled and held,
// into `out` (figure.output is not used); nothing is committed. Throws
// Error when gnuplot is missing or fails, or the figure is unusable.
void drawPlot(const Figure& figure, OutputFile& out);

// The same into figure.output, which appears only whole.
void drawPlot(const Figure& figure);

}  // namespace bqsim
