// The model loader on arbitrary model files and --set overrides, and the
// scheduler's set-up and a few hits of whatever model it accepts. The input
// is the model text, then up to four overrides, each after a line "%%".

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"
#include "support.hpp"

namespace {

constexpr std::string_view kSeparator = "\n%%\n";
constexpr std::size_t kMaxOverrides = 4;
constexpr std::int64_t kHits = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t end = input.find(kSeparator);
  const std::string_view modelText = input.substr(0, end);
  bqsim::ModelOptions options;
  while (end != std::string_view::npos && options.overrides.size() < kMaxOverrides) {
    const std::size_t start = end + kSeparator.size();
    end = input.find(kSeparator, start);
    options.overrides.emplace_back(input.substr(start, end == input.npos ? end : end - start));
  }

  // A folder per input, with a small data file that a csv source may name.
  const bqfuzz::ScratchFolder scratch;
  scratch.write("u.csv", "time,u,y\n0,1,0.5\n1,-1,nan\n2,inf,-0\n");
  const auto file = scratch.write("m.toml", modelText);
  try {
    bqsim::Model model = bqsim::loadModel(file, options);
    bqsim::Simulation simulation(model);
    simulation.run(kHits);
  } catch (const bqsim::Error& e) {
    if (*e.what() == '\0') bqfuzz::fail("a refusal with an empty message");
  }
  return 0;
}
