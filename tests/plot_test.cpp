// The plot: what the pixel-column reduction keeps, and pictures drawn through
// gnuplot, refused or failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bqsim/error.hpp"
#include "bqsim/plot.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> times(std::size_t n, double period) {
  std::vector<double> t(n);
  for (std::size_t k = 0; k < n; ++k) t[k] = static_cast<double>(k) * period;
  return t;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

bool isPng(const fs::path& file) {
  return bqtest::readFile(file).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

// What gnuplot is handed of a series: per pixel column its first, last,
// lowest and highest samples, and the ends of every gap.
TEST(PlotReduction, KeepsWhatAColumnShows) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> values;
    double scale;
    int columns;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      // Columns [0, 4.5) and [4.5, 9]; the first of equal lows is kept.
      {"two columns", {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, 1.0, 2, {0, 1, 4, 5, 6, 9}},
      {"scaled below zero", {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, -1.0, 2, {0, 1, 4, 5, 6, 9}},
      {"one column per sample", {5, 4, 3}, 1.0, 3, {0, 1, 2}},
      {"flat", {2, 2, 2, 2}, 1.0, 1, {0, 3}},
      {"gaps split columns", {1, kNaN, kNaN, kNaN, 2, inf, 3}, 1.0, 1, {0, 1, 3, 4, 5, 6}},
      {"scaled to infinity", {1, 1e10, 1}, 1e300, 1, {0, 1, 2}},
      {"all gap", {kNaN, -inf, kNaN}, 1.0, 4, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = times(c.values.size(), 1.0);
    EXPECT_EQ(bqsim::columnSamples(t, c.values, c.scale, t.front(), t.back(), c.columns), c.kept);
  }
  // A non-finite time is a gap as well, in every series.
  const std::vector<double> t{0, 1, kNaN, 3, 4};
  const std::vector<double> v{1, 2, 3, 4, 5};
  EXPECT_EQ(bqsim::columnSamples(t, v, 1.0, 0, 4, 1), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// staying() over a batch of samples keeps what add() keeps sample by sample:
// the same samples, the extremes' first occurrences among ties, across
// gaps of values or times and batches of any length.
TEST(PlotReduction, BatchesKeepWhatSampleBySampleKeeps) {
  std::mt19937_64 rng(5);
  // Zeros of both signs: ties whose first occurrence shows in the kept value.
  const double levels[] = {
      -1.0, 0.0, -0.0, 0.5, 1.0, kNaN, std::numeric_limits<double>::infinity()};
  for (const std::size_t batch :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{512}, std::size_t{4096}}) {
    SCOPED_TRACE(batch);
    const std::size_t n = 5000;
    std::vector<double> t = times(n, 0.01);
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Few values, so that extremes tie; rare gaps of values and times.
      v[k] = levels[rng() % 64 == 0 ? 5 + rng() % 2 : rng() % 5];
      if (rng() % 500 == 0) t[k] = kNaN;
    }
    const double scale = 2.0;
    bqsim::ColumnReduction one(0.0, t[n - 1], 37);
    bqsim::ColumnReduction batched(0.0, t[n - 1], 37);
    const auto columnOf = [&](double time) {
      return std::isfinite(time) ? one.columnOf(time) : -1;
    };
    using Kept = bqsim::ColumnReduction::Kept;
    std::vector<Kept> want, got;
    for (std::size_t k = 0; k < n; ++k) {
      for (const Kept& x : one.add(k, t[k], columnOf(t[k]), scale * v[k])) want.push_back(x);
    }
    for (std::size_t from = 0; from < n; from += batch) {
      const std::size_t rows = std::min(batch, n - from);
      std::vector<long> columns(rows);
      for (std::size_t j = 0; j < rows; ++j) columns[j] = columnOf(t[from + j]);
      for (std::size_t j = 0; j < rows; ++j) {
        j += batched.staying(from + j, columns.data() + j, t.data() + from + j, v.data() + from + j,
                             scale, rows - j);
        if (j == rows) break;
        for (const Kept& x : batched.next(from + j, t[from + j], columns[j], scale * v[from + j]))
          got.push_back(x);
      }
    }
    for (const Kept& x : one.finish()) want.push_back(x);
    for (const Kept& x : batched.finish()) got.push_back(x);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].index, want[i].index) << i;
      EXPECT_TRUE(bqtest::sameDouble(got[i].time, want[i].time)) << i;
      EXPECT_TRUE(bqtest::sameDouble(got[i].value, want[i].value)) << i;
    }
  }
}

