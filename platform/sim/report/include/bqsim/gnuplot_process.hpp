// The gnuplot child process: started at once, fed its commands on standard
// input, and read on its standard error until its script has drawn.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bqsim/child_process.hpp"

namespace bqsim {

// What a gnuplot said and how it ended.
struct GnuplotResult {
  int status = 0;   // as waitpid gives it; 0 for one that said its script ran clean
  std::string err;  // its standard error
};

// The line of gnuplot's standard error that says what went wrong, or else how
// it ended.
std::string gnuplotMessage(const GnuplotResult& run);

// gnuplot started before it has anything to draw, so that its start-up
// overlaps the run: it reads one command from standard input, to load the
// script, and its standard error is captured. Run directly, never through a
// shell, so that no file name is ever parsed as a command. Never left
// behind: stopped by a signal that ends this process, killed when dropped.
class GnuplotProcess {
 public:
  // Throws Error naming `output` when gnuplot is missing or cannot start.
  explicit GnuplotProcess(const std::filesystem::path& output);
  GnuplotProcess(const GnuplotProcess&) = delete;
  GnuplotProcess& operator=(const GnuplotProcess&) = delete;

  // Hands gnuplot `commands`; one that has already ended tells why on its
  // standard error once the script is loaded.
  void send(std::string_view commands);

  // Has gnuplot draw `script`: done when gnuplot says the script ran without
  // an error, its picture closed, or else when it has ended. A gnuplot that
  // said so is reaped with this object, its exit overlapping what follows.
  GnuplotResult load(const std::filesystem::path& script);

 private:
  ChildProcess child_;
};

// Throws the error drawPlot would give when gnuplot is not on PATH, so
// that a run can be refused before it starts.
void requireGnuplot(const std::filesystem::path& output);

}  // namespace bqsim
