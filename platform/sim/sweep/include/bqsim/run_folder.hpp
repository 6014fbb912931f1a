// The folder of a sweep's runs, OUTPUT.d beside its table, and the one place
// its layout is named: what a local sweep, a slice and a Slurm submission
// write there and read back (docs/sweeps.md).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bqsim {

struct SweepPlan;

// Slice `index` of `count`: the runs k with k mod count == index.
struct Slice {
  unsigned index = 0;
  unsigned count = 1;
};

constexpr unsigned kMaxSlices = 1000000;
// Worker slots of a local sweep (--jobs), each with a file of records.
constexpr unsigned kMaxSlots = 64;

// "I/N", as --slice takes it; throws Error naming the fix.
Slice parseSlice(std::string_view text);

inline bool inSlice(std::size_t run, Slice slice) { return run % slice.count == slice.index; }

// The plan as its folder of runs records it in plan.json.
std::string planText(const SweepPlan& plan);

// The whole of a file, empty when it cannot be read.
std::string readText(const std::filesystem::path& file);

// The one sweep that writes a folder of runs: an exclusive lock (flock) on
// its file "lock", held as long as this lives, which records the holder's
// host and PID for the message of a sweep refused.
class FolderLock {
 public:
  // Takes the lock or throws Error naming the sweep that holds it.
  explicit FolderLock(const std::filesystem::path& file);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// A file that the runs of a folder were made of, for its fingerprint.
struct ReadFile {
  std::filesystem::path file;
  std::string what;  // as a message names it: "the model file"
};

class RunFolder {
 public:
  // The runs of the sweep whose table is `table`: TABLE.d.
  explicit RunFolder(const std::filesystem::path& table);
  // The folder at `path` itself (TABLE.d).
  static RunFolder ofPath(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

  // A run's files are named by its index in the plan: NNNNNN.
  static std::string runName(std::size_t run);
  std::filesystem::path plan() const { return path_ / "plan.json"; }
  // The records of the runs worker slot `slot` made: runs-W.rec.
  std::filesystem::path records(unsigned slot) const;
  // The slot of a record file's name; none for any other name.
  static std::optional<unsigned> recordsSlot(const std::string& name);
  // The record files there, by slot.
  std::vector<std::pair<unsigned, std::filesystem::path>> recordFiles() const;
  // A run's summary, kept with --keep-summaries.
  std::filesystem::path summary(std::size_t run) const;
  // Where a run writes its summary and its standard error, read into its
  // record once it ended and then removed (or the summary renamed).
  std::filesystem::path partialSummary(std::size_t run) const;
  std::filesystem::path errorLog(std::size_t run) const;
  std::filesystem::path lockFile() const { return path_ / "lock"; }
  // The fingerprint of the files the runs were made of.
  std::filesystem::path inputs() const { return path_ / "inputs.json"; }

  // Slice I/N's table, slice-I-of-N.csv; its runs are in that table's folder.
  std::filesystem::path sliceTable(Slice slice) const;
  RunFolder slice(Slice slice) const { return RunFolder(sliceTable(slice)); }
  // The job array that runs the N slices, slurm-N.sh, and Slurm's logs of
  // its tasks as a pattern of sbatch's (%A the job, %a the task).
  std::filesystem::path slurmScript(unsigned tasks) const;
  std::filesystem::path slurmLogs() const { return path_ / "slurm-%A_%a.out"; }
  // N of a name here that belongs to a split into N slices
  // (slice-I-of-N.csv, its folder, slurm-N.sh); none for any other name.
  static std::optional<unsigned long> splitOf(const std::string& name);

  // Makes the folder, or throws Error naming why it cannot be.
  void make() const;
  // Whether plan.json records another plan than `planned`.
  bool holdsOtherPlan(const std::string& planned) const;
  // Writes plan.json unless it is there.
  void recordPlan(const std::string& planned) const;
  // Throws Error when the folder holds results but no plan.json: they
  // cannot be told to be this sweep's; or when it holds the per-run
  // result files of an earlier bqsim, which this one does not read.
  void requirePlanOfRuns() const;
  // Records the fingerprint of `files` (inputs.json) in a folder that has
  // none and no results yet; else checks it and throws Error naming the
  // first file that changed, and the fix.
  void checkInputs(const std::vector<ReadFile>& files) const;
  // Removes the temporary files of runs stopped midway (hidden names this
  // folder gives, never another hidden file), all of them or one run's.
  void removeTemporaries() const;
  void removeTemporaries(std::size_t run) const;

 private:
  bool holdsResults() const;

  std::filesystem::path path_;
};

}  // namespace bqsim
