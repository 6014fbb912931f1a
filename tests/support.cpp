/*
 * Gives the tests two ways to drive the simulator: in process, by loading block libraries and
 * building blocks on them, and from outside, by running shell command lines. A command's two
 * output streams go to files in a temporary folder of its own, which are read back before that
 * folder is removed. Plots are checked by putting a shell script in gnuplot's place: it has to be
 * written before bqsim runs, and the series it kept can be decoded only afterwards.
 */
#include "support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"

namespace bqtest {

namespace fs = std::filesystem;

fs::path blockDir() { return BQ_TEST_BLOCK_DIR; }
fs::path bqsimExe() { return BQ_TEST_BQSIM; }

std::shared_ptr<bqsim::Library> loadBlock(const std::string& name) {
  const std::vector<fs::path> path{blockDir()};
  return bqsim::Library::load(bqsim::findBlockLibrary(name, path));
}

std::vector<bqsim::MxArrayPtr> rowParams(std::initializer_list<std::vector<double>> params) {
  std::vector<bqsim::MxArrayPtr> arrays;
  for (const auto& p : params) arrays.push_back(bqsim::makeRealRow(p));
  return arrays;
}

std::unique_ptr<bqsim::SFunctionBlock> makeBlock(std::shared_ptr<bqsim::Library> library,
                                                 const std::string& name,
                                                 std::initializer_list<std::vector<double>> params,
                                                 bqsim::HostOptions options) {
  return std::make_unique<bqsim::SFunctionBlock>(std::move(library), name, rowParams(params),
                                                 options);
}

void expectNothingDeclaredInRecord(const SimStruct& r) {
  EXPECT_EQ(r.numContStates, 0);
  EXPECT_EQ(r.numDiscStates, 0);
  EXPECT_EQ(r.numRWork, 0);
  EXPECT_EQ(r.numIWork, 0);
  EXPECT_EQ(r.numPWork, 0);
  EXPECT_EQ(r.numModes, 0);
  EXPECT_EQ(r.numNonsampledZCs, 0);
  EXPECT_EQ(r.options, 0u);
  EXPECT_EQ(r.numDWork, 0);
  EXPECT_EQ(r.refusedCall, nullptr);
  // Nothing declared, so the host allocated nothing for it.
  EXPECT_EQ(r.discStates, nullptr);
  EXPECT_EQ(r.contStates, nullptr);
  EXPECT_EQ(r.rwork, nullptr);
  EXPECT_EQ(r.iwork, nullptr);
  EXPECT_EQ(r.pwork, nullptr);
}

// Only bqsim::Error is turned into text; an exception of another type passes through to the
// caller.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const bqsim::Error& e) {
    return e.what();
  }
  return "";
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The script records each command up to the load line, cuts the script's path out of that line
// with sed, and copies that file and the one named data beside it. The real gnuplot then replaces
// the shell and gets the recorded commands as its input, since the originals have already been
// consumed.
void writeKeepingGnuplot(const TempDir& dir) {
  fs::create_directories(dir.path() / "bin");
  const std::string keep = dir.path().string();
  // bqsim sends commands on standard input, the last of them load 'SCRIPT'.
  const fs::path fake = dir.write(
      "bin/gnuplot", "#!/bin/sh\n: >\"" + keep +
                         "/commands\"\n"
                         "while IFS= read -r command; do\n"
                         "  printf '%s\\n' \"$command\" >>\"" +
                         keep +
                         "/commands\"\n"
                         "  case \"$command\" in \"load '\"*) break ;; esac\n"
                         "done\n"
                         "script=$(printf '%s' \"$command\" | sed \"s/^load '\\(.*\\)'$/\\1/\")\n"
                         "cp \"$script\" \"" +
                         keep +
                         "/plot.gp\"\n"
                         "cp \"$(dirname \"$script\")/data\" \"" +
                         keep +
                         "/data\"\n"
                         "exec /usr/bin/gnuplot \"$@\" <\"" +
                         keep + "/commands\"\n");
  // A file made through a stream has no execute permission, and the shell could not start it by
  // name without one.
  fs::permissions(fake, fs::perms::owner_all);
}

std::vector<std::string> keptPlotSeries(const TempDir& dir) {
  const std::string script = readFile(dir.path() / "plot.gp");
  const std::string data = readFile(dir.path() / "data");
  std::vector<std::string> series;
  constexpr std::string_view kSkip = " binary skip=";
  for (std::size_t at = script.find(kSkip); at != std::string::npos;
       at = script.find(kSkip, at + 1)) {
    std::size_t skip = 0;
    std::size_t rows = 0;
    // A row is two doubles, 16 bytes, so skip=160 record=10 needs at least 320 bytes of data.
    // Checking this first keeps the copies below inside the buffer.
    if (std::sscanf(script.c_str() + at + kSkip.size(), "%zu record=%zu", &skip, &rows) != 2 ||
        skip + rows * 2 * sizeof(double) > data.size()) {
      throw std::runtime_error("no series at " + script.substr(at, 60));
    }
    std::string text;
    for (std::size_t k = 0; k < 2 * rows; ++k) {
      double v = 0.0;
      std::memcpy(&v, data.data() + skip + k * sizeof(double), sizeof v);
      char number[bqsim::kNumberChars];
      // One spelling for every NaN, whatever its sign or payload bits, keeps the text comparable.
      if (std::isnan(v)) {
        text += "NaN";
      } else {
        text.append(number, bqsim::writeNumber(number, v));
      }
      // Even k is a row's first number and odd k its second, which ends the line.
      text += k % 2 == 0 ? ' ' : '\n';
    }
    series.push_back(std::move(text));
  }
  return series;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, and the path is taken from
  // it only after the call.
  std::string pattern = (fs::temp_directory_path() / "bqtest.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal without throwing, as an exception
  // leaving a destructor would end the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& text) const {
  const fs::path file = path_ / name;
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

std::string limited(const std::string& commandLine) {
#ifdef BQ_TEST_SANITIZE
  const std::string limit = "ASAN_OPTIONS=\"$ASAN_OPTIONS:hard_rss_limit_mb=1500\" timeout 120 ";
#else
  const std::string limit = "prlimit --as=2000000000 timeout 60 ";
#endif
  return limit + commandLine;
}

CommandResult run(const std::string& commandLine) {
  const TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path err = dir.path() / "err";
  // The redirections bind to the last command of the line, so a caller with several commands has
  // to group them in braces to capture them all.
  const std::string full = commandLine + " >" + out.string() + " 2>" + err.string();
  const int status = std::system(full.c_str());
  CommandResult result;
  // A shell killed by a signal is reported the way shells report a killed child: signal 9 gives
  // 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

bool unprivilegedCanRunBqsim() {
  // Evaluated once per process, on the first call; without root the && stops before any command is
  // started.
  static const bool can =
      geteuid() == 0 && run("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                            bqsimExe().string() + " --version")
                                .exitCode == 0;
  return can;
}

}  // namespace bqtest
