/*
 * Finds a block's library by name, checks its file, loads it and unloads it again. The search path
 * is built in order of precedence, and the first folder that has the library wins. Before dlopen
 * the ELF header and segments are read by hand, because the loader's own messages mislead and a
 * truncated file would crash the process. The loaded handle belongs to a shared Library object,
 * whose destructor closes it. A call site is marked active around loading and unloading, since the
 * library's own code runs in both.
 */
#include "bqsim/library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fmt/std.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "bqsim/call_record.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

std::vector<fs::path> blockSearchPath(std::span<const fs::path> userFolders,
                                      const fs::path& modelFolder, const fs::path& builtinFolder) {
  std::error_code ec;
  // A mistyped --path would otherwise only show as a library not found, or
  // worse, as the built-in library of that name being used instead.
  for (const fs::path& folder : userFolders) {
    // The error_code overloads do not throw, so a folder that cannot be examined is reported here
    // as well.
    if (!fs::is_directory(folder, ec)) {
      throw Error(fmt::format("--path {}: {}: give a folder that holds block libraries",
                              folder.string(),
                              fs::exists(folder, ec) ? "is not a folder" : "no such folder"));
    }
  }
  // Order is precedence: the user's folders, the model's, then the built-in ones.
  std::vector<fs::path> path(userFolders.begin(), userFolders.end());
  if (!modelFolder.empty()) path.push_back(modelFolder);
  if (!builtinFolder.empty()) {
    path.push_back(builtinFolder);
    return path;
  }
  // The default is found from the program itself: an executable at /opt/x/bin/bqsim gives
  // /opt/x/blocks. If the link cannot be read, the path goes without built-in blocks.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) path.push_back(exe.parent_path().parent_path() / "blocks");
  return path;
}

fs::path findBlockLibrary(std::string_view name, std::span<const fs::path> searchPath) {
  if (name.empty() || name == "." || name == "..") {
    throw Error(fmt::format("'{}' is not a block name: give the name of a block library", name));
  }
  // A slash would let the name lead out of the folders being searched.
  if (name.find('/') != std::string_view::npos) {
    throw Error(fmt::format(
        "block name '{}' contains '/': give the bare name and add its folder with --path",
        excerpt(name)));
  }
  // The system calls stop at a NUL, so they would look for a shorter name than the one given.
  if (name.find('\0') != std::string_view::npos) {
    throw Error(
        fmt::format("block name '{}' contains a NUL byte: give the library's file name "
                    "without its extension",
                    excerpt(name)));
  }
  const std::string fileName = fmt::format("{}{}", name, kMexExtension);
  std::vector<std::string> searched;
  for (const fs::path& folder : searchPath) {
    const fs::path candidate = folder / fileName;
    std::error_code ec;
    // Follows symbolic links, so a link to a library counts as a regular file.
    const fs::file_status status = fs::status(candidate, ec);
    if (fs::is_regular_file(status)) return candidate;
    // Something of that name that is no file stops the search: a later folder's
    // library would hide the mistake.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      throw Error(fmt::format("{}: cannot reach the library: {} (fix or remove it)",
                              candidate.string(), ec.message()));
    }
    if (fs::exists(status)) {
      const char* kind = fs::is_directory(status)                                     ? "a folder"
                         : fs::is_fifo(status)                                        ? "a FIFO"
                         : fs::is_socket(status)                                      ? "a socket"
                         : fs::is_character_file(status) || fs::is_block_file(status) ? "a device"
                                                                                      : "no file";
      throw Error(
          fmt::format("{}: is {}, not a library file: remove it, or build the block "
                      "library in its place",
                      candidate.string(), kind));
    }
    // To status, a dangling link looks like a missing file; symlink_status examines the link
    // itself and tells them apart.
    if (fs::is_symlink(fs::symlink_status(candidate, ec))) {
      throw Error(
          fmt::format("{}: is a symbolic link to nothing: point it at the block library "
                      "or remove it",
                      candidate.string()));
    }
    searched.push_back(folder.string());
  }
  throw Error(
      fmt::format("block library {} not found in {}: build it, or add its folder with --path",
                  excerpt(fileName, 80),
                  searched.empty() ? std::string("(no folders)")
                                   : fmt::format("{}", fmt::join(searched, ", "))));
}

namespace {

std::string machineName(std::uint16_t machine) {
  switch (machine) {
    case EM_386:
      return "x86 (32-bit)";
    case EM_X86_64:
      return "x86-64";
    case EM_ARM:
      return "ARM (32-bit)";
    case EM_AARCH64:
      return "AArch64";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC64:
      return "PowerPC 64";
    case EM_S390:
      return "s390";
    default:
      return fmt::format("ELF machine {}", machine);
  }
}

// How far into the file the loadable segments of this host's ELF class reach;
// 0 when the headers cannot be read, which dlopen then reports itself.
std::uint64_t loadedEnd(int fd) {
  using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
  using Phdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;
  Ehdr header{};
  // pread leaves the file offset alone. An entry size other than this host's Phdr would make the
  // offsets below wrong, so such a file is left to the loader.
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.e_phentsize != sizeof(Phdr)) {
    return 0;
  }
  // Starts from the end of the program header table: a 64-bit file with 9 entries at offset 64
  // needs at least 64 + 9 * 56 = 568 bytes. A file cut inside the table is therefore caught even
  // though the loop stops early.
  std::uint64_t end = static_cast<std::uint64_t>(header.e_phoff) +
                      static_cast<std::uint64_t>(header.e_phnum) * sizeof(Phdr);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment{};
    const auto at = static_cast<off_t>(header.e_phoff + i * sizeof(Phdr));
    if (pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) break;
    if (segment.p_type == PT_LOAD) {
      // p_filesz and not p_memsz: zero-filled data takes no room in the file. A segment at offset
      // 8192 with 768 bytes in the file reaches 8960.
      end = std::max(end, static_cast<std::uint64_t>(segment.p_offset) + segment.p_filesz);
    }
  }
  return end;
}

