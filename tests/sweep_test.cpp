// Sweeps: the plan a sweep file expands to, the JSON summary a run writes,
// and whole sweeps of bqsim run processes against the same runs made alone.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "bqsim/error.hpp"
#include "bqsim/sweep_plan.hpp"
#include "bqsim/sweep_plot.hpp"
#include "support.hpp"
#include "sweep_records.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kSource = BQ_TEST_SOURCE_DIR;
// Built from kSource, which must stay above it: constants within one source file are initialised
// in order.
const fs::path kSmall = kSource / "tests" / "sweep" / "small.toml";

std::string command(const std::string& args) { return bqtest::bqsimExe().string() + " " + args; }

// Keeps the shell from splitting or expanding brackets and spaces. The text must hold no single
// quote, which would end the quoting early.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The sweep is given as text; the path serves as its name in error messages and as the base for a
// relative model, so "m.toml" becomes /studies/m.toml.
bqsim::SweepPlan plan(const std::string& text) { return bqsim::planSweep(text, "/studies/s.toml"); }

std::vector<std::vector<std::string>> overridesOf(const bqsim::SweepPlan& p) {
  std::vector<std::vector<std::string>> all;
  for (std::size_t i = 0; i < p.runCount; ++i) all.push_back(p.run(i).overrides);
  return all;
}

}  // namespace

TEST(SweepPlan, ProductVariesTheLastAxisFastestAndZipPairsThem) {
  const std::string axes = R"(
[[axis]]
set = ["period", "controller.parameters"]
values = [0.5, 2]
[[axis]]
set = "plant.num"
values = [[1.0], [0.1, 2.5e-3]]
[[axis]]
set = "dither.seed"
seeds = [3, 4]
)";
  const auto product = plan("model = \"m.toml\"\nstop = 100.0\n" + axes);
  EXPECT_EQ(product.model, fs::path("/studies/m.toml"));
  EXPECT_EQ(product.stop, 100.0);
  EXPECT_EQ(product.axisNames,
            (std::vector<std::string>{"period+controller.parameters", "plant.num", "dither.seed"}));
  ASSERT_EQ(product.runCount, 8u);
  EXPECT_EQ(product.run(0).overrides,
            (std::vector<std::string>{"period=0.5", "controller.parameters=0.5", "plant.num=[1.0]",
                                      "dither.seed=3"}));
  EXPECT_EQ(product.run(1).values, (std::vector<std::string>{"0.5", "[1.0]", "4"}));
  EXPECT_EQ(product.run(2).values, (std::vector<std::string>{"0.5", "[0.1, 0.0025]", "3"}));
  EXPECT_EQ(product.run(7).values, (std::vector<std::string>{"2", "[0.1, 0.0025]", "4"}));

  const auto zip = plan("model = \"m.toml\"\ncombine = \"zip\"\n" + axes);
  ASSERT_EQ(zip.runCount, 2u);
  EXPECT_EQ(zip.run(1).values, (std::vector<std::string>{"2", "[0.1, 0.0025]", "4"}));
  // Without axes, one run of the model as it is.
  EXPECT_EQ(overridesOf(plan("model = \"m.toml\"")), (std::vector<std::vector<std::string>>{{}}));
}

TEST(SweepPlan, TheModelsSolverIsAnAxisLikeItsPeriod) {
  const auto p = plan(R"(model = "m.toml"
[[axis]]
set = "solver"
values = ["ode4", "ode1"]
[[axis]]
set = "period"
values = [0.1, 0.05]
)");
  // A string value keeps quotes of its own in the override, so that it is read back as a string,
  // while numbers stand bare.
  EXPECT_EQ(overridesOf(p),
            (std::vector<std::vector<std::string>>{{"solver='ode4'", "period=0.1"},
                                                   {"solver='ode4'", "period=0.05"},
                                                   {"solver='ode1'", "period=0.1"},
                                                   {"solver='ode1'", "period=0.05"}}));
}

TEST(SweepPlan, DrawsAreReproducibleFromTheirSeedAndStayInRange) {
  EXPECT_EQ(bqsim::unitDraw(0), 0.0);
  EXPECT_EQ(bqsim::unitDraw(~0ull), 1.0 - 0x1.0p-53);
  const auto draw = [](const std::string& kind, int seed) {
    return plan(fmt::format(R"(model = "m.toml"
[[axis]]
set = "plant.gain"
draw = "{}"
low = 0.5
high = 50.0
count = 200
seed = {}
)",
                            kind, seed));
  };
  for (const std::string kind : {"uniform", "log-uniform"}) {
    const auto a = draw(kind, 11);
    EXPECT_EQ(overridesOf(a), overridesOf(draw(kind, 11)));
    EXPECT_NE(overridesOf(a), overridesOf(draw(kind, 12)));
    std::mt19937_64 bits(11);
    std::size_t low = 0;  // below the geometric middle, 5
    for (std::size_t i = 0; i < a.runCount; ++i) {
      const double v = std::stod(a.run(i).values[0]);
      const double u = bqsim::unitDraw(bits());
      // The text reads back to exactly the value drawn.
      EXPECT_EQ(v, kind == "uniform"
                       ? 0.5 + (50.0 - 0.5) * u
                       : std::exp(std::log(0.5) + (std::log(50.0) - std::log(0.5)) * u));
      EXPECT_GE(v, 0.5);
      EXPECT_LT(v, 50.0);
      low += v < 5.0 ? 1 : 0;
    }
    // Log-uniform puts half the draws below the middle decade's edge,
    // uniform less than a tenth.
    if (kind == "log-uniform") {
      EXPECT_NEAR(static_cast<double>(low), 100.0, 30.0);
    }
    if (kind == "uniform") {
      EXPECT_LT(low, 40u);
    }
  }
}

