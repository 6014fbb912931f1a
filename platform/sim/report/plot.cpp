// A figure whose samples are all at hand, drawn by streaming them.
#include "bqsim/plot.hpp"

#include <vector>

namespace bqsim {

namespace fs = std::filesystem;

void drawPlot(const Figure& figure, OutputFile& out) {
  const fs::path& output = out.target();
  // The sizes are checked first because the loop below indexes every series with the row numbers
  // of the time.
  checkData(figure, output);
  // Without a finite time, timeRange() would return an inverted, infinite range.
  if (!anyFinite(figure.time)) noFiniteTime(output);
  const TimeRange range = timeRange(figure.time);
  PlotStream stream(figure, output, figure.time.size(), range.first, range.last);
  std::vector<double> values(stream.series());
  for (std::size_t k = 0; k < figure.time.size(); ++k) {
    std::size_t i = 0;
    for (const PlotPanel& panel : figure.panels) {
      // Values go in panel by panel, the order in which PlotStream sets up its series.
      for (const PlotSeries& s : panel.series) values[i++] = s.values[k];
    }
    stream.add(figure.time[k], values);
  }
  stream.draw(out);
}

void drawPlot(const Figure& figure) {
  OutputFile out(figure.output);
  drawPlot(figure, out);
  // Reached only if drawing did not throw.
  out.commit();
}

}  // namespace bqsim
