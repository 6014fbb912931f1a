/*
 * Finds, for each run of a slice, the record that counts, by reading the record files of one or
 * more run folders on several threads, and fetches that record again when the table is written.
 * One atomic 64-bit entry per run, 0 for none, packs slot, offset and failed bit, so the records
 * themselves stay on disk. The constructor and add() both go through note(), which keeps the
 * smallest entry; read() unpacks an entry and goes back to its file through a bounded set of open
 * readers.
 */
#include "bqsim/record_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "bqsim/error.hpp"
#include "bqsim/sweep_plan.hpp"

namespace bqsim {

namespace {

namespace fs = std::filesystem;

// Files read at once: a collect of many slices must not start a thread
// for every file.
constexpr std::size_t kReaders = 16;
constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 48;
// Open files kept for reading the table back.
constexpr std::size_t kOpenFiles = 256;

// Bit 0 is the failed flag, bits 1 to 48 the offset, the bits from 49 up the slot plus one, so
// that slot 0 at offset 0 still differs from the 0 of no record. Slot 2, offset 100, failed: 3 <<
// 49 | 200 | 1.
std::uint64_t entryOf(unsigned slot, std::uint64_t offset, bool failed) {
  return (std::uint64_t{slot} + 1) << 49 | offset << 1 | (failed ? 1 : 0);
}

}  // namespace

// The count rounds up: 10 runs in slice 1 of 4 give (10 - 1 + 3) / 4 = 3, runs 1, 5 and 9. The
// test before it keeps the unsigned subtraction from wrapping.
RecordIndex::RecordIndex(const SweepPlan& plan, Slice chosen, std::vector<RecordFolder> folders)
    : chosen_(chosen),
      count_(plan.runCount > chosen.index
                 ? (plan.runCount - chosen.index + chosen.count - 1) / chosen.count
                 : 0),
      folders_(std::move(folders)),
      entries_(new std::atomic<std::uint64_t>[count_]()) {
  struct File {
    std::size_t folder;
    unsigned slot;
    fs::path path;
  };
  std::vector<File> files;
  for (std::size_t f = 0; f < folders_.size(); ++f) {
    for (auto& [slot, path] : folders_[f].folder.recordFiles()) files.push_back({f, slot, path});
  }
  std::atomic<std::size_t> nextFile{0};
  std::mutex mutex;
  std::exception_ptr error;
  const auto reader = [&] {
    try {
      for (std::size_t k = nextFile++; k < files.size(); k = nextFile++) {
        const File& file = files[k];
        const Slice held = folders_[file.folder].runs;
        RecordReader records(file.path);
        while (auto next = records.next()) {
          const auto& [offset, record] = *next;
          const std::size_t run = record.run;
          // A record of another run, of another plan or misplaced here is
          // no run's: its run is made again.
          if (run >= plan.runCount || !inSlice(run, held) || !inSlice(run, chosen_) ||
              &folderOf(run) != &folders_[file.folder] || offset >= kMaxOffset ||
              record.overrides != plan.run(run).overrides) {
            continue;
          }
          note(run, entryOf(file.slot, offset, record.status != "ok"));
        }
      }
    } catch (...) {
      // An exception leaving a thread would end the process, so the first is kept and thrown again
      // after the joins.
      const std::lock_guard lock(mutex);
      if (!error) error = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(kReaders, files.size()); ++t) threads.emplace_back(reader);
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

// With several folders, run r belongs to folder r % n, so their order in folders_ matters.
const RecordFolder& RecordIndex::folderOf(std::size_t run) const {
  return folders_.size() == 1 ? folders_.front() : folders_[run % folders_.size()];
}

// An atomic minimum: the lowest slot, then the lowest offset, wins whatever order the threads come
// in. A failed exchange reloads `was`, and the test is made again.
void RecordIndex::note(std::size_t run, std::uint64_t value) {
  std::atomic<std::uint64_t>& slot = entries_[position(run)];
  std::uint64_t was = slot.load();
  while ((was == 0 || value < was) && !slot.compare_exchange_weak(was, value)) {
  }
}

void RecordIndex::add(std::size_t run, unsigned slot, std::uint64_t offset, bool failed) {
  note(run, entryOf(slot, offset, failed));
}

RunRecord RecordIndex::read(std::size_t run) {
  const std::uint64_t value = entry(run);
  const unsigned slot = static_cast<unsigned>((value >> 49) - 1);
  const std::uint64_t offset = (value >> 1) & (kMaxOffset - 1);
  const RecordFolder& folder = folderOf(run);
  const std::pair key{static_cast<std::size_t>(&folder - folders_.data()), slot};
  auto it = open_.find(key);
  if (it == open_.end()) {
    // Dropping every reader at the limit bounds the open files; those still needed are opened
    // again.
    if (open_.size() >= kOpenFiles) open_.clear();
    it = open_.emplace(key, RecordReader(folder.folder.records(slot))).first;
  }
  std::optional<RunRecord> record = it->second.at(offset);
  if (!record || record->run != run) {
    throw Error(fmt::format("{}: it changed while the table was written: start the sweep again",
                            folder.folder.records(slot).string()));
  }
  return std::move(*record);
}

}  // namespace bqsim
