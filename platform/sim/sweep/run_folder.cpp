/*
 * Keeps the folder beside a sweep's table: its lock, its file names, and the checks that decide
 * whether results already there may be used again. The plan is stored as text and the input files
 * as names with hashes; a later sweep must match both, or it is refused with a message that says
 * what to do. Names built by the path methods are recognised again by regular expressions here, so
 * the two must change together. The folder has to exist, by make(), before anything is written to
 * it or its temporaries are removed.
 */
#include "bqsim/run_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "bqsim/error.hpp"
#include "bqsim/fnv1a.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/sweep_plan.hpp"

namespace bqsim {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads "1/4" as index 1, count 4. Both parts must be plain unsigned numbers that fit.
Slice parseSlice(std::string_view text) {
  const auto fail = [&] {
    return Error(fmt::format(
        "--slice '{}': give I/N, slice I of N counted from 0 (0 <= I < N <= {}), e.g. 0/4",
        excerpt(text), kMaxSlices));
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) throw fail();
  const auto number = [&](std::string_view part) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end must be reached: for "0/4/2" the second part is "4/2", where parsing stops at the
    // slash, so it is refused.
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) throw fail();
    return value;
  };
  const Slice slice{number(text.substr(0, slash)), number(text.substr(slash + 1))};
  if (slice.count == 0 || slice.count > kMaxSlices || slice.index >= slice.count) throw fail();
  return slice;
}

// holdsOtherPlan() compares this text whole, so changing a key, a number's form or the indent
// makes existing folders look like those of another plan.
std::string planText(const SweepPlan& plan) {
  // The axes as the sweep file gives them (a seed range as its two ends),
  // never every run: the plan of the largest sweep stays small.
  json axes = json::array();
  for (const SweepAxis& axis : plan.axes) {
    json one = {{"set", axis.settings}};
    if (axis.seeds) {
      one["seeds"] = {axis.seeds->first, axis.seeds->second};
    } else {
      one["values"] = axis.values;
    }
    axes.push_back(std::move(one));
  }
  // The absolute model path keeps the text the same from whichever folder the sweep is started.
  const json doc = {{"model", fs::absolute(plan.model).lexically_normal().string()},
                    {"stop", plan.stop ? json(*plan.stop) : json(nullptr)},
                    {"timeout", plan.timeout ? json(*plan.timeout) : json(nullptr)},
                    {"run_limit", plan.runLimit},
                    {"combine", plan.zip ? "zip" : "product"},
                    {"runs", plan.runCount},
                    {"axes", std::move(axes)}};
  return doc.dump(1) + "\n";
}

// A file that cannot be opened gives empty text, not an error; callers that must tell the two
// apart check that it exists first.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Hidden names of this folder's own making: a run's summary and standard
// error while it runs, plan.json and inputs.json before their rename. Other
// hidden files (.gitignore, .env) are the user's.
bool isTemporary(const std::string& name) {
  // Matches ".000012.log" and ".000012.summary.json", as errorLog() and partialSummary() build
  // them. Six digits or more, since runName() pads to six but does not cut longer numbers.
  static const std::regex kOurs(
      R"(\.[0-9]{6,}\.(summary\.json|log)|\.(plan|inputs)\.json\.[A-Za-z0-9]{6})");
  return std::regex_match(name, kOurs);
}

// FNV-1a of a file's bytes.
std::string fingerprint(const fs::path& file) {
  // A file that cannot be opened gets a fixed word in place of a hash, so it matches its record
  // only while it stays unreadable.
  std::ifstream in(file, std::ios::binary);
  if (!in) return "unreadable";
  std::uint64_t hash = kFnv1a64Start;
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last read is usually short and ends the loop; gcount() gives the bytes it did get.
    // Passing the hash on makes the blocks count as one text.
    hash = fnv1a64(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())), hash);
  }
  return fmt::format("{:016x}", hash);
}

std::string absoluteName(const fs::path& file) {
  return fs::absolute(file).lexically_normal().string();
}

}  // namespace

