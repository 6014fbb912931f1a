#include "bqsim/plot.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/os.h>

#include "bqsim/cleanup.hpp"
#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1000;
constexpr int kPanelHeight = 240;
constexpr int kTitleHeight = 40;

}  // namespace

void checkPlotText(std::string_view what, std::string_view text) {
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control) {
    throw Error(
        fmt::format("plot: {} {:?} holds a line break or another control character; "
                    "it must be one line of text",
                    what, text));
  }
}

std::string gnuplotString(std::string_view text) {
  // gnuplot reads a doubled quote at a string's start as an empty string:
  // a leading quote is joined on, double-quoted where nothing expands.
  if (text.starts_with('\'')) return "\"'\" . " + gnuplotString(text.substr(1));
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

namespace {

// The plot area, fixed in pngcairo's terminal units (200 per pixel, x from
// 0 to 199,800) where the margins of 12 and 4 characters put it, so that its
// pixel columns are known here: the border lies on pixels 120 and 879 (959
// without a right axis).
constexpr double kTermPerPixel = 200;
constexpr double kTermWidth = (kWidth - 1) * kTermPerPixel;
constexpr double kAreaLeft = 120 * kTermPerPixel;
double areaRight(bool rightAxis) { return kTermWidth - 1 - (rightAxis ? 120 : 40) * kTermPerPixel; }
// Each series is binned into halves of the pixel columns the plot area
// covers; pixel p is drawn from terminal x in [(p - 1/2) * 200, (p + 1/2) *
// 200). One bin a column would leave a column whose samples cairo draws at
// its edge looking empty: a white line through a dense trace.
ColumnReduction areaColumns(double tMin, double tMax, bool rightAxis) {
  const double right = areaRight(rightAxis);
  const int columns = static_cast<int>(std::lround(right / kTermPerPixel)) - 120 + 1;
  return ColumnReduction(tMin, tMax, 2 * columns, 2 * (right - kAreaLeft) / kTermPerPixel, 1.0);
}
// Series no longer than this are drawn whole: gnuplot draws them quickly,
// and the picture is exactly that of every sample.
constexpr std::size_t kDrawnWhole = 16 * kWidth;

// gnuplot would scale an axis to an infinity; any non-finite value is a gap.
double dataNumber(double v) {
  return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
}

// How gnuplot reads the rows of series drawn by a PlotStream: pairs of
// doubles as this machine stores them, each series after the one before.
constexpr const char* kBinaryRows = "format='%float64%float64'";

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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// A child process that is never left behind: stopped by a signal that ends
// this process, and killed when abandoned.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), stop_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Its exit status, once it has ended.
  int wait() {
    // Waited for without reaping, so that its pid cannot be reused before
    // the signal handler forgets it.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return reap();
  }

 private:
  int reap() {
    stop_.release();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_;
  StopOnSignal stop_;
};

struct RunResult {
  int status = 0;
  std::string err;
};

std::string gnuplotMissing(const fs::path& output) {
  return fmt::format(
      "{}: gnuplot is not on PATH; install it with `apt-get install --no-install-recommends "
      "gnuplot-nox`",
      output.string());
}

}  // namespace

// gnuplot started before it has anything to draw, so that its start-up
// overlaps the run: it reads one command from standard input, to load the
// script, and its standard error is captured. Run directly, never through a
// shell, so that no file name is ever parsed as a command.
class GnuplotProcess {
 public:
  explicit GnuplotProcess(const fs::path& output) {
    int errors[2];
    int commands[2];
    if (pipe2(errors, O_CLOEXEC) != 0) {
      throw Error(
          fmt::format("{}: cannot start gnuplot: {}", output.string(), std::strerror(errno)));
    }
    errors_ = std::make_unique<Fd>(errors[0]);
    Fd errorsIn(errors[1]);
    // A socket, not a pipe: a gnuplot that is gone before it reads makes
    // the command fail, not this process end by SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
      throw Error(
          fmt::format("{}: cannot start gnuplot: {}", output.string(), std::strerror(errno)));
    }
    commands_ = std::make_unique<Fd>(commands[0]);
    Fd commandsOut(commands[1]);

    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), commandsOut.get(), 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), errorsIn.get(), 2);

    // -d: a user's start-up file must not change the picture.
    std::string program = "gnuplot";
    std::string defaults = "-d";
    char* argv[] = {program.data(), defaults.data(), nullptr};
    SpawnAttributes attributes;
    pid_t pid = 0;
    // Started and registered with no signal in between; the child starts
    // with the signal mask this process had.
    const SignalsHeld held;
    posix_spawnattr_setsigmask(attributes.get(), &held.previous());
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK);
    const int spawned =
        posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
    if (spawned == ENOENT) throw Error(gnuplotMissing(output));
    if (spawned != 0) {
      throw Error(
          fmt::format("{}: cannot start gnuplot: {}", output.string(), std::strerror(spawned)));
    }
    child_.emplace(pid);
  }

  // Hands gnuplot `commands`; one that has already ended tells why on its
  // standard error once the script is loaded.
  void send(std::string_view commands) {
    for (std::size_t sent = 0; sent < commands.size();) {
      const ssize_t n =
          ::send(commands_->get(), commands.data() + sent, commands.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Has gnuplot draw `script`: done when gnuplot says the script ran without
  // an error, its picture closed, or else when it has ended. A gnuplot that
  // said so is reaped with this object, its exit overlapping what follows.
  RunResult load(const fs::path& script) {
    static constexpr std::string_view kDrawn = "bqsim: script drawn\n";
    send("load " + gnuplotString(script.string()) + "\nif (GPVAL_ERRNO == 0) { print '" +
         std::string(kDrawn.substr(0, kDrawn.size() - 1)) + "' }\n");
    // Nothing more: gnuplot ends when the script is drawn.
    commands_->reset();
    RunResult result;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(errors_->get(), buffer, sizeof buffer);
      if (n > 0) {
        result.err.append(buffer, static_cast<std::size_t>(n));
        if (result.err.ends_with(kDrawn)) {
          result.err.resize(result.err.size() - kDrawn.size());
          return result;
        }
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    result.status = child_->wait();
    child_.reset();
    return result;
  }

 private:
  std::unique_ptr<Fd> errors_;
  std::unique_ptr<Fd> commands_;
  std::optional<Child> child_;
};

namespace {

// The message of a line `"FILE" line N: message`, if it is one.
std::optional<std::string_view> locatedMessage(std::string_view line) {
  const std::size_t at = line.find(" line ");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 6;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || line.substr(i, 2) != ": ") return std::nullopt;
  return line.substr(i + 2);
}

// gnuplot echoes the offending command and a caret before the line that says
// what is wrong; warnings look alike but do not stop it, and FILE is our
// script, which means nothing to the user.
std::string gnuplotMessage(const RunResult& run) {
  std::string_view first;
  std::string_view rest = run.err;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    const auto message = locatedMessage(line);
    if (message && !message->empty() && !message->starts_with("warning:")) {
      return std::string(*message);
    }
    const std::size_t text = line.find_first_not_of(" \t");
    if (first.empty() && text != std::string_view::npos) first = line.substr(text);
  }
  if (!first.empty()) return std::string(first);
  if (WIFEXITED(run.status)) return fmt::format("exit status {}", WEXITSTATUS(run.status));
  return fmt::format("killed by signal {}", WTERMSIG(run.status));
}

const char* formatName(PlotFormat format) {
  switch (format) {
    case PlotFormat::Svg:
      return "SVG";
    case PlotFormat::Pdf:
      return "PDF";
    case PlotFormat::Png:
      break;
  }
  return "PNG";
}

// Whether the file starts as one of `format` does.
bool isFormat(const fs::path& file, PlotFormat format) {
  char head[8] = {};
  std::ifstream in(file, std::ios::binary);
  in.read(head, sizeof head);
  const std::string_view got(head, static_cast<std::size_t>(in.gcount()));
  switch (format) {
    case PlotFormat::Svg:
      return got.starts_with("<?xml") || got.starts_with("<svg");
    case PlotFormat::Pdf:
      return got.starts_with("%PDF");
    case PlotFormat::Png:
      break;
  }
  return got == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

bool anyFinite(std::span<const double> values) {
  return std::any_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// What a figure says besides its data.
void checkFigure(const Figure& figure, const fs::path& output) {
  checkPlotText("the title", figure.title);
  checkPlotText("the time axis label", figure.xLabel);
  if (figure.panels.empty()) throw Error(fmt::format("plot {}: no panels", output.string()));
  for (const PlotPanel& panel : figure.panels) {
    checkPlotText("the axis label", panel.yLabel);
    checkPlotText("the axis label", panel.y2Label);
    if (panel.series.empty()) {
      throw Error(
          fmt::format("plot {}: panel \"{}\" has no series", output.string(), panel.yLabel));
    }
    for (const PlotSeries& s : panel.series) checkPlotText("the series name", s.name);
  }
  for (const PlotLevel& level : figure.levels) {
    checkPlotText("the line name", level.name);
    if (level.panel >= figure.panels.size() ||
        level.series >= figure.panels[level.panel].series.size() || !std::isfinite(level.value)) {
      throw Error(fmt::format("plot {}: line \"{}\" belongs to no series or is not finite",
                              output.string(), level.name));
    }
  }
}

void checkData(const Figure& figure, const fs::path& output) {
  for (const PlotPanel& panel : figure.panels) {
    for (const PlotSeries& s : panel.series) {
      if (s.values.size() != figure.time.size()) {
        throw Error(fmt::format("plot {}: series \"{}\" has {} values for {} times",
                                output.string(), s.name, s.values.size(), figure.time.size()));
      }
    }
  }
}

void noFiniteTime(const fs::path& output) {
  throw Error(fmt::format("plot {}: there is no finite time to draw", output.string()));
}

struct TimeRange {
  double first;
  double last;
};

// The finite times' range, widened when it is a single instant.
TimeRange timeRange(std::span<const double> time) {
  double tMin = std::numeric_limits<double>::infinity();
  double tMax = -tMin;
  for (const double t : time) {
    if (std::isfinite(t)) {
      tMin = std::min(tMin, t);
      tMax = std::max(tMax, t);
    }
  }
  if (tMin == tMax) {
    tMin -= 0.5;
    tMax += 0.5;
  }
  return {tMin, tMax};
}

// An axis with nothing finite on it would stop gnuplot ("all points
// undefined"); a fixed range lets the panel show as empty instead.
std::string axisRange(const char* axis, const Figure& figure, std::span<const char> finite,
                      std::size_t p, bool right) {
  const PlotPanel& panel = figure.panels[p];
  bool drawn = std::any_of(figure.levels.begin(), figure.levels.end(), [&](const PlotLevel& level) {
    return level.panel == p && panel.series[level.series].rightAxis == right;
  });
  for (std::size_t i = 0; i < panel.series.size(); ++i) {
    drawn = drawn || (panel.series[i].rightAxis == right && finite[i]);
  }
  return fmt::format("set {}range {}\n", axis, drawn ? "[*:*]" : "[-1:1]");
}

// Exact values: wider than the estimates they lie on, so that the dashes
// stay visible where the estimate has met them.
constexpr const char* kDashed = " dashtype (6,4) linewidth 2.5";

}  // namespace

std::string gnuplotTerminal(PlotFormat format, int width, int height) {
  switch (format) {
    case PlotFormat::Svg:
      return fmt::format("set terminal svg noenhanced size {},{} background '#ffffff'\n", width,
                         height);
    case PlotFormat::Pdf:
      // Inches: the page of a printed figure, its text at the size of the PNG's.
      return fmt::format("set terminal pdfcairo noenhanced size {:.3f}in,{:.3f}in\n", width / 150.0,
                         height / 150.0);
    case PlotFormat::Png:
      break;
  }
  return fmt::format(
      "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {{\n"
      "  set terminal pngcairo noenhanced size {0},{1}\n"
      "}} else {{\n"
      "  set terminal png noenhanced size {0},{1}\n"
      "}}\n",
      width, height);
}

namespace {

// Every path written into the script is absolute, so none can start with
// the '<' or '|' by which gnuplot would hand it to a shell.

// `finite` says of each series, panel by panel, whether any value is finite;
// `rows`, how many rows of the data file are its.
std::string script(const Figure& figure, const TimeRange& range, std::span<const char> finite,
                   std::span<const std::size_t> rows, const fs::path& data,
                   const fs::path& picture) {
  const double tMin = range.first;
  const double tMax = range.last;
  const bool anyRight =
      std::any_of(figure.panels.begin(), figure.panels.end(), [](const PlotPanel& p) {
        return std::any_of(p.series.begin(), p.series.end(),
                           [](const PlotSeries& s) { return s.rightAxis; });
      });
  const int height = kTitleHeight + kPanelHeight * static_cast<int>(figure.panels.size());

  std::string s = gnuplotTerminal(figure.format, kWidth, height);
  s += fmt::format("set output {}\n", gnuplotString(picture.string()));
  // Fixed margins keep the time axes of all panels aligned. A PNG's are put
  // at the very terminal units its pixel columns were binned for (the right
  // one is a fraction of one unit fewer); a quarter unit keeps rounding off.
  if (figure.format == PlotFormat::Png) {
    s += fmt::format("set lmargin at screen {:.10f}\nset rmargin at screen {:.10f}\n",
                     (kAreaLeft + 0.25) / kTermWidth,
                     (areaRight(anyRight) + 0.25) / (kTermWidth - 1));
  } else {
    s += fmt::format("set lmargin 12\nset rmargin {}\n", anyRight ? 12 : 4);
  }
  s += fmt::format("set xrange [{}:{}]\n", tMin, tMax);
  // Keys below the panels hide no data; the offsets keep a signal at the
  // top or bottom of its range off the border.
  s += "set grid\nset key below horizontal\nset offsets 0, 0, graph 0.05, graph 0.05\n";
  s += fmt::format("set multiplot layout {},1 title {}\n", figure.panels.size(),
                   gnuplotString(figure.title));
  std::size_t block = 0;
  std::size_t skip = 0;  // bytes of the series before
  for (std::size_t p = 0; p < figure.panels.size(); ++p) {
    const PlotPanel& panel = figure.panels[p];
    const bool right = std::any_of(panel.series.begin(), panel.series.end(),
                                   [](const PlotSeries& x) { return x.rightAxis; });
    s += fmt::format("set ylabel {}\n", gnuplotString(panel.yLabel));
    if (right) {
      s += fmt::format("set y2label {}\nset ytics nomirror\nset y2tics\n",
                       gnuplotString(panel.y2Label));
    } else {
      s += "unset y2label\nset ytics mirror\nunset y2tics\n";
    }
    const auto ofPanel = finite.subspan(block, panel.series.size());
    s += axisRange("y", figure, ofPanel, p, false);
    s += axisRange("y2", figure, ofPanel, p, true);
    if (p + 1 == figure.panels.size()) {
      s += fmt::format("set xlabel {}\nset format x '% h'\n", gnuplotString(figure.xLabel));
    } else {
      s += "unset xlabel\nset format x ''\n";
    }
    s += "plot ";
    // The colour of each series: its own, or that of the one it is dashed like.
    std::vector<std::size_t> linetype(panel.series.size());
    std::size_t colours = 0;
    for (std::size_t i = 0; i < panel.series.size(); ++i) {
      const PlotSeries& x = panel.series[i];
      const auto like = static_cast<std::size_t>(x.dashedLike);
      const bool dashed = x.dashedLike >= 0 && like < i;
      linetype[i] = dashed ? linetype[like] : ++colours;
      s += fmt::format(
          "{}{} binary skip={} record={} {} using 1:2 with steps axes {} linetype {}{} title {}",
          i == 0 ? "" : ", ", gnuplotString(data.string()), skip, rows[block], kBinaryRows,
          x.rightAxis ? "x1y2" : "x1y1", linetype[i], dashed ? kDashed : "", gnuplotString(x.name));
      skip += rows[block++] * 2 * sizeof(double);
    }
    // A constant is drawn across the whole time axis; written to round-trip.
    for (const PlotLevel& level : figure.levels) {
      if (level.panel != p) continue;
      s += fmt::format(", {} axes {} with lines linetype {}{} title {}", formatNumber(level.value),
                       panel.series[level.series].rightAxis ? "x1y2" : "x1y1",
                       linetype[level.series], kDashed, gnuplotString(level.name));
    }
    s += '\n';
  }
  s += "unset multiplot\nunset output\n";
  return s;
}

}  // namespace

ColumnReduction::ColumnReduction(double tMin, double tMax, int columns)
    : ColumnReduction(tMin, tMax, columns, columns, 0.0) {}

ColumnReduction::ColumnReduction(double tMin, double tMax, int columns, double span, double offset)
    : tMin_(tMin), perColumn_(span / (tMax - tMin)), offset_(offset), columns_(columns) {}

void ColumnReduction::endColumn() {
  if (!inColumn_) return;
  Kept four[] = {first_, low_, high_, last_};
  std::sort(std::begin(four), std::end(four),
            [](const Kept& a, const Kept& b) { return a.index < b.index; });
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == 0 || four[i].index != four[i - 1].index) out_[kept_++] = four[i];
  }
  inColumn_ = false;
}

void ColumnReduction::endGap() {
  if (inGap_ && gapLast_.index != gapFirst_.index) out_[kept_++] = gapLast_;
  inGap_ = false;
}

std::span<const ColumnReduction::Kept> ColumnReduction::next(std::size_t index, double time,
                                                             long column, double value) {
  kept_ = 0;
  const Kept sample{index, time, value};
  if (!std::isfinite(time) || !std::isfinite(value)) {
    endColumn();
    if (!inGap_) {
      out_[kept_++] = sample;
      gapFirst_ = sample;
      inGap_ = true;
    }
    gapLast_ = sample;
    return {out_, kept_};
  }
  endGap();
  if (inColumn_ && column == column_) {
    last_ = sample;
    if (value < low_.value) low_ = sample;
    if (value > high_.value) high_ = sample;
    return {out_, kept_};
  }
  endColumn();
  inColumn_ = true;
  column_ = column;
  first_ = last_ = low_ = high_ = sample;
  return {out_, kept_};
}

std::span<const ColumnReduction::Kept> ColumnReduction::finish() {
  kept_ = 0;
  endColumn();
  endGap();
  return {out_, kept_};
}

std::vector<std::size_t> columnSamples(std::span<const double> time, std::span<const double> values,
                                       double scale, double tMin, double tMax, int columns) {
  std::vector<std::size_t> kept;
  ColumnReduction reduction(tMin, tMax, columns);
  const std::size_t n = std::min(time.size(), values.size());
  for (std::size_t k = 0; k < n; ++k) {
    for (const auto& sample : reduction.add(k, time[k], scale * values[k])) {
      kept.push_back(sample.index);
    }
  }
  for (const auto& sample : reduction.finish()) kept.push_back(sample.index);
  return kept;
}

void requireGnuplot(const fs::path& output) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry is the current folder, as the search takes it.
    const fs::path program = fs::path(folder.empty() ? "." : folder) / "gnuplot";
    std::error_code ec;
    if (fs::is_regular_file(program, ec) && access(program.c_str(), X_OK) == 0) return;
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  throw Error(gnuplotMissing(output));
}

