#include "bqsim/sweep.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/sweep_plan.hpp"
#include "bqsim/sweep_plot.hpp"

extern char** environ;

namespace bqsim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The cores this process may run on, as nproc counts them.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, 64));
}

std::string runName(std::size_t index) { return fmt::format("{:06d}", index); }

fs::path selfExecutable() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Error(fmt::format("cannot find bqsim's own executable: {}", error.message()));
  return self;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeAtomically(const fs::path& file, const std::string& text) {
  OutputFile out(file);
  std::fwrite(text.data(), 1, text.size(), out.stream());
  out.commit();
}

// Written beside and renamed into place, but not waited for on the disk:
// a result lost to a power cut reads as none, and its run is made again.
void writeQuickly(const fs::path& file, const std::string& text) {
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".part");
  RemoveOnSignal cleanup(temporary);
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::error_code error;
  if (out) fs::rename(temporary, file, error);
  if (!out || error) {
    fs::remove(temporary, error);
    throw Error(fmt::format("{}: cannot write the run's result: {}", file.string(),
                            error ? error.message() : std::strerror(errno)));
  }
  cleanup.release();
}

// The last line a run wrote on standard error, which names what went wrong.
std::string lastLine(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last.size() > 300 ? last.substr(0, 300) : last;
}

json planDocument(const SweepPlan& plan) {
  json runs = json::array();
  for (const PlannedRun& run : plan.runs) runs.push_back(run.overrides);
  return {{"model", fs::absolute(plan.model).lexically_normal().string()},
          {"stop", plan.stop ? json(*plan.stop) : json(nullptr)},
          {"timeout", plan.timeout ? json(*plan.timeout) : json(nullptr)},
          {"run_limit", plan.runLimit},
          {"axes", plan.axisNames},
          {"runs", std::move(runs)}};
}

// The summary comes on standard output, straight into a file of the sweep's
// that becomes the run's once it has ended well.
std::vector<std::string> childArguments(const fs::path& self, const SweepPlan& plan,
                                        const PlannedRun& run) {
  std::vector<std::string> args{self.string(), "run",       plan.model.string(),
                                "--quiet",     "--summary", "-"};
  if (plan.stop) {
    args.push_back("--stop");
    args.push_back(fmt::format("{}", *plan.stop));
  }
  if (plan.timeout) {
    args.push_back("--timeout");
    args.push_back(fmt::format("{}", *plan.timeout));
  }
  for (const std::string& set : run.overrides) {
    args.push_back("--set");
    args.push_back(set);
  }
  return args;
}

