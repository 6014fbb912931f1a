// The files a model reads, itself included: the one list a command's
// outputs are checked against (bqsim run, bqsim sweep) and a sweep's folder
// fingerprints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bqsim/model.hpp"
#include "bqsim/output_file.hpp"

namespace bqsim {

struct ModelFile {
  std::filesystem::path file;
  std::string what;  // as a message names it: "the model file"
};

// The model file, then its block libraries and data files.
std::vector<ModelFile> modelFiles(const Model& model);

// Protects every file the model reads from the outputs of `outputs`.
void protectModelFiles(OutputSet& outputs, const Model& model);

}  // namespace bqsim
