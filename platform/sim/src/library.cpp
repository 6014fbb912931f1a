#include "bqsim/library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include <cstring>
#include <iostream>
#include <system_error>

#include "bqsim/call_record.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

std::vector<fs::path> blockSearchPath(std::span<const fs::path> userFolders,
                                      const fs::path& modelFolder) {
  std::vector<fs::path> path(userFolders.begin(), userFolders.end());
  if (!modelFolder.empty()) path.push_back(modelFolder);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) path.push_back(exe.parent_path().parent_path() / "blocks");
  return path;
}

fs::path findBlockLibrary(std::string_view name, std::span<const fs::path> searchPath) {
  if (name.empty() || name == "." || name == "..") {
    throw Error(fmt::format("'{}' is not a block name: give the name of a block library", name));
  }
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    throw Error(fmt::format(
        "block name '{}' contains '/': give the bare name and add its folder with --path", name));
  }
  const std::string fileName = fmt::format("{}{}", name, kMexExtension);
  std::vector<std::string> searched;
  for (const fs::path& folder : searchPath) {
    const fs::path candidate = folder / fileName;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    searched.push_back(folder.string());
  }
  throw Error(fmt::format(
      "block library {} not found in {}: build it, or add its folder with --path", fileName,
      searched.empty() ? std::string("(no folders)")
                       : fmt::format("{}", fmt::join(searched, ", "))));
}

std::shared_ptr<Library> Library::load(const fs::path& file, WarningSink warn) {
  dlerror();
  // The library's constructors run inside dlopen: a crash there names it.
  const std::string path = file.string();
  const std::string stem = file.stem().string();
  const CallSite site{stem.c_str(), path.c_str()};
  void* handle = nullptr;
  {
    const ActiveCall active(&site, "its constructors (loading the library)", -1);
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    throw Error(fmt::format("{}: not a loadable library ({}): rebuild the block for this platform",
                            file.string(), why != nullptr ? why : "unknown reason"));
  }
  dlerror();
  void* symbol = dlsym(handle, "mexFunction");
  if (symbol == nullptr) {
    dlclose(handle);
    throw Error(fmt::format(
        "{}: the library has no mexFunction entry: is it a block library built with the kit?",
        file.string()));
  }
  if (!warn) {
    warn = [](const std::string& message) { std::cerr << "warning: " << message << '\n'; };
  }
  // The only portable way from a data pointer to a function pointer.
  mexFunctionPtr entryPoint = nullptr;
  static_assert(sizeof entryPoint == sizeof symbol);
  std::memcpy(&entryPoint, &symbol, sizeof entryPoint);
  return std::shared_ptr<Library>(new Library(file, handle, entryPoint, std::move(warn)));
}

Library::Library(fs::path file, void* handle, mexFunctionPtr entryPoint, WarningSink warn)
    : file_(std::move(file)), handle_(handle), entry_(entryPoint), warn_(std::move(warn)) {}

Library::~Library() {
  const std::string stem = file_.stem().string();
  const CallSite site{stem.c_str(), file_.c_str()};
  {
    const ActiveCall active(&site, "its destructors (unloading the library)", -1);
    dlclose(handle_);
  }
  if (void* still = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(still);
    warn_(
        fmt::format("{} stayed loaded after unloading; a new load will continue from its current "
                    "module state",
                    file_.string()));
  }
}

}  // namespace bqsim