TEST(SweepPlan, BadSweepsNameThePlaceAndTheFix) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"stop = 1.0", "/studies/s.toml: a sweep needs 'model'"},
      {"model = \"m.toml\"\nsteps = 3",
       "/studies/s.toml:2:9: unknown key 'steps': a sweep has model, stop, combine, timeout, "
       "run_limit and [[axis]]"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\nvalues = [1]\nlow = 0.0\nlimit = 2",
       "/studies/s.toml:6:9: unknown key 'limit' of an axis: give set, and values, seeds or draw "
       "with low, high, count and seed"},
      {"model = \"m.toml\"\n[[axis]]\nset = [\"a.b\", \"a.\"]\nvalues = [1]",
       "/studies/s.toml:3:7: set 'a.': name a setting as BLOCK.KEY, or period, stop or solver"},
      {"model = \"m.toml\"\ncombine = \"cross\"", "'combine' is \"product\" or \"zip\""},
      {"model = \"m.toml\"\nstop = -1.0", "'stop' must be a finite number greater than 0"},
      {"model = \"m.toml\"\n[[axis]]\nvalues = [1]", "an axis needs 'set'"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"1gain\"\nvalues = [1]",
       "set '1gain': name a setting as BLOCK.KEY, or period, stop or solver, or a variable"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\nvalues = [1]\nseeds = [1, 2]",
       "exactly one of values, seeds or draw"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\nvalues = []", "at least one value"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\nseeds = [5, 2]", "FIRST <= LAST"},
      // A float is no seed, however large: never converted to an integer.
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\nseeds = [1, 5e243]", "integers"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\nseeds = [1.0, 2.0]", "integers"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\ndraw = \"log-uniform\"\nlow = 0.0\nhigh = "
       "1.0\ncount = 2\nseed = 1",
       "needs 0 < low < high"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\ndraw = \"normal\"", "\"uniform\" or"},
      {"model = \"m.toml\"\n[[axis]]\nset = \"a.b\"\ndraw = \"uniform\"\nlow = 0.0\nhigh = 1.0",
       "needs 'count'"},
      {"model = \"m.toml\"\ncombine = \"zip\"\n[[axis]]\nset = \"a.b\"\nvalues = [1]\n[[axis]]\n"
       "set = \"c.d\"\nvalues = [1, 2]",
       "zipped axes must have as many values each: a.b has 1, c.d has 2"},
      {"model = \"m.toml\"\nunfinished = [", "/studies/s.toml:2:"},
      // Beyond ASCII outside strings and comments: refused before toml++ 3.3.0
      // reaches its known fault.
      {"# r\u00e9gl\u00e9\nmodel = \"m\u00e9.toml\"\nstop = 1.0 \u00e9",
       "/studies/s.toml:3:12: U+00E9 is outside every string and comment: TOML takes characters "
       "beyond ASCII only in strings and comments; quote it or remove it"},
  };
  for (const auto& c : cases) {
    try {
      plan(c.text);
      ADD_FAILURE() << c.text;
    } catch (const bqsim::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.text << "\n -> " << e.what();
    }
  }
}