TEST(PlotReduction, RandomSeriesKeepEveryColumnsExtremes) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    const std::size_t n = 1 + rng() % 20000;
    const int columns = 1 + static_cast<int>(rng() % 300);
    const auto t = times(n, 0.01);
    std::vector<double> v(n);
    for (double& x : v) x = rng() % 50 == 0 ? kNaN : uniform(rng);
    const auto kept = bqsim::columnSamples(t, v, 2.0, t.front(), t.back(), columns);
    ASSERT_FALSE(kept.empty());
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_LT(kept[i - 1], kept[i]);
    // Walk the runs of one column (or of gaps) and compare each with what
    // was kept of it.
    const auto columnOf = [&](std::size_t k) {
      if (std::isnan(v[k])) return -1L;
      const double perColumn = columns / (t.back() - t.front());
      const double at = (t[k] - t.front()) * perColumn;
      return std::min(static_cast<long>(at), static_cast<long>(columns) - 1);
    };
    std::size_t next = 0;  // into kept
    for (std::size_t start = 0; start < n;) {
      std::size_t end = start;
      while (end < n && columnOf(end) == columnOf(start)) ++end;
      std::vector<std::size_t> ofRun;
      while (next < kept.size() && kept[next] < end) ofRun.push_back(kept[next++]);
      ASSERT_FALSE(ofRun.empty());
      ASSERT_EQ(ofRun.front(), start);
      ASSERT_EQ(ofRun.back(), end - 1);
      ASSERT_LE(ofRun.size(), columnOf(start) < 0 ? 2u : 4u);
      if (columnOf(start) >= 0) {
        const auto [lo, hi] = std::minmax_element(v.begin() + static_cast<long>(start),
                                                  v.begin() + static_cast<long>(end));
        double keptLo = v[ofRun[0]], keptHi = v[ofRun[0]];
        for (const std::size_t k : ofRun) {
          keptLo = std::min(keptLo, v[k]);
          keptHi = std::max(keptHi, v[k]);
        }
        EXPECT_EQ(keptLo, *lo);
        EXPECT_EQ(keptHi, *hi);
      }
      start = end;
    }
    EXPECT_EQ(next, kept.size());
  }
}

TEST(DrawPlot, DrawsTheLoop) {
  const bqtest::TempDir dir;
  const std::size_t n = 60;
  const auto t = times(n, 0.1);
  std::vector<double> r(n), y(n), u(n), ks(n), tc(n, kNaN);
  for (std::size_t k = 0; k < n; ++k) {
    r[k] = (k / 20) % 2 == 0 ? 1.0 : -1.0;
    y[k] = k == 0 ? 0.0 : 0.8 * y[k - 1] + 0.2 * r[k - 1];
    u[k] = 2.0 * (r[k] - y[k]);
    ks[k] = 1e-4 * (3.0 + 0.01 * static_cast<double>(k));
  }
  y[30] = kNaN;  // a gap, not a failure
  // The critical period is NaN throughout: its axis has nothing to scale to.
  bqsim::drawPlot(bqsim::loopPlot(dir.path() / "loop.png", "demo", {t, r, y, u, ks, tc, {}}));
  EXPECT_TRUE(isPng(dir.path() / "loop.png"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"loop.png"});
}

// Names are gnuplot strings and the folder is in gnuplot's script: a quote
// must not end them, a backquote must not run a command.
TEST(DrawPlot, NamesAreNeverCommands) {
  const bqtest::TempDir dir;
  const fs::path folder = dir.path() / "it's `here`";
  fs::create_directory(folder);
  const fs::path marker = dir.path() / "ran";
  const std::string tricky = fmt::format("a'b\"c `touch '{}'` @d \\ $e", marker.string());
  const auto t = times(5, 1.0);
  const std::vector<double> v{0, 1, 2, 1, 0};
  bqsim::Figure figure;
  figure.output = folder / "x'.png";
  figure.title = tricky;
  figure.xLabel = tricky;
  figure.time = t;
  figure.panels = {{tricky, tricky, {{tricky, v}, {tricky, v, 2.0, true}}}};
  bqsim::drawPlot(figure);
  EXPECT_TRUE(isPng(folder / "x'.png"));
  EXPECT_EQ(entries(folder), std::vector<std::string>{"x'.png"});
  EXPECT_FALSE(fs::exists(marker));
}

