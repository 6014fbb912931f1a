// Where the record of each run of a sweep is: the record files of its
// folders read in parallel, keeping 8 bytes per run and never more than
// one record per file at a time (docs/sweeps.md, "Memory").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "bqsim/run_folder.hpp"
#include "bqsim/run_records.hpp"

namespace bqsim {

struct SweepPlan;

// A folder of runs and the runs of the plan it holds.
struct RecordFolder {
  RunFolder folder;
  Slice runs;
};

class RecordIndex {
 public:
  // The runs of `chosen`, whose records are in `folders`: one folder that
  // holds them all, or the folders of slices 0/N to N-1/N. Of a run's
  // records that check and carry its settings, the first (by slot, then
  // place in the file) counts; any other record is ignored.
  RecordIndex(const SweepPlan& plan, Slice chosen, std::vector<RecordFolder> folders);

  // The runs of `chosen`, in plan order: run(0) .. run(runs() - 1).
  std::size_t runs() const { return count_; }
  std::size_t run(std::size_t position) const { return chosen_.index + position * chosen_.count; }
  bool has(std::size_t run) const { return entry(run) != 0; }
  bool failed(std::size_t run) const { return (entry(run) & 1) != 0; }
  // Notes a record that worker slot `slot` appended at `offset`.
  void add(std::size_t run, unsigned slot, std::uint64_t offset, bool failed);
  // The record of `run` (one it has), read again from its file; throws
  // Error naming the file when it changed since.
  RunRecord read(std::size_t run);

 private:
  std::uint64_t entry(std::size_t run) const { return entries_[position(run)].load(); }
  std::size_t position(std::size_t run) const { return (run - chosen_.index) / chosen_.count; }
  const RecordFolder& folderOf(std::size_t run) const;
  void note(std::size_t run, std::uint64_t value);

  Slice chosen_;
  std::size_t count_ = 0;
  std::vector<RecordFolder> folders_;
  // 0: no record; else (slot + 1) << 49 | offset << 1 | failed, so that
  // the least value is the record that counts.
  std::unique_ptr<std::atomic<std::uint64_t>[]> entries_;
  std::map<std::pair<std::size_t, unsigned>, RecordReader> open_;  // by folder and slot
};

}  // namespace bqsim
