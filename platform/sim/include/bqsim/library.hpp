#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/call_record.hpp"
#include "mex_host.h"

namespace bqsim {

inline constexpr std::string_view kMexExtension = ".mexa64";

using WarningSink = std::function<void(const std::string&)>;

// The folders searched for block libraries: the user's folders in the order
// given, then the model file's folder (when there is one), then the built-in
// blocks' folder: `builtinFolder`, or when empty the folder `blocks` next to
// the executable's folder.
std::vector<std::filesystem::path> blockSearchPath(
    std::span<const std::filesystem::path> userFolders,
    const std::filesystem::path& modelFolder = {}, const std::filesystem::path& builtinFolder = {});

// NAME + the MEX extension, in the first folder of searchPath that has it.
std::filesystem::path findBlockLibrary(std::string_view name,
                                       std::span<const std::filesystem::path> searchPath);

// One loaded block library. Unloading checks that the library really left
// the process, so that the next load starts from its initial module state.
class Library {
 public:
  // How the library's undefined names are bound: Process, the process's
  // names first (as bqsim loads); Own, its own and those of the libraries it
  // needs first, for a host inside a program that exports names of libmx or
  // libmex itself (RTLD_DEEPBIND).
  enum class Binding { Process, Own };
  static std::shared_ptr<Library> load(const std::filesystem::path& file, WarningSink warn = {},
                                       Binding binding = Binding::Process);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::filesystem::path& file() const { return file_; }
  mexFunctionPtr entry() const { return entry_; }

 private:
  Library(std::filesystem::path file, CallSite site, void* handle, mexFunctionPtr entryPoint,
          WarningSink warn);

  std::filesystem::path file_;
  CallSite site_;  // for a crash report in its constructors or destructors
  void* handle_;
  mexFunctionPtr entry_;
  WarningSink warn_;
};

}  // namespace bqsim
