/*
 * Runs one block over a table of input rows and writes its results as CSV. The dialog parameters
 * are parsed first, then the block is created from its library, and the whole table is checked
 * against the block's input width and sample period before the run. Results stay in memory until
 * the run has succeeded. The output is committed last, after the block and the library handle are
 * released, so an error thrown on the way leaves before the commit.
 */
#include "drive.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "bqsim/call_record.hpp"
#include "bqsim/csv.hpp"
#include "bqsim/driven_block.hpp"
#include "bqsim/error.hpp"
#include "bqsim/library.hpp"
#include "bqsim/sfunction_block.hpp"

namespace bqsim {

// Cuts the text at its commas and reads the pieces one by one: "0.1,5" gives {0.1, 5}. A trailing
// comma leaves an empty last piece, which goes through readNumber like the others.
std::vector<double> parseParameter(const std::string& text) {
  std::vector<double> values;
  if (text.empty()) return values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    double value = 0.0;
    const NumberText kind = readNumber(piece, value);
    // Two refusals: text that is no number at all gets the advice on the format, while the
    // remaining kinds get a message that depends on the kind.
    if (kind == NumberText::NotANumber) {
      throw Error(
          fmt::format("--param '{}': '{}' is not a number: give numbers separated by "
                      "commas, as in --param 0.1,5",
                      excerpt(text), excerpt(piece)));
    }
    if (kind != NumberText::Number) {
      throw Error(fmt::format("--param '{}': {}", excerpt(text), numberProblem(piece, kind)));
    }
    values.push_back(value);
    // Must come before the step past the comma: npos + 1 wraps round to 0 and would start the text
    // over again.
    if (comma == std::string::npos) return values;
    start = comma + 1;
  }
}

void drive(const DriveOptions& options) {
  std::vector<MxArrayPtr> parameters;
  for (const std::string& text : options.parameters) {
    parameters.push_back(makeRealRow(parseParameter(text)));
  }
  const auto searchPath = blockSearchPath(options.searchFolders);
  auto library = Library::load(findBlockLibrary(options.block, searchPath));
  HostOptions host;
  host.trace = options.trace ? stderr : nullptr;
  // Held in an optional so that the block can be destroyed before the output is committed, not at
  // the end of the function.
  std::optional<DrivenBlock> driven;
  DrivenBlock& block = driven.emplace(library, options.block, std::move(parameters), host);

  // The whole input is checked before the first hit.
  // "-" is standard input; a file named "-" is "./-".
  const bool piped = options.input == "-";
  const CsvTable in = [&] {
    try {
      return piped ? readCsvFromStandardInput() : readCsv(options.input);
    } catch (const Error& e) {
      throw Error(fmt::format("--input: {}", e.what()));
    }
  }();
  const bool timed = !in.header.empty() && in.header.front() == "time";
  // Offset of the first input column. A block with two input elements takes two columns, or three
  // when the first is headed "time".
  const std::size_t first = timed ? 1 : 0;
  const std::size_t inputWidth = block.inputWidth();
  if (in.columns() - first != inputWidth) {
    throw Error(
        fmt::format("{}:1: {} input columns, {} takes {} (one column per input element, in "
                    "port order, after an optional time column)",
                    in.file.string(), in.columns() - first, options.block, inputWidth));
  }
  const double period = block.period();
  block.requireDiscrete();
  if (timed) {
    for (std::size_t k = 0; k < in.rows; ++k) {
      // The comparison is exact, and the expected time is the product k * period, not a running
      // sum: at period 0.5, row 3 must hold 1.5.
      const double expected = static_cast<double>(k) * period;
      if (in.at(k, 0) != expected) {
        throw Error(
            fmt::format("{}:{}:1: time {} is not the time of hit {}, {}: row k must be at k "
                        "times the sample period {}",
                        in.file.string(), in.lineOf(k), formatNumber(in.at(k, 0)), k,
                        formatNumber(expected), formatNumber(period)));
      }
    }
  }

  const std::vector<std::string> header = block.header();
  const std::size_t outputWidth = block.outputWidth();

  OutputSet outputs;
  if (!piped) outputs.protect(options.input, "the input");
  outputs.protect(library->file(), "the block library");
  OutputFile& csv = outputs.add(options.output.empty() ? "-" : options.output, "--output");

  // Rows are kept until the run ends, so that a failing run writes nothing.
  const std::vector<double> results =
      block.run(in.rows, [&](std::size_t k, std::size_t i) { return in.at(k, first + i); });

  CsvWriter writer(csv, header);
  for (std::size_t k = 0; k < in.rows; ++k) {
    // Row k takes outputWidth + 1 consecutive values of the flat results: with two output
    // elements, row 4 covers the values 12 to 14.
    writer.row(std::span(results).subspan(k * (outputWidth + 1), outputWidth + 1));
  }
  // The block's storage is given back and its library unloaded before the
  // output is put in place: a heap it wrecked, found out there, or a crash
  // in the library's destructors leaves the old output as it was.
  driven.reset();
  library.reset();
  outputs.commit();
}

}  // namespace bqsim
