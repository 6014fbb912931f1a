// The table of step figures against the docs that define them and the
// outputs made from it: a figure added or renamed in one place only fails
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bqsim/step_figures.hpp"
#include "bqsim/summary_json.hpp"
#include "bqsim/sweep_columns.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using bqsim::kStepFigures;
using bqsim::StepFigure;

std::string doc(const char* name) {
  return bqtest::readFile(fs::path(BQ_TEST_SOURCE_DIR) / "docs" / name);
}

// The line of a docs table whose first cell starts as given.
std::string row(const std::string& text, std::string_view start) {
  const std::size_t at = text.find(fmt::format("\n| {}", start));
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The figures a sweep's docs list, "rise time, ..., ITAE over the steps".
std::vector<std::string> sweepLabels(const std::string& line) {
  const std::size_t from = line.find(" | ") + 3;
  std::string list = line.substr(from, line.find(" over the steps", from) - from);
  std::vector<std::string> labels;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(", ", at), list.size());
    labels.push_back(list.substr(at, comma - at));
    at = comma + 2;
  }
  return labels;
}

bool names(const std::string& line, std::string_view key) {
  return line.find(fmt::format("`{}`", key)) != std::string::npos;
}

TEST(StepFigures, EachIsDefinedAndListedWhereTheDocsSayItIs) {
  const std::string metrics = doc("metrics.md");
  const std::string json = doc("summary-json.md");
  const std::string sweeps = doc("sweeps.md");
  const std::string steps = row(json, "`steps`");
  const std::string aggregate = row(json, "`aggregate`");
  const std::vector<std::string> sweepFigures = sweepLabels(row(sweeps, "`FIGURE_median`"));
  ASSERT_FALSE(steps.empty());
  ASSERT_FALSE(aggregate.empty());
  ASSERT_EQ(sweepFigures.size(), 7u);
  for (const StepFigure& f : kStepFigures) {
    SCOPED_TRACE(std::string(f.key));
    EXPECT_NE(metrics.find(fmt::format("<a id=\"{}\"></a>", f.docs)), std::string::npos);
    EXPECT_TRUE(names(steps, f.key));
    EXPECT_EQ(names(aggregate, f.key), f.spread != nullptr);
    EXPECT_EQ(std::count(sweepFigures.begin(), sweepFigures.end(), f.label), f.sweep ? 1 : 0);
  }
}

TEST(StepFigures, NameEachValueAndSpreadOnce) {
  for (std::size_t i = 0; i < kStepFigures.size(); ++i) {
    const StepFigure& f = kStepFigures[i];
    SCOPED_TRACE(std::string(f.key));
    ASSERT_NE(f.value, nullptr);
    for (std::size_t j = 0; j < i; ++j) {
      const StepFigure& other = kStepFigures[j];
      EXPECT_NE(f.key, other.key);
      EXPECT_NE(f.docs, other.docs);
      EXPECT_NE(f.value, other.value);
      if (f.spread != nullptr) {
        EXPECT_NE(f.spread, other.spread);
      }
    }
    // A sweep column and the "reached" note are of an aggregated figure.
    if (f.sweep || !f.reached.empty()) {
      EXPECT_NE(f.spread, nullptr);
    }
    EXPECT_EQ(f.width > 0, !f.header.empty());
  }
}

// Steps whose figures all differ, none cut short: each aggregate's median
// must be that of its own figure.
std::vector<bqsim::StepMetrics> distinctSteps() {
  std::vector<bqsim::StepMetrics> steps(3);
  for (std::size_t j = 0; j < steps.size(); ++j) {
    for (std::size_t f = 0; f < kStepFigures.size(); ++f) {
      steps[j].*kStepFigures[f].value = static_cast<double>(100 * f + j);
    }
    steps[j].first = steps[j].last = j;
  }
  return steps;
}

TEST(StepFigures, AggregateAndJsonTakeEachFigureFromItsOwnValue) {
  const std::vector<bqsim::StepMetrics> steps = distinctSteps();
  bqsim::Summary summary;
  summary.run.hits = 3;
  bqsim::LoopSummary& loop = summary.loop.emplace();
  loop.steps = steps;
  loop.cutShort.assign(steps.size(), false);
  loop.aggregate = bqsim::aggregateSteps(steps);
  loop.exact = bqsim::Tuning{1.0, 2.0, 3.0, 4.0};
  loop.withinHit = 1;
  loop.margins = bqsim::LoopMargins{true, 0.5, 2.0, 0.3, 60.0, 0.1};
  loop.lawBlindSpot = "the block's law misses it";
  const auto parsed = nlohmann::json::parse(bqsim::summaryJson(summary, {}, {}));
  const auto& out = parsed["loop"];
  ASSERT_EQ(loop.aggregate.steps, 3u);
  for (std::size_t f = 0; f < kStepFigures.size(); ++f) {
    const StepFigure& figure = kStepFigures[f];
    SCOPED_TRACE(std::string(figure.key));
    const std::string key(figure.key);
    EXPECT_EQ(out["steps"][1][key].get<double>(), static_cast<double>(100 * f + 1));
    if (figure.spread == nullptr) {
      EXPECT_FALSE(out["aggregate"].contains(key));
      continue;
    }
    EXPECT_EQ((loop.aggregate.*figure.spread).median, static_cast<double>(100 * f + 1));
    EXPECT_EQ((loop.aggregate.*figure.spread).worst, static_cast<double>(100 * f + 2));
    EXPECT_EQ(out["aggregate"][key]["worst"].get<double>(), static_cast<double>(100 * f + 2));
  }
  // Every sweep column is found where it says, and none twice.
  std::set<std::string> columns;
  for (const bqsim::SweepColumn& c : bqsim::sweepColumns()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(columns.insert(c.name).second);
    const nlohmann::json::json_pointer where(c.pointer);
    ASSERT_TRUE(parsed.contains(where));
    // The one column in words.
    if (c.name == "law_blind_spot") {
      EXPECT_EQ(parsed.at(where), loop.lawBlindSpot);
    } else {
      EXPECT_TRUE(parsed.at(where).is_number());
    }
  }
}

}  // namespace
