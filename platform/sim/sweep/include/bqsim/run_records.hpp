// The records of a sweep's runs: each worker appends the outcome of every run
// it made to a file of its own, runs-W.rec, as self-delimiting records that
// carry their run, its settings and a check (docs/outputs.md, "Run records").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bqsim/child_process.hpp"

namespace bqsim {

// What became of one run, with all that its row of the table needs.
struct RunRecord {
  std::size_t run = 0;
  std::vector<std::string> overrides;  // the settings the plan gave it
  std::string status;                  // ok, failed, crashed, timed out, non-finite
  std::optional<int> exit;             // none when it ended by a signal or was stopped
  std::optional<int> signal;
  std::string what;        // the row's message
  std::string figures;     // a JSON object: the table's figures by column; "{}": none
  std::string stderrTail;  // the end of what the run wrote on standard error
};

// "BQR1 LLLLLLLLLL HHHHHHHHHHHHHHHH\n": the magic, the payload's length and
// the FNV-1a 64 of the payload; then the payload, one JSON line.
constexpr std::size_t kRecordHeader = 33;
constexpr std::size_t kMaxRecordPayload = std::size_t{64} << 20;
// The most of a run's standard error a record keeps: its end, whole lines.
constexpr std::size_t kStderrTail = 8192;

std::string encodeRecord(const RunRecord& record);
// The record `bytes` hold, none unless they are one whole record whose
// check matches.
std::optional<RunRecord> decodeRecord(std::string_view bytes);

// A file of records read in order, one record at a time: bytes that are
// no whole record (torn by a crash, damaged) are skipped up to the next
// record that checks.
class RecordReader {
 public:
  // A file that is not there or cannot be read holds no records.
  explicit RecordReader(const std::filesystem::path& file);
  // The next whole record and the offset it starts at; none at the end.
  std::optional<std::pair<std::uint64_t, RunRecord>> next();
  // The record at `offset`, as next() found it there.
  std::optional<RunRecord> at(std::uint64_t offset) const;

 private:
  std::optional<RunRecord> recordAt(std::uint64_t offset, std::uint64_t& size) const;
  std::uint64_t nextMagic(std::uint64_t from) const;

  FileDescriptor fd_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

// A worker's own file of records, opened to append.
class RecordWriter {
 public:
  // Throws Error naming the file when it cannot be opened.
  explicit RecordWriter(const std::filesystem::path& file);
  // Appends one record in one write(); the offset it starts at. Throws
  // Error naming the file when the disk refuses it.
  std::uint64_t append(const RunRecord& record);

 private:
  std::filesystem::path file_;
  FileDescriptor fd_;
};

}  // namespace bqsim
