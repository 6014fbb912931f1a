// The files a model reads, and the rule that no output replaces one.
#include "bqsim/model_files.hpp"

namespace bqsim {

std::vector<ModelFile> modelFiles(const Model& model) {
  std::vector<ModelFile> files{{model.file, "the model file"}};
  for (const auto& input : model.inputs) {
    files.push_back({input, input.string() + ", which the model reads"});
  }
  return files;
}

void protectModelFiles(OutputSet& outputs, const Model& model) {
  for (ModelFile& read : modelFiles(model)) outputs.protect(read.file, std::move(read.what));
}

}  // namespace bqsim
