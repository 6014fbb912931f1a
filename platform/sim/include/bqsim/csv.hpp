#pragma once

#include <cstdio>
#include <filesystem>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/output_file.hpp"

namespace bqsim {

// The shortest text that reads back as the same double; every NaN is `nan`.
std::string formatNumber(double value);

// Parses a whole field as a double: decimal numbers, nan, -nan, inf, -inf.
// Returns false for anything else, including numbers beyond double range.
bool parseNumber(std::string_view text, double& value);

// A CSV file of numbers under a header line of unquoted column names.
struct CsvTable {
  std::filesystem::path file;
  std::vector<std::string> header;
  std::vector<double> values;  // row-major
  std::size_t rows = 0;

  std::size_t columns() const { return header.size(); }
  double at(std::size_t row, std::size_t column) const { return values[row * columns() + column]; }
  // Line number in the file of data row `row`, for messages.
  std::size_t lineOf(std::size_t row) const { return lineNumbers[row]; }
  std::vector<std::size_t> lineNumbers;
};

// Reads and validates the whole file; throws Error naming file, line and
// column of the first problem.
CsvTable readCsv(const std::filesystem::path& file);

// The same from a stream already open, such as standard input; `file` names
// it in messages.
CsvTable readCsv(std::istream& in, const std::filesystem::path& file);

// Rows of numbers under a header, written to an OutputFile.
class CsvWriter {
 public:
  CsvWriter(OutputFile& out, std::span<const std::string> header);
  void row(std::span<const double> values);

 private:
  OutputFile& out_;
  std::string line_;
};

}  // namespace bqsim