// Takes the lock without waiting, or throws. The file is opened without truncation, so that a
// refused sweep can still read who holds it. Close-on-exec matters because a flock lasts while any
// copy of the descriptor is open: a child process that kept one would hold the folder after the
// sweep ended.
FolderLock::FolderLock(const fs::path& file) {
  fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    throw Error(
        fmt::format("{}: cannot open the sweep's lock: {}", file.string(), std::strerror(errno)));
  }
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved at once, since the pread and close below may overwrite errno.
    const int error = errno;
    std::array<char, 512> held{};
    const ssize_t n = pread(fd_, held.data(), held.size() - 1, 0);
    std::string holder(held.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw Error(fmt::format(
          "{}: another sweep writes this folder ({}): wait for it to end, or give another --output",
          file.parent_path().string(), holder.empty() ? "it is starting" : holder));
    }
    throw Error(
        fmt::format("{}: cannot lock the folder: {}: put the output on a file system with locks "
                    "(docs/sweeps.md)",
                    file.string(), std::strerror(error)));
  }
  // Zeroed, and filled to one byte less than its size, so that a host name cut short still ends in
  // a null.
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) std::strcpy(host.data(), "unknown");
  const std::string text = fmt::format("bqsim sweep on host {}, PID {}\n", host.data(), getpid());
  // Who holds it is only for the message of the next sweep refused.
  if (ftruncate(fd_, 0) != 0 || pwrite(fd_, text.data(), text.size(), 0) < 0) {
    // the lock holds all the same
  }
}

// Closing releases the lock; the file stays, with its old text, until the next holder rewrites it.
FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

RunFolder::RunFolder(const fs::path& table) : path_(table.string() + ".d") {}

// For a path that is already the folder: the constructor would add ".d", so its result is
// overwritten.
RunFolder RunFolder::ofPath(const fs::path& path) {
  RunFolder folder(path);
  folder.path_ = path;
  return folder;
}

// Run 42 is "000042", run 1234567 keeps its seven digits.
std::string RunFolder::runName(std::size_t run) { return fmt::format("{:06d}", run); }

fs::path RunFolder::records(unsigned slot) const {
  return path_ / fmt::format("runs-{}.rec", slot);
}

// The reverse of records(): "runs-7.rec" gives 7, while "runs-07.rec", which records() would not
// write, gives none. Two digits at most also keep stoul in range.
std::optional<unsigned> RunFolder::recordsSlot(const std::string& name) {
  static const std::regex kRecords(R"(runs-(0|[1-9][0-9]?)\.rec)");
  std::smatch match;
  if (!std::regex_match(name, match, kRecords)) return std::nullopt;
  const unsigned slot = static_cast<unsigned>(std::stoul(match[1].str()));
  if (slot >= kMaxSlots) return std::nullopt;
  return slot;
}