TEST(DrawPlot, RefusalsLeaveNothing) {
  const bqtest::TempDir dir;
  const auto t = times(3, 1.0);
  const std::vector<double> v{1, 2, 3};
  const std::vector<double> shorter{1, 2};
  struct Case {
    const char* what;
    fs::path output;
    std::string name;
    std::span<const double> values;
    const char* message;
  };
  const Case cases[] = {
      {"no such folder", dir.path() / "missing" / "p.png", "v", v, "missing"},
      {"line break in a name", dir.path() / "p.png", "v\nw", v, "\"v\\nw\" holds a line break"},
      {"series too short", dir.path() / "p.png", "v", shorter, "2 values for 3 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bqsim::Figure figure;
    figure.output = c.output;
    figure.time = t;
    figure.panels = {{"y", "", {{c.name, c.values}}}};
    try {
      bqsim::drawPlot(figure);
      ADD_FAILURE() << "no error";
    } catch (const bqsim::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    EXPECT_TRUE(entries(dir.path()).empty());
  }
}

// The environment is the process's own; the search path is put back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    const char* old = std::getenv("PATH");
    old_ = old == nullptr ? "" : old;
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// A long series reaches gnuplot as the extremes of each of the plot area's
// 760 pixel columns; a solid step line that repeats its value only where it
// starts and ends (a gap ends it too), a dashed one whole, for its dashes.
TEST(DrawPlot, ReducedToHalvesOfThePlotAreasPixelColumns) {
  const bqtest::TempDir dir;
  bqtest::writeKeepingGnuplot(dir);
  const ScopedPath path((dir.path() / "bin").string() + ":/usr/bin:/bin");
  const std::size_t n = 20001;
  const auto t = times(n, 1.0);
  std::vector<double> flat(n, 1.0), ramp(n), gap(n, 1.0), dashed(n, 2.0);
  for (std::size_t k = 0; k < n; ++k) ramp[k] = static_cast<double>(k);
  for (std::size_t k = 10000; k < 10010; ++k) gap[k] = kNaN;
  bqsim::Figure figure;
  figure.output = dir.path() / "p.png";
  figure.time = t;
  figure.panels = {
      {"y", "z", {{"flat", flat}, {"ramp", ramp}, {"gap", gap}, {"dashed", dashed, 1.0, true, 0}}}};
  bqsim::drawPlot(figure);
  EXPECT_TRUE(isPng(figure.output));

  // The times of each series' rows.
  std::vector<std::vector<std::string>> blocks;
  for (const std::string& series : bqtest::keptPlotSeries(dir)) {
    std::istringstream rows(series);
    std::string line;
    blocks.emplace_back();
    while (std::getline(rows, line)) blocks.back().push_back(line.substr(0, line.find(' ')));
  }
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], (std::vector<std::string>{"0", "20000"}));
  // Two bins a pixel column: the time range runs from the middle of the first
  // column to the middle of the last, 759 columns, 1518 half columns.
  EXPECT_EQ(blocks[1].size(), 2u * 1518);
  EXPECT_EQ(blocks[2], (std::vector<std::string>{"0", "9999", "10000", "10009", "10010", "20000"}));
  EXPECT_EQ(blocks[3].size(), 2u * 1518);
  std::ifstream script(dir.path() / "plot.gp");
  const std::string text((std::istreambuf_iterator<char>(script)), {});
  EXPECT_NE(text.find("set lmargin at screen 0.1201213714\nset rmargin at screen 0.8798805299\n"),
            std::string::npos)
      << text;
}

// Stand-ins for gnuplot on PATH: none, one that fails the way gnuplot does
// (a warning, the echoed command, then the error), one that draws nothing.
TEST(DrawPlot, GnuplotMissingOrFailing) {
  struct Case {
    const char* what;
    const char* fake;  // body of a shell script, or null for no gnuplot
    const char* message;
  };
  const Case cases[] = {
      {"missing", nullptr, "install it with `apt-get install --no-install-recommends gnuplot-nox`"},
      {"fails",
       "echo '\"/x/plot.gp\" line 3: warning: Skipping data file' >&2\n"
       "echo >&2\necho '  plot foo(x)' >&2\n"
       "echo '\"/x/plot.gp\" line 7: undefined function: foo' >&2\nexit 1\n",
       "gnuplot failed: undefined function: foo"},
      {"draws nothing", "exit 0\n", "gnuplot ended without drawing a PNG"},
  };
  const auto t = times(3, 1.0);
  const std::vector<double> v{1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bqtest::TempDir bin;
    const bqtest::TempDir out;
    if (c.fake != nullptr) {
      const fs::path fake = bin.write("gnuplot", std::string("#!/bin/sh\n") + c.fake);
      fs::permissions(fake, fs::perms::owner_all);
    }
    const ScopedPath path(bin.path().string());
    bqsim::Figure figure;
    figure.output = out.path() / "p.png";
    figure.time = t;
    figure.panels = {{"y", "", {{"v", v}}}};
    try {
      bqsim::drawPlot(figure);
      ADD_FAILURE() << "no error";
    } catch (const bqsim::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(entries(out.path()).empty());
  }
}

}  // namespace
