// Cost of one estimator step, with and without an update, and of one hit of
// the estimator block through the host.
#include <benchmark/benchmark.h>

#include <vector>

#include "bqsim/library.hpp"
#include "bqsim/sfunction_block.hpp"
#include "critical_point.hpp"
#include "pi_law.hpp"
#include "rls.hpp"

namespace {

void BM_RlsStepUpdating(benchmark::State& state) {
  double out[6];
  double u = 1.0;
  for (auto _ : state) {
    // With u flipping between 1 and -1, rlsStep sees a change of 2 against its threshold of 0.2; a
    // fresh estimator's first three steps only count down.
    u = -u;  // every step excites, so every step updates
    rlsStep(u, 0.5 * u, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RlsStepUpdating);

void BM_CriticalPoint(benchmark::State& state) {
  // These coefficients make the first root, a gain of about 9.6, pass its test, so the acos path
  // is timed and the z = -1 fallback is not.
  const double theta[6] = {0.04, 0.06, 0.004, -1.3, 0.4, -0.01};
  double out[2];
  for (auto _ : state) {
    criticalPoint(theta, 1.0, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CriticalPoint);

void BM_PiStep(benchmark::State& state) {
  double e = 1.0;
  for (auto _ : state) {
    e = -e;
    benchmark::DoNotOptimize(piStep(e, 300.0, 80.0, 0.83));
  }
}
BENCHMARK(BM_PiStep);

void BM_EstimBlockHit(benchmark::State& state) {
  const std::vector<std::filesystem::path> path{BQ_BENCH_BLOCK_DIR};
  auto library = bqsim::Library::load(bqsim::findBlockLibrary("bq_estim", path));
  std::vector<bqsim::MxArrayPtr> params;
  params.push_back(bqsim::makeRealRow(std::vector<double>{1.0}));
  bqsim::SFunctionBlock block(library, "bq_estim", std::move(params));
  block.start();
  std::int64_t k = 0;
  for (auto _ : state) {
    // Odd hits give 1 and even hits -1, so u alone keeps the estimator updating while y stays
    // constant.
    block.input(0, 0) = (k & 1) != 0 ? 1.0 : -1.0;
    block.input(1, 0) = 0.5;
    // The estimate advances here; the block's update callback does nothing, but belongs to a full
    // hit.
    block.outputs(k, static_cast<double>(k));
    block.update(k, static_cast<double>(k));
    ++k;
  }
}
BENCHMARK(BM_EstimBlockHit);

}  // namespace

BENCHMARK_MAIN();