// The loader's message for a library of another machine is "No such file or
// directory"; the ELF header tells the true reason first.
void checkLibraryFile(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Closes the descriptor on every way out, the throws included. It points at `fd`, which is
  // declared earlier and so outlives it.
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) {
    if (*f >= 0) close(*f);
  });
  if (fd < 0) {
    throw Error(fmt::format("{}: cannot read the library: {} (check the file's permissions)",
                            file.string(), std::strerror(errno)));
  }
  // Zeroed, so fields beyond a short read are 0 and not garbage.
  Elf64_Ehdr header{};
  const ssize_t got = read(fd, &header, sizeof header);
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0;
  // Only the first EI_NIDENT bytes are needed for the magic and the class; e_machine is looked at
  // below only when the whole header was read.
  if (got < static_cast<ssize_t>(EI_NIDENT) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    throw Error(
        fmt::format("{}: not a shared library (no ELF header): build the block with the "
                    "kit",
                    file.string()));
  }
  const int hostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (header.e_ident[EI_CLASS] != hostClass) {
    throw Error(fmt::format(
        "{}: a {}-bit library, and this bqsim is {}-bit: rebuild the block "
        "for this platform",
        file.string(), header.e_ident[EI_CLASS] == ELFCLASS32 ? 32 : 64, 8 * sizeof(void*)));
  }
  // The class matches, so e_machine sits where Elf64_Ehdr (or Elf32_Ehdr) has it.
  constexpr std::uint16_t hostMachine =
#if defined(__x86_64__)
      EM_X86_64;
#elif defined(__aarch64__)
      EM_AARCH64;
#elif defined(__i386__)
      EM_386;
#else
      // On another platform EM_NONE switches the machine check off.
      EM_NONE;
#endif
  if (got >= static_cast<ssize_t>(sizeof header) && hostMachine != EM_NONE &&
      header.e_machine != hostMachine) {
    throw Error(
        fmt::format("{}: built for {}, and this machine is {}: rebuild the block for "
                    "this platform",
                    file.string(), machineName(header.e_machine), machineName(hostMachine)));
  }
  // The loader maps a library's segments without looking at the file's size:
  // one cut short ends in SIGBUS inside dlopen, so its end is checked here.
  const std::uint64_t needed = sized ? loadedEnd(fd) : 0;
  if (sized && needed > static_cast<std::uint64_t>(st.st_size)) {
    throw Error(
        fmt::format("{}: cut short: the file has {} bytes and its segments reach byte {}: copy or "
                    "build the library again",
                    file.string(), st.st_size, needed));
  }
}

}  // namespace

// The steps depend on their order: check the file, run the loader, find the entry, and only then
// make the object that owns the handle.
std::shared_ptr<Library> Library::load(const fs::path& file, WarningSink warn, Binding binding) {
  checkLibraryFile(file);
  // Clears an older message, so the one read after a failure belongs to this load.
  dlerror();
  // The library's constructors run inside dlopen: a crash there names it.
  CallSite site(file.stem().native(), file.native());
  void* handle = nullptr;
  {
    const ActiveCall active(site, "its constructors (loading the library)", -1);
    // RTLD_NOW makes a missing symbol fail here and not in the middle of a run. RTLD_LOCAL keeps
    // this library's symbols from others, and RTLD_DEEPBIND makes it prefer its own over global
    // ones of the same name.
    handle =
        dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | (binding == Binding::Own ? RTLD_DEEPBIND : 0));
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    throw Error(fmt::format("{}: the loader refused it ({}): rebuild the block with the kit",
                            file.string(), why != nullptr ? excerpt(why, 300) : "unknown reason"));
  }
  dlerror();
  void* symbol = dlsym(handle, "mexFunction");
  if (symbol == nullptr) {
    // No Library owns the handle yet, so it is closed by hand before the throw.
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
  return std::shared_ptr<Library>(
      new Library(file, std::move(site), handle, entryPoint, std::move(warn)));
}

// Takes over the handle, which must be open: the destructor closes it without a check.
Library::Library(fs::path file, CallSite site, void* handle, mexFunctionPtr entryPoint,
                 WarningSink warn)
    : file_(std::move(file)),
      site_(std::move(site)),
      handle_(handle),
      entry_(entryPoint),
      warn_(std::move(warn)) {}

Library::~Library() {
  {
    // dlclose may run the library's destructors, and a crash there should name it. site_ is still
    // valid, as members are destroyed after this body.
    const ActiveCall active(site_, "its destructors (unloading the library)", -1);
    dlclose(handle_);
  }
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is still in memory, for
  // instance because another handle to it is open.
  if (void* still = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    // The successful probe added a reference of its own, which would keep the library loaded if
    // not given back.
    dlclose(still);
    warn_(
        fmt::format("{} stayed loaded after unloading; a new load will continue from its current "
                    "module state",
                    file_.string()));
  }
}

}  // namespace bqsim
