#pragma once

// The block libraries loaded into this Scilab process. A library stays loaded
// from run to run, so that its module state is shared by every instance and
// carried into the next run, until bq_xcos_unload asks for a fresh load.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bqsim/library.hpp"

namespace bqxcos {

class LibraryCache {
 public:
  // The library at `file`, loaded with its own symbol scope on first use.
  std::shared_ptr<bqsim::Library> get(const std::filesystem::path& file);
  enum class Unloaded { Yes, NotLoaded, InUse };
  // Drops every library whose file stem is `name`; InUse while a block
  // instance of a run still holds it.
  Unloaded unload(std::string_view name);

 private:
  std::map<std::filesystem::path, std::shared_ptr<bqsim::Library>> loaded_;
};

// The process's one cache: Scilab calls the host through plain C entry
// points, which carry no context to keep it in.
LibraryCache& libraryCache();

}  // namespace bqxcos
