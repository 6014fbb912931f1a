// Setting up a large model: reading, building, checking and sorting a chain
// of 10^5 gains (the model file is generated once, in a temporary folder).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"

namespace {

namespace fs = std::filesystem;

void BM_SetUpChainOf100kBlocks(benchmark::State& state) {
  constexpr int n = 100000;
  // mkdtemp overwrites the six X characters in place, so the template must sit in a writable
  // string.
  std::string folder = (fs::temp_directory_path() / "bqbench.XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path file = fs::path(folder) / "chain.toml";
  {
    // The enclosing braces close the stream, so the whole file is on disk before loadModel first
    // reads it.
    std::ofstream out(file);
    out << "period = 1.0\nstop = 0.0\n[blocks.c]\ntype = \"constant\"\nvalue = 1.0\n";
    for (int i = 0; i < n; ++i) out << fmt::format("[blocks.g{}]\ntype = \"gain\"\nk = 1.0\n", i);
    out << "[[line]]\nfrom = \"c:0\"\nto = \"g0:0\"\n";
    // Starts at 1 because c already feeds g0; the last line joins g99998 to g99999.
    for (int i = 1; i < n; ++i) {
      out << fmt::format("[[line]]\nfrom = \"g{}:0\"\nto = \"g{}:0\"\n", i - 1, i);
    }
  }
  const bqsim::ModelOptions options;
  for (auto _ : state) {
    // Model and simulation are local to the iteration, so their destruction is timed along with
    // the set-up.
    bqsim::Model model = bqsim::loadModel(file, options);
    bqsim::Simulation simulation(model);
    benchmark::DoNotOptimize(simulation.order().data());
  }
  // The extra one is the constant block, giving 100001 blocks per iteration.
  state.SetItemsProcessed(state.iterations() * (n + 1));
  fs::remove_all(folder);
}
BENCHMARK(BM_SetUpChainOf100kBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
