// A run keeps no log in memory: the CSV is written as the run makes it, and
// the summary and the plot keep only what they show. What they write is the
// same as when the whole log was kept until the end.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bqsim/metrics.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

fs::path demo() { return fs::path(BQ_TEST_SOURCE_DIR) / "examples/selftune.toml"; }

struct Finished {
  int status = -1;
  long peakKilobytes = 0;
  std::string out;
  std::string err;
};

// `bqsim run ARGS...` with its peak resident memory as the kernel counted it.
Finished runMeasured(const bqtest::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {bqtest::bqsimExe().string(), "run"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const fs::path out = dir.path() / "stdout";
  const fs::path err = dir.path() / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Finished result;
  if (spawned != 0) {
    result.err = std::strerror(spawned);
    return result;
  }
  rusage usage{};
  while (wait4(pid, &result.status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peakKilobytes = usage.ru_maxrss;
  result.out = bqtest::readFile(out);
  result.err = bqtest::readFile(err);
  return result;
}

std::size_t setpointSteps(const std::string& summary) {
  std::smatch m;
  if (!std::regex_search(summary, m, std::regex("\nsetpoint steps: ([0-9]+)"))) return 0;
  return std::stoul(m[1]);
}

// 10^7 hits of the demo peak no higher than 10^4 do, but for the figures the
// summary keeps of each setpoint step.
void expectFlatMemory(const bqtest::TempDir& dir, const std::vector<std::string>& output) {
  std::vector<std::string> brief = {demo().string(), "--stop", "9999"};
  std::vector<std::string> lengthy = {demo().string(), "--stop", "9999999"};
  brief.insert(brief.end(), output.begin(), output.end());
  lengthy.insert(lengthy.end(), output.begin(), output.end());
  const Finished few = runMeasured(dir, brief);
  ASSERT_EQ(few.status, 0) << few.err;
  const Finished many = runMeasured(dir, lengthy);
  ASSERT_EQ(many.status, 0) << many.err;
  ASSERT_NE(many.out.find("selftune.toml: 10,000,000 hits"), std::string::npos) << many.out;
  const std::size_t steps = setpointSteps(many.out);
  EXPECT_EQ(steps, 50000u) << many.out;
  // Each step's figures live in a vector that grows by doubling (old and new
  // storage at once), and the aggregates copy a few of them at the end.
  const double perStep = 3.0 * sizeof(bqsim::StepMetrics) + 16.0 * sizeof(double);
  const double records = static_cast<double>(steps) * perStep / 1024.0;
  EXPECT_LE(static_cast<double>(many.peakKilobytes),
            1.1 * (static_cast<double>(few.peakKilobytes) + records))
      << "10^4 hits: " << few.peakKilobytes << " KiB, 10^7 hits: " << many.peakKilobytes
      << " KiB, records of " << steps << " steps: " << records << " KiB";
}

TEST(StreamingLog, MemoryStaysFlatWithoutALog) {
#ifdef BQ_TEST_SANITIZE
  GTEST_SKIP() << "the sanitizer's own memory hides what the run holds";
#endif
  const bqtest::TempDir dir;
  expectFlatMemory(dir, {});
}

TEST(StreamingLog, MemoryStaysFlatWritingTheLog) {
#ifdef BQ_TEST_SANITIZE
  GTEST_SKIP() << "the sanitizer's own memory hides what the run holds";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "the null device node this test makes (mknod) needs root";
  const bqtest::TempDir dir;
  const fs::path null = dir.path() / "null";
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod of a null device refused: " << std::strerror(errno);
  }
  expectFlatMemory(dir, {"--output", null.string()});
}

std::string sha256(const fs::path& file) {
  const auto r = bqtest::run("sha256sum " + file.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, 64);
}

// The hashes of what the code wrote when it kept the whole log until the
// end; 10^6 hits of the log gave dc333deda6f953ba5f0222f4b60d1d8a0ee6e1cf29f25b070b72de0e16dbc500.
TEST(StreamingLog, LogAsBefore) {
  const bqtest::TempDir dir;
  const fs::path csv = dir.path() / "log.csv";
  const auto r = bqtest::run(bqtest::bqsimExe().string() + " run " + demo().string() +
                             " --stop 99999 --quiet --output " + csv.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sha256(csv), "8ea26efcc365e7626c00b9bd8102e842ef23c5cd5cc4d552077b270a838d4e2a");
}

// What gnuplot is handed, reduced while the run goes, stays as it was
// checked to draw: drawn whole (10^4 hits) and reduced to the plot area's
// pixel columns, repeated values of solid steps merged, for the loop and an
// identification. The loop's process input, drawn since, is the fourth
// series of the data; the hashes are of the others.
TEST(StreamingLog, PlotInputAsBefore) {
  const bqtest::TempDir dir;
  bqtest::writeKeepingGnuplot(dir);
  const fs::path data = dir.path() / "data";
  const fs::path examples = fs::path(BQ_TEST_SOURCE_DIR) / "examples";
  struct Case {
    const char* model;
    const char* stop;
    const char* hash;
    int added = -1;  // a series drawn since the hash was taken, left out of it
  };
  const Case cases[] = {
      {"selftune.toml", "9999", "e6b40a738068f87b9e9460f3c346f5d22737334a69a85ff8f37b765554c0bc6b",
       3},
      {"selftune.toml", "99999", "ec14056ae47ebf9a7eece2356885cb26a2329623ec283f6aa7265dc3c054ba76",
       3},
      {"identify_prbs.toml", "99999",
       "82a95c211410f573a783fae2ec13488f171bc016cd48d6252ba63d98c916a480"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " --stop " + c.stop);
    fs::remove(data);
    const auto r =
        bqtest::run("env PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin " +
                    bqtest::bqsimExe().string() + " run " + (examples / c.model).string() +
                    " --stop " + c.stop + " --quiet --plot " + (dir.path() / "p.png").string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // As the text gnuplot once read: the series two blank lines apart.
    std::string text;
    const std::vector<std::string> kept = bqtest::keptPlotSeries(dir);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (static_cast<int>(i) == c.added) continue;
      if (!text.empty()) text += "\n\n";
      text += kept[i];
    }
    const fs::path rows = dir.path() / "rows";
    std::ofstream(rows, std::ios::binary) << text;
    EXPECT_EQ(sha256(rows), c.hash);
  }
}

}  // namespace
