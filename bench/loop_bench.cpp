// The demo loop without logging: 10^6 hits of the whole model per iteration.
#include <benchmark/benchmark.h>

#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"

namespace {

void BM_DemoLoopMillionHits(benchmark::State& state) {
  bqsim::ModelOptions options;
  options.searchFolders = {BQ_BENCH_BLOCK_DIR};
  bqsim::Model model = bqsim::loadModel(BQ_BENCH_SOURCE_DIR "/examples/selftune.toml", options);
  bqsim::Simulation simulation(model);
  for (auto _ : state) simulation.run(1000000);
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_DemoLoopMillionHits)->Unit(benchmark::kMillisecond);

}  // namespace