namespace {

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

  const RunResult run = gnuplot.load(scriptFile);
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    throw Error(fmt::format("{}: gnuplot failed: {}", output.string(), gnuplotMessage(run)));
  }
  if (!isFormat(picture, format)) {
    throw Error(
        fmt::format("{}: gnuplot ended without drawing a {}", output.string(), formatName(format)));
  }
  std::ifstream in(picture, std::ios::binary);
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    std::fwrite(buffer, 1, static_cast<std::size_t>(in.gcount()), out.stream());
  }
  if (in.bad()) {
    throw Error(fmt::format("{}: cannot read gnuplot's {} in {}", output.string(),
                            formatName(format), scratch.path().string()));
  }
}

}  // namespace

PlotStream::PlotStream(const Figure& figure, const fs::path& output, std::size_t samples,
                       double first, double last)
    : figure_(figure), first_(first), last_(last) {
  checkFigure(figure_, output);
  gnuplot_ = std::make_unique<GnuplotProcess>(output);
  // A throw-away picture, drawn to gnuplot's standard output while the run
  // goes, readies its fonts and terminal; the reset leaves nothing of it.
  const int height = kTitleHeight + kPanelHeight * static_cast<int>(figure_.panels.size());
  gnuplot_->send(gnuplotTerminal(figure_.format, kWidth, height) +
                 "set output\nset yrange [0:1]\nplot 0.5 notitle\nset output\nreset\n");
  if (first_ == last_) {
    first_ -= 0.5;
    last_ += 0.5;
  }
  // Room for every row a series can keep, so that adding never allocates;
  // only gaps beyond one in every column would grow it.
  const bool reduced = samples > kDrawnWhole;
  const bool anyRight =
      std::any_of(figure_.panels.begin(), figure_.panels.end(), [](const PlotPanel& p) {
        return std::any_of(p.series.begin(), p.series.end(),
                           [](const PlotSeries& s) { return s.rightAxis; });
      });
  figure_.time = {};
  for (PlotPanel& panel : figure_.panels) {
    for (PlotSeries& s : panel.series) {
      s.values = {};
      Series& series = series_.emplace_back();
      series.scale = s.scale;
      series.merge = reduced && s.dashedLike < 0;
      if (reduced) series.reduction.emplace(areaColumns(first_, last_, anyRight));
      series.data.reserve((reduced ? 6 * std::size_t{kWidth} : samples) * 2);
    }
  }
  if (reduced && !series_.empty()) {
    heldTimes_.resize(kHeldRows);
    heldColumns_.resize(kHeldRows);
    heldRunEnds_.resize(kHeldRows);
    heldValues_.resize(kHeldRows * series_.size());
  }
}

