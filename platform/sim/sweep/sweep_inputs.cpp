// The files a sweep reads, by the rule bqsim run keeps for a model.
#include "bqsim/sweep_inputs.hpp"

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/model_files.hpp"
#include "bqsim/sweep_plan.hpp"

namespace bqsim {

// The sweep file comes first, then what the model reads once it is loaded with the overrides of
// run 0; a plan of no runs loads it without overrides.
std::vector<ReadFile> sweepInputs(const std::filesystem::path& sweep, const SweepPlan& plan) {
  std::vector<ReadFile> inputs{{sweep, "the sweep file"}};
  try {
    ModelOptions options;
    if (plan.runCount > 0) options.overrides = plan.run(0).overrides;
    for (ModelFile& file : modelFiles(loadModel(plan.model, options))) {
      inputs.push_back({std::move(file.file), std::move(file.what)});
    }
  } catch (const Error&) {
    // A model that does not load still has its own path listed.
    inputs.push_back({plan.model, "the model file"});
  }
  return inputs;
}

void protectInputs(OutputSet& outputs, const std::vector<ReadFile>& inputs) {
  for (const ReadFile& input : inputs) outputs.protect(input.file, input.what);
}

}  // namespace bqsim
