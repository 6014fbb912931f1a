/*
 * Spreads a sweep over a Slurm job array and merges the results. Submitting checks the plan and
 * options, writes a batch script into the folder of the runs and hands it to sbatch; each array
 * task then runs bqsim sweep on one slice. Collecting, a separate call once the tasks have ended,
 * opens the slices' folders, requires an outcome for every run and writes one table, with a
 * picture if asked. Both sides must agree on the sweep's plan and on the number of slices, since
 * that number decides which runs belong to which slice.
 */
#include "bqsim/slurm.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "bqsim/child_process.hpp"
#include "bqsim/error.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/record_index.hpp"
#include "bqsim/results_table.hpp"
#include "bqsim/sweep.hpp"
#include "bqsim/sweep_inputs.hpp"
#include "bqsim/sweep_plan.hpp"

namespace bqsim {

namespace {

namespace fs = std::filesystem;

// An upper limit for the default, not a fixed count: a sweep of 40 runs gets 40 tasks, one of 250
// gets 100.
constexpr unsigned kDefaultTasks = 100;

SweepPlan loadRunnable(const fs::path& sweep) {
  SweepPlan plan = loadSweep(sweep);
  if (!fs::is_regular_file(plan.model)) {
    throw Error(fmt::format("{}: model '{}' is no file: name the model relative to the sweep file",
                            sweep.string(), plan.model.string()));
  }
  return plan;
}

// A slice's folder that holds the runs of another plan, named, or nothing.
void checkSlicePlan(const RunFolder& runs, const std::string& planned, Slice slice) {
  if (runs.holdsOtherPlan(planned)) {
    throw Error(fmt::format(
        "slice {}/{}: {} holds the runs of another sweep: remove it, or give another --output",
        slice.index, slice.count, runs.path().string()));
  }
}

// Slurm reads a file name for --output as a pattern: % starts a field,
// %% is a plain %.
std::string slurmPattern(const std::string& path) {
  // For example, /data/50%/t becomes /data/50%%/t.
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

struct Captured {
  int status = 0;
  std::string text;  // standard output and error together
};

// Runs `args` (the program found on PATH) and waits for it, capturing what
// it prints.
Captured capture(const std::vector<std::string>& args) {
  ChildOptions options;
  options.argv = args;
  options.out = Redirect::pipe();
  options.err = Redirect::output();
  int error = 0;
  ChildProcess child = ChildProcess::start(options, error);
  // Given its own message because the usual cause is a machine without Slurm, where running the
  // slices by hand still works.
  if (error == ENOENT) {
    throw Error(
        fmt::format("{} is not on PATH: submit where Slurm's commands are, or run each slice with "
                    "--slice I/N",
                    args.front()));
  }
  if (error != 0) {
    throw Error(fmt::format("cannot start {}: {}", args.front(), std::strerror(error)));
  }
  Captured result;
  // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and a
  // wait placed first would then never return.
  result.text = readToEnd(child.output().get());
  child.output().reset();
  // Without a status from wait, 0 stands in, which reads as a normal exit; submitSlurm still
  // demands a job id in the text.
  result.status = child.wait().value_or(0);
  return result;
}

// Empty lines are skipped, so a trailing blank line does not hide the reason a command gave; the
// result is empty if it printed nothing else.
std::string lastLine(const std::string& text) {
  std::istringstream in(text);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// The array counts from 0, so 8 tasks give --array=0-7 and slices 0/8 to 7/8. Each task asks for
// as many cores as it runs jobs at once.
std::string scriptText(const fs::path& self, const fs::path& sweep, const fs::path& output,
                       const std::string& partition, unsigned tasks, unsigned jobs,
                       bool keepSummaries) {
  std::string text = fmt::format(
      "#!/bin/sh\n"
      "# Written by bqsim sweep --slurm: task I of this array runs slice I/{0} of the\n"
      "# sweep; bqsim sweep --collect merges the slices into its table.\n"
      "#SBATCH --job-name=bqsim-sweep\n"
      "#SBATCH --array=0-{1}\n"
      "#SBATCH --ntasks=1\n"
      "#SBATCH --cpus-per-task={2}\n",
      tasks, tasks - 1, jobs);
  // Written unquoted into a directive line, so `partition` must already have passed the character
  // check in submitSlurm.
  if (!partition.empty()) text += fmt::format("#SBATCH --partition={}\n", partition);
  // exec puts bqsim in the shell's place, so signals to that process and its exit status are
  // bqsim's own. The :? form makes the shell stop with the message if the script is started
  // outside an array, where the task id is unset.
  text += fmt::format(
      "exec {} sweep {} --output {} --jobs {}{} \\\n"
      "  --slice \"${{SLURM_ARRAY_TASK_ID:?submit this script with sbatch}}/{}\"\n",
      shellQuoted(self.string()), shellQuoted(sweep.string()), shellQuoted(output.string()), jobs,
      keepSummaries ? " --keep-summaries" : "", tasks);
  return text;
}

}  // namespace

// Also creates the folder of the runs, which submitSlurm relies on before it writes the script
// there.
fs::path sliceTable(const fs::path& output, Slice slice) {
  if (output == "-") {
    throw Error("--output -: a sweep keeps its runs beside the table: give a file name");
  }
  const RunFolder folder(output);
  folder.make();
  return folder.sliceTable(slice);
}

// Within single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'. Empty text becomes '', still one word.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void submitSlurm(const SlurmOptions& options) {
  const SweepPlan plan = loadRunnable(options.sweep);
  const std::size_t runs = plan.runCount;
  const unsigned tasks = options.tasks > 0
                             ? options.tasks
                             : static_cast<unsigned>(std::min<std::size_t>(runs, kDefaultTasks));
  // More tasks than runs would leave slices with nothing to do.
  if (tasks > runs) {
    throw Error(fmt::format("--tasks {}: the sweep has {} run{}: give at most {}", tasks, runs,
                            runs == 1 ? "" : "s", runs));
  }
  // One run at a time unless asked otherwise, unlike a local sweep, which defaults to the cores it
  // may use.
  const unsigned jobs = options.jobs > 0 ? options.jobs : 1;
  if (!options.partition.empty() &&
      (options.partition.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_.-,") != std::string::npos)) {
    throw Error(fmt::format(
        "--partition '{}': name a partition with letters, digits, '_', '-' and '.', or several "
        "joined by ','",
        excerpt(options.partition)));
  }
  // The tasks run elsewhere: every path they get is absolute.
  const fs::path sweep = fs::absolute(options.sweep);
  const fs::path output = fs::absolute(options.output).lexically_normal();
  // The absolute path is tested, so a backslash in the working directory is caught as well.
  if (output.string().find('\\') != std::string::npos) {
    throw Error(fmt::format(
        "--output {}: Slurm drops a backslash from the name of a job's log: give an --output "
        "whose path has none",
        options.output.string()));
  }
  sliceTable(output, Slice{0, tasks});  // makes the folder
  const RunFolder folder(output);
  const std::string planned = planText(plan);
  // All slice folders are checked before anything is submitted, so a clash shows up here and not
  // in a task that has already been queued.
  for (unsigned i = 0; i < tasks; ++i) {
    const Slice slice{i, tasks};
    checkSlicePlan(folder.slice(slice), planned, slice);
  }

  std::error_code error;
  // The link gives the executable's full path, so the script does not depend on PATH where the
  // tasks run.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Error(fmt::format("cannot find bqsim's own executable: {}", error.message()));
  const fs::path script = folder.slurmScript(tasks);
  {
    // The script is committed before sbatch is started, because sbatch reads it by name.
    OutputFile out(script);
    const std::string text =
        scriptText(self, sweep, output, options.partition, tasks, jobs, options.keepSummaries);
    std::fwrite(text.data(), 1, text.size(), out.stream());
    out.commit();
  }

  // Only the folder goes through slurmPattern; the log's file name is passed as it is, so that
  // pattern fields in it still work. No shell is involved, so these arguments need no quoting.
  const Captured sbatch = capture({"sbatch", "--parsable", "--chdir=" + folder.path().string(),
                                   "--output=" + slurmPattern(folder.path().string()) + "/" +
                                       folder.slurmLogs().filename().string(),
                                   script.string()});
  // The exit status means something only if the process exited, so death by a signal is told apart
  // first.
  if (!WIFEXITED(sbatch.status) || WEXITSTATUS(sbatch.status) != 0) {
    const std::string why = lastLine(sbatch.text);
    throw Error(fmt::format("sbatch refused {} ({}): {}", script.string(),
                            WIFEXITED(sbatch.status)
                                ? fmt::format("exit status {}", WEXITSTATUS(sbatch.status))
                                : fmt::format("signal {}", WTERMSIG(sbatch.status)),
                            why.empty() ? "it gave no reason" : excerpt(why, 300)));
  }
  // --parsable prints ID or ID;CLUSTER, perhaps after warnings.
  static const std::regex kId(R"(^\s*([0-9]+)(;\S*)?\s*$)");
  std::string id;
  std::istringstream lines(sbatch.text);
  // The last line that matches wins. From a warning followed by 1234;east the id is 1234.
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kId)) id = match[1];
  }
  if (id.empty()) {
    throw Error(fmt::format("sbatch printed no job id for {}: {}", script.string(),
                            excerpt(lastLine(sbatch.text), 300)));
  }
  // The printed command repeats the paths as they were given, so relative ones hold in the
  // directory of the submission.
  fmt::print(
      "bqsim sweep: submitted job array {0}: {1} task{2}, task I running slice I/{1} of the {3} "
      "runs\n"
      "the slices land in {4}/ (Slurm's logs: slurm-{0}_I.out there); once the array has "
      "finished, merge them:\n"
      "  bqsim sweep {5} --output {6} --collect\n",
      id, tasks, tasks == 1 ? "" : "s", runs, folder.path().string(),
      shellQuoted(options.sweep.string()), shellQuoted(options.output.string()));
  std::fflush(stdout);
}

