// Keeps block libraries loaded between runs and unloads them on request.
#include "library_cache.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace bqxcos {

std::shared_ptr<bqsim::Library> LibraryCache::get(const std::filesystem::path& file) {
  const std::filesystem::path key = std::filesystem::weakly_canonical(file);
  auto found = loaded_.find(key);
  if (found != loaded_.end()) return found->second;
  auto library = bqsim::Library::load(
      key,
      [](const std::string& message) { fmt::print(stderr, "bq_xcos: warning: {}\n", message); },
      bqsim::Library::Binding::Own);
  loaded_.emplace(key, library);
  return library;
}

LibraryCache::Unloaded LibraryCache::unload(std::string_view name) {
  bool any = false;
  for (const auto& [file, library] : loaded_) {
    if (file.stem() != name) continue;
    any = true;
    if (library.use_count() > 1) return Unloaded::InUse;
  }
  if (!any) return Unloaded::NotLoaded;
  std::erase_if(loaded_, [name](const auto& entry) { return entry.first.stem() == name; });
  return Unloaded::Yes;
}

LibraryCache& libraryCache() {
  // Never destroyed: at Scilab's exit the libraries go with the process,
  // not through dlclose in an order no one controls.
  static LibraryCache* cache = new LibraryCache;
  return *cache;
}

}  // namespace bqxcos
