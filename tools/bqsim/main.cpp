// bqsim: the command-line simulator for S-function blocks.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>

#include "bqsim/call_record.hpp"
#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"
#include "bqsim/watchdog.hpp"
#include "drive.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  bqsim::installSignalCleanup();
  CLI::App app{"bqsim: run S-function blocks and models of them"};
  app.require_subcommand(1);

  bqsim::DriveOptions drive;
  CLI::App* driveCmd = app.add_subcommand(
      "drive", "Run one block for one simulation run, one sample hit per row of an input CSV file");
  driveCmd->add_option("block", drive.block, "Block name; its library is BLOCK.mexa64")->required();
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
                   "input element")
      ->required();
  CLI::Option* driveOutput = driveCmd->add_option(
      "--output", drive.output, "Output CSV; - or none: standard output (docs/outputs.md)");
  driveCmd->add_flag("--trace", drive.trace, "Trace every method call on standard error");
  double timeout = 0.0;
  CLI::Option* driveTimeout = driveCmd->add_option(
      "--timeout", timeout, "Stop when one sample hit runs longer than SECONDS (exit status 124)");

  bqsim::RunOptions run;
  double stop = 0.0;
  CLI::App* runCmd =
      app.add_subcommand("run", "Run a model file: blocks, lines, log, plot, summary");
  runCmd->add_option("model", run.model, "Model file (TOML)")->required();
  CLI::Option* stopOption = runCmd->add_option("--stop", stop, "Stop time (overrides the model's)");
  CLI::Option* runOutput =
      runCmd->add_option("--output", run.output, "Write the log as CSV; -: standard output");
  CLI::Option* runPlot = runCmd->add_option("--plot", run.plot, "Draw the loop's signals as a PNG");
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // An unknown command is not a missing one.
    if (e.get_exit_code() != 0 && app.get_subcommands().empty() && app.remaining_size() > 0) {
      const std::string first = app.remaining().front();
      if (first.starts_with('-')) return app.exit(CLI::ExtrasError(app.remaining()));
      fmt::print(stderr,
                 "'{}' is not a command of bqsim: give drive or run\nRun with --help for more "
                 "information.\n",
                 bqsim::excerpt(first));
      return static_cast<int>(CLI::ExitCodes::ExtrasError);
    }
    return app.exit(e);
  }

  try {
    // A block that crashes or calls exit() is named before the process ends.
    const bqsim::BlockFaultGuard guard("bqsim");
    // An empty name would otherwise read as no output asked for at all.
    for (const CLI::Option* output : {driveOutput, runOutput, runPlot}) {
      if (output->count() > 0 && output->as<std::string>().empty()) {
        throw bqsim::Error(fmt::format(
            "{} '': an output has an empty name: give a file name, or - for standard output",
            output->get_name()));
      }
    }
    std::optional<bqsim::Watchdog> watchdog;
    if (driveTimeout->count() > 0 || runTimeout->count() > 0) {
      if (!std::isfinite(timeout) || timeout <= 0.0) {
        throw bqsim::Error(
            fmt::format("--timeout {}: give the longest time one sample hit may take, in "
                        "seconds, greater than 0",
                        timeout));
      }
      watchdog.emplace("bqsim", std::chrono::duration<double>(timeout));
    }
    if (driveCmd->parsed()) bqsim::drive(drive);
    if (runCmd->parsed()) {
      if (stopOption->count() > 0) run.stop = stop;
      bqsim::runModel(run);
    }
  } catch (const bqsim::Error& e) {
    fmt::print(stderr, "bqsim: error: {}\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bqsim: error: {}\n", e.what());
    return 1;
  }
  return 0;
}
