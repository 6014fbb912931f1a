// The sweep file reader on arbitrary sweep files: a file it accepts plans
// runs that each set every setting of every axis, no more runs than a sweep
// may have, and the same plan when read again; a file it refuses gets one
// line that says why.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bqsim/error.hpp"
#include "bqsim/run_folder.hpp"
#include "bqsim/sweep_plan.hpp"
#include "support.hpp"

namespace {

constexpr std::size_t kMostRuns = 10000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Read by path, as bqsim sweep reads it, beside a model it may name.
  const bqfuzz::ScratchFolder scratch;
  scratch.write("m.toml", "period = 1.0\nstop = 2.0\n");
  const auto file = scratch.write("s.toml", text);
  try {
    const bqsim::SweepPlan plan = bqsim::loadSweep(file);
    if (plan.runCount == 0 || plan.runCount > kMostRuns) {
      bqfuzz::fail("a plan of " + std::to_string(plan.runCount) + " runs");
    }
    // The first runs, the last and a few between.
    const std::size_t last = plan.runCount - 1;
    const auto next = [&](std::size_t i) {
      return i < 4 || i == last ? i + 1 : std::min(i * 7, last);
    };
    for (std::size_t i = 0; i <= last; i = next(i)) {
      const bqsim::PlannedRun run = plan.run(i);
      if (run.values.size() != plan.axisNames.size())
        bqfuzz::fail("a run without a value per axis");
      if (run.overrides.size() < run.values.size()) bqfuzz::fail("an axis that sets nothing");
    }
    if (bqsim::planText(bqsim::planSweep(text, file)) != bqsim::planText(plan)) {
      bqfuzz::fail("the same sweep file planned twice differs");
    }
  } catch (const bqsim::Error& e) {
    const std::string_view message = e.what();
    if (message.empty()) bqfuzz::fail("a refusal with an empty message");
    if (message.find('\n') != std::string_view::npos) {
      bqfuzz::fail("a refusal over more than one line: " + std::string(message));
    }
  }
  return 0;
}