void collectSlices(const fs::path& sweep, const fs::path& output, unsigned tasks,
                   const fs::path& plot, const std::vector<std::string>& plotAxes) {
  const SweepPlan plan = loadRunnable(sweep);
  if (output == "-") {
    throw Error("--output -: a sweep keeps its runs beside the table: give a file name");
  }
  const RunFolder folder(output);
  // The outputs are checked before the slices.
  const std::vector<ReadFile> inputs = sweepInputs(sweep, plan);
  OutputSet outputs;
  protectInputs(outputs, inputs);
  outputs.checkFolder(folder.path(), "the folder of the runs");
  OutputFile& table = outputs.add(output, "--output");
  OutputFile* picture = nullptr;
  if (!plot.empty()) {
    picture = &outputs.add(plot, "--plot");
    checkSweepPlot(plot, plan.axisNames, plotAxes);
  }
  // Not while a local sweep writes the same table.
  std::optional<FolderLock> lock;
  // Held until the function returns, past the commit. Without the folder there is nothing to lock,
  // and the checks below report the missing slices.
  if (fs::is_directory(folder.path())) lock.emplace(folder.lockFile());
  if (tasks == 0) {
    // The split the slices (or a submitted script) were made with.
    std::set<unsigned long> counts;
    std::error_code error;
    // With the error code, a folder that cannot be listed ends the loop instead of throwing, and
    // the empty set then gives the message below.
    for (fs::directory_iterator it(folder.path(), error), end; !error && it != end;
         it.increment(error)) {
      // Many slices of one split add a single entry to the set. Slices of 8 and of 10 leave two,
      // and then the choice is the caller's.
      if (const auto split = RunFolder::splitOf(it->path().filename().string())) {
        counts.insert(*split);
      }
    }
    if (counts.empty()) {
      throw Error(fmt::format(
          "{}: no slices of this sweep are there: run it with --slurm or --slice I/N first",
          folder.path().string()));
    }
    if (counts.size() > 1 || *counts.begin() == 0 || *counts.begin() > kMaxSlices) {
      std::string list;
      for (unsigned long n : counts) list += (list.empty() ? "" : ", ") + std::to_string(n);
      throw Error(fmt::format("{}: it holds slices of several splits ({}): give --tasks N",
                              folder.path().string(), list));
    }
    tasks = static_cast<unsigned>(*counts.begin());
  }

  const std::string planned = planText(plan);
  // Refers to `tasks` as settled above, so the command names the right split even when it was
  // found from the folder.
  const auto again = [&](unsigned i) {
    return fmt::format("bqsim sweep {} --output {} --slice {}/{}", shellQuoted(sweep.string()),
                       shellQuoted(output.string()), i, tasks);
  };
  // These feed one index over Slice{0, 1}, the whole sweep, the same slice a local sweep without
  // --slice uses.
  std::vector<RecordFolder> slices;
  for (unsigned i = 0; i < tasks; ++i) {
    const Slice slice{i, tasks};
    const RunFolder runs = folder.slice(slice);
    if (!fs::is_directory(runs.path())) {
      throw Error(fmt::format("slice {}/{} is missing: {} is not there: run {}, or submit again", i,
                              tasks, runs.path().string(), again(i)));
    }
    runs.requirePlanOfRuns();
    checkSlicePlan(runs, planned, slice);
    runs.checkInputs(inputs);
    slices.push_back({runs, slice});
  }
  // The records of every slice at once, in parallel.
  RecordIndex index(plan, Slice{0, 1}, std::move(slices));
  for (unsigned i = 0; i < tasks; ++i) {
    std::size_t missing = 0, first = 0, total = 0;
    // Slice i owns the runs i, i + tasks, i + 2 * tasks and so on. With 10 runs in 4 slices, slice
    // 1 has runs 1, 5 and 9; if 5 and 9 lack an outcome, missing is 2, first is 5 and total is 3.
    for (std::size_t k = i; k < plan.runCount; k += tasks) {
      ++total;
      if (!index.has(k)) {
        if (missing++ == 0) first = k;
      }
    }
    if (missing > 0) {
      throw Error(fmt::format(
          "slice {}/{} is unfinished: {} of its {} runs have no outcome (the first: run {}): let "
          "it finish, or run {} to make them",
          i, tasks, missing, total, first, again(i)));
    }
  }

  // Filled only when a picture is wanted; otherwise writeResultsTable gets a null pointer.
  std::vector<SweepPoint> points;
  const TableCounts counts =
      writeResultsTable(plan, index, table.stream(), picture != nullptr ? &points : nullptr);
  if (picture != nullptr) drawSweepPicture(plan, points, sweep, plotAxes, *picture);
  // Table and picture are committed together and last, so an exception while either is being made
  // leaves this call unreached.
  outputs.commit();
  std::fputs(sweepEndLine(counts, output).c_str(), stderr);
}

}  // namespace bqsim
