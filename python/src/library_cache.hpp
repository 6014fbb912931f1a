// The block libraries of the process, kept loaded from their first use until
// clear(): a Python process is one host process, so a block's module state
// carries over from run to run.
#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "bqsim/library.hpp"

namespace bqpy {

class LibraryCache {
 public:
  // The loaded library of that file, loading it on first use.
  std::shared_ptr<bqsim::Library> load(const std::filesystem::path& file);
  // Unloads every library no model holds any more (none does between runs).
  void clear();
  std::size_t size() const { return libraries_.size(); }

 private:
  std::map<std::filesystem::path, std::shared_ptr<bqsim::Library>> libraries_;
};

}  // namespace bqpy
