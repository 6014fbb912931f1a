// A sweep's folder of runs: one sweep writes it at a time, a resumed or
// collected sweep trusts only what matches its plan and the files it reads,
// it removes only files of its own naming, and no output of a sweep
// replaces a file the sweep reads.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "bqsim/run_folder.hpp"
#include "support.hpp"
#include "sweep_records.hpp"

namespace fs = std::filesystem;

namespace {

// One word for sh.
std::string sh(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

std::string command(const std::string& args) {
  return sh(bqtest::bqsimExe().string()) + " " + args;
}

std::size_t linesOf(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A model that reads a CSV file and a block library of its own folder, and
// a sweep of three short runs of it.
struct Study {
  bqtest::TempDir dir;
  fs::path csv, library, model, sweep, table;

  Study() {
    csv = dir.write("uy.csv", "time,u\n0,1.0\n1,2.0\n2,3.0\n");
    library = dir.path() / "bq_rogue.mexa64";
    fs::copy_file(fs::path(BQ_TEST_FIXTURE_DIR) / "bq_rogue.mexa64", library);
    model = dir.write("model.toml", R"(period = 1.0
stop = 2.0
[blocks.u]
type = "csv"
file = "uy.csv"
column = "u"
[blocks.boom]
type = "sfunction"
function = "bq_rogue"
parameters = [[1.0], [0.0, 0.0]]
[log]
signals = ["u:0", "boom:0"]
)");
    sweep = dir.write("sweep.toml", R"(model = "model.toml"
[[axis]]
set = "boom.parameters"
values = [[[1.0], [0.0, 0.0]], [[2.0], [0.0, 0.0]], [[3.0], [0.0, 0.0]]]
)");
    table = dir.path() / "r.csv";
  }
  fs::path runs() const { return table.string() + ".d"; }

  bqtest::CommandResult run(const std::string& more = "") const {
    return bqtest::run(
        command("sweep " + sh(sweep.string()) + " --output " + sh(table.string()) + " " + more));
  }
  std::string madeTable() const {
    const auto r = run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Only the end line, with nothing failed.
    EXPECT_EQ(linesOf(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(": 0 failed, 0 crashed, 0 timed out, 0 non-finite"), std::string::npos)
        << r.err;
    return bqtest::readFile(table);
  }
};

void expectRefused(const bqtest::CommandResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(linesOf(r.err), 1u) << r.err;
}

void append(const fs::path& file, const std::string& text) {
  std::string old = bqtest::readFile(file);
  bqtest::TempDir scratch;
  fs::copy_file(scratch.write("x", old + text), file, fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(SweepLock, ASecondSweepOnOneOutputIsRefusedNamingTheFirst) {
  const Study study;
  // The first sweep's last run spins until the sweep is stopped.
  const fs::path hang = study.dir.write("hang.toml", R"(model = "model.toml"
run_limit = 300.0
[[axis]]
set = "boom.parameters"
values = [[[1.0], [5.0, 0.0]]]
)");
  const std::string first = command("sweep " + sh(hang.string()) + " --output " +
                                    sh(study.table.string()) + " --jobs 1") +
                            " 2>" + sh((study.dir.path() / "first.err").string());
  const fs::path lock = study.runs() / "lock";
  const fs::path second = study.dir.path() / "second.err";
  const auto r = bqtest::run(
      "{ (exec " + first + ") & pid=$!; until [ -s " + sh(lock.string()) +
      " ]; do sleep 0.01; done; " +
      command("sweep " + sh(study.sweep.string()) + " --output " + sh(study.table.string())) +
      " 2>" + sh(second.string()) + "; echo $? $pid; kill -TERM $pid; wait $pid; true; }");
  std::istringstream said(r.out);
  int code = 0;
  long pid = 0;
  said >> code >> pid;
  EXPECT_EQ(code, 1) << r.out << r.err;
  const std::string err = bqtest::readFile(second);
  std::array<char, 256> host{};
  ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
  EXPECT_NE(
      err.find(fmt::format("another sweep writes this folder (bqsim sweep on host {}, PID {})",
                           host.data(), pid)),
      std::string::npos)
      << err;
  EXPECT_EQ(linesOf(err), 1u) << err;
  EXPECT_FALSE(fs::exists(study.table));
}

TEST(SweepLock, EachSliceLocksItsOwnFolder) {
  const Study study;
  // Held here as a sweep would hold it: the slice of that folder is
  // refused, the other slice and the whole sweep are not.
  const fs::path sliceRuns = study.runs() / "slice-0-of-2.csv.d";
  fs::create_directories(sliceRuns);
  {
    const bqsim::FolderLock held(sliceRuns / "lock");
    expectRefused(study.run("--slice 0/2"),
                  fmt::format("{}: another sweep writes this folder", sliceRuns.string()));
    EXPECT_EQ(study.run("--slice 1/2").exitCode, 0);
    EXPECT_EQ(study.run().exitCode, 0);
  }
  EXPECT_EQ(study.run("--slice 0/2").exitCode, 0);
  // The whole sweep's folder: a local sweep and --collect write its table.
  {
    const bqsim::FolderLock held(study.runs() / "lock");
    for (const char* more : {"", "--collect"}) {
      expectRefused(study.run(more),
                    fmt::format("{}: another sweep writes this folder", study.runs().string()));
    }
    EXPECT_EQ(study.run("--slice 1/2").exitCode, 0);
  }
  EXPECT_EQ(study.run("--collect").exitCode, 0);
}

TEST(SweepFolder, ChangedInputsMissingRecordsAndForeignFiles) {
  const Study study;
  const std::string whole = study.madeTable();
  ASSERT_EQ(linesOf(whole), 4u);
  const fs::path runs = study.runs();

  // The user's hidden files stay; the leftovers of an earlier start that
  // was stopped midway (a run's summary and standard error) go.
  study.dir.write("r.csv.d/.gitignore", "*\n");
  study.dir.write("r.csv.d/.env", "A=1\n");
  study.dir.write("r.csv.d/.000001.summary.json", "{");
  study.dir.write("r.csv.d/.000001.log", "bqsim: error: half");
  EXPECT_EQ(study.madeTable(), whole);
  EXPECT_EQ(bqtest::readFile(runs / ".gitignore"), "*\n");
  EXPECT_EQ(bqtest::readFile(runs / ".env"), "A=1\n");
  EXPECT_FALSE(fs::exists(runs / ".000001.summary.json"));
  EXPECT_FALSE(fs::exists(runs / ".000001.log"));

  // A record that is not its run's, or does not check, is a run to make
  // again, appended to the records: the table is the same.
  const auto stored = bqtest::recordsOf(runs);
  ASSERT_EQ(stored.size(), 3u);
  const std::string zero = bqsim::encodeRecord(stored.at(0)),
                    one = bqsim::encodeRecord(stored.at(1)),
                    two = bqsim::encodeRecord(stored.at(2));
  bqsim::RunRecord settingsOf2 = stored.at(1), settingsOf1 = stored.at(2), moved = stored.at(2);
  settingsOf2.overrides = stored.at(2).overrides;
  settingsOf1.overrides = stored.at(1).overrides;
  moved.run = 1;
  // A payload that still reads as a record, with another exit status.
  std::string badCheck = one;
  badCheck[badCheck.find("\"exit\":0") + 7] = '1';
  // A check that holds over a payload that is no record.
  const std::string noRecord = "BQR1 0000000006 " + bqtest::fnv1a64Hex("[1, 2]") + "\n[1, 2]\n";
  const struct {
    const char* what;
    std::string records;
    std::size_t afterwards;  // records that check in the files once made again
  } records[] = {
      {"settings swapped",
       zero + bqsim::encodeRecord(settingsOf2) + bqsim::encodeRecord(settingsOf1), 5},
      {"of another run", zero + bqsim::encodeRecord(moved) + two, 4},
      {"a check that fails", zero + badCheck + two, 3},
      {"torn midway", zero + one.substr(0, one.size() / 2) + two, 3},
      {"torn at the end", zero + one + two.substr(0, two.size() - 1), 3},
      {"no record", zero + noRecord + two, 3},
      {"bytes between records", zero + "BQR1 garbage\n" + one + two, 3},
  };
  for (const auto& record : records) {
    bqtest::plantRecords(runs, record.records);
    EXPECT_EQ(study.madeTable(), whole) << record.what;
    EXPECT_EQ(bqtest::recordCount(runs), record.afterwards) << record.what;
  }

  // The one result file per run of an earlier bqsim is refused, not mixed
  // in.
  study.dir.write("r.csv.d/000001.result.json", "{}");
  expectRefused(study.run(), runs.string() +
                                 ": it holds results of an earlier bqsim, one 000001.result.json "
                                 "per run, which this one does not read");
  fs::remove(runs / "000001.result.json");

  // A changed file the runs were made of is named, with the fix; the
  // folder is left as it was.
  const struct {
    fs::path file;
    const char* named;
  } edits[] = {
      {study.model, "the model file changed since the runs in"},
      {study.csv, ", which the model reads, changed since the runs in"},
      {study.sweep, "the sweep file changed since the runs in"},
  };
  for (const auto& edit : edits) {
    const std::string old = bqtest::readFile(edit.file);
    append(edit.file, "\n");
    const auto r = study.run();
    expectRefused(r, "bqsim: error: " + edit.file.string());
    for (const std::string& part :
         {std::string(edit.named), "restore it, or remove " + runs.string()}) {
      EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    study.dir.write(edit.file.filename().string(), old);
    EXPECT_EQ(study.madeTable(), whole) << edit.file;
  }

  // Without the record of its plan or of its inputs, a folder with runs is
  // refused, not adopted.
  for (const char* record : {"plan.json", "inputs.json"}) {
    const std::string kept = bqtest::readFile(runs / record);
    fs::remove(runs / record);
    expectRefused(study.run(),
                  fmt::format("{}: it holds results but no {}", runs.string(), record));
    EXPECT_FALSE(fs::exists(runs / record));
    study.dir.write(fmt::format("r.csv.d/{}", record), kept);
    EXPECT_EQ(study.madeTable(), whole) << record;
  }
}

TEST(SweepFolder, CollectTreatsABadRecordAsMissingAndChecksTheInputs) {
  const Study study;
  for (const char* slice : {"0/2", "1/2"}) {
    ASSERT_EQ(study.run(fmt::format("--slice {}", slice)).exitCode, 0) << slice;
  }
  const std::string collect = "--collect";
  ASSERT_EQ(study.run(collect).exitCode, 0);
  const std::string whole = bqtest::readFile(study.table);
  ASSERT_EQ(linesOf(whole), 4u);

  const fs::path slice = study.runs() / "slice-0-of-2.csv.d";
  const auto stored = bqtest::recordsOf(slice);
  ASSERT_EQ(stored.size(), 2u);
  const std::string zero = bqsim::encodeRecord(stored.at(0)),
                    two = bqsim::encodeRecord(stored.at(2));
  std::string badCheck = two;
  badCheck[badCheck.find("\"exit\":0") + 7] = '1';
  // A record of run 2 in the other slice's folder is misplaced there.
  for (const std::string& damaged : {zero + two.substr(0, 40), zero + badCheck, zero}) {
    bqtest::plantRecords(slice, damaged);
    expectRefused(study.run(collect),
                  "slice 0/2 is unfinished: 1 of its 2 runs have no outcome (the first: run 2)");
  }
  const fs::path other = study.runs() / "slice-1-of-2.csv.d" / "runs-5.rec";
  study.dir.write("r.csv.d/slice-1-of-2.csv.d/runs-5.rec", two);
  expectRefused(study.run(collect),
                "slice 0/2 is unfinished: 1 of its 2 runs have no outcome (the first: run 2)");
  fs::remove(other);
  bqtest::plantRecords(slice, zero + two);

  const std::string old = bqtest::readFile(study.csv);
  append(study.csv, "3,4.0\n");
  expectRefused(study.run(collect), study.csv.string() +
                                        ", which the model reads, changed since the runs in " +
                                        (study.runs() / "slice-0-of-2.csv.d").string());
  study.dir.write("uy.csv", old);
  ASSERT_EQ(study.run(collect).exitCode, 0);
  EXPECT_EQ(bqtest::readFile(study.table), whole);
}

// A failed run's message is its row's whole, however long and over as many
// lines as a block's text took, and its record keeps the end of its
// standard error as the run wrote it.
TEST(SweepFolder, ARunsErrorIsKeptWhole) {
  const Study study;
  std::string name = "no\\n";
  for (int k = 0; k < 160; ++k) name += "d/";
  name += "such.csv";
  study.dir.write("files.toml", "model = \"model.toml\"\n[[axis]]\nset = \"u.file\"\nvalues = [\"" +
                                    name + "\"]\n");
  const auto r = bqtest::run(command("sweep " + sh((study.dir.path() / "files.toml").string()) +
                                     " --output " + sh(study.table.string())));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto records = bqtest::recordsOf(study.runs());
  ASSERT_EQ(records.size(), 1u);
  const bqsim::RunRecord& record = records.at(0);
  EXPECT_EQ(record.status, "failed");
  const auto alone = bqtest::run(
      command("run " + sh(study.model.string()) + " --quiet --set " + sh(record.overrides.at(0))));
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_EQ(record.stderrTail, alone.err);
  // The message from its first word to its last, in one cell of one line.
  std::istringstream table(bqtest::readFile(study.table));
  std::string row;
  while (std::getline(table, row) && row.find("bqsim: error: --set u.file=") == std::string::npos) {
  }
  EXPECT_NE(row.find("of block 'u': " + (study.dir.path() / "no").string()), std::string::npos)
      << row;
  EXPECT_NE(row.find("such.csv: cannot open"), std::string::npos) << row;
  EXPECT_GT(row.size(), 500u) << row;
}

// As bqsim run refuses them: no output of a sweep replaces the model, a
// file it reads, its block library or the sweep file.
TEST(SweepOutputs, NeverAFileTheSweepReads) {
  const Study study;
  const struct {
    std::string args;
    fs::path spared;
    std::string message;
  } cases[] = {
      {"--output " + sh(study.csv.string()), study.csv,
       "--output would overwrite " + study.csv.string() + ", which the model reads"},
      {"--output " + sh(study.library.string()), study.library,
       "--output would overwrite " + study.library.string() + ", which the model reads"},
      {"--output " + sh(study.sweep.string()), study.sweep,
       "--output would overwrite the sweep file"},
      {"--output " + sh(study.model.string()), study.model,
       "--output would overwrite the model file"},
      {"--output " + sh(study.table.string()) + " --plot " + sh(study.csv.string()), study.csv,
       "--plot would overwrite " + study.csv.string() + ", which the model reads"},
      {"--output " + sh(study.table.string()) + " --slice 0/2 --plot " + sh(study.library.string()),
       study.library, "--plot would overwrite " + study.library.string()},
      {"--output " + sh(study.csv.string()) + " --collect", study.csv,
       "--output would overwrite " + study.csv.string() + ", which the model reads"},
  };
  for (const auto& c : cases) {
    const std::string before = bqtest::readFile(c.spared);
    const auto r = bqtest::run(command("sweep " + sh(study.sweep.string()) + " " + c.args));
    expectRefused(r, c.message);
    EXPECT_EQ(bqtest::readFile(c.spared), before) << c.args;
  }

  // A folder of runs that would hold the files the sweep reads.
  const bqtest::TempDir other;
  const fs::path inside = other.path() / "r.csv.d";
  fs::create_directories(inside);
  fs::copy_file(study.csv, inside / "uy.csv");
  fs::copy_file(study.library, inside / "bq_rogue.mexa64");
  fs::copy_file(study.model, inside / "model.toml");
  const fs::path sweep = other.write("r.csv.d/sweep.toml", bqtest::readFile(study.sweep));
  const auto r = bqtest::run(command("sweep " + sh(sweep.string()) + " --output " +
                                     sh((other.path() / "r.csv").string())));
  expectRefused(r, inside.string() + ": the folder of the runs holds the sweep file");
  EXPECT_FALSE(fs::exists(inside / "plan.json"));
}

// Which hidden files of a folder are the sweep's to remove: those it names
// itself, of one run or of all, and never the user's or a slice's table
// being written beside.
TEST(RunFolder, RemovesOnlyTheTemporariesItNames) {
  const bqtest::TempDir dir;
  const bqsim::RunFolder folder(dir.path() / "r.csv");
  folder.make();
  const struct {
    const char* name;
    bool ofRun100000;  // removed by removeTemporaries(100000)
    bool ours;         // removed by removeTemporaries()
  } files[] = {
      {".100000.summary.json", true, true},
      {".100000.log", true, true},
      {".1000001.summary.json", false, true},
      {".000001.log", false, true},
      {".plan.json.a1B2c3", false, true},
      {".inputs.json.Zz09yx", false, true},
      {".100000.notes", false, false},
      {".gitignore", false, false},
      {".env", false, false},
      {".slice-0-of-2.csv.a1B2c3", false, false},
      {".plan.json.toolong1", false, false},
      {"100000.summary.json", false, false},
      {"runs-0.rec", false, false},
      {".runs-0.rec", false, false},
  };
  for (const auto& f : files) dir.write(fmt::format("r.csv.d/{}", f.name), "x");
  folder.removeTemporaries(100000);
  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(folder.path() / f.name), !f.ofRun100000) << f.name;
  }
  folder.removeTemporaries();
  for (const auto& f : files) EXPECT_EQ(fs::exists(folder.path() / f.name), !f.ours) << f.name;
}
