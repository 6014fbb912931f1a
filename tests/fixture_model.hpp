// A model file written into a test's folder and loaded with the fixture
// blocks and the built-in blocks in reach.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bqsim/model.hpp"
#include "support.hpp"

namespace bqtest {

inline bqsim::Model loadFixtureModel(const TempDir& dir, const std::string& text,
                                     std::vector<std::string> overrides = {}) {
  const auto file = dir.write("model.toml", text);
  bqsim::ModelOptions options;
  options.overrides = std::move(overrides);
  options.searchFolders = {BQ_TEST_FIXTURE_DIR, blockDir()};
  return bqsim::loadModel(file, options);
}

}  // namespace bqtest
