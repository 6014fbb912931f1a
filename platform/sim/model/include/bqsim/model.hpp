#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bqsim/block.hpp"
#include "bqsim/sfunction_block.hpp"
#include "bqsim/solver.hpp"

namespace bqsim {

// What one model may hold: far beyond any real model, and small enough that
// a runaway one stops with a message before it exhausts memory.
struct ModelLimits {
  std::size_t fileBytes = std::size_t{1} << 26;
  std::size_t blocks = std::size_t{1} << 20;
  std::size_t lineEnds = std::size_t{1} << 22;
  std::size_t portValues = std::size_t{1} << 26;  // elements of all ports together
};

struct ModelOptions {
  std::vector<std::string> overrides;  // "BLOCK.KEY=VALUE", VALUE in TOML syntax
  std::vector<std::filesystem::path> searchFolders;
  HostOptions host;
  ModelLimits limits;
  // The built-in blocks' folder; empty: `blocks` next to the executable's.
  std::filesystem::path builtinBlocks;
  // Loads a block library; empty: Library::load, so that each model starts
  // from fresh module state. A process that keeps libraries loaded across
  // runs, as the Python package does, gives its own.
  std::function<std::shared_ptr<Library>(const std::filesystem::path&)> loadLibrary;
};

// One output element or port of a block, as "block:port" names it.
struct PortRef {
  int block = -1;
  int port = 0;
  std::string text;
};

struct Line {
  PortRef from;  // an output port
  PortRef to;    // an input port
};

// One block of a model and what the model knows of it.
struct BlockRecord {
  std::unique_ptr<Block> block;
  std::string type;
  std::string place;  // "file:line:col" of the block's table, for messages
  // Hits between two runs: its sample time over the base period.
  std::int64_t divisor = 1;

  // Where only the block is wanted, the record reads as it.
  Block* operator->() const { return block.get(); }
  Block& operator*() const { return *block; }
};

// A model read from a file: its blocks built and set up, its lines checked.
struct Model {
  std::filesystem::path file;
  double basePeriod = 1.0;
  double stopTime = 0.0;
  SolverSettings solver;            // for continuous states
  std::string timeUnit = "time";    // the name of the time axis, for pictures
  std::vector<BlockRecord> blocks;  // in the order of the file
  std::vector<Line> lines;
  std::vector<PortRef> logged;
  // Files the model reads besides itself: block libraries, data files.
  std::vector<std::filesystem::path> inputs;
  std::unordered_map<std::string, int> byName;  // index into blocks

  int find(std::string_view name) const;
};

// Reads, builds and checks a model; throws Error naming the file, line and
// column of the first problem and the fix. The [loop] or [identify] table is
// checked and its signals logged; bqsim/roles.hpp reads its roles too.
Model loadModel(const std::filesystem::path& file, const ModelOptions& options);

}  // namespace bqsim
