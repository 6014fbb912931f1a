// Runs side by side: each run's log read whole, put on the times of all runs
// together (each value held until the run's next sample) and drawn as one
// figure whose legend names the runs.
#include "plot_runs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "bqsim/plot.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace {

// More panels than this are unreadable in one picture.
constexpr std::size_t kMostSignals = 8;

// A missing name gives columns(), one past the last valid index, so callers must compare before
// they index. If a name occurs twice, the first column is used.
std::size_t columnOf(const CsvTable& table, const std::string& name) {
  const auto found = std::find(table.header.begin(), table.header.end(), name);
  return found == table.header.end() ? table.columns()
                                     : static_cast<std::size_t>(found - table.header.begin());
}

// Both ends belong to the window, and an end that is not set leaves that side open.
bool inWindow(double t, const PlotRunsOptions& options) {
  return (!options.from || t >= *options.from) && (!options.to || t <= *options.to);
}

// The signals to draw: as asked for, or the first run's that every run has.
std::vector<std::string> signalsOf(const std::vector<CsvTable>& runs,
                                   const PlotRunsOptions& options) {
  // Names asked for keep the order they were given in, which becomes the order of the panels.
  // Otherwise the order is that of the first run's columns.
  std::vector<std::string> signals = options.signals;
  if (signals.empty()) {
    // Starts at 1 to skip the time column. front() needs at least one run.
    for (std::size_t c = 1; c < runs.front().columns(); ++c) {
      const std::string& name = runs.front().header[c];
      if (std::all_of(runs.begin(), runs.end(),
                      [&](const CsvTable& run) { return columnOf(run, name) < run.columns(); })) {
        signals.push_back(name);
      }
    }
    if (signals.empty()) {
      throw Error(fmt::format("{}: the runs share no signal besides time: plot runs of one model",
                              runs.front().file.string()));
    }
  }
  // Signals found above pass this by construction; it is there for the names the user gave. "time"
  // is refused although the column exists, because it is the axis the signals are drawn over.
  for (const CsvTable& run : runs) {
    for (const std::string& name : signals) {
      if (columnOf(run, name) >= run.columns() || name == "time") {
        throw Error(
            fmt::format("{}: no signal '{}': --signals names columns of every run, as "
                        "in --signals plant:0[0]",
                        run.file.string(), excerpt(name, 80)));
      }
    }
  }
  // Applies to the signals found by default as well: runs that share nine signals need --signals.
  if (signals.size() > kMostSignals) {
    throw Error(
        fmt::format("{}: {} signals to draw, more than the {} one picture holds: name "
                    "some with --signals",
                    runs.front().file.string(), signals.size(), kMostSignals));
  }
  return signals;
}

}  // namespace

void plotRuns(const PlotRunsOptions& options) {
  if (options.from && options.to && *options.from > *options.to) {
    throw Error(fmt::format("--from {} --to {}: the window's start must not be after its end",
                            *options.from, *options.to));
  }
  for (const fs::path& file : options.runs) {
    std::error_code same;
    // Compares the files themselves, not their spelling, so a link or another path to a run is
    // caught. With the error code passed in, a picture that does not exist yet gives false rather
    // than an exception.
    if (fs::equivalent(file, options.output, same)) {
      throw Error(fmt::format("--output {}: is the run {}: name another picture",
                              options.output.string(), file.string()));
    }
  }
  // The result is dropped here and asked for again when the figure is filled. Together with the
  // gnuplot check it comes before the logs are read, so an error from either costs no reading.
  plotFormat(options.output);
  requireGnuplot(options.output);
  std::vector<CsvTable> runs;
  for (const fs::path& file : options.runs) {
    runs.push_back(readCsv(file));
    // The column count is tested first, so header[0] is not read from a table without columns.
    if (runs.back().columns() < 2 || runs.back().header[0] != "time") {
      throw Error(
          fmt::format("{}: a run's log starts with a time column and a signal, as bqsim "
                      "run --output writes it",
                      file.string()));
    }
  }
  const std::vector<std::string> signals = signalsOf(runs, options);

  // The times of all runs within the window, each once.
  std::vector<double> time;
  for (const CsvTable& run : runs) {
    for (std::size_t r = 0; r < run.rows; ++r) {
      if (inWindow(run.at(r, 0), options)) time.push_back(run.at(r, 0));
    }
  }
  // unique removes only neighbours that are equal, so the sort has to come first. Runs sampled at
  // 0, 1, 2 and at 0, 0.5, 1 give 0, 0.5, 1, 2.
  std::sort(time.begin(), time.end());
  time.erase(std::unique(time.begin(), time.end()), time.end());
  if (time.empty()) {
    throw Error(fmt::format("--from/--to: no sample of {} lies in the window: widen it",
                            options.runs.front().string()));
  }

  // values[run][signal]: each run's value held on the common times, a gap
  // outside the run's own times.
  const double gap = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<std::vector<double>>> values(runs.size());
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const CsvTable& run = runs[k];
    for (const std::string& name : signals) {
      const std::size_t column = columnOf(run, name);
      std::vector<double>& held = values[k].emplace_back(time.size(), gap);
      // Index of the run's latest sample at or before time[i]. It only moves forward, which relies
      // on the common times and the run's own times both ascending. For a run sampled at 0, 1, 2
      // on the times 0, 0.5, 1, 2 it goes 0, 0, 1, 2, so 0.5 shows the value from 0.
      std::size_t r = 0;
      // The test on rows keeps out a run without samples, for which rows - 1 would wrap round; its
      // series stays all gaps.
      for (std::size_t i = 0; i < time.size() && run.rows > 0; ++i) {
        while (r + 1 < run.rows && run.at(r + 1, 0) <= time[i]) ++r;
        // Without this a run that ends at 1 would have its last value stretched to the end of a
        // longer one, and a run that starts late would show its first value too early.
        const bool within = run.at(0, 0) <= time[i] && time[i] <= run.at(run.rows - 1, 0);
        if (within) held[i] = run.at(r, column);
      }
    }
  }

  Figure figure;
  figure.output = options.output;
  figure.format = plotFormat(options.output);
  std::vector<std::string> names;
  // Built in the order of options.runs, the same as in runs and values, so one index k picks a
  // run's name, table and series alike.
  for (const fs::path& file : options.runs) names.push_back(file.filename().string());
  figure.title = fmt::format("{}", fmt::join(names, " · "));
  figure.time = time;
  // One panel per signal and, inside it, one series per run, so the two indices of values are
  // swapped here: the run comes first there.
  for (std::size_t s = 0; s < signals.size(); ++s) {
    PlotPanel panel{signals[s], "", {}};
    for (std::size_t k = 0; k < runs.size(); ++k) {
      panel.series.push_back({names[k], values[k][s]});
    }
    figure.panels.push_back(std::move(panel));
  }
  drawPlot(figure);
}

}  // namespace bqsim
