/*
 * Turns the outcome of a run into one self-checking record and finds such records again in a file.
 * A record is a fixed-size header, holding the payload's length and a 64-bit hash, followed by one
 * line of JSON. The writer only appends; the reader steps from record to record by those lengths
 * and, where the bytes do not check, searches for the next header mark. The offsets that append
 * and next hand out are the ones at takes to read a single record back.
 */
#include "bqsim/run_records.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bqsim/error.hpp"
#include "bqsim/fnv1a.hpp"

namespace bqsim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both the start of each header and the mark nextMagic searches for. The header offsets 5, 15, 16
// and 32 used below count on its five bytes.
constexpr std::string_view kMagic = "BQR1 ";

// The payload's length from a header, none when it is no header.
std::optional<std::size_t> headerLength(std::string_view header) {
  // The layout is 5 bytes of magic, 10 decimal digits, a space, 16 hex digits and a newline, 33
  // bytes in all. The size test comes first, so the indexing stays inside the view.
  if (header.size() < kRecordHeader || !header.starts_with(kMagic) || header[15] != ' ' ||
      header[32] != '\n') {
    return std::nullopt;
  }
  std::size_t length = 0;
  const std::string_view digits = header.substr(5, 10);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // All ten characters must be digits. The upper limit also bounds the buffer recordAt allocates
  // from a length that no hash has confirmed yet.
  if (error != std::errc() || end != digits.data() + digits.size() || length > kMaxRecordPayload) {
    return std::nullopt;
  }
  return length;
}

// True only when all `size` bytes were read; the end of the file counts as failure. pread leaves
// the descriptor's position alone, so reads at unrelated offsets do not disturb each other.
bool readAt(int fd, char* into, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<int> optionalInt(const json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<int>();
}

}  // namespace

// `figures` must be empty or the text of a JSON object: text that does not parse makes json::parse
// throw, and decodeRecord refuses a value of another kind.
std::string encodeRecord(const RunRecord& record) {
  const json payload = {
      {"run", record.run},
      {"overrides", record.overrides},
      {"status", record.status},
      {"exit", record.exit ? json(*record.exit) : json(nullptr)},
      {"signal", record.signal ? json(*record.signal) : json(nullptr)},
      {"what", record.what},
      {"figures", json::parse(record.figures.empty() ? "{}" : record.figures)},
      {"stderr", record.stderrTail},
  };
  // Bytes that are no UTF-8 (a block's raw text) become U+FFFD, never a
  // record that cannot be written.
  const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxRecordPayload) {
    throw Error(
        fmt::format("run {}: its record would have {} bytes, more than the {} a record "
                    "may have: give it shorter settings",
                    record.run, text.size(), kMaxRecordPayload));
  }
  // The length and hash are taken from the dumped text, after any replacement of bytes. A payload
  // of 200 bytes gives a record of 33 + 200 + 1 = 234 bytes.
  return fmt::format("{}{:010d} {:016x}\n{}\n", kMagic, text.size(), fnv1a64(text), text);
}

// Takes exactly one record, with nothing before or after it, and answers none for whatever does
// not check instead of throwing.
std::optional<RunRecord> decodeRecord(std::string_view bytes) {
  const std::optional<std::size_t> length = headerLength(bytes);
  if (!length || bytes.size() != kRecordHeader + *length + 1 || bytes.back() != '\n') {
    return std::nullopt;
  }
  const std::string_view text = bytes.substr(kRecordHeader, *length);
  std::uint64_t check = 0;
  const std::string_view hex = bytes.substr(16, 16);
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), check, 16);
  if (error != std::errc() || end != hex.data() + hex.size() || check != fnv1a64(text)) {
    return std::nullopt;
  }
  // With exceptions off, a parse failure gives a discarded value, which the is_object test below
  // turns away.
  const json r = json::parse(text, nullptr, false);
  // contains has to come first: operator[] on a const json requires that the key exists.
  const auto has = [&](const char* key, json::value_t type) {
    return r.contains(key) && r[key].type() == type;
  };
  const auto intOrNone = [&](const char* key) {
    return r.contains(key) &&
           (r[key].is_null() || (r[key].is_number_integer() && r[key].get<std::int64_t>() >= -255 &&
                                 r[key].get<std::int64_t>() <= 255));
  };
  // Each type is settled here, so that the get calls below cannot throw on a mismatch.
  if (!r.is_object() || !has("run", json::value_t::number_unsigned) ||
      !has("overrides", json::value_t::array) || !has("status", json::value_t::string) ||
      !has("what", json::value_t::string) || !has("figures", json::value_t::object) ||
      !has("stderr", json::value_t::string) || !intOrNone("exit") || !intOrNone("signal")) {
    return std::nullopt;
  }
  RunRecord record;
  record.run = r["run"].get<std::size_t>();
  for (const json& set : r["overrides"]) {
    if (!set.is_string()) return std::nullopt;
    record.overrides.push_back(set.get<std::string>());
  }
  record.status = r["status"].get<std::string>();
  record.exit = optionalInt(r["exit"]);
  record.signal = optionalInt(r["signal"]);
  record.what = r["what"].get<std::string>();
  record.figures = r["figures"].dump();
  record.stderrTail = r["stderr"].get<std::string>();
  return record;
}

