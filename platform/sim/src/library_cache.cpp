// Keeping block libraries loaded between runs, and unloading them on request.
#include "bqsim/library_cache.hpp"

#include <system_error>

namespace bqsim {

std::shared_ptr<Library> LibraryCache::load(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(file, ec);
  // A path that cannot be resolved is cached as given, so in that case only the same spelling
  // finds its entry again.
  if (ec) key = file;
  auto found = loaded_.find(key);
  if (found == loaded_.end()) {
    found = loaded_.emplace(key, Library::load(file, warn_, binding_)).first;
  }
  return found->second;
}

LibraryCache::Unloaded LibraryCache::unload(std::string_view name) {
  bool any = false;
  for (const auto& [file, library] : loaded_) {
    if (file.stem() != name) continue;
    any = true;
    // The cache holds one reference itself, so a count above one means someone outside still uses
    // the library. Nothing has been erased yet at this point.
    if (library.use_count() > 1) return Unloaded::InUse;
  }
  if (!any) return Unloaded::NotLoaded;
  std::erase_if(loaded_, [name](const auto& entry) { return entry.first.stem() == name; });
  return Unloaded::Yes;
}

}  // namespace bqsim
