// A local sweep from start to end: the plan checked against its folder of
// runs, the missing runs made in the worker slots, each as its own bqsim run
// process, and the table (and picture) written of all of them.
#include "bqsim/sweep.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bqsim/child_process.hpp"
#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/record_index.hpp"
#include "bqsim/results_table.hpp"
#include "bqsim/run_folder.hpp"
#include "bqsim/run_records.hpp"
#include "bqsim/sweep_inputs.hpp"
#include "bqsim/sweep_plan.hpp"
#include "bqsim/sweep_plot.hpp"
#include "bqsim/sweep_slots.hpp"

namespace bqsim {

namespace {

namespace fs = std::filesystem;
using Clock = SweepClock;

// The cores this process may run on, as nproc counts them.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, 64));
}

fs::path selfExecutable() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Error(fmt::format("cannot find bqsim's own executable: {}", error.message()));
  return self;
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

// Runs done, failed, rate and time left, on a terminal only.
class SweepProgress {
 public:
  SweepProgress(std::size_t total, std::size_t done)
      : total_(total), startDone_(done), enabled_(isatty(STDERR_FILENO) != 0) {}
  ~SweepProgress() { clear(); }
  SweepProgress(const SweepProgress&) = delete;
  SweepProgress& operator=(const SweepProgress&) = delete;

  // Takes the line away, before the sweep's last words.
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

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

// A word of the command line as a shell reads it back.
std::string shellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_+-=./,:@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that makes the rest of this sweep.
std::string resumeCommand(const SweepOptions& options) {
  std::string command = "bqsim sweep " + shellWord(options.sweep.string()) + " --output " +
                        shellWord(options.output.string());
  if (options.slice)
    command += fmt::format(" --slice {}/{}", options.slice->index, options.slice->count);
  if (!options.plot.empty()) command += " --plot " + shellWord(options.plot.string());
  if (options.keepSummaries) command += " --keep-summaries";
  if (!options.plotAxes.empty()) {
    std::string axes;
    for (const std::string& a : options.plotAxes) axes += (axes.empty() ? "" : ",") + a;
    command += " --plot-axes " + shellWord(axes);
  }
  return command;
}

}  // namespace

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
  const std::vector<ReadFile> inputs = sweepInputs(options.sweep, plan);
  protectInputs(outputs, inputs);
  if (options.output == "-") {
    throw Error("--output -: a sweep keeps its runs beside the table: give a file name");
  }
  // A slice has a table of its own, in the folder of the whole sweep.
  fs::path output = options.output;
  if (options.slice) {
    const RunFolder whole(options.output);
    outputs.checkFolder(whole.path(), "the folder of the runs");
    whole.make();
    output = whole.sliceTable(*options.slice);
  }
  OutputFile& table = outputs.add(output, "--output");
  OutputFile* picture = nullptr;
  if (!options.plot.empty()) {
    picture = &outputs.add(options.plot, "--plot");
    checkSweepPlot(options.plot, plan.axisNames, options.plotAxes);
  }

  // Each run's results stay beside the table, so that a sweep started again
  // takes up where it stopped.
  const RunFolder folder(output);
  outputs.checkFolder(folder.path(), "the folder of the runs");
  folder.make();
  const FolderLock lock(folder.lockFile());
  folder.requirePlanOfRuns();
  const std::string planned = planText(plan);
  if (folder.holdsOtherPlan(planned)) {
    throw Error(fmt::format(
        "{}: the runs there are of another sweep: remove the folder, or give another --output",
        folder.path().string()));
  }
  folder.recordPlan(planned);
  folder.checkInputs(inputs);
  // Leftovers of runs stopped midway: temporary files, never results.
  folder.removeTemporaries();

  // Every run's record that checks and is of this plan, read in parallel.
  const Slice chosen = options.slice.value_or(Slice{0, 1});
  RecordIndex index(plan, chosen, {RecordFolder{folder, chosen}});
  std::deque<std::size_t> pending;
  std::size_t done = 0, failed = 0;
  for (std::size_t position = 0; position < index.runs(); ++position) {
    const std::size_t i = index.run(position);
    if (index.has(i)) {
      ++done;
      failed += index.failed(i) ? 1 : 0;
    } else {
      pending.push_back(i);
    }
  }

