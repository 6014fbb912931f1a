#pragma once

#include <array>
#include <filesystem>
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

// Signals with a part to play in the loop's plot and summary.
struct LoopRoles {
  PortRef setpoint;
  PortRef output;
  PortRef control;
  PortRef estimate;
  PortRef critical;
  int process = -1;  // the process block, for its exact coefficients
  // The times whose samples the step metrics count, first and last
  // included; none: the whole run.
  std::optional<std::pair<double, double>> evaluate;
  bool present = false;
};

// Signals of an open-loop identification run: the estimator's model vector
// and, when the model has one, the critical-point block's pair; the exact
// coefficients from a process block or as given.
struct IdentifyRoles {
  PortRef estimate;
  std::optional<PortRef> critical;
  int process = -1;
  std::optional<std::array<double, 6>> exact;  // b0, b1, b2, a1, a2, a3
  bool present = false;
};

// A model read from a file: its blocks built and set up, its lines checked.
struct Model {
  std::filesystem::path file;
  double basePeriod = 1.0;
  double stopTime = 0.0;
  SolverKind solver = SolverKind::ode4;        // for continuous states; its step is basePeriod
  std::string timeUnit = "time";               // the name of the time axis, for pictures
  std::vector<std::unique_ptr<Block>> blocks;  // in the order of the file
  std::vector<std::string> types;
  std::vector<std::string> places;  // "file:line:col" of each block's table, for messages
  std::vector<Line> lines;
  std::vector<PortRef> logged;
  LoopRoles loop;
  IdentifyRoles identify;
  // Files the model reads besides itself: block libraries, data files.
  std::vector<std::filesystem::path> inputs;
  // Hits between two runs of each block: its sample time over the base period.
  std::vector<std::int64_t> divisors;
  std::unordered_map<std::string, int> byName;  // index into blocks

  int find(std::string_view name) const;
};

// Reads, builds and checks a model; throws Error naming the file, line and
// column of the first problem and the fix.
Model loadModel(const std::filesystem::path& file, const ModelOptions& options);

}  // namespace bqsim
