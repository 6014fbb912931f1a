/*
 * Decides whether a run can be plotted and prepares what its figures have in common.
 * requireLoopPlot() refuses a model that names no signals to draw, then has the file name and
 * gnuplot checked. plotFrame() fills in the format, the title and the time axis label, and leaves
 * the panels to its caller. The title spells out the process as a continuous transfer function
 * when the role in use names a process block, and is the bare file name otherwise.
 */
#include "bqsim/run_plot.hpp"

#include <fmt/format.h>

#include <cmath>
#include <span>
#include <string>

#include "bqsim/error.hpp"
#include "bqsim/loop_process.hpp"

namespace bqsim {

namespace {

// A polynomial in s, descending powers, as "6 s^3 + 11 s^2 + 6 s + 1".
std::string polynomial(std::span<const double> c) {
  std::string text;
  for (std::size_t i = 0; i < c.size(); ++i) {
    // Zero terms are left out, and a factor of 1 is written only for the constant term. The
    // coefficients -1, 0 and 2.5 give "-s^2 + 2.5"; if all are zero the text stays empty and "0"
    // is returned.
    if (c[i] == 0.0) continue;
    const std::size_t power = c.size() - 1 - i;
    const double magnitude = std::abs(c[i]);
    if (text.empty()) {
      if (c[i] < 0) text += "-";
    } else {
      text += c[i] < 0 ? " - " : " + ";
    }
    if (magnitude != 1.0 || power == 0) text += fmt::format("{:g}", magnitude);
    if (power > 0) text += (magnitude != 1.0 ? " s" : "s");
    if (power > 1) text += fmt::format("^{}", power);
  }
  return text.empty() ? "0" : text;
}

std::string grouping(const std::string& poly) {
  // A space is the sign of more than a bare "s" or number, so "6 s" is bracketed as well as a sum,
  // and the quotient in the title reads unambiguously.
  return poly.find_first_of(" ") == std::string::npos ? poly : "(" + poly + ")";
}

// The model's file name, and its process as the model gives it.
std::string plotTitle(const Model& model, const ModelRoles& modelRoles) {
  // Identification takes precedence over the loop, as it does in RunReport.
  const int index =
      modelRoles.identify.present ? modelRoles.identify.process : modelRoles.loop.process;
  std::string title = model.file.filename().string();
  const ProcessBlock* process = processBlock(model, index);
  if (process == nullptr) return title;
  const ContinuousTransferFunction& tf = process->continuous();
  title +=
      fmt::format(": process {} / {}", grouping(polynomial(tf.num)), grouping(polynomial(tf.den)));
  if (tf.deadTime > 0.0) title += fmt::format(" · e^(-{:g} s)", tf.deadTime);
  return title;
}

}  // namespace

void requireLoopPlot(const Model& model, const ModelRoles& modelRoles,
                     const std::filesystem::path& plot) {
  if (!modelRoles.loop.present && !modelRoles.identify.present && !modelRoles.plot.present) {
    throw Error(fmt::format(
        "--plot {}: {} has no [loop], [identify] or [plot] table naming the signals to draw: "
        "add [plot] signals = [\"block:port\", ...]",
        plot.string(), model.file.string()));
  }
  // Called for its exception alone: an unusable extension is refused here, and plotFrame() works
  // out the format again.
  plotFormat(plot);
  requireGnuplot(plot);
}

Figure plotFrame(const Model& model, const ModelRoles& modelRoles,
                 const std::filesystem::path& plot) {
  Figure frame;
  frame.format = plotFormat(plot);
  frame.title = plotTitle(model, modelRoles);
  frame.xLabel = model.timeUnit;
  return frame;
}

}  // namespace bqsim
