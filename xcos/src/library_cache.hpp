#pragma once

// The block libraries loaded into this Scilab process, each with its own
// symbol scope, until bq_xcos_unload asks for a fresh load.

#include "bqsim/library_cache.hpp"

namespace bqxcos {

// The process's one cache: Scilab calls the host through plain C entry
// points, which carry no context to keep it in.
bqsim::LibraryCache& libraryCache();

}  // namespace bqxcos
