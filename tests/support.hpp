// Small helpers shared by the tests: loading the built block libraries
// through the host, and running the simulator as a user would.
#pragma once

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bqsim/library.hpp"
#include "bqsim/sfunction_block.hpp"

namespace bqtest {

std::filesystem::path blockDir();
std::filesystem::path bqsimExe();

// A fresh load of NAME.mexa64 from the build's block folder.
std::shared_ptr<bqsim::Library> loadBlock(const std::string& name);

std::vector<bqsim::MxArrayPtr> rowParams(std::initializer_list<std::vector<double>> params);

// A block set up with the given dialog parameters (each a real row vector).
std::unique_ptr<bqsim::SFunctionBlock> makeBlock(std::shared_ptr<bqsim::Library> library,
                                                 const std::string& name,
                                                 std::initializer_list<std::vector<double>> params,
                                                 bqsim::HostOptions options = {});

// Bit-for-bit equality, any NaN equal to any NaN.
inline bool sameDouble(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The blocks keep their state in their libraries: they declare no states,
// work vectors, modes, zero crossings or options in the record.
void expectNothingDeclaredInRecord(const SimStruct& record);

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line, capturing both streams.
CommandResult run(const std::string& commandLine);

// The command line with a limit on its memory and time, so that a runaway
// child stops instead of taking the machine: its address space, or under
// the address sanitizer (which reserves far more) its resident size.
std::string limited(const std::string& commandLine);

// Whether root can run bqsim as the unprivileged uid 65534: not when the
// build lies in a folder only root may enter.
bool unprivilegedCanRunBqsim();

// A folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& file);

// The message of the bqsim::Error `action` throws; empty when it throws none.
std::string errorOf(const std::function<void()>& action);

// A stand-in for gnuplot, written as bin/gnuplot in `dir`, that keeps a copy
// of the script bqsim has it load (dir/plot.gp) and of its data (dir/data),
// then draws with /usr/bin/gnuplot. Put dir/bin first on PATH.
void writeKeepingGnuplot(const TempDir& dir);

// The series of a plot as that stand-in kept them: each as the `time value`
// rows gnuplot read, one a line, the numbers written as the log writes them
// and any gap as NaN.
std::vector<std::string> keptPlotSeries(const TempDir& dir);

}  // namespace bqtest