RecordReader::RecordReader(const fs::path& file)
    : fd_(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {
  // A file that cannot be opened leaves an empty reader, not an error. O_NONBLOCK keeps the open
  // from waiting on a pipe with no writer, and the size taken here is the reader's limit: records
  // appended later are not seen.
  struct stat info {};
  // Only a regular file is read: a device or pipe in its place holds none.
  if (!fd_ || fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    fd_.reset();
    return;
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

std::optional<RunRecord> RecordReader::recordAt(std::uint64_t offset, std::uint64_t& size) const {
  if (!fd_ || offset + kRecordHeader > size_) return std::nullopt;
  std::array<char, kRecordHeader> header{};
  if (!readAt(fd_.get(), header.data(), header.size(), offset)) return std::nullopt;
  const std::optional<std::size_t> length =
      headerLength(std::string_view(header.data(), header.size()));
  // The length is held against the file's size before the buffer is made, so a record cut off at
  // the end is refused without reading it.
  if (!length || offset + kRecordHeader + *length + 1 > size_) return std::nullopt;
  std::string bytes(kRecordHeader + *length + 1, '\0');
  if (!readAt(fd_.get(), bytes.data(), bytes.size(), offset)) return std::nullopt;
  size = bytes.size();
  return decodeRecord(bytes);
}

// Gives the offset of the next magic at or after `from`, or the file's size if there is none,
// which ends the loop in next. A match may lie inside a payload; recordAt then decides whether a
// record starts there.
std::uint64_t RecordReader::nextMagic(std::uint64_t from) const {
  std::array<char, 1 << 16> chunk{};
  while (from + kMagic.size() <= size_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size_ - from));
    if (!readAt(fd_.get(), chunk.data(), want, from)) return size_;
    const std::size_t found = std::string_view(chunk.data(), want).find(kMagic);
    if (found != std::string_view::npos) return from + found;
    if (want < kMagic.size()) return size_;
    // A magic cut by the chunk's end is found in the next one.
    from += want - (kMagic.size() - 1);
  }
  return size_;
}

// Gives each record that checks together with its offset, in file order. After a failure the
// search starts one byte further on, so the loop always advances.
std::optional<std::pair<std::uint64_t, RunRecord>> RecordReader::next() {
  while (fd_ && offset_ + kRecordHeader <= size_) {
    std::uint64_t size = 0;
    if (std::optional<RunRecord> record = recordAt(offset_, size)) {
      const std::uint64_t at = offset_;
      offset_ += size;
      return std::pair{at, std::move(*record)};
    }
    // Torn or damaged: the next record that checks may start anywhere.
    offset_ = nextMagic(offset_ + 1);
  }
  return std::nullopt;
}

std::optional<RunRecord> RecordReader::at(std::uint64_t offset) const {
  std::uint64_t size = 0;
  return recordAt(offset, size);
}

RecordWriter::RecordWriter(const fs::path& file)
    : file_(file),
      fd_(open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
  if (!fd_) {
    throw Error(
        fmt::format("{}: cannot open the runs' records: {}", file.string(), std::strerror(errno)));
  }
}

// Returns where the record starts, which is the file's size before the write. That holds only
// while nobody else appends to the file; runSweep gives each slot a file of its own.
std::uint64_t RecordWriter::append(const RunRecord& record) {
  // Encoding comes before any write, so a record that is too long throws with the file unchanged.
  const std::string bytes = encodeRecord(record);
  struct stat info {};
  if (fstat(fd_.get(), &info) != 0) {
    throw Error(fmt::format("{}: cannot read its size: {}", file_.string(), std::strerror(errno)));
  }
  // One write; a short one (a full disk) leaves a torn record, which reads
  // as missing, and the sweep stops.
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t n = write(fd_.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw Error(fmt::format("{}: cannot write the record of run {}: {}", file_.string(),
                              record.run, n < 0 ? std::strerror(errno) : "nothing written"));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace bqsim