// A descriptor that becomes readable when its process ends, so that the
// sweep sleeps until a run is done; -1 where the kernel has none.
class PidFd {
 public:
  PidFd() = default;
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  PidFd(PidFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PidFd& operator=(PidFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~PidFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Child {
  std::size_t index = 0;
  pid_t pid = -1;
  std::unique_ptr<StopOnSignal> stop;
  PidFd ended;
  Clock::time_point started;
};

// Starts one run with no shell between: its settings are arguments, never
// a command line. Called on a thread that holds the signals off; the child
// starts with `mask`, the one the sweep was started with.
Child spawn(const std::vector<std::string>& args, const fs::path& summary, const fs::path& log,
            std::size_t index, const sigset_t& mask) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, summary.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  Child child;
  child.index = index;
  // Claimed first, so that a signal while the run starts waits for its pid.
  child.stop = std::make_unique<StopOnSignal>();
  const int error = posix_spawn(&child.pid, argv[0], &actions, &attr, argv.data(), environ);
  if (error == 0) {
    child.stop->arm(child.pid);
    child.ended = PidFd(child.pid);
  } else {
    child.stop->release();
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw Error(fmt::format("cannot start {}: {}", args.front(), std::strerror(error)));
  }
  child.started = Clock::now();
  return child;
}

// One cell: a number as the shortest text that reads back the same,
// "nan"/"inf" as the summary writes them, nothing for none.
std::string cell(const json& v) {
  if (v.is_null()) return "";
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

json rowFigures(const json& doc);

// What became of a run, from how it ended and the summary it left.
json outcome(bool killed, int status, const fs::path& summary, const fs::path& log) {
  json result;
  result["exit"] = nullptr;
  result["signal"] = nullptr;
  if (killed) {
    result["status"] = "timed out";
    result["what"] = "stopped by the sweep's run_limit";
  } else if (WIFSIGNALED(status)) {
    result["status"] = "crashed";
    result["signal"] = WTERMSIG(status);
    const std::string last = lastLine(log);
    result["what"] = last.empty() ? fmt::format("ended by signal {} ({})", WTERMSIG(status),
                                                strsignal(WTERMSIG(status)))
                                  : last;
  } else {
    const int code = WEXITSTATUS(status);
    result["exit"] = code;
    if (code == 0) {
      // The table of every step is the bulk of a summary and no column.
      const json doc = json::parse(
          readText(summary),
          [](int depth, json::parse_event_t event, const json& parsed) {
            return !(depth == 2 && event == json::parse_event_t::key && parsed == "steps");
          },
          false);
      if (!doc.is_discarded()) result["figures"] = rowFigures(doc);
      if (doc.is_discarded()) {
        result["status"] = "failed";
        result["what"] = "the run left no readable summary";
      } else if (!doc["non_finite"].empty()) {
        result["status"] = "non-finite";
        const json& first = doc["non_finite"][0];
        result["what"] = fmt::format("{} first non-finite at t = {}",
                                     first["signal"].get<std::string>(), cell(first["t"]));
      } else {
        result["status"] = "ok";
        result["what"] = "";
      }
    } else {
      result["status"] = code == 124 ? "timed out" : "failed";
      result["what"] = lastLine(log);
    }
  }
  return result;
}

std::string quoted(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

const json& at(const json& doc, std::initializer_list<const char*> path) {
  static const json none;
  const json* node = &doc;
  for (const char* key : path) {
    if (!node->is_object() || !node->contains(key)) return none;
    node = &(*node)[key];
  }
  return *node;
}

// A number of the summary: NaN for the text of a non-finite one.
std::optional<double> figure(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::nan("");
  return std::nullopt;
}

const char* const kSpreads[] = {"rise_time", "settling_time", "overshoot", "undershoot",
                                "iae",       "ise",           "itae"};

// The table's columns of one run from its summary (null: none), by column
// name; kept in the run's result so that the table needs only those.
json rowFigures(const json& doc) {
  const json& loop = at(doc, {"loop"});
  json figures = json::object();
  for (const char* key : {"critical_gain", "critical_period"}) {
    figures[key] = at(loop, {"estimated", key});
    figures[fmt::format("exact_{}", key)] = at(loop, {"exact", key});
    figures[fmt::format("{}_error", key)] = at(loop, {"relative_error", key});
  }
  figures["within_1pct_hit"] = at(loop, {"within_hit"});
  figures["steps"] = at(loop, {"aggregate", "steps"});
  for (const char* s : kSpreads) {
    figures[fmt::format("{}_median", s)] = at(loop, {"aggregate", s, "median"});
    figures[fmt::format("{}_worst", s)] = at(loop, {"aggregate", s, "worst"});
  }
  return figures;
}

std::vector<std::string> figureColumns() {
  std::vector<std::string> columns{
      "critical_gain",         "exact_critical_gain",   "critical_gain_error", "critical_period",
      "exact_critical_period", "critical_period_error", "within_1pct_hit",     "steps"};
  for (const char* s : kSpreads) {
    columns.push_back(fmt::format("{}_median", s));
    columns.push_back(fmt::format("{}_worst", s));
  }
  return columns;
}

}  // namespace

std::string resultsTable(const SweepPlan& plan, const std::vector<std::size_t>& runs,
                         const std::function<fs::path(std::size_t)>& folderOf,
                         std::vector<SweepPoint>& points) {
  const std::vector<std::string> columns = figureColumns();
  std::string text = "run";
  for (const std::string& axis : plan.axisNames) text += "," + quoted(axis);
  text += ",status,exit,what";
  for (const std::string& c : columns) text += "," + c;
  text += "\n";
  for (const std::size_t i : runs) {
    const std::string name = runName(i);
    const fs::path folder = folderOf(i);
    const json result = json::parse(readText(folder / (name + ".result.json")));
    std::string row = std::to_string(i);
    for (const std::string& v : plan.runs[i].values) row += "," + quoted(v);
    row += "," + quoted(result["status"].get<std::string>()) + "," + cell(result["exit"]) + "," +
           quoted(result["what"].get<std::string>());
    const std::string status = result["status"].get<std::string>();
    json figures;
    if (result.contains("figures")) {
      figures = result["figures"];
    } else {
      // A result kept without its figures: they come from the summary.
      json doc;
      if (status == "ok" || status == "non-finite") {
        doc = json::parse(readText(folder / (name + ".summary.json")), nullptr, false);
      }
      figures = rowFigures(doc);
    }
    for (const std::string& c : columns) row += "," + cell(at(figures, {c.c_str()}));
    points.push_back({plan.runs[i].values, status, figure(at(figures, {"critical_gain_error"})),
                      !at(figures, {"within_1pct_hit"}).is_null()});
    text += row + "\n";
  }
  return text;
}

std::string resultsTable(const SweepPlan& plan, const std::vector<std::size_t>& runs,
                         const std::function<fs::path(std::size_t)>& folderOf) {
  std::vector<SweepPoint> points;
  return resultsTable(plan, runs, folderOf, points);
}

namespace {

// Runs done, failed, rate and time left, on a terminal only.
class SweepProgress {
 public:
  SweepProgress(std::size_t total, std::size_t done)
      : total_(total), startDone_(done), enabled_(isatty(STDERR_FILENO) != 0) {}
  ~SweepProgress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  SweepProgress(const SweepProgress&) = delete;
  SweepProgress& operator=(const SweepProgress&) = delete;

  void show(std::size_t done, std::size_t failed) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(250) && done != total_) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - begin_).count();
    const double rate = seconds > 0.0 ? static_cast<double>(done - startDone_) / seconds : 0.0;
    const std::string left =
        rate > 0.0 ? fmt::format(", {:.0f} s left", static_cast<double>(total_ - done) / rate) : "";
    fmt::print(stderr, "\r\033[Kbqsim sweep: {} of {} runs, {} failed, {:.3g} runs/s{}", done,
               total_, failed, rate, left);
    std::fflush(stderr);
  }

 private:
  std::size_t total_;
  std::size_t startDone_;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point begin_ = Clock::now();
  Clock::time_point last_ = begin_;
};

// How a run ended, for the results to be made of.
struct Ended {
  std::size_t index = 0;
  int status = 0;
  bool killed = false;
};

// Wakes every slot at once when the sweep stops early.
class StopFlag {
 public:
  StopFlag() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
      throw Error(fmt::format("cannot make an event descriptor: {}", std::strerror(errno)));
  }
  ~StopFlag() { close(fd_); }
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;
  void raise() {
    stopped_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
  }
  bool raised() const { return stopped_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

// Runs the pending runs, `jobs` at a time. Each slot is a thread that starts
// a run, waits for it and makes its result: starting a process waits for
// the child's exec, so one thread starting every run would set the sweep's
// pace. A slot starts its next run before it makes the last one's result.
class Slots {
 public:
  using Start = std::function<Child(std::size_t, const sigset_t&)>;
  using Finish = std::function<bool(const Ended&)>;

  Slots(std::deque<std::size_t> pending, double runLimit, Start start, Finish finish)
      : pending_(std::move(pending)),
        runLimit_(runLimit),
        start_(std::move(start)),
        finish_(std::move(finish)) {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
  }
  ~Slots() {
    stop_.raise();
    for (std::thread& t : threads_) t.join();
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Starts the slots and returns when every one has ended, calling
  // `progress` with runs finished and failed at least every 250 ms.
  void run(unsigned jobs, const std::function<void(std::size_t, std::size_t)>& progress) {
    const std::size_t count = std::min<std::size_t>(jobs, pending_.size());
    {
      const std::lock_guard lock(mutex_);
      live_ = count;
    }
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { slot(); });
    std::unique_lock lock(mutex_);
    while (live_ > 0) {
      const std::size_t finished = finished_, failed = failed_;
      lock.unlock();
      progress(finished, failed);
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(250));
    }
    lock.unlock();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    progress(finished_, failed_);
    if (error_) std::rethrow_exception(error_);
  }
  bool interrupted() const { return interrupted_.load(); }
  // Results written, and of those the failed runs; once run() has returned.
  std::pair<std::size_t, std::size_t> counts() const { return {finished_, failed_}; }

 private:
  std::optional<std::size_t> take() {
    const std::lock_guard lock(mutex_);
    if (stop_.raised() || pending_.empty()) return std::nullopt;
    const std::size_t i = pending_.front();
    pending_.pop_front();
    return i;
  }

  void fail(std::exception_ptr error) {
    {
      const std::lock_guard lock(mutex_);
      if (!error_) error_ = error;
    }
    stop_.raise();
  }

  void finish(const Ended& ended) {
    try {
      const bool failed = finish_(ended);
      const std::lock_guard lock(mutex_);
      ++finished_;
      failed_ += failed ? 1 : 0;
    } catch (...) {
      fail(std::current_exception());
    }
    changed_.notify_one();
  }

  // Waits for the child to end; nothing when the sweep stops first, or the
  // child was interrupted with us (the run stays missing, for the next start).
  std::optional<Ended> await(Child& child) {
    bool killed = false;
    for (;;) {
      int wait = -1;
      if (runLimit_ > 0.0 && !killed) {
        const std::chrono::duration<double, std::milli> left =
            std::chrono::duration<double>(runLimit_) - (Clock::now() - child.started);
        wait = static_cast<int>(std::clamp(std::ceil(left.count()), 1.0, 60000.0));
      }
      if (child.ended.get() < 0) wait = wait < 0 ? 2 : std::min(wait, 2);
      pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {child.ended.get(), POLLIN, 0}};
      poll(fds, child.ended.get() < 0 ? 1 : 2, wait);
      if (stop_.raised()) {
        kill(child.pid, SIGKILL);
        child.stop->release();
        while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
      }
      siginfo_t info{};
      // WNOWAIT keeps the pid ours until the registration is dropped.
      if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return std::nullopt;  // reaped by the signal cleanup: the sweep is ending
      }
      if (info.si_pid != 0) break;
      if (runLimit_ > 0.0 && !killed &&
          Clock::now() - child.started >= std::chrono::duration<double>(runLimit_)) {
        kill(child.pid, SIGKILL);
        killed = true;
      }
    }
    child.stop->release();
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != child.pid) return std::nullopt;
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (!killed && (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)) {
      interrupted_.store(true);
      stop_.raise();
      return std::nullopt;
    }
    return Ended{child.index, status, killed};
  }

  void slot() {
    // Signals are for the sweep's own thread, which cleans up after them.
    const SignalsHeld held;
    std::optional<Ended> last;
    for (;;) {
      const std::optional<std::size_t> next = take();
      std::optional<Child> child;
      if (next) {
        try {
          child = start_(*next, mask_);
        } catch (...) {
          fail(std::current_exception());
        }
      }
      if (last) finish(*last);
      last.reset();
      if (!child) break;
      last = await(*child);
    }
    {
      const std::lock_guard lock(mutex_);
      --live_;
    }
    changed_.notify_one();
  }

  std::deque<std::size_t> pending_;
  double runLimit_;
  Start start_;
  Finish finish_;
  sigset_t mask_;
  StopFlag stop_;
  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t live_ = 0, finished_ = 0, failed_ = 0;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string planText(const SweepPlan& plan) { return planDocument(plan).dump(1) + "\n"; }

