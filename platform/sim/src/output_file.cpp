/*
 * Writes outputs so that a regular or new file appears under its name only once complete. A name
 * is first resolved through symbolic links, then opened: standard output and streams are written
 * directly, other targets through a temporary file in the same folder. Data passes through a stdio
 * stream whose sink keeps the first write error; finish flushes and reports it, and commit renames
 * the temporary file into place. An uncommitted temporary file is removed with its object. A set
 * of outputs refuses targets that match an input or each other, and finishes all before it commits
 * any.
 */
#include "bqsim/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows them

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return id;
}

// For a file not there yet: the part of the path that exists is resolved and the rest kept, so two
// spellings of a missing file still compare equal.
FileIdentity newName(const fs::path& path) {
  FileIdentity id;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  id.canonical = fs::weakly_canonical(absolute, ec);
  if (ec) id.canonical = absolute.lexically_normal();
  return id;
}

// ".NAME." and six letters or digits: hidden, and plainly ours.
std::string temporaryName(const fs::path& target, std::mt19937& random) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Both bounds are included: 62 characters and the closing zero make 63 bytes, so the last index
  // drawn is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string name = "." + target.filename().string() + ".";
  for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
  return name;
}

}  // namespace

FileIdentity FileIdentity::of(const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) return identityOf(st);
  return newName(file);
}

// Two files that exist match by device and inode, so hard links to one file are equal under
// different names; the canonical path decides only when neither exists.
bool FileIdentity::operator==(const FileIdentity& other) const {
  if (exists != other.exists) return false;
  if (exists) return device == other.device && inode == other.inode;
  return canonical == other.canonical;
}

// Follows links one step at a time with lstat, so target.path is the file at the end of the chain
// and a later rename replaces that file, not the link to it.
OutputTarget OutputTarget::resolve(const fs::path& given) {
  OutputTarget target;
  target.given = given;
  if (given == "-") {
    target.kind = Kind::StandardOutput;
    struct stat st {};
    // Standard output redirected to a file takes that file's identity, so naming the same file as
    // another output is noticed.
    if (fstat(STDOUT_FILENO, &st) == 0) {
      target.id = identityOf(st);
    } else {
      target.id.canonical = "-";
    }
    return target;
  }
  if (given.empty()) {
    throw Error("an output has an empty name: give a file name, or - for standard output");
  }
  fs::path path = given;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        throw Error(fmt::format("{}: cannot look at {}: {}", given.string(), path.string(),
                                std::strerror(errno)));
      }
      target.path = path;
      target.id = newName(path);
      return target;
    }
    if (S_ISLNK(st.st_mode)) {
      // links counts those already followed: forty are followed, and a forty-first throws.
      if (links == kMaxLinks) {
        throw Error(fmt::format("{}: more than {} symbolic links in a row (a loop?)",
                                given.string(), kMaxLinks));
      }
      std::error_code ec;
      const fs::path next = fs::read_symlink(path, ec);
      if (ec) {
        throw Error(fmt::format("{}: cannot read the link {}: {}", given.string(), path.string(),
                                ec.message()));
      }
      path = next.is_absolute() ? next : path.parent_path() / next;
      continue;
    }
    target.path = path;
    target.id = identityOf(st);
    if (S_ISREG(st.st_mode)) {
      // Replaced through a new file, so the file's own permission would
      // not be asked; ask it as writing in place would.
      if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        throw Error(fmt::format("{}: cannot write: {}", given.string(), std::strerror(errno)));
      }
      target.kind = Kind::Regular;
      target.mode = st.st_mode & 07777;
      target.owner = st.st_uid;
      target.group = st.st_gid;
      return target;
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      target.kind = Kind::Stream;
      return target;
    }
    const char* what = S_ISDIR(st.st_mode)   ? "a folder"
                       : S_ISBLK(st.st_mode) ? "a block device"
                                             : "a socket";
    throw Error(fmt::format(
        "{}: is {}: give the name of a file to write (a new or regular file, a character "
        "device, a FIFO, or - for standard output)",
        given.string(), what));
  }
}

OutputFile::OutputFile(const fs::path& target) : OutputFile(OutputTarget::resolve(target)) {}

OutputFile::OutputFile(OutputTarget target) : target_(std::move(target)) {
  const std::string& given = target_.given.string();
  switch (target_.kind) {
    case OutputTarget::Kind::StandardOutput:
      fd_ = STDOUT_FILENO;
      break;
    case OutputTarget::Kind::Stream:
      // O_NOCTTY keeps a terminal named here from becoming the process's controlling terminal.
      fd_ = open(target_.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) {
        throw Error(fmt::format("{}: cannot open for writing: {}", given, std::strerror(errno)));
      }
      break;
    case OutputTarget::Kind::New:
    case OutputTarget::Kind::Regular: {
      // The temporary file goes beside its target because rename cannot cross file systems.
      const fs::path folder =
          target_.path.parent_path().empty() ? fs::path(".") : target_.path.parent_path();
      std::mt19937 random(std::random_device{}());
      // Created and registered with no signal in between; 0666 lets the
      // umask decide a new file's mode, as any other way of creating it.
      const SignalsHeld held;
      for (int attempt = 0; fd_ < 0; ++attempt) {
        temporary_ = folder / temporaryName(target_.path, random);
        fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
          const int error = errno;
          temporary_.clear();
          throw Error(fmt::format(
              "{}: cannot create a file in {}: {} (check the folder exists and is writable)", given,
              folder.string(), std::strerror(error)));
        }
      }
      try {
        cleanup_.emplace(temporary_);
      } catch (...) {
        // A constructor that throws gets no destructor call, so the file is closed and removed by
        // hand.
        discard();
        throw;
      }
      break;
    }
  }
  if (target_.kind == OutputTarget::Kind::Regular) {
    // Keeping the owner works for root only; anyone else makes the new
    // file their own, as an editor saving it would.
    if (fchown(fd_, target_.owner, target_.group) != 0) {
      // not root: the new file is the writer's
    }
    // Set after the owner, since changing the owner may clear the set-user-ID and set-group-ID
    // bits.
    if (fchmod(fd_, target_.mode) != 0) {
      const int error = errno;
      discard();
      throw Error(fmt::format("{}: cannot keep the file's mode {:o}: {}", given, target_.mode,
                              std::strerror(error)));
    }
  }
  // With no close function given, fclose leaves fd_ open, so finish can still sync it and close it
  // itself.
  const cookie_io_functions_t io{nullptr, &OutputFile::sink, nullptr, nullptr};
  stream_ = fopencookie(this, "w", io);
  if (stream_ == nullptr) {
    const int error = errno;
    discard();
    throw Error(fmt::format("{}: cannot write: {}", given, std::strerror(error)));
  }
  std::setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
}

