// The Scilab process's cache of block libraries.
#include "library_cache.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace bqxcos {

bqsim::LibraryCache& libraryCache() {
  // Never destroyed: at Scilab's exit the libraries go with the process,
  // not through dlclose in an order no one controls.
  static bqsim::LibraryCache* cache = new bqsim::LibraryCache(
      [](const std::string& message) { fmt::print(stderr, "bq_xcos: warning: {}\n", message); },
      bqsim::Library::Binding::Own);
  return *cache;
}

}  // namespace bqxcos