void runSweep(const SweepOptions& options) {
  const SweepPlan plan = loadSweep(options.sweep);
  if (!fs::is_regular_file(plan.model)) {
    throw Error(fmt::format("{}: model '{}' is no file: name the model relative to the sweep file",
                            options.sweep.string(), plan.model.string()));
  }
  const unsigned jobs = options.jobs > 0 ? options.jobs : usableCores();
  if (jobs > 64) throw Error(fmt::format("--jobs {}: run at most 64 at a time", jobs));

  // The table is checked like any output before a run starts.
  OutputSet outputs;
  outputs.protect(options.sweep, "the sweep file");
  outputs.protect(plan.model, "the model file");
  if (options.output == "-") {
    throw Error("--output -: a sweep keeps its runs beside the table: give a file name");
  }
  // A slice has a table of its own, in the folder of the whole sweep.
  const fs::path output =
      options.slice ? sliceTable(options.output, *options.slice) : options.output;
  OutputFile& table = outputs.add(output, "--output");
  OutputFile* picture = nullptr;
  if (!options.plot.empty()) {
    picture = &outputs.add(options.plot, "--plot");
    checkSweepPlot(options.plot, plan.axisNames, options.plotAxes);
  }

  // Each run's results stay beside the table, so that a sweep started again
  // takes up where it stopped.
  const fs::path folder = fs::path(output.string() + ".d");
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) {
    throw Error(fmt::format("{}: cannot make the folder of the runs: {}", folder.string(),
                            error ? error.message() : "a file has that name"));
  }
  const std::string planned = planText(plan);
  const fs::path planFile = folder / "plan.json";
  if (fs::exists(planFile)) {
    if (readText(planFile) != planned) {
      throw Error(fmt::format(
          "{}: the runs there are of another sweep: remove the folder, or give another --output",
          folder.string()));
    }
  } else {
    writeAtomically(planFile, planned);
  }
  // Leftovers of runs stopped midway: temporary files, never results.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with('.')) fs::remove(entry.path(), error);
  }

  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < plan.runs.size(); ++i) {
    if (!options.slice || inSlice(i, *options.slice)) chosen.push_back(i);
  }
  std::deque<std::size_t> pending;
  std::size_t done = 0, failed = 0;
  for (const std::size_t i : chosen) {
    const fs::path result = folder / (runName(i) + ".result.json");
    const json r = fs::exists(result) ? json::parse(readText(result), nullptr, false)
                                      : json(json::value_t::discarded);
    if (r.is_object() && r.contains("status")) {
      ++done;
      if (r["status"] != "ok") ++failed;
    } else {
      fs::remove(result, error);
      pending.push_back(i);
    }
  }

  const fs::path self = selfExecutable();
  SweepProgress progress(chosen.size(), done);
  const auto start = [&](std::size_t i, const sigset_t& mask) {
    std::error_code ignored;
    fs::remove(folder / (runName(i) + ".summary.json"), ignored);
    return spawn(childArguments(self, plan, plan.runs[i]),
                 folder / ("." + runName(i) + ".summary.json"), folder / (runName(i) + ".log"), i,
                 mask);
  };
  const auto finish = [&](const Ended& ended) {
    const std::string name = runName(ended.index);
    std::error_code failure;
    // A run stopped by a signal leaves its temporary files behind.
    if (WIFSIGNALED(ended.status)) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("." + name)) {
          fs::remove(entry.path(), failure);
        }
      }
    }
    const fs::path partial = folder / ("." + name + ".summary.json");
    if (WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0 && !ended.killed) {
      fs::rename(partial, folder / (name + ".summary.json"), failure);
    } else {
      fs::remove(partial, failure);
    }
    json result = outcome(ended.killed, ended.status, folder / (name + ".summary.json"),
                          folder / (name + ".log"));
    result["run"] = ended.index;
    result["overrides"] = plan.runs[ended.index].overrides;
    writeQuickly(folder / (name + ".result.json"), result.dump(1) + "\n");
    return result["status"] != "ok";
  };
  Slots slots(std::move(pending), plan.runLimit, start, finish);
  // Every ended run's result is written, also of a sweep interrupted.
  slots.run(jobs, [&](std::size_t finished, std::size_t failedNow) {
    progress.show(done + finished, failed + failedNow);
  });
  done += slots.counts().first;
  if (slots.interrupted()) {
    throw Error(
        fmt::format("the sweep was interrupted after {} of {} runs: start it again to "
                    "finish the rest",
                    done, chosen.size()));
  }
  std::vector<SweepPoint> points;
  const std::string text = resultsTable(
      plan, chosen, [&](std::size_t) { return folder; }, points);
  std::fwrite(text.data(), 1, text.size(), table.stream());
  if (picture != nullptr) drawSweepPicture(plan, points, options.sweep, options.plotAxes, *picture);
  outputs.commit();
}

void drawSweepPicture(const SweepPlan& plan, const std::vector<SweepPoint>& points,
                      const fs::path& sweep, const std::vector<std::string>& axes,
                      OutputFile& picture) {
  const auto converged = std::count_if(points.begin(), points.end(), [](const SweepPoint& p) {
    return p.status == "ok" && p.within;
  });
  drawSweepPlot(plan.axisNames, points, axes,
                fmt::format("{}: {} runs, {} within 1 % of the exact critical gain at the end",
                            sweep.filename().string(), points.size(), converged),
                picture);
}

}  // namespace bqsim
