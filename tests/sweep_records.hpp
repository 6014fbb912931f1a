// The records of a sweep's runs as the tests read and plant them: the runs
// that have one, and a folder's record files replaced by given bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bqsim/run_folder.hpp"
#include "bqsim/run_records.hpp"

namespace bqtest {

// Each run's first record that checks, of every record file of `folder`
// (OUTPUT.d or a slice's folder).
inline std::map<std::size_t, bqsim::RunRecord> recordsOf(const std::filesystem::path& folder) {
  std::map<std::size_t, bqsim::RunRecord> runs;
  for (const auto& [slot, file] : bqsim::RunFolder::ofPath(folder).recordFiles()) {
    bqsim::RecordReader reader(file);
    while (auto next = reader.next()) runs.emplace(next->second.run, next->second);
  }
  return runs;
}

// Records that check, in every record file of `folder`.
inline std::size_t recordCount(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& [slot, file] : bqsim::RunFolder::ofPath(folder).recordFiles()) {
    bqsim::RecordReader reader(file);
    while (reader.next()) ++n;
  }
  return n;
}

// The check of a record's payload, as its header writes it.
inline std::string fnv1a64Hex(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Every record file of `folder` replaced by one, runs-0.rec, of `bytes`.
inline void plantRecords(const std::filesystem::path& folder, const std::string& bytes) {
  for (const auto& [slot, file] : bqsim::RunFolder::ofPath(folder).recordFiles()) {
    std::filesystem::remove(file);
  }
  std::ofstream(folder / "runs-0.rec", std::ios::binary) << bytes;
}

}  // namespace bqtest
