// The host's two entry points for the library Scilab links: one scicos call
// of an S-function block, and the unload of a block library.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "block_settings.hpp"
#include "host_api.h"
#include "library_cache.hpp"
#include "scicos_block4.h"
#include "xcos_block.hpp"

namespace {

// Gives the prefix for this block's messages: number 3 labelled Pump with library bq_crit becomes
// "bq_crit (Xcos block 3 'Pump')". A null or empty label leaves the quoted part out.
std::string blockLabel(const scicos_block& block, const std::string& library, int number) {
  const bool labelled = block.label != nullptr && block.label[0] != '\0';
  return labelled ? fmt::format("{} (Xcos block {} '{}')", library, number, block.label)
                  : fmt::format("{} (Xcos block {})", library, number);
}

// The instance lives in *block.work between calls: Initialization stores it, the other flags read
// it back, and Ending deletes it. A null there makes those later flags do nothing.
void run(scicos_block& block, int flag, const bq_xcos_simulator& simulator) {
  auto* instance = static_cast<bqxcos::XcosBlock*>(*block.work);
  const double t = simulator.time();
  switch (flag) {
    case Initialization: {
      const int number = simulator.block_number();
      // The library name is known only once the settings decode, so a decoding error is reported
      // under BQ_SFUN instead.
      const std::string unknown = blockLabel(block, "BQ_SFUN", number);
      bqxcos::BlockSettings settings;
      try {
        settings = bqxcos::decodeSettings(
            std::span<const int>(block.ipar, static_cast<std::size_t>(block.nipar)),
            std::span<const double>(block.rpar, static_cast<std::size_t>(block.nrpar)));
      } catch (const std::exception& e) {
        throw bqsim::Error(fmt::format("{}: {}", unknown, e.what()));
      }
      *block.work =
          new bqxcos::XcosBlock(block, settings, blockLabel(block, settings.library, number));
      return;
    }
    case OutputUpdate:
      if (instance != nullptr) instance->outputs(block, t);
      return;
    case StateUpdate:
      if (instance != nullptr) instance->update(block, t);
      return;
    case DerivativeState:
      if (instance != nullptr) instance->derivatives(block, t);
      return;
    case Ending:
      if (instance != nullptr) {
        // The block is gone whatever its terminate method says.
        *block.work = nullptr;
        // Ownership moves here so the instance is deleted even if terminate throws. With the work
        // pointer already null, the failure handler in bq_xcos_host_call cannot reach the deleted
        // object.
        const std::unique_ptr<bqxcos::XcosBlock> owned(instance);
        owned->terminate();
      }
      return;
    default:
      // Flag 6 and the rest call no method: a block that advances its state
      // in its output method would advance it twice.
      return;
  }
}

}  // namespace

extern "C" {

// Exceptions stop here and reach the simulator as a message, since they must not cross the C
// interface.
__attribute__((visibility("default"))) void bq_xcos_host_call(void* block, int flag,
                                                              const bq_xcos_simulator* simulator) {
  auto& b = *static_cast<scicos_block*>(block);
  const auto failed = [&b, simulator](const char* message) {
    // Marks the instance before reporting, so its later terminate knows the run has already
    // failed.
    if (auto* instance = static_cast<bqxcos::XcosBlock*>(*b.work)) instance->markFailed();
    simulator->fail(message);
  };
  try {
    run(b, flag, *simulator);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("bq_xcos: an unknown exception in the host");
  }
}

// Returns 1 when unloaded, 0 when not loaded and -1 on refusal or error. Only -1 comes with text
// in why, cut to size bytes including the terminating null.
__attribute__((visibility("default"))) int bq_xcos_host_unload(const char* name, char* why,
                                                               int size) {
  try {
    switch (bqxcos::libraryCache().unload(name)) {
      case bqsim::LibraryCache::Unloaded::Yes:
        return 1;
      case bqsim::LibraryCache::Unloaded::NotLoaded:
        return 0;
      case bqsim::LibraryCache::Unloaded::InUse:
        std::snprintf(why, static_cast<std::size_t>(size),
                      "bq_xcos_unload: %s is in use by a simulation: unload it after the run",
                      name);
        return -1;
    }
  } catch (const std::exception& e) {
    std::snprintf(why, static_cast<std::size_t>(size), "bq_xcos_unload: %s", e.what());
  }
  // A caught exception ends here, with its text already in why.
  return -1;
}

}  // extern "C"