PlotStream::~PlotStream() = default;

void PlotStream::write(Series& series, const ColumnReduction::Kept& sample) {
  series.data.push_back(dataNumber(sample.time));
  series.data.push_back(dataNumber(sample.value));
}

void PlotStream::keep(Series& series, std::span<const ColumnReduction::Kept> kept) {
  for (const auto& sample : kept) {
    const bool finite = std::isfinite(sample.time) && std::isfinite(sample.value);
    // Steps draw a sample that repeats the value before it as nothing but
    // the line through it: it is held back, needed only where the line ends.
    if (series.merge && finite && series.lastFinite && sample.value == series.lastValue) {
      series.held = sample;
      continue;
    }
    if (series.held && !finite) write(series, *series.held);
    series.held.reset();
    write(series, sample);
    series.lastFinite = finite;
    series.lastValue = sample.value;
  }
}

void PlotStream::addWhole(double time, std::span<const double> values) {
  const std::size_t k = added_++;
  anyFiniteTime_ = anyFiniteTime_ || std::isfinite(time);
  for (std::size_t i = 0; i < series_.size(); ++i) {
    Series& one = series_[i];
    one.anyFinite = one.anyFinite || std::isfinite(values[i]);
    const ColumnReduction::Kept sample{k, time, one.scale * values[i]};
    keep(one, {&sample, 1});
  }
}

