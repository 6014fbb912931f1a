// One picture drawn by gnuplot in a private temporary folder and copied out.
#include "bqsim/gnuplot_draw.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"
#include "bqsim/plot_checks.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace {

// gnuplot's input and its picture live in a private folder of their own;
// the picture is then copied into the output, which may be no regular file
// at all.
class ScratchFolder {
 public:
  explicit ScratchFolder(const fs::path& output) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
      throw Error(fmt::format("{}: no folder for temporary files: {} (check TMPDIR)",
                              output.string(), ec.message()));
    }
    std::string pattern = (temp / "bqsim-plot.XXXXXX").string();
    const SignalsHeld held;
    if (mkdtemp(pattern.data()) == nullptr) {
      throw Error(fmt::format("{}: cannot create a folder in {}: {} (check TMPDIR)",
                              output.string(), temp.string(), std::strerror(errno)));
    }
    path_ = pattern;
    try {
      folder_.emplace(path_, RemoveOnSignal::Kind::Folder);
      for (std::size_t i = 0; i < std::size(kFiles); ++i) files_[i].emplace(path_ / kFiles[i]);
    } catch (...) {
      rmdir(path_.c_str());
      throw;
    }
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

  // Every file put in the folder, so that a signal can remove them all.
  static constexpr const char* kFiles[] = {"data", "plot.gp", "picture"};

 private:
  fs::path path_;
  std::optional<RemoveOnSignal> folder_;
  std::optional<RemoveOnSignal> files_[std::size(kFiles)];
};

}  // namespace

// Writes gnuplot's data and script into a private temporary folder, has
// `gnuplot` draw them and copies the picture, checked to be a `format` file,
// into `out`.
void drawWith(GnuplotProcess& gnuplot, const std::function<void(fmt::ostream&)>& writeData,
              const GnuplotScript& script, PlotFormat format, OutputFile& out) {
  const fs::path& output = out.target();
  const ScratchFolder scratch(output);
  checkPlotText("the folder for temporary files", scratch.path().string());
  const fs::path data = scratch.path() / "data";
  const fs::path scriptFile = scratch.path() / "plot.gp";
  const fs::path picture = scratch.path() / "picture";
  try {
    auto file = fmt::output_file(data.string());
    writeData(file);
    file.close();
    auto gp = fmt::output_file(scriptFile.string());
    gp.print("{}", script(data, picture));
    gp.close();
  } catch (const std::system_error& e) {
    throw Error(fmt::format("{}: cannot write gnuplot's input in {}: {}", output.string(),
                            scratch.path().string(), e.code().message()));
  }

  const GnuplotResult run = gnuplot.load(scriptFile);
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    throw Error(fmt::format("{}: gnuplot failed: {}", output.string(), gnuplotMessage(run)));
  }
  if (!isPlotFormat(picture, format)) {
    throw Error(fmt::format("{}: gnuplot ended without drawing a {}", output.string(),
                            plotFormatName(format)));
  }
  std::ifstream in(picture, std::ios::binary);
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    std::fwrite(buffer, 1, static_cast<std::size_t>(in.gcount()), out.stream());
  }
  if (in.bad()) {
    throw Error(fmt::format("{}: cannot read gnuplot's {} in {}", output.string(),
                            plotFormatName(format), scratch.path().string()));
  }
}

void drawGnuplot(std::string_view data, const GnuplotScript& script, PlotFormat format,
                 OutputFile& out) {
  GnuplotProcess gnuplot(out.target());
  drawWith(
      gnuplot, [&](fmt::ostream& file) { file.print("{}", data); }, script, format, out);
}

}  // namespace bqsim
