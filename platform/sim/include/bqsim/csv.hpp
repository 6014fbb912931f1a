#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bqsim/output_file.hpp"

namespace bqsim {

// The shortest text that reads back as the same double; every NaN is `nan`.
// Plain decimals for exponents from -4 to 15 (0.0001, 1000000000000000),
// D.DDDe+XX beyond them (1e-05, 1e+16); -0 and the infinities keep their sign.
std::string formatNumber(double value);

// The most bytes writeNumber writes.
inline constexpr std::size_t kNumberChars = 32;
// formatNumber's text at out, which has room for kNumberChars; returns its end.
char* writeNumber(char* out, double value);

enum class NumberText { Number, NotANumber, TooLarge, TooSmall };

// Reads a whole field as a double: decimal numbers, nan, -nan, inf, -inf.
// A decimal beyond double's range, either way, is told apart from text
// that is no number at all.
NumberText readNumber(std::string_view text, double& value);
bool parseNumber(std::string_view text, double& value);
// "'TEXT' is not a number: ..." or "... is out of range: ...", with the fix.
std::string numberProblem(std::string_view text, NumberText kind);

// What one CSV input may hold: far beyond any real log, and small enough
// that an endless stream stops with a message instead of exhausting memory.
inline constexpr std::size_t kCsvMaxLine = std::size_t{1} << 20;  // bytes
inline constexpr std::size_t kCsvMaxField = 1000;                 // bytes
inline constexpr std::size_t kCsvMaxLines = std::size_t{1} << 25;
inline constexpr std::size_t kCsvMaxValues = std::size_t{1} << 24;

// A header field as CsvWriter writes it: bare, or quoted when it holds a
// comma, a quote, a line break or leading or trailing blanks.
std::string csvHeaderField(std::string_view name);

// A CSV file of numbers under a header line of column names, each bare or
// in double quotes. A UTF-8 byte-order mark before the header is skipped.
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
// column of the first problem, or the limit above that it passes.
CsvTable readCsv(const std::filesystem::path& file);

// The same from standard input, named so in messages.
CsvTable readCsvFromStandardInput();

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
