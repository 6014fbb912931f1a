// Loading a block library once per process.
#include "library_cache.hpp"

namespace bqpy {

std::shared_ptr<bqsim::Library> LibraryCache::load(const std::filesystem::path& file) {
  std::error_code ec;
  // One library however its path is spelled.
  std::filesystem::path key = std::filesystem::weakly_canonical(file, ec);
  if (ec) key = file;
  auto found = libraries_.find(key);
  if (found == libraries_.end()) found = libraries_.emplace(key, bqsim::Library::load(file)).first;
  return found->second;
}

void LibraryCache::clear() { libraries_.clear(); }

}  // namespace bqpy