// A folder not made yet gives an empty list, not an error. Sorting is by slot number, so slot 2
// comes before slot 10.
std::vector<std::pair<unsigned, fs::path>> RunFolder::recordFiles() const {
  std::vector<std::pair<unsigned, fs::path>> files;
  std::error_code error;
  for (fs::directory_iterator it(path_, error), end; !error && it != end; it.increment(error)) {
    if (const auto slot = recordsSlot(it->path().filename().string())) {
      files.emplace_back(*slot, it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

fs::path RunFolder::summary(std::size_t run) const {
  return path_ / (runName(run) + ".summary.json");
}

// The leading dot makes this a name that removeTemporaries() deletes; the one from summary() is
// left alone.
fs::path RunFolder::partialSummary(std::size_t run) const {
  return path_ / ("." + runName(run) + ".summary.json");
}

fs::path RunFolder::errorLog(std::size_t run) const {
  return path_ / ("." + runName(run) + ".log");
}

fs::path RunFolder::sliceTable(Slice slice) const {
  return path_ / fmt::format("slice-{}-of-{}.csv", slice.index, slice.count);
}

fs::path RunFolder::slurmScript(unsigned tasks) const {
  return path_ / fmt::format("slurm-{}.sh", tasks);
}

// The number of parts a file was made for: 4 for "slice-0-of-4.csv" and its ".d" folder, 8 for
// "slurm-8.sh". The first group is set for slices, the third for scripts.
std::optional<unsigned long> RunFolder::splitOf(const std::string& name) {
  static const std::regex kSliced(
      R"(slice-[0-9]{1,7}-of-([0-9]{1,7})\.csv(\.d)?|slurm-([0-9]{1,7})\.sh)");
  std::smatch match;
  if (!std::regex_match(name, match, kSliced)) return std::nullopt;
  return std::stoul(match[1].matched ? match[1].str() : match[3].str());
}

// A folder that is already there is no error, so a sweep can go on in it.
void RunFolder::make() const {
  std::error_code error;
  fs::create_directories(path_, error);
  if (error || !fs::is_directory(path_)) {
    throw Error(fmt::format("{}: cannot make the folder of the runs: {}", path_.string(),
                            error ? error.message() : "a file has that name"));
  }
}

// False without a plan.json; requirePlanOfRuns() covers results that lack one.
bool RunFolder::holdsOtherPlan(const std::string& planned) const {
  return fs::exists(plan()) && readText(plan()) != planned;
}

// A plan already there is kept without being compared, so holdsOtherPlan() has to be asked first.
void RunFolder::recordPlan(const std::string& planned) const {
  if (fs::exists(plan())) return;
  OutputFile out(plan());
  std::fwrite(planned.data(), 1, planned.size(), out.stream());
  out.commit();
}

// Goes by file names alone: a record file counts even if it is empty.
bool RunFolder::holdsResults() const { return !recordFiles().empty(); }

void RunFolder::requirePlanOfRuns() const {
  // The one result file per run that bqsim wrote before its records.
  static const std::regex kEarlier(R"([0-9]{6,}\.result\.json)");
  std::error_code error;
  for (fs::directory_iterator it(path_, error), end; !error && it != end; it.increment(error)) {
    if (std::regex_match(it->path().filename().string(), kEarlier)) {
      throw Error(fmt::format(
          "{}: it holds results of an earlier bqsim, one {} per run, which this one does not "
          "read: collect them with that bqsim, or remove the folder to make every run again",
          path_.string(), it->path().filename().string()));
    }
  }
  if (!fs::exists(plan()) && holdsResults()) {
    throw Error(fmt::format(
        "{}: it holds results but no plan.json, so they cannot be told to be this sweep's: "
        "remove the folder to make every run again, or give another --output",
        path_.string()));
  }
}

// On first use this writes inputs.json; later it compares both ways, so a file added, changed or
// no longer read each stops the sweep. Names and hashes decide; "what" is stored but not compared.
void RunFolder::checkInputs(const std::vector<ReadFile>& files) const {
  json now = json::array();
  for (const ReadFile& read : files) {
    now.push_back({{"file", absoluteName(read.file)},
                   {"what", read.what},
                   {"fnv1a64", fingerprint(read.file)}});
  }
  const std::string fix =
      fmt::format("restore it, or remove {} to make every run again (or give another --output)",
                  path_.string());
  if (!fs::exists(inputs())) {
    // Recording today's hashes beside older results would vouch for files those runs may not have
    // read.
    if (holdsResults()) {
      throw Error(fmt::format(
          "{}: it holds results but no inputs.json, the record of the files they were made of: "
          "remove the folder to make every run again, or give another --output",
          path_.string()));
    }
    const std::string text = json{{"files", now}}.dump(1) + "\n";
    OutputFile out(inputs());
    std::fwrite(text.data(), 1, text.size(), out.stream());
    out.commit();
    return;
  }
  // Parsing without exceptions turns broken text into a discarded value, which is no object and so
  // counts as damaged.
  const json was = json::parse(readText(inputs()), nullptr, false);
  if (!was.is_object() || !was.contains("files") || !was["files"].is_array()) {
    throw Error(fmt::format("{}: is damaged: remove {} to make every run again", inputs().string(),
                            path_.string()));
  }
  const auto recorded = [&](const json& entry) -> const json* {
    for (const json& old : was["files"]) {
      if (old.is_object() && old.value("file", "") == entry["file"]) return &old;
    }
    return nullptr;
  };
  for (std::size_t k = 0; k < files.size(); ++k) {
    const json& entry = now[k];
    const json* old = recorded(entry);
    // "FILE, which the model reads," or "FILE: the model file".
    const std::string& what = files[k].what;
    // Some descriptions already begin with the file's name; it is put in front only of the others.
    const std::string named = what.starts_with(files[k].file.string())
                                  ? what + ","
                                  : entry["file"].get<std::string>() + ": " + what;
    if (old == nullptr) {
      throw Error(fmt::format(
          "{} is read now but not by the runs in {}: remove the folder to make every run "
          "again, or give another --output",
          named, path_.string()));
    }
    if (old->value("fnv1a64", "") != entry["fnv1a64"]) {
      throw Error(
          fmt::format("{} changed since the runs in {} were made: {}", named, path_.string(), fix));
    }
  }
  // The other direction: with a and b recorded and only a read now, the loop above finds nothing
  // wrong and this one reports b.
  for (const json& old : was["files"]) {
    const bool kept = std::any_of(now.begin(), now.end(), [&](const json& entry) {
      return old.is_object() && old.value("file", "") == entry["file"];
    });
    if (!kept) {
      throw Error(fmt::format(
          "{}: the runs in {} read it, and this sweep does not: remove the folder to make every "
          "run again, or give another --output",
          old.is_object() ? old.value("file", "?") : "?", path_.string()));
    }
  }
}

// Covers the files of every run, so no run may be under way in the folder. A file that cannot be
// removed is passed over.
void RunFolder::removeTemporaries() const {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path_)) {
    if (isTemporary(entry.path().filename().string())) fs::remove(entry.path(), error);
  }
}

void RunFolder::removeTemporaries(std::size_t run) const {
  // The closing dot keeps run 100000 from matching the files of run 1000001.
  const std::string prefix = "." + runName(run) + ".";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && isTemporary(name)) fs::remove(entry.path(), error);
  }
}

}  // namespace bqsim
