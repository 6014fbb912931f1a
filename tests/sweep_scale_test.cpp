// A sweep of 10^5 runs kept as it promises: one record file per worker and
// none per run, and the memory of its --collect does not grow with its runs
// beyond the index of where each record is. Long (about a minute on 8
// cores), so labelled `long`: `ctest -LE long` leaves it out, `make test`
// runs it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = BQ_TEST_SOURCE_DIR;
constexpr unsigned kSlices = 4;
constexpr unsigned kJobs = 2;  // in each slice, the four at once

// `runs` runs of 10^3 hits of the demo loop: ten amplitudes, runs/10 seeds.
std::string sweepText(std::size_t runs) {
  return fmt::format(R"(model = "{}"
stop = 999.0
[[axis]]
set = "dither.amplitude"
values = [0.2, 0.3, 0.4, 0.5, 0.7, 0.8, 0.9, 1.1, 1.3, 1.6]
[[axis]]
set = "dither.seed"
seeds = [1, {}]
)",
                     (kSource / "examples" / "selftune.toml").string(), runs / 10);
}

std::string command(const std::string& args) { return bqtest::bqsimExe().string() + " " + args; }

// Every file under `top`, by its path from there.
std::set<std::string> filesUnder(const fs::path& top) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), top).string());
  }
  return files;
}

// The peak resident kilobytes of `bqsim ARGS` alone, and its wait status.
// A process's peak counts the pages of the one it was forked from, so it
// is started from a shell that leaves it to this process to wait for.
std::pair<long, int> peakOf(const std::string& args, const fs::path& err) {
  EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto started = bqtest::run(command(args) + " 2>" + err.string() + " </dev/null & echo $!");
  const pid_t pid = static_cast<pid_t>(std::stol(started.out));
  int status = 0;
  rusage usage{};
  EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
  return {usage.ru_maxrss, status};
}

struct Collected {
  std::size_t rows = 0;
  long peak = 0;  // kilobytes
};

// The sweep of `runs` made in four slices at once, then collected.
Collected sliceAndCollect(const bqtest::TempDir& dir, std::size_t runs) {
  const fs::path sweep = dir.write(fmt::format("s{}.toml", runs), sweepText(runs));
  const fs::path table = dir.path() / fmt::format("r{}.csv", runs);
  std::string slices;
  for (unsigned i = 0; i < kSlices; ++i) {
    slices += fmt::format("{{ {} 2>{}; echo $? >{}; }} & ",
                          command(fmt::format("sweep {} --output {} --jobs {} --slice {}/{}",
                                              sweep.string(), table.string(), kJobs, i, kSlices)),
                          (dir.path() / fmt::format("err{}", i)).string(),
                          (dir.path() / fmt::format("rc{}", i)).string());
  }
  bqtest::run(slices + "wait");
  for (unsigned i = 0; i < kSlices; ++i) {
    EXPECT_EQ(bqtest::readFile(dir.path() / fmt::format("rc{}", i)), "0\n")
        << bqtest::readFile(dir.path() / fmt::format("err{}", i));
  }
  const fs::path err = dir.path() / "collect.err";
  const auto [peak, status] =
      peakOf(fmt::format("sweep {} --output {} --collect", sweep.string(), table.string()), err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bqtest::readFile(err);
  const std::string text = bqtest::readFile(table);
  return {static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), peak};
}

}  // namespace

TEST(SweepScale, TenToTheFiveRunsKeepAFilePerWorkerAndCollectInTheMemoryOfTenToTheFour) {
  const bqtest::TempDir dir;
#ifdef BQ_TEST_SANITIZE
  // Runs of an instrumented bqsim take ten times as long: a tenth of them.
  constexpr std::size_t kSmall = 1000, kLarge = 10000;
#else
  constexpr std::size_t kSmall = 10000, kLarge = 100000;
#endif
  const Collected small = sliceAndCollect(dir, kSmall);
  const Collected large = sliceAndCollect(dir, kLarge);
  EXPECT_EQ(small.rows, kSmall + 1);
  EXPECT_EQ(large.rows, kLarge + 1);

  // The table, the lock of the whole and each slice's table, plan, inputs,
  // lock and one record file per worker: no file per run.
  std::set<std::string> expected{fmt::format("r{}.csv", kLarge),
                                 fmt::format("r{}.csv.d/lock", kLarge)};
  for (unsigned i = 0; i < kSlices; ++i) {
    const std::string slice = fmt::format("r{}.csv.d/slice-{}-of-{}.csv", kLarge, i, kSlices);
    expected.insert(slice);
    for (const char* file : {"plan.json", "inputs.json", "lock"}) {
      expected.insert(slice + ".d/" + file);
    }
    for (unsigned w = 0; w < kJobs; ++w) expected.insert(fmt::format("{}.d/runs-{}.rec", slice, w));
  }
  std::set<std::string> found;
  for (const std::string& file : filesUnder(dir.path())) {
    if (file.starts_with(fmt::format("r{}.csv", kLarge))) found.insert(file);
  }
  EXPECT_EQ(found, expected);
#ifndef BQ_TEST_SANITIZE
  // Ten times the runs: the index grows by 8 bytes a run, nothing else.
  EXPECT_LE(static_cast<double>(large.peak), 1.2 * static_cast<double>(small.peak))
      << "peak resident kilobytes: " << small.peak << " at " << kSmall << " runs, " << large.peak
      << " at " << kLarge;
#endif
  RecordProperty("collect_peak_kb_small", static_cast<int>(small.peak));
  RecordProperty("collect_peak_kb_large", static_cast<int>(large.peak));
}
