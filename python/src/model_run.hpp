// One run of a model for the Python package, down the same steps as
// `bqsim run`: the log kept in memory as one array per column, and the
// summary as the JSON text that --summary writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bqsim/library.hpp"

namespace bqpy {

// A model as a file, or as the text of one (a Python dict made TOML), with
// the --set overrides and --path folders to apply.
struct ModelSource {
  std::filesystem::path file;       // as given; names the text's model in messages
  std::optional<std::string> text;  // the model itself, or none to read the file
  std::vector<std::string> overrides;
  std::vector<std::filesystem::path> searchFolders;
};

// What the package lends every model: where the built-in blocks are and
// the libraries the process keeps loaded.
struct HostSetup {
  std::filesystem::path builtinBlocks;
  std::function<std::shared_ptr<bqsim::Library>(const std::filesystem::path&)> loadLibrary;
};

// The log of a run, column by column: column c is rows doubles from
// data[c * rows]; column 0 is the time.
struct RunLog {
  std::vector<std::string> header;
  std::size_t rows = 0;
  std::vector<double> data;
  std::string summaryJson;
};

// Thrown when a run stopped at a SIGINT, after its blocks were terminated.
struct RunInterrupted {};

// Builds the model and sets up its blocks, as loading does before a run,
// so that a bad model or override is told at once. Returns the logged
// signals' column names.
std::vector<std::string> checkModel(const ModelSource& source, const HostSetup& host);

// Runs the model to `stop` (or its own stop time); `log` keeps the columns.
// Throws bqsim::Error, or RunInterrupted when `stop` was requested.
std::unique_ptr<RunLog> runModel(const ModelSource& source, const HostSetup& host,
                                 std::optional<double> stopTime, bool log,
                                 const std::atomic<bool>& stop);

}  // namespace bqpy