  const fs::path self = selfExecutable();
  SweepProgress progress(index.runs(), done);
  const auto start = [&](std::size_t i, const sigset_t& mask) {
    std::error_code ignored;
    fs::remove(folder.summary(i), ignored);
    ChildOptions child;
    child.argv = childArguments(self, plan, plan.run(i));
    child.program = self;
    child.out = Redirect::file(folder.partialSummary(i), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    child.err = Redirect::file(folder.errorLog(i), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    child.mask = mask;
    // A sweep killed outright takes its runs with it. The death signal
    // comes when the starting thread ends: a slot thread, which waits for
    // each of its runs to end before it starts another or ends itself, so
    // it comes early for none. A process group of the sweep's own would
    // need a reaper that lives on after a SIGKILL, which nothing does.
    child.endWithParent = true;
    ChildProcess process = ChildProcess::start(child);
    return StartedRun{i, std::move(process), SweepClock::now()};
  };
  // Each slot appends to a file of its own, opened with its first record.
  std::vector<std::optional<RecordWriter>> writers(jobs);
  const auto finish = [&](const Ended& ended, unsigned slot) {
    const std::size_t i = ended.index;
    const RunRecord record = runOutcome(i, plan.run(i), ended.killed, ended.status,
                                        folder.partialSummary(i), folder.errorLog(i));
    std::error_code failure;
    if (options.keepSummaries && record.exit == 0) {
      fs::rename(folder.partialSummary(i), folder.summary(i), failure);
    } else {
      fs::remove(folder.partialSummary(i), failure);
    }
    if (!writers[slot]) writers[slot].emplace(folder.records(slot));
    const bool bad = record.status != "ok";
    index.add(i, slot, writers[slot]->append(record), bad);
    // Read into the record; what a run stopped by a signal left goes too.
    fs::remove(folder.errorLog(i), failure);
    if (WIFSIGNALED(ended.status)) folder.removeTemporaries(i);
    return bad;
  };
  Slots slots(std::move(pending), plan.runLimit, start, finish);
  // Every ended run's record is written, also of a sweep interrupted.
  slots.run(jobs, [&](std::size_t finished, std::size_t failedNow) {
    progress.show(done + finished, failed + failedNow);
  });
  done += slots.counts().first;
  if (const int sig = slots.signal(); sig != 0) {
    // The runs it stopped leave no trace: made again on the next start.
    for (const std::size_t i : slots.discarded()) {
      std::error_code ignored;
      fs::remove(folder.partialSummary(i), ignored);
      fs::remove(folder.errorLog(i), ignored);
      folder.removeTemporaries(i);
    }
    progress.clear();
    fmt::print(stderr,
               "bqsim sweep: stopped by SIG{} with {} of {} runs kept in {}: run `{}` "
               "to make the other {} and write the table\n",
               sigabbrev_np(sig), done, index.runs(), folder.path().string(),
               resumeCommand(options), index.runs() - done);
    std::fflush(stderr);
    endBySignal(sig);
  }
  if (slots.interrupted()) {
    throw Error(
        fmt::format("the sweep was interrupted after {} of {} runs: start it again to "
                    "finish the rest",
                    done, index.runs()));
  }
  std::vector<SweepPoint> points;
  const TableCounts counts =
      writeResultsTable(plan, index, table.stream(), picture != nullptr ? &points : nullptr);
  if (picture != nullptr) drawSweepPicture(plan, points, options.sweep, options.plotAxes, *picture);
  outputs.commit();
  progress.clear();
  std::fputs(sweepEndLine(counts, output).c_str(), stderr);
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

std::string sweepEndLine(const TableCounts& counts, const fs::path& table) {
  return fmt::format(
      "bqsim sweep: {} {} written to {}: {} failed, {} crashed, {} timed out, {} non-finite\n",
      counts.rows, counts.rows == 1 ? "row" : "rows", table.string(), counts.failed, counts.crashed,
      counts.timedOut, counts.nonFinite);
}

}  // namespace bqsim
