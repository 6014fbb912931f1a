/*
 * Runs one block over the rows of a CSV table and gathers its outputs into a second table.
 * Parameter texts become real rows, the block is built from its library, and its ports, its rate
 * and the input table must all pass their checks before start() is called. Each row then passes
 * through outputs() and update(), and the rows are written after terminate(). Problems are thrown
 * as Error for the caller to report.
 */
#include "drive.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "bqsim/call_record.hpp"
#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "bqsim/library.hpp"
#include "bqsim/sfunction_block.hpp"

namespace bqsim {

std::vector<double> parseParameter(const std::string& text) {
  std::vector<double> values;
  // Handled before the loop, which takes at least one piece: an empty text means no values, not
  // one empty value.
  if (text.empty()) return values;
  std::size_t start = 0;
  // For "0.1,5" the first pass finds the comma at 3, takes "0.1" and moves start to 4; the second
  // finds no comma, takes "5" and returns. After a trailing comma start equals the text's size,
  // which substr accepts, so readNumber gets an empty piece.
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    double value = 0.0;
    const NumberText kind = readNumber(piece, value);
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
    if (comma == std::string::npos) return values;
    start = comma + 1;
  }
}

void drive(const DriveOptions& options) {
  std::vector<MxArrayPtr> parameters;
  for (const std::string& text : options.parameters) {
    // One array per text, in the order given.
    parameters.push_back(makeRealRow(parseParameter(text)));
  }
  const auto searchPath = blockSearchPath(options.searchFolders);
  auto library = Library::load(findBlockLibrary(options.block, searchPath));
  HostOptions host;
  // The trace goes to standard error, so it stays apart from a CSV on standard output.
  host.trace = options.trace ? stderr : nullptr;
  SFunctionBlock block(library, options.block, std::move(parameters), host);
  // Rows are hits of one period, and columns fixed widths: what a model's
  // lines resolve, or its scheduler runs, is for `bqsim run`.
  if (block.portsPending()) {
    throw Error(
        fmt::format("{}: has DYNAMICALLY_SIZED ports: drive takes fixed widths; run it "
                    "in a model, whose lines give the widths",
                    options.block));
  }
  if (block.inheritsRate()) {
    throw Error(
        fmt::format("{}: declares INHERITED_SAMPLE_TIME: drive runs a block at its own "
                    "sample time; run it in a model, whose lines give the rate",
                    options.block));
  }
  // The row times below are multiples of a single period.
  if (block.numSampleTimes() > 1) {
    throw Error(
        fmt::format("{}: declares {} sample times: drive runs blocks of one; run it in "
                    "a model",
                    options.block, block.numSampleTimes()));
  }

  // The whole input is checked before the first hit.
  // "-" is standard input; a file named "-" is "./-".
  const bool piped = options.input == "-";
  // The lambda lets the table be const while a reading error still gains the option's name.
  const CsvTable in = [&] {
    try {
      return piped ? readCsvFromStandardInput() : readCsv(options.input);
    } catch (const Error& e) {
      throw Error(fmt::format("--input: {}", e.what()));
    }
  }();
  const bool timed = !in.header.empty() && in.header.front() == "time";
  // Also the index of the first input column.
  const std::size_t first = timed ? 1 : 0;
  std::size_t inputWidth = 0;
  for (int p = 0; p < block.numInputPorts(); ++p) inputWidth += block.inputWidth(p);
  // Ports of widths 2 and 1 need 3 columns, or 4 with time. A block without inputs needs 0, so a
  // lone time column passes and its rows set the number of hits.
  if (in.columns() - first != inputWidth) {
    throw Error(
        fmt::format("{}:1: {} input columns, {} takes {} (one column per input element, in "
                    "port order, after an optional time column)",
                    in.file.string(), in.columns() - first, options.block, inputWidth));
  }
  const double period = block.sampleTime();
  if (block.continuousSampleTime()) {
    throw Error(
        fmt::format("{}: has continuous sample time, and drive runs a block at its sample "
                    "period: run it in a model (bqsim run), whose period is the solver's step",
                    options.block));
  }
  if (timed) {
    for (std::size_t k = 0; k < in.rows; ++k) {
      const double expected = static_cast<double>(k) * period;
      // An exact comparison with the same product the run loop uses for t: at period 0.5, row 3
      // must read 1.5.
      if (in.at(k, 0) != expected) {
        throw Error(
            fmt::format("{}:{}:1: time {} is not the time of hit {}, {}: row k must be at k "
                        "times the sample period {}",
                        in.file.string(), in.lineOf(k), formatNumber(in.at(k, 0)), k,
                        formatNumber(expected), formatNumber(period)));
      }
    }
  }

  // The output has a time column even when the input has none.
  std::vector<std::string> header{"time"};
  std::size_t outputWidth = 0;
  for (int p = 0; p < block.numOutputPorts(); ++p) {
    for (int i = 0; i < block.outputWidth(p); ++i) {
      header.push_back(fmt::format("{}:{}[{}]", options.block, p, i));
    }
    outputWidth += block.outputWidth(p);
  }

  OutputSet outputs;
  if (!piped) outputs.protect(options.input, "the input");
  outputs.protect(library->file(), "the block library");
  OutputFile& csv = outputs.add(options.output.empty() ? "-" : options.output, "--output");

  // Rows are kept until the run ends, so that a failing run writes nothing.
  std::vector<double> results;
  // Each row holds the time and then the output elements, port by port.
  results.reserve(in.rows * (outputWidth + 1));
  block.start();
  for (std::size_t k = 0; k < in.rows; ++k) {
    // Runs on across the ports: after a time column, ports of widths 2 and 1 read columns 1, 2 and
    // then 3.
    std::size_t column = first;
    for (int p = 0; p < block.numInputPorts(); ++p) {
      for (int i = 0; i < block.inputWidth(p); ++i) block.input(p, i) = in.at(k, column++);
    }
    const auto hit = static_cast<std::int64_t>(k);
    // A product, not a running sum, so rounding does not build up over the hits.
    const double t = static_cast<double>(k) * period;
    markProgress();
    block.outputs(hit, t);
    block.update(hit, t);
    results.push_back(t);
    for (int p = 0; p < block.numOutputPorts(); ++p) {
      const auto out = block.output(p);
      results.insert(results.end(), out.begin(), out.end());
    }
  }
  // Comes before the writer is made, so an Error thrown here also precedes the first written row.
  block.terminate();

  CsvWriter writer(csv, header);
  for (std::size_t k = 0; k < in.rows; ++k) {
    // With outputWidth 2, row 1 is the three values from index 3.
    writer.row(std::span(results).subspan(k * (outputWidth + 1), outputWidth + 1));
  }
  // Reached only once the rows are all written; an exception on the way skips it.
  outputs.commit();
}

}  // namespace bqsim
