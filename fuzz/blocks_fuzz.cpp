// The block libraries through the host, on arbitrary dialog parameters and
// input rows. The first byte picks the block, how its inputs are laid out and
// how many parameters of how many elements it gets; then come the parameter
// elements and the rows of inputs (see bqfuzz::Reader for the numbers). Every
// input loads its library afresh, so that a finding reproduces on its own.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bqsim/error.hpp"
#include "bqsim/library.hpp"
#include "bqsim/sfunction_block.hpp"
#include "support.hpp"

namespace {

constexpr const char* kBlocks[] = {"bq_estim", "bq_crit", "bq_loopctl"};
constexpr std::int64_t kMaxHits = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bqfuzz::Reader in({data, size});
  const unsigned choice = in.byte();
  const std::string name = kBlocks[choice % 3];
  bqsim::HostOptions host;
  host.scatterInputs = (choice / 3) % 2 == 1;
  const std::size_t elements = (choice / 6) % 4;  // 0: an empty parameter
  static constexpr std::size_t kParameterCounts[] = {1, 1, 1, 1, 1, 0, 2, 1};
  const std::size_t count = kParameterCounts[(choice / 24) % 8];

  std::vector<bqsim::MxArrayPtr> parameters;
  for (std::size_t p = 0; p < count; ++p) {
    std::vector<double> values;
    for (std::size_t e = 0; e < elements; ++e) values.push_back(in.number());
    parameters.push_back(bqsim::makeRealRow(values));
  }

  const auto searchPath = bqsim::blockSearchPath({});
  // A library left loaded would carry one input's state into the next.
  auto library = bqsim::Library::load(bqsim::findBlockLibrary(name, searchPath),
                                      [](const std::string& message) { bqfuzz::fail(message); });
  try {
    bqsim::SFunctionBlock block(std::move(library), name, std::move(parameters), host);
    block.start();
    const double period = block.sampleTime();
    for (std::int64_t hit = 0; hit < kMaxHits && !in.empty(); ++hit) {
      for (int p = 0; p < block.numInputPorts(); ++p) {
        for (int i = 0; i < block.inputWidth(p); ++i) block.input(p, i) = in.number();
      }
      const double t = static_cast<double>(hit) * period;
      block.outputs(hit, t);
      block.update(hit, t);
    }
    block.terminate();
  } catch (const bqsim::Error& e) {
    if (*e.what() == '\0') bqfuzz::fail("a refusal with an empty message");
  }
  return 0;
}
