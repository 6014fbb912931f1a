// The files a command writes. Each lands where the user pointed and only
// whole: a failed or interrupted command leaves every output as it was.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bqsim/cleanup.hpp"

namespace bqsim {

// Which file a name is, by identity: device and inode of a file that
// exists, the canonical path of a name that does not yet.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::path canonical;

  static FileIdentity of(const std::filesystem::path& file);
  bool operator==(const FileIdentity& other) const;
};

// Where an output lands: "-" is standard output; a symlink is followed to
// its last target. Throws Error for a folder, a block device, a socket or
// a loop of links.
struct OutputTarget {
  enum class Kind {
    New,      // written beside, renamed into place
    Regular,  // likewise, with the old file's owner and mode
    Stream,   // a character device or a FIFO: written straight through
    StandardOutput,
  };
  std::filesystem::path given;  // as the user wrote it, for messages
  std::filesystem::path path;   // the name written or replaced
  Kind kind = Kind::New;
  FileIdentity id;
  mode_t mode = 0;  // of a regular file
  uid_t owner = 0;
  gid_t group = 0;

  static OutputTarget resolve(const std::filesystem::path& given);
};

// One output. A new name or a regular file is written to a temporary file
// ".NAME.XXXXXX" beside it (mode as the umask gives, or the old file's),
// renamed into place by commit(); without commit() the target is left as
// it was and the temporary file removed, also when a signal ends the
// process (see installSignalCleanup). A character device, a FIFO or
// standard output gets the data as they are written. Write errors are
// reported by finish() and commit() with the target's name.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& target);
  explicit OutputFile(OutputTarget target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() const { return stream_; }
  const std::filesystem::path& target() const { return target_.given; }
  // The data are all in the file (or sent); nothing is put in place yet.
  void finish();
  // finish(), then the file takes the target's place.
  void commit();

 private:
  static ssize_t sink(void* cookie, const char* data, std::size_t size);
  void discard();

  OutputTarget target_;
  std::filesystem::path temporary_;
  std::optional<RemoveOnSignal> cleanup_;
  int fd_ = -1;
  int error_ = 0;  // of the first failed write
  std::FILE* stream_ = nullptr;
  std::string failure_;  // once finish() or commit() failed
  bool finished_ = false;
  bool committed_ = false;
};

// The outputs of one command, checked before anything is written and put
// in place together once every one of them is finished.
class OutputSet {
 public:
  // A file the command reads, which no output may replace; `what` names
  // it in messages ("the model file"). A name that does not exist is no
  // file to protect.
  void protect(const std::filesystem::path& file, std::string what);
  // Opens an output after checking it against the protected files and the
  // outputs before it; `what` names it in messages ("--output").
  OutputFile& add(const std::filesystem::path& target, std::string what);
  // Checks a folder the command fills with files of its own: it may hold
  // no protected file. `what` names it in messages.
  void checkFolder(const std::filesystem::path& folder, const std::string& what) const;
  // Finishes every output, then puts each in place.
  void commit();

 private:
  struct Named {
    FileIdentity id;
    std::string what;
    std::filesystem::path canonical;  // of a protected file
  };
  std::vector<Named> inputs_;
  std::vector<Named> names_;
  std::vector<std::unique_ptr<OutputFile>> outputs_;
};

}  // namespace bqsim