OutputFile::~OutputFile() { discard(); }

// The error is set before fclose so that the flush inside it reaches a sink that refuses data.
// Each member is reset after use, so a second call finds nothing left to release.
void OutputFile::discard() {
  // What is still buffered of an unfinished output is dropped, not sent.
  if (!finished_ && error_ == 0) error_ = ECANCELED;
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  cleanup_.reset();
}

ssize_t OutputFile::sink(void* cookie, const char* data, std::size_t size) {
  auto* self = static_cast<OutputFile*>(cookie);
  // After one failure nothing more is written: the first error is the one
  // to report.
  if (self->error_ != 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(self->fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      self->error_ = errno;
      // A return of 0 is how a cookie write function reports an error; it must not be negative.
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

// A second call after success returns at once, and after a failure throws the same message again,
// so commit can call it without knowing what came before.
void OutputFile::finish() {
  if (!failure_.empty()) throw Error(failure_);
  if (finished_) return;
  const std::string& given = target_.given.string();
  const bool flushed = std::fflush(stream_) == 0;
  std::fclose(stream_);
  stream_ = nullptr;
  // A flush can fail without the sink having stored a reason; EIO stands in so the failure is not
  // lost.
  if (!flushed && error_ == 0) error_ = EIO;
  // A file is whole on disk before it replaces the old one.
  if (error_ == 0 && !temporary_.empty() && fsync(fd_) != 0) error_ = errno;
  // Standard output stays open for the rest of the process. For others a failing close counts, as
  // some file systems report write errors only there.
  if (fd_ != STDOUT_FILENO && close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  if (error_ != 0) {
    failure_ = fmt::format("{}: write failed: {}", given == "-" ? "standard output" : given,
                           std::strerror(error_));
    throw Error(failure_);
  }
  finished_ = true;
}

void OutputFile::commit() {
  finish();
  if (committed_) return;
  if (!temporary_.empty()) {
    // rename swaps the name in one step: a reader sees the old file or the finished one, nothing
    // between.
    if (rename(temporary_.c_str(), target_.path.c_str()) != 0) {
      failure_ = fmt::format("{}: cannot put the finished file in place: {}",
                             target_.given.string(), std::strerror(errno));
      throw Error(failure_);
    }
    temporary_.clear();
    cleanup_.reset();
  }
  committed_ = true;
}

void OutputSet::protect(const fs::path& file, std::string what) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) canonical.clear();
  inputs_.push_back({identityOf(st), std::move(what), std::move(canonical)});
}

void OutputSet::checkFolder(const fs::path& folder, const std::string& what) const {
  std::error_code ec;
  const fs::path inside = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return;
  for (const Named& input : inputs_) {
    const auto [end, rest] =
        std::mismatch(inside.begin(), inside.end(), input.canonical.begin(), input.canonical.end());
    // Paths are compared component by component: the folder /data/run holds /data/run/in.csv, but
    // not /data/run2/in.csv, where run and run2 differ. An input equal to the folder itself has no
    // component left and passes.
    if (end == inside.end() && rest != input.canonical.end()) {
      throw Error(fmt::format("{}: {} holds {}: give an output outside the files the command reads",
                              folder.string(), what, input.what));
    }
  }
}

// Both checks come before the file is opened, so a refused output leaves no temporary file. Each
// file is held by pointer, so the returned reference stays good as more are added.
OutputFile& OutputSet::add(const fs::path& target, std::string what) {
  OutputTarget resolved = OutputTarget::resolve(target);
  for (const Named& input : inputs_) {
    if (input.id == resolved.id) {
      throw Error(fmt::format("{}: {} would overwrite {}: write it to another file",
                              target.string(), what, input.what));
    }
  }
  for (const Named& other : names_) {
    if (other.id == resolved.id) {
      throw Error(fmt::format("{}: {} and {} name the same file: give each its own",
                              target.string(), other.what, what));
    }
  }
  names_.push_back({resolved.id, std::move(what), {}});
  outputs_.push_back(std::make_unique<OutputFile>(std::move(resolved)));
  return *outputs_.back();
}

// All outputs are finished before any is renamed, so a write error in one leaves the old files of
// all in place.
void OutputSet::commit() {
  for (const auto& out : outputs_) out->finish();
  for (const auto& out : outputs_) out->commit();
}

}  // namespace bqsim