void PlotStream::flush() {
  const std::size_t rows = heldRows_;
  heldRows_ = 0;
  if (rows == 0) return;
  const std::size_t k0 = added_ - rows;
  // One time axis: the column is the same for every series.
  const ColumnReduction& axis = *series_[0].reduction;
  bool anyFinite = false;
  for (std::size_t j = 0; j < rows; ++j) {
    const double t = heldTimes_[j];
    const bool finite = std::isfinite(t);
    anyFinite = anyFinite || finite;
    heldColumns_[j] = finite ? axis.columnOf(t) : -1;
  }
  anyFiniteTime_ = anyFiniteTime_ || anyFinite;
  // Where each row's run of one column ends, shared by every series.
  heldRunEnds_[rows - 1] = rows;
  for (std::size_t j = rows - 1; j-- > 0;) {
    heldRunEnds_[j] = heldColumns_[j] == heldColumns_[j + 1] ? heldRunEnds_[j + 1] : j + 1;
  }
  for (std::size_t i = 0; i < series_.size(); ++i) {
    Series& one = series_[i];
    ColumnReduction& reduction = *one.reduction;
    const double* const values = heldValues_.data() + i * kHeldRows;
    for (std::size_t j = 0; j < rows; ++j) {
      // Samples that stay in their column are finite, as was the one that
      // opened the column: nothing to note.
      j += reduction.stayingIn(heldColumns_[j], k0 + j, heldTimes_.data() + j, values + j,
                               one.scale, heldRunEnds_[j] - j);
      if (j == rows) break;
      one.anyFinite = one.anyFinite || std::isfinite(values[j]);
      const auto kept =
          reduction.next(k0 + j, heldTimes_[j], heldColumns_[j], one.scale * values[j]);
      if (!kept.empty()) keep(one, kept);
    }
  }
}

