// The block libraries a long-lived host process (Xcos, the Python package)
// keeps loaded from their first use: a library's module state is shared by
// every instance and carried from run to run until it is unloaded on request.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "bqsim/library.hpp"

namespace bqsim {

class LibraryCache {
 public:
  explicit LibraryCache(WarningSink warn = {}, Library::Binding binding = Library::Binding::Process)
      : warn_(std::move(warn)), binding_(binding) {}

  // The library of that file, however its path is spelled, loaded on first use.
  std::shared_ptr<Library> load(const std::filesystem::path& file);

  enum class Unloaded { Yes, NotLoaded, InUse };
  // Drops every library whose file stem is `name`; InUse while a block
  // instance still holds one of them.
  Unloaded unload(std::string_view name);
  // Drops every library (those still held stay loaded until let go).
  void clear() { loaded_.clear(); }
  std::size_t size() const { return loaded_.size(); }

 private:
  WarningSink warn_;
  Library::Binding binding_;
  std::map<std::filesystem::path, std::shared_ptr<Library>> loaded_;
};

}  // namespace bqsim
