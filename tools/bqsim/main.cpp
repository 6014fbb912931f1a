// bqsim: the command-line simulator for S-function blocks.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "bqsim/error.hpp"
#include "drive.hpp"

int main(int argc, char** argv) {
  CLI::App app{"bqsim: run S-function blocks and models of them"};
  app.require_subcommand(1);

  bqsim::DriveOptions drive;
  CLI::App* driveCmd = app.add_subcommand(
      "drive", "Run one block for one simulation run, one sample hit per row of an input CSV file");
  driveCmd->add_option("block", drive.block, "Block name; its library is BLOCK.mexa64")->required();
  driveCmd->add_option("--param", drive.parameters,
                       "One dialog parameter as V[,V...]; repeat for more")
      ->allow_extra_args(false)
      ->take_all();
  driveCmd->add_option("--path", drive.searchFolders,
                       "Folder to search for block libraries, before the built-in one; repeatable")
      ->allow_extra_args(false);
  driveCmd->add_option("--input", drive.input, "Input CSV: optional time, then one column per "
                                               "input element")
      ->required();
  driveCmd->add_option("--output", drive.output, "Output CSV (default: standard output)");
  driveCmd->add_flag("--trace", drive.trace, "Trace every method call on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  try {
    if (driveCmd->parsed()) bqsim::drive(drive);
  } catch (const bqsim::Error& e) {
    fmt::print(stderr, "bqsim: error: {}\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bqsim: error: {}\n", e.what());
    return 1;
  }
  return 0;
}