void PlotStream::draw(OutputFile& out) {
  const fs::path& output = out.target();
  if (!heldTimes_.empty()) flush();
  if (!anyFiniteTime_) noFiniteTime(output);
  std::vector<char> finite;
  std::vector<std::size_t> rows;
  for (Series& series : series_) {
    if (series.reduction) {
      keep(series, series.reduction->finish());
      series.reduction.reset();
    }
    if (series.held) write(series, *series.held);
    series.held.reset();
    // `record=0` has gnuplot read the whole file: no rows go as one gap.
    if (series.data.empty()) write(series, {0, first_, std::numeric_limits<double>::quiet_NaN()});
    finite.push_back(series.anyFinite ? 1 : 0);
    rows.push_back(series.data.size() / 2);
  }

  drawWith(
      *gnuplot_,
      [&](fmt::ostream& file) {
        // Binary, which gnuplot reads without parsing a number: the series'
        // rows one after the other, as the script skips to them.
        for (const Series& series : series_) {
          file.print("{}", std::string_view(reinterpret_cast<const char*>(series.data.data()),
                                            series.data.size() * sizeof(double)));
        }
      },
      [&](const fs::path& data, const fs::path& picture) {
        return script(figure_, {first_, last_}, finite, rows, data, picture);
      },
      figure_.format, out);
}

