// A run of the demo loop allocates nothing once the model is built: every
// buffer is sized before the first hit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "bqsim/csv.hpp"
#include "bqsim/model.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/run_report.hpp"
#include "bqsim/simulation.hpp"
#include "support.hpp"

namespace {
bool counting = false;
long allocations = 0;
}  // namespace

// Every form that a sanitizer's runtime would otherwise provide itself, so
// that allocation and release always meet in the same pair.
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

TEST(HotLoop, RunOfTheDemoLoopAllocatesNothing) {
  bqsim::ModelOptions options;
  options.searchFolders = {bqtest::blockDir()};
  bqsim::Model model = bqsim::loadModel(
      std::filesystem::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml", options);
  bqsim::Simulation simulation(model);
  bqsim::Recorder log(model, model.logged, 5000);
  const bqsim::Simulation::Observer record = [&](std::int64_t, double t) { log.record(t); };
  counting = true;
  allocations = 0;
  simulation.run(5000, record);
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(log.rows(), 5000u);
}

TEST(HotLoop, ContinuousStatesIntegrateWithoutAllocating) {
  const bqtest::TempDir dir;
  for (const char* solver : {"ode4", "ode1"}) {
    const auto file = dir.write("continuous.toml", std::string(R"(
period = 0.01
solver = ")") + solver + R"("
[blocks.wave]
type = "sfunction"
function = "bq_wave"
parameters = []
[blocks.body]
type = "sfunction"
function = "bq_dint"
parameters = [0.0, 1.0]
[blocks.lag]
type = "sfunction"
function = "bq_lag"
parameters = [0.5, 0.0]
[[line]]
from = "wave:0"
to = "body:0"
[[line]]
from = "wave:0"
to = "lag:0"
[log]
signals = ["body:0", "lag:0"]
)");
    bqsim::ModelOptions options;
    options.searchFolders = {BQ_TEST_FIXTURE_DIR};
    bqsim::Model model = bqsim::loadModel(file, options);
    bqsim::Simulation simulation(model);
    bqsim::Recorder log(model, model.logged, 1000);
    const bqsim::Simulation::Observer record = [&](std::int64_t, double t) { log.record(t); };
    allocations = 0;
    counting = true;
    simulation.run(1000, record);
    counting = false;
    EXPECT_EQ(allocations, 0) << solver;
    // Integrated: the lag counted its minor-step derivatives.
    EXPECT_EQ(log.row(999)[5], 999.0 * (solver == std::string("ode4") ? 4.0 : 1.0)) << solver;
  }
}

// The log streamed to its CSV, the summary and the plot reduced as the run
// goes: none of them allocates at a hit either. Only a setpoint step adds a
// record, and this setpoint steps once, at the start.
TEST(HotLoop, StreamedLogSummaryAndPlotAllocateNothing) {
  const bqtest::TempDir dir;
  bqsim::ModelOptions options;
  options.searchFolders = {bqtest::blockDir()};
  options.overrides = {"setpoint.wave_period=1e9"};
  bqsim::ModelRoles roles;
  bqsim::Model model = bqsim::loadModel(
      std::filesystem::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml", options, roles);
  bqsim::Simulation simulation(model);
  bqsim::LogRow log(model, model.logged);
  bqsim::OutputFile csv(dir.path() / "log.csv");
  bqsim::CsvWriter writer(csv, log.header());
  // More hits than a plot draws whole: the reduction to columns runs.
  constexpr std::int64_t kHits = 20000;
  bqsim::RunReport report(model, roles, log, {}, kHits, dir.path() / "p.png");
  std::int64_t rows = 0;
  const bqsim::Simulation::Observer record = [&](std::int64_t, double t) {
    const auto row = log.read(t);
    writer.row(row);
    report.row(row);
    ++rows;
  };
  counting = true;
  allocations = 0;
  simulation.run(kHits, record);
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(rows, kHits);
  EXPECT_EQ(report.finish().loop->aggregate.segments, 1u);
}
