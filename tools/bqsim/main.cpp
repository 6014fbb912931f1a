// bqsim: the command-line simulator for S-function blocks.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "bqsim/call_record.hpp"
#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"
#include "bqsim/slurm.hpp"
#include "bqsim/sweep.hpp"
#include "bqsim/watchdog.hpp"
#include "drive.hpp"
#include "plot_runs.hpp"
#include "run.hpp"

namespace {

// Exit statuses, as --help and the README state them.
constexpr int kFailed = 1;  // a bad model, input or block error
// Also returned for option values that parse but make no sense, such as a timeout of 0, since
// those checks run in the first try block of main.
constexpr int kUsage = 2;   // the command line itself

}  // namespace

// Works in three stages: the options are declared and bound to local variables, the command line
// is parsed and checked (status 2 on failure), and the chosen command runs (status 1 on failure).
// A new check belongs in the first or second try block according to the status it should give.
int main(int argc, char** argv) {
  bqsim::installSignalCleanup();
  CLI::App app{"bqsim: run S-function blocks and models of them"};
  // Exactly one command must be given, so at most one of the parsed() tests at the end holds.
  // Variables shared between commands rely on this.
  app.require_subcommand(1);
  app.set_version_flag("--version", "bqsim " BQSIM_VERSION);
  app.footer(
      "Exit status: 0 success, 1 a bad model, input or block error, 2 a usage error.\n"
      "Example: bqsim run examples/selftune.toml --output out/selftune.csv\n"
      "Docs: README.md and docs/");

  // The options keep references to these structs and fill them during app.parse, so the structs
  // have to live until then, and their values mean nothing before it.
  bqsim::DriveOptions drive;
  CLI::App* driveCmd = app.add_subcommand(
      "drive", "Run one block for one simulation run, one sample hit per row of an input CSV file");
  driveCmd->add_option("block", drive.block, "Block name; its library is BLOCK.mexa64")->required();
  // Without allow_extra_args(false) a vector option would swallow the words after its value, the
  // block name included. This way one --param takes one text, and take_all keeps the repeats in
  // order, one entry per dialog parameter.
  driveCmd
      ->add_option("--param", drive.parameters, "One dialog parameter as V[,V...]; repeat for more")
      ->allow_extra_args(false)
      ->take_all();
  driveCmd
      ->add_option("--path", drive.searchFolders,
                   "Folder to search for block libraries, before the built-in one; repeatable")
      ->allow_extra_args(false);
  driveCmd
      ->add_option("--input", drive.input,
                   "Input CSV: optional time, then one column per "
                   "input element; -: standard input")
      ->required();
  CLI::Option* driveOutput = driveCmd->add_option(
      "--output", drive.output, "Output CSV; - or none: standard output (docs/outputs.md)");
  driveCmd->add_flag("--trace", drive.trace, "Trace every method call on standard error");
  // Shared by drive and run, which cannot both be given. The 0 is no default limit: whether a
  // timeout applies is decided by the count of the option, not by this value.
  double timeout = 0.0;
  CLI::Option* driveTimeout = driveCmd->add_option(
      "--timeout", timeout, "Stop when one sample hit runs longer than SECONDS (exit status 124)");
  driveCmd->footer(
      "Example: bqsim drive bq_estim --param 1 --input data/uy.csv --output theta.csv\n"
      "Docs: README.md, \"Driving a block on recorded data\"");

  bqsim::RunOptions run;
  // Passed on only when --stop was given, so that the model's own stop time stands otherwise and
  // --stop 0 is still told apart from no --stop.
  double stop = 0.0;
  CLI::App* runCmd =
      app.add_subcommand("run", "Run a model file: blocks, lines, log, plot, summary");
  runCmd->add_option("model", run.model, "Model file (TOML)")->required();
  CLI::Option* stopOption = runCmd->add_option("--stop", stop, "Stop time (overrides the model's)");
  CLI::Option* runOutput =
      runCmd->add_option("--output", run.output, "Write the log as CSV; -: standard output");
  CLI::Option* runPlot = runCmd->add_option(
      "--plot", run.plot, "Draw the loop's signals: a .png, .svg or .pdf by the name's extension");
  CLI::Option* runSummary =
      runCmd->add_option("--summary", run.summary,
                         "Write the summary as JSON (docs/summary-json.md); -: standard output");
  runCmd
      ->add_option("--set", run.overrides, "Override a block setting: BLOCK.KEY=VALUE (TOML value)")
      ->allow_extra_args(false);
  runCmd
      ->add_option("--path", run.searchFolders,
                   "Folder to search for block libraries, before the model's folder; repeatable")
      ->allow_extra_args(false);
  runCmd->add_flag("--trace", run.trace, "Trace every S-function method call on standard error");
  runCmd->add_flag("--quiet", run.quiet, "No summary");
  CLI::Option* runTimeout = runCmd->add_option(
      "--timeout", timeout, "Stop when one sample hit runs longer than SECONDS (exit status 124)");
  // Plain doubles for the parser to write to; they reach RunOptions only if their option was
  // given. Because of needs(runPlot), --from or --to without --plot is refused while parsing.
  double plotFrom = 0.0, plotTo = 0.0;
  CLI::Option* plotFromOption =
      runCmd->add_option("--from", plotFrom, "Draw the plot from this time on")->needs(runPlot);
  CLI::Option* plotToOption =
      runCmd->add_option("--to", plotTo, "Draw the plot up to this time")->needs(runPlot);
  runCmd->add_flag("--steps", run.steps, "Add the table of every setpoint step to the summary");
  // With the delimiter and expected(2), "0.1,0.9" arrives as exactly two values. The reads of
  // elements 0 and 1 after parsing depend on that.
  std::vector<double> rise;
  CLI::Option* riseOption =
      runCmd
          ->add_option("--rise", rise,
                       "Rise time between these fractions of the step: LOW,HIGH (0.1,0.9)")
          ->delimiter(',')
          ->expected(2)
          ->allow_extra_args(false);
  runCmd->add_option("--settle", run.metrics.settleBand,
                     "Settling band as a fraction of the step (0.02)");
  runCmd->footer(
      "Example: bqsim run examples/selftune.toml --steps --output out/selftune.csv\n"
      "Docs: docs/models.md (the summary: docs/metrics.md)");

  bqsim::PlotRunsOptions plotRuns;
  // The plot command's own window, apart from plotFrom and plotTo of the run command. Its order is
  // checked in plotRuns, so a reversed window there ends with status 1, not 2.
  double from = 0.0, to = 0.0;
  CLI::App* plotCmd = app.add_subcommand(
      "plot", "Draw logged runs over one another: a panel per signal, a series per run");
  plotCmd->add_option("runs", plotRuns.runs, "Run logs (CSV, as bqsim run --output writes them)")
      ->required();
  plotCmd
      ->add_option("--output", plotRuns.output,
                   "The picture: a .png, .svg or .pdf by the name's extension")
      ->required();
  plotCmd
      ->add_option("--signals", plotRuns.signals,
                   "Columns to draw, as SIGNAL[,SIGNAL...] (those every run has)")
      ->delimiter(',')
      ->allow_extra_args(false);
  CLI::Option* fromOption = plotCmd->add_option("--from", from, "Draw from this time on");
  CLI::Option* toOption = plotCmd->add_option("--to", to, "Draw up to this time");
  plotCmd->footer(
      "Example: bqsim plot out/a.csv out/b.csv --output out/ab.png --from 400 --to 800\n"
      "Docs: docs/outputs.md");

  bqsim::SweepOptions sweep;
  CLI::App* sweepCmd = app.add_subcommand(
      "sweep", "Run a model over the axes of a sweep file, one bqsim run per point, into a table");
  sweepCmd->add_option("sweep", sweep.sweep, "Sweep file (TOML; docs/sweeps.md)")->required();
  CLI::Option* sweepOutput =
      sweepCmd->add_option("--output", sweep.output,
                           "The results table (CSV; results.csv); the runs are kept in OUTPUT.d/");
  // The option is kept in a variable because --collect excludes it below. Values outside 1 to 64
  // are refused by the parser.
  CLI::Option* sweepJobs =
      sweepCmd
          ->add_option("--jobs", sweep.jobs,
                       "Runs at a time (the number of cores; 1 in each --slurm task)")
          ->check(CLI::Range(1u, 64u));
  // Past one machine: slices, a Slurm job array of them, and their merge.
  std::string slice;
  // Only the partition and the number of tasks are bound to this struct. The sweep file, output,
  // jobs and summary flag are bound to the sweep options and copied over just before submission.
  bqsim::SlurmOptions slurm;
  bool slurmOn = false, collectOn = false;
  CLI::Option* sliceOption = sweepCmd->add_option(
      "--slice", slice,
      "Make only slice I/N of the runs (run k is in slice k mod N), into OUTPUT.d/");
  CLI::Option* slurmFlag = sweepCmd->add_flag(
      "--slurm", slurmOn, "Submit a Slurm job array whose task I makes slice I, with sbatch");
  sweepCmd
      ->add_option("--partition", slurm.partition, "The Slurm partition (the cluster's default)")
      ->needs(slurmFlag);
  // One number with two uses, so it can be checked here only for its range. That it comes with
  // --slurm or --collect is checked after parsing, since needs() would demand both flags rather
  // than either.
  CLI::Option* tasksOption =
      sweepCmd
          ->add_option("--tasks", slurm.tasks,
                       "Slices: --slurm tasks (runs, at most 100), or the N to --collect")
          ->check(CLI::Range(1u, 1000000u));
  CLI::Option* collectFlag = sweepCmd->add_flag(
      "--collect", collectOn, "Merge the slices in OUTPUT.d/ into the table a local sweep writes");
  // excludes returns the option it is called on, so both exclusions in the chain belong to
  // --slurm. Together with the next statement they leave three separate modes: submit, merge, or
  // run here, whole or as one slice.
  slurmFlag->excludes(collectFlag)->excludes(sliceOption);
  collectFlag->excludes(sliceOption)->excludes(sweepJobs);
  CLI::Option* sweepPlot = sweepCmd->add_option(
      "--plot", sweep.plot,
      "Draw the critical gain's error over the axes: a .png, .svg or .pdf by the name's extension");
  sweepCmd
      ->add_option("--plot-axes", sweep.plotAxes,
                   "The picture's axes: X[,Y], by axis or setting name (the first two that vary)")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->needs(sweepPlot);
  slurmFlag->excludes(sweepPlot);  // --collect draws it
  CLI::Option* keepFlag = sweepCmd->add_flag(
      "--keep-summaries", sweep.keepSummaries,
      "Keep each run's whole summary JSON, OUTPUT.d/NNNNNN.summary.json (30 KB and more each)");
  collectFlag->excludes(keepFlag);
  sweepCmd->footer(
      "Example: bqsim sweep examples/sweep_processes.toml --output out/processes.csv\n"
      "Docs: docs/sweeps.md");

  // Declared outside the try block because the second one needs it to decide on the watchdog.
  bool timed = false;
  try {
    app.parse(argc, argv);
    // Asks whether the option was given, not whether the value is nonzero. So --timeout 0 reaches
    // the check below and is refused, while a command without the option passes.
    timed = driveTimeout->count() > 0 || runTimeout->count() > 0;
    // Without --rise the vector is empty, and the metrics keep the fractions they start with.
    if (riseOption->count() > 0) {
      run.metrics.riseLow = rise.at(0);
      run.metrics.riseHigh = rise.at(1);
    }
    bqsim::checkMetricOptions(run.metrics);
    // Written as a negated <= so that a NaN at either end is refused too. Equal ends pass, and a
    // window with one end given needs no check.
    if (plotFromOption->count() > 0 && plotToOption->count() > 0 && !(plotFrom <= plotTo)) {
      throw bqsim::Error(
          fmt::format("--from {} --to {}: the plot's window must start no later than it ends",
                      plotFrom, plotTo));
    }
    // Parsed here and not in the sweep itself, so that a bad I/N counts as a usage error.
    if (sliceOption->count() > 0) sweep.slice = bqsim::parseSlice(slice);
    if (tasksOption->count() > 0 && slurmFlag->count() + collectFlag->count() == 0) {
      throw bqsim::Error("--tasks: give it with --slurm or --collect");
    }
    // Infinity needs the isfinite test, because it would pass as greater than 0. NaN is caught by
    // the same test.
    if (timed && (!std::isfinite(timeout) || timeout <= 0.0)) {
      throw bqsim::Error(
          fmt::format("--timeout {}: give the longest time one sample hit may take, in "
                      "seconds, greater than 0",
                      timeout));
    }
  } catch (const CLI::ParseError& e) {
    // --help and --version are "errors" of status 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    // An unknown command is not a missing one.
    if (app.get_subcommands().empty() && app.remaining_size() > 0) {
      // The first word the parser could not place: for "bqsim rnu model.toml" the message names
      // rnu instead of saying that a command is missing.
      const std::string first = app.remaining().front();
      // A word with a leading dash is an unknown option, not a misspelt command, so the parser's
      // own message about extra arguments is printed.
      if (first.starts_with('-')) {
        app.exit(CLI::ExtrasError(app.remaining()));
        return kUsage;
      }
      fmt::print(stderr,
                 "'{}' is not a command of bqsim: give drive, run, plot or sweep\nRun with --help "
                 "for more "
                 "information.\n",
                 bqsim::excerpt(first));
      return kUsage;
    }
    // exit prints the message; the status it returns is dropped in favour of the one documented
    // for usage errors.
    app.exit(e);
    return kUsage;
  } catch (const bqsim::Error& e) {
    fmt::print(stderr, "bqsim: error: {}\nRun with --help for more information.\n", e.what());
    return kUsage;
  }

  try {
    // A block that crashes or calls exit() is named before the process ends.
    const bqsim::BlockFaultGuard guard("bqsim");
    // An empty name would otherwise read as no output asked for at all.
    for (const CLI::Option* output :
         {driveOutput, runOutput, runPlot, runSummary, sweepOutput, sweepPlot}) {
      // The text is read back from the option, since by now the bound path no longer tells an
      // empty name from an option not given. The count is tested first because as() needs a value.
      if (output->count() > 0 && output->as<std::string>().empty()) {
        throw bqsim::Error(fmt::format(
            "{} '': an output has an empty name: give a file name, or - for standard output",
            output->get_name()));
      }
    }
    // Lives in the optional until the end of the try block, so it covers the whole command. It is
    // destroyed before the fault guard, which was created earlier.
    std::optional<bqsim::Watchdog> watchdog;
    if (timed) watchdog.emplace("bqsim", std::chrono::duration<double>(timeout));
    if (driveCmd->parsed()) bqsim::drive(drive);
    if (plotCmd->parsed()) {
      // The window's ends are set only when given. Copying them always would turn a missing end
      // into a limit at time 0.
      if (fromOption->count() > 0) plotRuns.from = from;
      if (toOption->count() > 0) plotRuns.to = to;
      bqsim::plotRuns(plotRuns);
    }
    if (runCmd->parsed()) {
      if (stopOption->count() > 0) run.stop = stop;
      if (plotFromOption->count() > 0) run.plotFrom = plotFrom;
      if (plotToOption->count() > 0) run.plotTo = plotTo;
      bqsim::runModel(run);
    }
    // The order of the branches does not decide between the two flags, since the parser refuses
    // them together. The last branch serves a local sweep, with or without --slice.
    if (sweepCmd->parsed() && slurmFlag->count() > 0) {
      slurm.sweep = sweep.sweep;
      slurm.output = sweep.output;
      slurm.jobs = sweep.jobs;
      slurm.keepSummaries = sweep.keepSummaries;
      bqsim::submitSlurm(slurm);
    } else if (sweepCmd->parsed() && collectFlag->count() > 0) {
      // Here the number of tasks is the N of the slices to be merged, and the picture's options
      // are passed along because --slurm does not accept them.
      bqsim::collectSlices(sweep.sweep, sweep.output, slurm.tasks, sweep.plot, sweep.plotAxes);
    } else if (sweepCmd->parsed()) {
      bqsim::runSweep(sweep);
    }
  } catch (const bqsim::Error& e) {
    fmt::print(stderr, "bqsim: error: {}\n", e.what());
    return kFailed;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bqsim: error: {}\n", e.what());
    return kFailed;
  }
  return 0;
}