void drawGnuplot(std::string_view data, const GnuplotScript& script, PlotFormat format,
                 OutputFile& out) {
  GnuplotProcess gnuplot(out.target());
  drawWith(
      gnuplot, [&](fmt::ostream& file) { file.print("{}", data); }, script, format, out);
}

void drawPlot(const Figure& figure, OutputFile& out) {
  const fs::path& output = out.target();
  checkData(figure, output);
  if (!anyFinite(figure.time)) noFiniteTime(output);
  const TimeRange range = timeRange(figure.time);
  PlotStream stream(figure, output, figure.time.size(), range.first, range.last);
  std::vector<double> values(stream.series());
  for (std::size_t k = 0; k < figure.time.size(); ++k) {
    std::size_t i = 0;
    for (const PlotPanel& panel : figure.panels) {
      for (const PlotSeries& s : panel.series) values[i++] = s.values[k];
    }
    stream.add(figure.time[k], values);
  }
  stream.draw(out);
}

void drawPlot(const Figure& figure) {
  OutputFile out(figure.output);
  drawPlot(figure, out);
  out.commit();
}

PlotFormat plotFormat(const fs::path& output) {
  std::string extension = output.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension.empty() || extension == ".png") return PlotFormat::Png;
  if (extension == ".svg") return PlotFormat::Svg;
  if (extension == ".pdf") return PlotFormat::Pdf;
  throw Error(fmt::format(
      "{}: a plot is drawn as PNG, SVG or PDF, not {:?}: name the file .png, .svg or .pdf",
      output.string(), output.extension().string()));
}

Figure loopPlot(std::filesystem::path output, std::string title, const LoopSignals& signals,
                const LoopTruth& truth, double gainScale) {
  Figure figure;
  figure.output = std::move(output);
  figure.title = std::move(title);
  figure.time = signals.time;
  figure.panels.push_back({"setpoint, output",
                           "",
                           {{"setpoint", signals.setpoint}, {"process output", signals.output}}});
  figure.panels.push_back({"control", "", {{"control signal", signals.control}}});
  figure.panels.push_back({"critical gain",
                           "critical period",
                           {{"critical gain", signals.criticalGain, gainScale},
                            {"critical period", signals.criticalPeriod, 1.0, true}}});
  if (truth.criticalGain) figure.levels.push_back({"gain exact", *truth.criticalGain, 2, 0});
  if (truth.criticalPeriod) figure.levels.push_back({"period exact", *truth.criticalPeriod, 2, 1});
  return figure;
}

}  // namespace bqsim
