// A sweep in slices: each slice made on its own, their merge against the
// same sweep made in one go, and the Slurm job array script run here by a
// stand-in sbatch, its task I as Slurm would start it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bqsim/error.hpp"
#include "bqsim/slurm.hpp"
#include "support.hpp"
#include "sweep_records.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kSmall = fs::path(BQ_TEST_SOURCE_DIR) / "tests" / "sweep" / "small.toml";

// One word for sh, written here apart from the code under test.
std::string sh(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

bqtest::CommandResult sweep(const fs::path& file, const fs::path& output, const std::string& more,
                            const std::string& env = "") {
  return bqtest::run(env + sh(bqtest::bqsimExe().string()) + " sweep " + sh(file.string()) +
                     " --output " + sh(output.string()) + " " + more);
}

std::string localTable(const bqtest::TempDir& dir) {
  const auto r = sweep(kSmall, dir.path() / "local.csv", "--jobs 2");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return bqtest::readFile(dir.path() / "local.csv");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void expectError(const bqtest::CommandResult& r, int code, const std::string& message) {
  EXPECT_EQ(r.exitCode, code) << r.err;
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(lines(r.err).size(), code == 2 ? 2u : 1u) << r.err;
}

}  // namespace

// --collect finds the split by these names alone, so a name of another
// split, or no split, must never be taken for one.
TEST(RunFolder, TheSplitIsReadFromTheNamesOfItsFilesOnly) {
  const bqsim::RunFolder folder("/runs/r.csv");
  const bqsim::Slice slice{2, 7};
  struct Case {
    std::string name;
    std::optional<unsigned long> split;
  };
  const std::vector<Case> cases = {
      {folder.sliceTable(slice).filename().string(), 7},
      {folder.slice(slice).path().filename().string(), 7},
      {folder.slurmScript(12).filename().string(), 12},
      {"slice-0-of-1000000.csv", 1000000},
      {"slice-2-of-7.csv.part", std::nullopt},
      {"slice-2-of-.csv", std::nullopt},
      {"slurm-12.sh~", std::nullopt},
      {"slurm-12345678.sh", std::nullopt},
      {folder.records(3).filename().string(), std::nullopt},
      {folder.plan().filename().string(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bqsim::RunFolder::splitOf(c.name), c.split) << c.name;
  EXPECT_EQ(folder.path(), "/runs/r.csv.d");
  EXPECT_EQ(folder.slice(slice).path().parent_path(), folder.path())
      << "a slice's runs stay inside";
  EXPECT_TRUE(folder.partialSummary(3).filename().string().starts_with('.'))
      << "left by a run stopped midway, it is removed as a temporary file";
}

TEST(Slice, IsIOfNFromZero) {
  EXPECT_EQ(bqsim::parseSlice("0/1").count, 1u);
  const bqsim::Slice s = bqsim::parseSlice("3/4");
  EXPECT_EQ(s.index, 3u);
  EXPECT_EQ(s.count, 4u);
  EXPECT_TRUE(bqsim::inSlice(7, s));
  EXPECT_FALSE(bqsim::inSlice(8, s));
  for (const char* bad : {"", "4/4", "1", "1/", "/2", "a/2", "-1/2", "+1/2", "1/0", "1/2/3", " 1/2",
                          "1/2 ", "0/1000001", "99999999999/100000000000"}) {
    EXPECT_THROW(bqsim::parseSlice(bad), bqsim::Error) << bad;
  }
  const bqtest::TempDir dir;
  expectError(sweep(kSmall, dir.path() / "r.csv", "--slice 2/2"), 2,
              "--slice '2/2': give I/N, slice I of N counted from 0");
  expectError(sweep(kSmall, dir.path() / "r.csv", "--tasks 2"), 2,
              "--tasks: give it with --slurm or --collect");
  EXPECT_EQ(sweep(kSmall, dir.path() / "r.csv", "--collect --slice 0/2").exitCode, 2);
  EXPECT_EQ(sweep(kSmall, dir.path() / "r.csv", "--slurm --collect").exitCode, 2);
  EXPECT_FALSE(fs::exists(dir.path() / "r.csv.d"));
}

TEST(Slice, SlicesMadeInAnyOrderCollectToTheLocalTable) {
  const bqtest::TempDir dir;
  const std::string local = localTable(dir);
  const auto rows = lines(local);
  ASSERT_EQ(rows.size(), 7u);
  const fs::path out = dir.path() / "r.csv";
  const fs::path runs = dir.path() / "r.csv.d";
  // An old table stays as it was while the merge is refused.
  dir.write("r.csv", "old\n");
  expectError(sweep(kSmall, out, "--collect"), 1, "no slices of this sweep are there");

  // Each slice ends with the line of its own table.
  for (const auto& [slice, rowsOf] :
       {std::pair{"2/4", "1 row"}, std::pair{"0/4", "2 rows"}, std::pair{"3/4", "1 row"}}) {
    const auto r = sweep(kSmall, out, fmt::format("--slice {} --jobs 2", slice));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string table = fmt::format("slice-{}-of-4.csv", slice[0]);
    EXPECT_EQ(r.err, fmt::format("bqsim sweep: {} written to {}: 0 failed, 0 crashed, 0 timed "
                                 "out, 0 non-finite\n",
                                 rowsOf, (runs / table).string()));
  }
  // Slice 2 of 4 is the runs 2, 6, 10, ... of the plan: here 2 alone.
  EXPECT_EQ(bqtest::readFile(runs / "slice-2-of-4.csv"), rows[0] + "\n" + rows[3] + "\n");
  EXPECT_EQ(bqtest::readFile(runs / "slice-0-of-4.csv"),
            rows[0] + "\n" + rows[1] + "\n" + rows[5] + "\n");
  expectError(
      sweep(kSmall, out, "--collect"), 1,
      "slice 1/4 is missing: " + (runs / "slice-1-of-4.csv.d").string() + " is not there: run ");
  ASSERT_EQ(sweep(kSmall, out, "--slice 1/4").exitCode, 0);
  // A run lost from a slice: the merge names the slice and the run, and
  // the slice made again makes that run alone.
  const fs::path slice1 = runs / "slice-1-of-4.csv.d";
  const std::string kept = bqsim::encodeRecord(bqtest::recordsOf(slice1).at(1));
  bqtest::plantRecords(slice1, kept);
  expectError(sweep(kSmall, out, "--collect"), 1,
              "slice 1/4 is unfinished: 1 of its 2 runs have no outcome (the first: run 5)");
  EXPECT_EQ(bqtest::readFile(out), "old\n");
  ASSERT_EQ(sweep(kSmall, out, "--slice 1/4").exitCode, 0);
  EXPECT_EQ(bqtest::recordCount(slice1), 2u);
  EXPECT_EQ(bqtest::readFile(slice1 / "runs-0.rec").substr(0, kept.size()), kept);

  auto r = sweep(kSmall, out, "--collect");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bqsim sweep: 6 rows written to " + out.string() +
                       ": 0 failed, 0 crashed, 0 timed out, 0 non-finite\n");
  EXPECT_EQ(bqtest::readFile(out), local);

  // Slices of another split beside them: the merge asks which.
  ASSERT_EQ(sweep(kSmall, out, "--slice 1/2").exitCode, 0);
  expectError(sweep(kSmall, out, "--collect"), 1, "it holds slices of several splits (2, 4)");
  expectError(sweep(kSmall, out, "--collect --tasks 2"), 1, "slice 0/2 is missing");
  ASSERT_EQ(sweep(kSmall, out, "--slice 0/2").exitCode, 0);
  fs::remove(out);
  ASSERT_EQ(sweep(kSmall, out, "--collect --tasks 2").exitCode, 0);
  EXPECT_EQ(bqtest::readFile(out), local);
  ASSERT_EQ(sweep(kSmall, out, "--collect --tasks 4").exitCode, 0);
  EXPECT_EQ(bqtest::readFile(out), local);
  // The merge draws the same picture a local sweep would.
  const fs::path picture = dir.path() / "study.svg";
  ASSERT_EQ(sweep(kSmall, out, "--collect --tasks 4 --plot " + picture.string()).exitCode, 0);
  EXPECT_EQ(bqtest::readFile(out), local);
  EXPECT_NE(bqtest::readFile(picture).find("<svg"), std::string::npos);

  // The slices of another sweep are not merged into this one's table.
  std::string text = bqtest::readFile(kSmall);
  text.replace(text.find("../../examples"), 14, (kSmall.parent_path() / "../../examples").string());
  text.replace(text.find("stop = 1999.0"), 13, "stop = 999.0");
  const fs::path other = dir.write("other.toml", text);
  expectError(
      sweep(other, out, "--collect --tasks 2"), 1,
      "slice 0/2: " + (runs / "slice-0-of-2.csv.d").string() + " holds the runs of another sweep");
  EXPECT_EQ(bqtest::readFile(out), local);
}

namespace {

// A stand-in for sbatch: it keeps its arguments, one per NUL, and answers
// as `answer` says.
fs::path fakeSbatch(const bqtest::TempDir& dir, const std::string& answer) {
  fs::create_directories(dir.path() / "bin");
  const fs::path file =
      dir.write("bin/sbatch", "#!/bin/sh\nprintf '%s\\0' \"$@\" > " +
                                  sh((dir.path() / "args").string()) + "\n" + answer + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file.parent_path();
}

std::vector<std::string> sbatchArgs(const bqtest::TempDir& dir) {
  std::vector<std::string> args;
  std::istringstream in(bqtest::readFile(dir.path() / "args"));
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

}  // namespace

TEST(SlurmScript, QuotesEveryPathAndItsTasksMakeTheSlices) {
  const bqtest::TempDir dir;
  const std::string local = localTable(dir);
  // Names a shell or Slurm would read as more than a name.
  const fs::path folder =
      dir.path() / "my runs 'q' \"dq\" $(touch pwned) `touch pwned2` ; %j %A\nnext";
  fs::create_directories(folder);
  const fs::path out = folder / "r $(id).csv";
  const std::string path =
      "PATH=" + sh(fakeSbatch(dir, "echo 'sbatch: warning: noted'; echo \'42;cluster\'").string()) +
      ":\"$PATH\" ";
  const auto r = sweep(kSmall, out,
                       "--slurm --tasks 4 --jobs 2 --partition debug,long --keep-summaries", path);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("submitted job array 42: 4 tasks"), std::string::npos) << r.out;

  const fs::path runs = out.string() + ".d";
  const fs::path script = runs / "slurm-4.sh";
  std::string escaped;
  for (char c : fs::absolute(runs).string()) escaped += c == '%' ? "%%" : std::string(1, c);
  EXPECT_EQ(sbatchArgs(dir), (std::vector<std::string>{"--parsable", "--chdir=" + runs.string(),
                                                       "--output=" + escaped + "/slurm-%A_%a.out",
                                                       script.string()}));
  const std::string text = bqtest::readFile(script);
  for (const char* line : {"#SBATCH --array=0-3\n", "#SBATCH --cpus-per-task=2\n",
                           "#SBATCH --partition=debug,long\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }

  // Each task as Slurm starts it, in the folder of the runs; then the merge
  // as the submission said to.
  for (int task : {3, 1, 0, 2}) {
    const auto t = bqtest::run(fmt::format("cd {} && SLURM_ARRAY_TASK_ID={} sh {}",
                                           sh(runs.string()), task, sh(script.string())));
    ASSERT_EQ(t.exitCode, 0) << t.err;
  }
  // The tasks keep the summaries they were asked to.
  for (int run = 0; run < 6; ++run) {
    EXPECT_TRUE(fs::exists(runs / fmt::format("slice-{}-of-4.csv.d", run % 4) /
                           fmt::format("{:06d}.summary.json", run)))
        << run;
  }
  const auto noTask = bqtest::run("sh " + sh(script.string()));
  EXPECT_NE(noTask.exitCode, 0);
  EXPECT_NE(noTask.err.find("submit this script with sbatch"), std::string::npos) << noTask.err;
  // The command printed last, over more than one line where a name holds
  // a newline.
  const std::size_t at = r.out.rfind("\n  bqsim sweep ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string said = r.out.substr(at + 1);
  const auto merged =
      bqtest::run("cd " + sh(dir.path().string()) + " && " + sh(bqtest::bqsimExe().string()) +
                  said.substr(7, said.size() - 8));
  ASSERT_EQ(merged.exitCode, 0) << said << "\n" << merged.err;
  EXPECT_EQ(bqtest::readFile(out), local);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
    EXPECT_NE(entry.path().filename(), "pwned2") << entry.path();
  }
}

TEST(SlurmScript, RefusalsNameTheFixAndSubmitNothing) {
  const bqtest::TempDir dir;
  const fs::path out = dir.path() / "r.csv";
  const std::string path =
      "PATH=" +
      sh(fakeSbatch(dir, "echo 'sbatch: error: invalid partition' >&2; exit 1").string()) +
      ":\"$PATH\" ";
  expectError(sweep(kSmall, out, "--slurm --tasks 3", path), 1,
              "sbatch refused " + (dir.path() / "r.csv.d" / "slurm-3.sh").string() +
                  " (exit status 1): sbatch: error: invalid partition");
  fs::remove(dir.path() / "args");
  expectError(sweep(kSmall, out, "--slurm --tasks 7", path), 1,
              "--tasks 7: the sweep has 6 runs: give at most 6");
  expectError(sweep(kSmall, out, "--slurm --partition 'a b'", path), 1,
              "--partition 'a b': name a partition with letters");
  expectError(sweep(kSmall, dir.path() / "a\\b.csv", "--slurm", path), 1,
              "Slurm drops a backslash from the name of a job's log");
  expectError(sweep(kSmall, out, "--slurm", "PATH=" + sh((dir.path() / "none").string()) + " "), 1,
              "sbatch is not on PATH");
  EXPECT_FALSE(fs::exists(dir.path() / "args"));
  // No partition: the cluster's default; one task per run.
  const auto r = sweep(kSmall, out, "--slurm",
                       "PATH=" + sh(fakeSbatch(dir, "echo 7").string()) + ":\"$PATH\" ");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string text = bqtest::readFile(dir.path() / "r.csv.d" / "slurm-6.sh");
  EXPECT_EQ(text.find("--partition"), std::string::npos) << text;
  EXPECT_EQ(text.find("--keep-summaries"), std::string::npos) << text;
  EXPECT_NE(text.find("#SBATCH --array=0-5\n#SBATCH --ntasks=1\n#SBATCH --cpus-per-task=1\n"),
            std::string::npos)
      << text;
}
