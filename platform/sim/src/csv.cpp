#include "bqsim/csv.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

std::string formatNumber(double value) {
  if (std::isnan(value)) return "nan";
  return fmt::format("{}", value);
}

bool parseNumber(std::string_view text, double& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return false;
  // from_chars also takes "infinity" and "nan(...)"; only the four spellings
  // the format writes are numbers here, besides decimals.
  std::string_view body = text.front() == '-' ? text.substr(1) : text;
  if (body == "nan" || body == "inf") {
    value = body == "nan" ? std::nan("") : HUGE_VAL;
    if (text.front() == '-') value = -value;
    return true;
  }
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.'))
    return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  return ec == std::errc() && end == last;
}

namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

CsvTable readCsv(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw Error(fmt::format("{}: cannot open: {} (check the file name)", file.string(),
                            std::strerror(errno)));
  }
  return readCsv(in, file);
}

CsvTable readCsv(std::istream& in, const fs::path& file) {
  CsvTable table;
  table.file = file;
  std::string line;
  std::size_t lineNumber = 0;
  bool haveHeader = false;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trimmed(line).empty()) continue;
    const std::vector<std::string_view> fields = splitFields(line);
    if (!haveHeader) {
      for (std::size_t c = 0; c < fields.size(); ++c) {
        const std::string_view name = trimmed(fields[c]);
        if (name.empty()) {
          throw Error(
              fmt::format("{}:{}:{}: empty column name: the first line must name every "
                          "column",
                          file.string(), lineNumber, c + 1));
        }
        if (name.front() == '"') {
          throw Error(fmt::format("{}:{}:{}: quoted column name {}: write names without quotes",
                                  file.string(), lineNumber, c + 1, name));
        }
        table.header.emplace_back(name);
      }
      haveHeader = true;
      continue;
    }
    if (fields.size() != table.header.size()) {
      throw Error(
          fmt::format("{}:{}: {} fields, the header has {} columns: give every row one "
                      "number per column",
                      file.string(), lineNumber, fields.size(), table.header.size()));
    }
    for (std::size_t c = 0; c < fields.size(); ++c) {
      double value = 0.0;
      if (!parseNumber(fields[c], value)) {
        throw Error(
            fmt::format("{}:{}:{}: '{}' is not a number: write a decimal number, nan, inf "
                        "or -inf",
                        file.string(), lineNumber, c + 1, trimmed(fields[c])));
      }
      table.values.push_back(value);
    }
    table.lineNumbers.push_back(lineNumber);
    ++table.rows;
  }
  if (in.bad()) {
    throw Error(fmt::format("{}: read error: {}", file.string(), std::strerror(errno)));
  }
  if (!haveHeader) {
    throw Error(
        fmt::format("{}:1: the file is empty: the first line must be a header of column "
                    "names",
                    file.string()));
  }
  return table;
}

CsvWriter::CsvWriter(OutputFile& out, std::span<const std::string> header) : out_(out) {
  fmt::print(out_.stream(), "{}\n", fmt::join(header, ","));
}

void CsvWriter::row(std::span<const double> values) {
  line_.clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line_ += ',';
    line_ += formatNumber(values[i]);
  }
  line_ += '\n';
  std::fputs(line_.c_str(), out_.stream());
}

}  // namespace bqsim