// Every figure of the printed summary, read back from the JSON of the same
// run, prints the same.
TEST(SummaryJson, TheDemoRunsJsonHoldsThePrintedFigures) {
  const bqtest::TempDir dir;
  const fs::path file = dir.path() / "demo.json";
  const auto r = bqtest::run(command("run " + (kSource / "examples" / "selftune.toml").string() +
                                     " --set dither.amplitude=0.4 --summary " + file.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json doc = json::parse(bqtest::readFile(file));
  // Period 1 from t = 0 to 10000 has both ends as hits, hence one more than the stop time.
  EXPECT_EQ(doc["hits"], 10001);
  EXPECT_EQ(doc["settings"]["overrides"], json::array({"dither.amplitude=0.4"}));
  EXPECT_EQ(doc["settings"]["stop"], 10000.0);
  EXPECT_EQ(doc["non_finite"], json::array());
  const json& loop = doc["loop"];
  // These three formats must match the ones the printed summary uses, since the text is rebuilt
  // here from the JSON and compared character by character.
  const auto g6 = [](const json& v) { return fmt::format("{:.6g}", v.get<double>()); };
  const auto g5 = [](const json& v) {
    // JSON has no infinity, so such a figure is stored as a string, and the printed table shows it
    // as "never".
    return v.is_string() ? std::string("never") : fmt::format("{:.5g}", v.get<double>());
  };
  // The JSON holds relative errors as fractions while the summary prints percent: 0.0123 becomes
  // "+1.230 %".
  const auto pct = [](const json& v) { return fmt::format("{:+.3f} %", 100.0 * v.get<double>()); };
  std::string expected = "selftune.toml: 10,001 hits, period 1, t = 0 … 10000\n";
  expected += fmt::format("  {:<15} {:>14} {:>16} {:>10} {:>10}\n", "", "critical gain",
                          "critical period", "Kp", "Ti");
  for (const auto& [label, key] :
       {std::pair{"estimated", "estimated"}, std::pair{"exact (ZOH)", "exact"},
        std::pair{"relative error", "relative_error"}}) {
    const json& t = loop[key];
    // Neither lambda captures anything, so both convert to the same function pointer type, which
    // is what lets ?: choose between them.
    const auto f = std::string(key) == "relative_error" ? pct : g6;
    expected += fmt::format("  {:<15} {:>14} {:>16} {:>10} {:>10}\n", label, f(t["critical_gain"]),
                            f(t["critical_period"]), f(t["Kp"]), f(t["Ti"]));
  }
  // The hit number is grouped by hand: 1234 splits into 1 and 234 and prints as "1,234". The zero
  // padding matters for a number such as 2005, which must give "2,005".
  expected +=
      fmt::format("critical gain within 1 % of the exact one from hit {},{:03d} (t = {}) on\n",
                  loop["within_hit"].get<int>() / 1000, loop["within_hit"].get<int>() % 1000,
                  loop["within_time"].get<double>());
  // The top of the output must match from its first character. The later parts are searched for
  // one at a time, so text between them is not pinned.
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  std::string model = "  estimated    ";
  for (const json& v : loop["estimate"]) model += fmt::format(" {:>12.6g}", v.get<double>());
  EXPECT_NE(r.out.find(model + "\n"), std::string::npos) << model;
  const json& a = loop["aggregate"];
  for (const auto& [label, key] :
       {std::pair{"rise time 10–90 %", "rise_time"},
        std::pair{"settling time 2 %", "settling_time"}, std::pair{"overshoot %", "overshoot"},
        std::pair{"IAE", "iae"}, std::pair{"ITAE", "itae"}}) {
    // The column widths are part of the searched text, so a change in the table's layout fails
    // here as well as a wrong figure.
    const std::string row =
        fmt::format("  {:<22} {:>10} {:>10}", label, g5(a[key]["median"]), g5(a[key]["worst"]));
    EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
  }
  // The difference between segments and steps is the number of segments too short to be measured.
  // The sentence is matched in the singular, as fits a difference of one.
  EXPECT_NE(
      r.out.find(fmt::format("setpoint steps: {}, and {} segment too short", a["steps"].get<int>(),
                             a["segments"].get<int>() - a["steps"].get<int>())),
      std::string::npos);
  // Non-finite figures are strings, every other number reads back exactly.
  EXPECT_EQ(a["settling_time"]["worst"], "inf");
  // The list has an entry for every segment, the short one included, so its size is compared with
  // the segments and not with the steps.
  EXPECT_EQ(loop["steps"].size(), a["segments"]);
}

// The size docs/summary-json.md gives: a fixed part and one entry per
// setpoint step, measured on the demo loop at two lengths.
TEST(SummaryJson, SizeIsAFixedPartAndAnEntryPerStep) {
  const bqtest::TempDir dir;
  const auto summary = [&](int stop) {
    const fs::path file = dir.path() / fmt::format("s{}.json", stop);
    const auto r =
        bqtest::run(command("run " + (kSource / "examples" / "selftune.toml").string() +
                            fmt::format(" --quiet --stop {} --summary ", stop) + file.string()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const json doc = json::parse(bqtest::readFile(file));
    return std::pair{static_cast<double>(fs::file_size(file)),
                     static_cast<double>(doc["loop"]["steps"].size())};
  };
  const auto [shortBytes, shortSteps] = summary(2000);
  const auto [longBytes, longSteps] = summary(8000);
  ASSERT_GT(longSteps, shortSteps);
  const double perStep = (longBytes - shortBytes) / (longSteps - shortSteps);
  const double fixed = shortBytes - perStep * shortSteps;
  EXPECT_NEAR(perStep, 560.0, 60.0);
  EXPECT_NEAR(fixed, 2900.0, 400.0);
}

TEST(SummaryJson, LandsOnlyWithAWholeRunAndNamesNonFiniteSignals) {
  const bqtest::TempDir dir;
  const fs::path file = dir.path() / "s.json";
  // A model that fails to load leaves no summary.
  const auto bad = bqtest::run(command("run " + (kSource / "examples" / "selftune.toml").string() +
                                       " --set plant.nope=1 --summary " + file.string()));
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_FALSE(fs::exists(file));
  // The folder must be wholly empty, which also rules out a partly written file under another
  // name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
  // An unstable plant runs on, non-finite.
  const auto r = bqtest::run(command("run " + (kSource / "examples" / "selftune.toml").string() +
                                     " --stop 50 --set plant.den='[1.0, -5.0]' --quiet --summary " +
                                     file.string()));
  // Non-finite signals do not make the run fail: it exits with 0, and the JSON and standard error
  // carry the news even under --quiet.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json doc = json::parse(bqtest::readFile(file));
  ASSERT_FALSE(doc["non_finite"].empty());
  EXPECT_TRUE(doc["non_finite"][0]["value"].is_string());
  EXPECT_NE(r.err.find(doc["non_finite"][0]["signal"].get<std::string>() + " is first non-finite"),
            std::string::npos);
}

namespace {

// The table of `sweep` run into `output`, with the counts of failed,
// crashed, timed out and non-finite runs its last line on standard error
// gives (of a sweep ended well, the only line there).
std::string sweepTable(
    const fs::path& sweep, const fs::path& output, const std::string& more,
    const std::string& counts = "0 failed, 0 crashed, 0 timed out, 0 non-finite") {
  const auto r =
      bqtest::run(command("sweep " + sweep.string() + " --output " + output.string() + " " + more));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string table = bqtest::readFile(output);
  const auto rows = std::count(table.begin(), table.end(), '\n') - 1;
  EXPECT_EQ(r.err, fmt::format("bqsim sweep: {} {} written to {}: {}\n", rows,
                               rows == 1 ? "row" : "rows", output.string(), counts));
  return table;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line ends, and the newline that closes the last row adds no empty line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::istringstream in(row);
  for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
  if (row.ends_with(',')) out.emplace_back();
  return out;
}

// The figures of the steps a run's summary aggregates, as the table's
// `FIGURE_median` and `FIGURE_worst` columns should hold them: the median
// from the summary, the worst the largest over the steps (a step that never
// got a figure counts as inf).
std::map<std::string, std::string> stepColumns(const json& loop) {
  std::map<std::string, std::string> columns;
  for (const char* key :
       {"rise_time", "settling_time", "overshoot", "undershoot", "iae", "ise", "itae"}) {
    double worst = -std::numeric_limits<double>::infinity();
    for (const json& step : loop["steps"]) {
      if (step["cut_short"].get<bool>()) continue;
      const json& v = step[key];
      worst = std::max(worst,
                       v.is_number() ? v.get<double>() : std::numeric_limits<double>::infinity());
    }
    const json& median = loop["aggregate"][key]["median"];
    columns[std::string(key) + "_median"] =
        median.is_string() ? median.get<std::string>() : fmt::format("{}", median.get<double>());
    columns[std::string(key) + "_worst"] = fmt::format("{}", worst);
  }
  return columns;
}

}  // namespace

TEST(Sweep, TableEqualsTheRunsMadeOneByOneAndSurvivesAnInterruption) {
  const bqtest::TempDir dir;
  const std::string table = sweepTable(kSmall, dir.path() / "r.csv", "--jobs 2 --keep-summaries");
  const auto rows = lines(table);
  const bqsim::SweepPlan p = bqsim::loadSweep(kSmall);
  ASSERT_EQ(rows.size(), p.runCount + 1);
  for (std::size_t i = 0; i < p.runCount; ++i) {
    const bqsim::PlannedRun run = p.run(i);
    std::string args = "run " + p.model.string() + " --quiet --stop 1999 --summary " +
                       (dir.path() / "one.json").string();
    for (const auto& set : run.overrides) args += " --set " + quoted(set);
    const auto r = bqtest::run(command(args));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json alone = json::parse(bqtest::readFile(dir.path() / "one.json"));
    const json& loop = alone["loop"];
    // run, the axes, status, exit, what, then the critical point.
    const std::string expected =
        fmt::format("{},{},{},ok,0,,{},{},{},{},{},{},{},{}", i, run.values[0], run.values[1],
                    loop["estimated"]["critical_gain"].get<double>(),
                    loop["exact"]["critical_gain"].get<double>(),
                    loop["relative_error"]["critical_gain"].get<double>(),
                    loop["estimated"]["critical_period"].get<double>(),
                    loop["exact"]["critical_period"].get<double>(),
                    loop["relative_error"]["critical_period"].get<double>(),
                    loop["within_hit"].is_null() ? std::string() : loop["within_hit"].dump(),
                    loop["aggregate"]["steps"].get<int>());
    EXPECT_EQ(rows[i + 1].substr(0, expected.size()), expected);
    // The step figures by column name: every one of them is there, the worst
    // the largest.
    const auto header = cells(rows[0]);
    const auto row = cells(rows[i + 1]);
    ASSERT_EQ(row.size(), header.size()) << rows[i + 1];
    for (const auto& [column, value] : stepColumns(loop)) {
      const auto at = std::find(header.begin(), header.end(), column);
      ASSERT_NE(at, header.end()) << column << " in " << rows[0];
      EXPECT_EQ(row[static_cast<std::size_t>(at - header.begin())], value) << column << " " << i;
    }
    // The sweep's copy of the summary, kept on request, is the same
    // document, byte for byte, but for the model's name as given.
    json kept = json::parse(
        bqtest::readFile(dir.path() / "r.csv.d" / fmt::format("{:06d}.summary.json", i)));
    kept["settings"]["model"] = alone["settings"]["model"];
    EXPECT_EQ(kept, alone) << i;
  }

  // Stopped in its third run, then started again: the same table. The model
  // has a gate block that, under BQ_GATE, holds the third run until the sweep
  // is stopped, so the stop comes after exactly two runs however slow the
  // machine (a background job ignores SIGINT; SIGTERM takes the same way).
  fs::copy_file(fs::path(BQ_TEST_FIXTURE_DIR) / "bq_gate.mexa64", dir.path() / "bq_gate.mexa64");
  dir.write("gated.toml", bqtest::readFile(kSource / "examples" / "selftune.toml") +
                              "\n[blocks.gate]\ntype = \"sfunction\"\nfunction = \"bq_gate\"\n"
                              "parameters = [1.0, 2.0]\n");
  std::string text = bqtest::readFile(kSmall);
  text.replace(text.find("../../examples/selftune.toml"), 28, "gated.toml");
  const fs::path longer = dir.write("longer.toml", text);
  const std::string whole = sweepTable(longer, dir.path() / "whole.csv", "--jobs 2");
  EXPECT_EQ(whole, table);
  const fs::path again = dir.path() / "again.csv";
  const fs::path gate = dir.path() / "gate";
  fs::create_directory(gate);
  const auto stopped = bqtest::run(
      "(BQ_GATE=" + gate.string() + " exec " +
      command("sweep " + longer.string() + " --jobs 1 --output " + again.string()) +
      ") & pid=$!; while [ ! -e " + (gate / "run2").string() +
      " ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done; kill -TERM $pid; wait $pid");
  EXPECT_NE(stopped.exitCode, 0);
  EXPECT_FALSE(fs::exists(again));
  const fs::path runs = again.string() + ".d";
  const std::size_t kept = bqtest::recordsOf(runs).size();
  EXPECT_GE(kept, 2u);
  EXPECT_LT(kept, p.runCount);
  EXPECT_EQ(sweepTable(longer, again, "--jobs 2"), whole);
  // What the stopped runs left on their way is gone, and without
  // --keep-summaries no run's summary or log stays: only the records.
  for (const auto& entry : fs::directory_iterator(runs)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "plan.json" || name == "inputs.json" || name == "lock" ||
                bqsim::RunFolder::recordsSlot(name))
        << name;
  }
  EXPECT_EQ(bqtest::recordsOf(runs).size(), p.runCount);
  // Started once more, with nothing missing: no run, the same table.
  const auto untouched = fs::last_write_time(runs / "runs-0.rec");
  EXPECT_EQ(sweepTable(longer, again, "--jobs 2"), whole);
  EXPECT_EQ(fs::last_write_time(runs / "runs-0.rec"), untouched);
  // A record a crash or power cut left torn counts as missing: its run is
  // made again, appended after the torn bytes.
  bqsim::RecordReader reader(runs / "runs-0.rec");
  std::uint64_t last = 0;
  std::size_t lastRun = 0;
  while (auto next = reader.next())
    std::tie(last, lastRun) = std::pair{next->first, next->second.run};
  const auto size = fs::file_size(runs / "runs-0.rec");
  fs::resize_file(runs / "runs-0.rec", last + (size - last) / 2);
  ASSERT_EQ(bqtest::recordsOf(runs).count(lastRun), 0u);
  EXPECT_EQ(sweepTable(longer, again, "--jobs 2"), whole);
  EXPECT_EQ(bqtest::recordsOf(runs).size(), p.runCount);
  // The same folder under another sweep is refused, naming it.
  const auto other =
      bqtest::run(command("sweep " + kSmall.string() + " --output " + again.string()));
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_NE(other.err.find("the runs there are of another sweep"), std::string::npos) << other.err;
}

TEST(Sweep, RunsThatFailCrashOrHangAreRowsOfTheirOwn) {
  const bqtest::TempDir dir;
  fs::copy_file(fs::path(BQ_TEST_FIXTURE_DIR) / "bq_rogue.mexa64", dir.path() / "bq_rogue.mexa64");
  dir.write("rogue.toml", R"(period = 1.0
stop = 10.0
[blocks.boom]
type = "sfunction"
function = "bq_rogue"
parameters = [[1.0], [0.0, 0.0]]
[log]
signals = ["boom:0"]
)");
  const fs::path sweep = dir.write("rogue-sweep.toml", R"(model = "rogue.toml"
timeout = 0.5
run_limit = 20.0
[[axis]]
set = "boom.parameters"
values = [[[1.0], [0.0, 0.0]], [[1.0], [1.0, 4.0]], [[1.0], [5.0, 2.0]], [[1.0], [0.0]]]
)");
  const fs::path svg = dir.path() / "r.svg";
  const auto rows = lines(sweepTable(sweep, dir.path() / "r.csv", "--jobs 2 --plot " + svg.string(),
                                     "1 failed, 1 crashed, 1 timed out, 0 non-finite"));
  ASSERT_EQ(rows.size(), 5u);
  // Each way a run ends has a mark of its own, which the legend names.
  const std::string picture = bqtest::readFile(svg);
  for (const char* mark :
       {"no exact critical gain to compare (1)", "crashed (1)", "timed out (1)", "failed (1)"}) {
    EXPECT_NE(picture.find(mark), std::string::npos) << mark;
  }
  EXPECT_EQ(picture.find("converged"), std::string::npos);
  EXPECT_EQ(rows[1].rfind("0,\"[[1.0], [0.0, 0.0]]\",ok,0,,", 0), 0) << rows[1];
  EXPECT_NE(rows[2].find("crashed with SIGSEGV in mdlOutputs at hit 4"), std::string::npos)
      << rows[2];
  EXPECT_NE(rows[3].find(",timed out,124,"), std::string::npos) << rows[3];
  EXPECT_NE(rows[4].find(",failed,1,"), std::string::npos) << rows[4];

  // A run past the sweep's own limit is stopped, and leaves nothing behind.
  const fs::path limited = dir.write("limited.toml", R"(model = "rogue.toml"
run_limit = 0.5
[[axis]]
set = "boom.parameters"
values = [[[1.0], [5.0, 2.0]]]
)");
  const auto one = lines(sweepTable(limited, dir.path() / "l.csv", "--jobs 1",
                                    "0 failed, 0 crashed, 1 timed out, 0 non-finite"));
  ASSERT_EQ(one.size(), 2u);
  EXPECT_NE(one[1].find(",timed out,,stopped by the sweep's run_limit"), std::string::npos)
      << one[1];
  for (const auto& entry : fs::directory_iterator(dir.path() / "l.csv.d")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with('.')) << entry.path();
  }

  const fs::path unstable =
      dir.write("unstable.toml", "model = \"" + (kSource / "examples" / "selftune.toml").string() +
                                     "\"\nstop = 100.0\n[[axis]]\nset = \"plant.den\"\n"
                                     "values = [[6.0, 11.0, 6.0, 1.0], [1.0, -5.0]]\n");
  const auto two = lines(sweepTable(unstable, dir.path() / "u.csv",
                                    "--jobs 2 --plot " + (dir.path() / "u.svg").string(),
                                    "0 failed, 0 crashed, 0 timed out, 1 non-finite"));
  ASSERT_EQ(two.size(), 3u);
  EXPECT_NE(bqtest::readFile(dir.path() / "u.svg").find("a signal went non-finite (1)"),
            std::string::npos);
  EXPECT_NE(two[1].find(",ok,0,,"), std::string::npos) << two[1];
  EXPECT_NE(two[2].find(",non-finite,0,plant:0[0] first non-finite at t = 78,"), std::string::npos)
      << two[2];
}

// A sweep file and its seed ranges stay within bounds that keep memory
// small: the ends of int64 count as they are, an endless file or one too
// large is refused in one line, each under a memory limit of its own.
TEST(SweepBounds, SeedRangesAndSweepFilesStayInBounds) {
  const bqtest::TempDir dir;
  const std::string model = (kSource / "examples" / "selftune.toml").string();
  const auto seeds = [&](const std::string& range) {
    return "model = \"" + model +
           "\"\nstop = 50.0\n[[axis]]\nset = \"dither.seed\"\nseeds = " + range + "\n";
  };
  const fs::path top = dir.write("top.toml", seeds("[9223372036854775806, 9223372036854775807]"));
  const auto made = bqtest::run(bqtest::limited(command(
      "sweep " + top.string() + " --jobs 2 --output " + (dir.path() / "top.csv").string())));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto rows = lines(bqtest::readFile(dir.path() / "top.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].rfind("0,9223372036854775806,", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("1,9223372036854775807,", 0), 0u) << rows[2];

  const fs::path fifo = dir.path() / "sweep.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Sparse: the reader meets 64 MiB of zeros and one byte more.
  const fs::path large = dir.write("large.toml", "");
  fs::resize_file(large, (std::size_t{1} << 26) + 1);
  const struct {
    fs::path sweep;
    std::string message;
  } cases[] = {
      {dir.write("wide.toml", seeds("[-9223372036854775808, 9223372036854775807]")),
       "wide.toml:5:9: 'seeds' = [-9223372036854775808, 9223372036854775807] is more than the "
       "1000000 values an axis may have: narrow the range"},
      {dir.write("many.toml", seeds("[0, 1000000]")), "[0, 1000000] is more than the 1000000"},
      {"/dev/zero",
       "/dev/zero: is no regular file (a device, pipe or socket): give the sweep file"},
      {fifo, fifo.string() + ": is no regular file"},
      {large, "large.toml: more than 67108864 bytes, the most a sweep file may have"},
  };
  for (const auto& c : cases) {
    const fs::path out = dir.path() / "refused.csv";
    const auto r = bqtest::run(
        bqtest::limited(command("sweep " + c.sweep.string() + " --output " + out.string())));
    EXPECT_EQ(r.exitCode, 1) << c.sweep << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.sweep << "\n -> " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out.string() + ".d")) << c.sweep;
  }
}

// A sweep of the most runs it may have (10^7) keeps its plan as its axes:
// one slice of it is made in little memory, under a limit set in the
// sweep's own process.
TEST(SweepBounds, TheLargestSweepRunsASliceInLittleMemory) {
  const bqtest::TempDir dir;
  const fs::path sweep = dir.write(
      "most.toml", "model = \"" + (kSource / "examples" / "selftune.toml").string() +
                       "\"\nstop = 20.0\n[[axis]]\nset = \"dither.amplitude\"\nvalues = [0.1, 0.2, "
                       "0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]\n[[axis]]\nset = \"dither.seed\"\n"
                       "seeds = [1, 1000000]\n");
  const std::string exe = bqtest::bqsimExe().string();
  const fs::path out = dir.path() / "most.csv";
  const fs::path err = dir.path() / "err";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
#ifdef BQ_TEST_SANITIZE
    setenv("ASAN_OPTIONS", "hard_rss_limit_mb=1000", 1);
#else
    const rlimit limit{std::size_t{1} << 30, std::size_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    execl(exe.c_str(), exe.c_str(), "sweep", sweep.c_str(), "--slice", "0/1000000", "--jobs", "2",
          "--output", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bqtest::readFile(err);
  const fs::path table = out.string() + ".d/slice-0-of-1000000.csv";
  const auto rows = lines(bqtest::readFile(table));
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[1].rfind("0,0.1,1,ok,", 0), 0u) << rows[1];
  EXPECT_EQ(rows[10].rfind("9000000,1.0,1,ok,", 0), 0u) << rows[10];
  // The plan is the axes: a seed range is its two ends.
  EXPECT_LT(fs::file_size(out.string() + ".d/slice-0-of-1000000.csv.d/plan.json"), 2000u);
#ifndef BQ_TEST_SANITIZE
  EXPECT_LT(usage.ru_maxrss, 100 * 1024) << "peak resident kilobytes";
#endif
}

TEST(SweepPlot, DrawsTheRunsByTheNamesExtensionAndRefusesBeforeAnyRun) {
  const bqtest::TempDir dir;
  const std::string sweep = "sweep " + kSmall.string() + " --jobs 2 --output ";
  // Two of the six small runs end outside 1 %: marked apart from the rest.
  const fs::path svg = dir.path() / "p.svg";
  sweepTable(kSmall, dir.path() / "r.csv", "--jobs 2 --plot " + svg.string());
  const std::string picture = bqtest::readFile(svg);
  EXPECT_NE(picture.find("converged: within 1 % at the end (4)"), std::string::npos);
  EXPECT_NE(picture.find("not converged: outside 1 % at the end (2)"), std::string::npos);
  EXPECT_NE(picture.find("dither.amplitude"), std::string::npos);
  EXPECT_NE(picture.find("dither.seed"), std::string::npos);
  // The runs are kept: the other formats come from them at once.
  for (const auto& [name, head] :
       {std::pair{"p.png", std::string("\x89PNG")}, std::pair{"p.PDF", std::string("%PDF")}}) {
    sweepTable(kSmall, dir.path() / "r.csv", "--plot " + (dir.path() / name).string());
    EXPECT_EQ(bqtest::readFile(dir.path() / name).substr(0, head.size()), head) << name;
  }

  // One axis: the error is the y axis, a run without one sits above; a
  // value's own quotes are drawn as they are.
  const fs::path one =
      dir.write("one.toml", "model = \"" + (kSource / "examples" / "selftune.toml").string() +
                                "\"\nstop = 100.0\n[[axis]]\nset = \"dither.amplitude\"\n"
                                "values = [0.4, 'loud']\n");
  sweepTable(one, dir.path() / "one.csv", "--plot " + (dir.path() / "one.svg").string(),
             "1 failed, 0 crashed, 0 timed out, 0 non-finite");
  const std::string onePicture = bqtest::readFile(dir.path() / "one.svg");
  for (const char* text : {"failed (1)", "'loud'", "runs without an estimate"}) {
    EXPECT_NE(onePicture.find(text), std::string::npos) << text;
  }

  const std::string fresh = (dir.path() / "new.csv").string();
  const std::string png = " --plot " + (dir.path() / "q.png").string();
  const std::string noGnuplot = "env PATH=" + dir.path().string() + " ";
  const struct {
    std::string line, message;
    int status;
  } cases[] = {
      {command(sweep + fresh + " --plot " + dir.path().string() + "/p.jpg"),
       "p.jpg: a plot is drawn as PNG, SVG or PDF, not \".jpg\"", 1},
      {command(sweep + fresh + png + " --plot-axes dither.nope"),
       "--plot-axes dither.nope: the sweep has no axis of that name: give one of "
       "dither.amplitude, dither.seed",
       1},
      {command(sweep + fresh + png + " --plot-axes dither.seed,dither.seed"),
       "name two different axes", 1},
      {noGnuplot + command(sweep + fresh + png), "gnuplot is not on PATH", 1},
      {command(sweep + fresh + " --plot-axes dither.seed"), "--plot-axes requires --plot", 2},
  };
  for (const auto& c : cases) {
    const auto r = bqtest::run(c.line);
    EXPECT_EQ(r.exitCode, c.status) << c.line;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n -> " << r.err;
    EXPECT_FALSE(fs::exists(fresh + ".d")) << c.line;
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(dir.path() / "q.png"));
}

TEST(SweepPlot, AxesAreTheFirstTwoThatVaryOrTheNamedOnes) {
  const std::vector<std::string> names{"period+controller.parameters", "dither.seed", "plant.num",
                                       "dither.amplitude"};
  // The two points agree on the first two axes and differ on the last two, so the default choice
  // must skip to indices 2 and 3.
  const std::vector<bqsim::SweepPoint> points{{{"1", "7", "[1.0]", "0.2"}, "ok", 0.1, false},
                                              {{"1", "7", "[2.0]", "0.4"}, "ok", 0.1, false}};
  EXPECT_EQ(bqsim::sweepPlotAxes(names, points, {}), (std::vector<std::size_t>{2, 3}));
  // Named axes keep the order they were given in, even against the sweep's own. An axis that sets
  // several settings answers to any one of their names, so "period" finds index 0.
  EXPECT_EQ(bqsim::sweepPlotAxes(names, points, {"dither.amplitude", "period"}),
            (std::vector<std::size_t>{3, 0}));
  EXPECT_EQ(bqsim::sweepPlotAxes(names, points, {"controller.parameters"}),
            (std::vector<std::size_t>{0}));
  // Nothing varies: the first axis; no axes: none, the runs are the axis.
  EXPECT_EQ(bqsim::sweepPlotAxes(names, {points[0]}, {}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(bqsim::sweepPlotAxes({}, {{{}, "ok", 0.1, true}}, {}), (std::vector<std::size_t>{}));
  // A plot takes two axes at most, so three valid names are refused.
  EXPECT_THROW(bqsim::sweepPlotAxes(names, points, {"plant.num", "dither.seed", "period"}),
               bqsim::Error);
}

namespace {

// What a command writes to a terminal, and how it ended.
std::pair<int, std::string> onTerminal(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return {-1, "forkpty failed"};
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n > 0) {
      seen.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO once the command has closed its side
    }
  }
  close(terminal);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {-1, seen};
  return {status, seen};
}

}  // namespace

// On a terminal a sweep shows runs done, failed, the rate and the time left,
// and clears the line at the end; on a pipe it shows nothing (sweepTable
// checks standard error holds the end line alone).
TEST(SweepProgress, ShowsOnATerminalOnly) {
  const bqtest::TempDir dir;
  const fs::path sweep =
      dir.write("p.toml", "model = \"" + (kSource / "examples" / "selftune.toml").string() +
                              "\"\nstop = 3000.0\n[[axis]]\nset = \"dither.amplitude\"\n"
                              "values = [0.2, 'loud', 0.4, 0.8]\n");
  const std::string out = (dir.path() / "p.csv").string();
  const std::vector<std::string> args = {
      bqtest::bqsimExe().string(), "sweep", sweep.string(), "--jobs", "1", "--output", out};
  const auto [status, seen] = onTerminal(args);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_TRUE(fs::exists(out));
  // The last line before the clearing one: all runs, with what went wrong;
  // then the end line, on a line of its own.
  const std::string end = "\r\033[Kbqsim sweep: 4 rows written to " + out +
                          ": 1 failed, 0 crashed, 0 timed out, 0 non-finite\r\n";
  const std::size_t last = seen.rfind("bqsim sweep: 4 of 4 runs, 1 failed, ");
  ASSERT_NE(last, std::string::npos) << seen;
  const std::string line = seen.substr(last);
  EXPECT_NE(line.find(" runs/s, 0 s left\r\033[K"), std::string::npos) << line;
  // The terminal turns the end line's \n into \r\n.
  EXPECT_TRUE(line.ends_with(end)) << line;

  // Started again with every run recorded: the failed run of the first start
  // still counts, but no run was made in this one, so no rate and no time left.
  const auto [again, resumed] = onTerminal(args);
  ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << resumed;
  EXPECT_EQ(resumed, "\r\033[Kbqsim sweep: 4 of 4 runs, 1 failed, 0 runs/s" + end);
}
