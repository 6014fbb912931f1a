/*
 * Reads and writes tables of numbers as comma-separated text. Both readers wrap a descriptor in a
 * LineReader and pass it to readLines(), which takes the first non-blank line as the header,
 * splits each later line and turns its fields into numbers with readNumber(). Bad input and
 * exceeded size limits end in an Error that names the file and, where known, the line and column.
 * CsvWriter goes the other way through csvHeaderField() and writeNumber(), whose output
 * readNumber() accepts.
 */
#include "bqsim/csv.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bqsim/error.hpp"

namespace bqsim {

namespace fs = std::filesystem;

// Returns the position after the last character and writes no terminator; out must have room for
// kNumberChars. Minus zero keeps its sign and gives "-0", 0.5 gives "0.5" and 1e20 gives "1e+20".
char* writeNumber(char* out, double value) {
  // Tested before the sign, so a NaN with its sign bit set is still plain "nan".
  if (std::isnan(value)) return std::copy_n("nan", 3, out);
  if (std::signbit(value)) *out++ = '-';
  value = std::fabs(value);
  if (std::isinf(value)) return std::copy_n("inf", 3, out);
  char* const last = out + kNumberChars - 1;
  // Whole numbers, such as times in hits, need no search for digits.
  if (value < 1e15 && value == std::floor(value)) {
    // Whole and below 1e15, the value fits the integer type exactly.
    return std::to_chars(out, last, static_cast<std::int64_t>(value)).ptr;
  }
  // The shortest digits, laid out plainly for decimal exponents from -4 to
  // 15 and as D.DDDe+XX beyond them. A double below 1e-4 (or from 1e16 on)
  // is also written below (from) there, so the value alone tells the layout.
  const bool plain = value >= 1e-4 && value < 1e16;
  // Without a precision, to_chars picks the fewest digits that read back as the same double.
  return std::to_chars(out, last, value,
                       plain ? std::chars_format::fixed : std::chars_format::scientific)
      .ptr;
}

std::string formatNumber(double value) {
  char text[kNumberChars];
  return std::string(text, writeNumber(text, value));
}

// Use value only when the result is Number. "1e3", ".5" and "-inf" are numbers, "+1" and "1,5" are
// not, while 1e400 is TooLarge and 1e-400 is TooSmall.
NumberText readNumber(std::string_view text, double& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return NumberText::NotANumber;
  // from_chars also takes "infinity" and "nan(...)"; only the four spellings
  // the format writes are numbers here, besides decimals.
  std::string_view body = text.front() == '-' ? text.substr(1) : text;
  if (body == "nan" || body == "inf") {
    value = body == "nan" ? std::nan("") : HUGE_VAL;
    if (text.front() == '-') value = -value;
    return NumberText::Number;
  }
  // A lone "-" leaves an empty body, so that is tested before front() is read.
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.'))
    return NumberText::NotANumber;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars stops at the first character that does not fit, as at the x of "12x". This comes
  // before the range check, so "1e999x" is reported as no number and not as too large.
  if (end != last) return NumberText::NotANumber;
  if (ec == std::errc::result_out_of_range) {
    // A well-formed decimal: strtod tells which way it left the range.
    const std::string copy(text);
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    const double rounded = std::strtod(copy.c_str(), nullptr);
    return std::isinf(rounded) ? NumberText::TooLarge : NumberText::TooSmall;
  }
  return ec == std::errc() ? NumberText::Number : NumberText::NotANumber;
}

bool parseNumber(std::string_view text, double& value) {
  return readNumber(text, value) == NumberText::Number;
}

// Meant for a kind other than Number; the default branch would call even a good number wrong.
std::string numberProblem(std::string_view text, NumberText kind) {
  switch (kind) {
    case NumberText::TooLarge:
      return fmt::format(
          "'{}' is out of range: a number lies within +-1.7976931348623157e308; "
          "write inf or -inf for an unbounded value",
          excerpt(text));
    case NumberText::TooSmall:
      return fmt::format(
          "'{}' is out of range: it is nearer 0 than the smallest double, "
          "4.9e-324; write 0",
          excerpt(text));
    default:
      return fmt::format("'{}' is not a number: write a decimal number, nan, inf or -inf",
                         excerpt(text));
  }
}

namespace {

// Into `fields`, which keeps its room from line to line.
void splitFields(std::string_view line, std::vector<std::string_view>& fields) {
  // The views point into the line's own storage, so they hold only until the line is changed or
  // read anew.
  fields.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      // The rest after the last comma is a field even when empty: "1," gives "1" and "", and an
      // empty line gives one empty field.
      fields.push_back(line.substr(start));
      return;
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

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Header names, each bare or in double quotes with "" for a quote, so that
// a name holding a comma or quote reads back as CsvWriter wrote it.
std::vector<std::string> splitHeader(std::string_view line, const fs::path& file,
                                     std::size_t lineNumber) {
  std::vector<std::string> names;
  std::size_t i = 0;
  for (;;) {
    // Columns count from 1 in the messages.
    const std::size_t column = names.size() + 1;
    while (i < line.size() && isBlank(line[i])) ++i;
    std::string name;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        // Must come before line[i] is read, as the name may run to the end of the line.
        if (i == line.size()) {
          throw Error(
              fmt::format("{}:{}:{}: quoted column name without its closing quote: end "
                          "it with \", and write a quote inside it as \"\"",
                          file.string(), lineNumber, column));
        }
        if (line[i] == '"') {
          // A doubled quote stands for one quote and the name goes on; a single one closes it. So
          // "a""b" reads as a"b.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            name += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        name += line[i++];
      }
      while (i < line.size() && isBlank(line[i])) ++i;
      if (i < line.size() && line[i] != ',') {
        throw Error(
            fmt::format("{}:{}:{}: text after the closing quote of a column name: "
                        "quote the whole name",
                        file.string(), lineNumber, column));
      }
    } else {
      // Without a further comma, find() returns npos and min() turns that into the end of the
      // line.
      const std::size_t comma = std::min(line.find(',', i), line.size());
      name = trimmed(line.substr(i, comma - i));
      i = comma;
    }
    // A trailing comma ends up here too: after "a," the loop runs once more and finds an empty
    // second name.
    if (name.empty()) {
      throw Error(fmt::format("{}:{}:{}: empty column name: the first line must name every column",
                              file.string(), lineNumber, column));
    }
    if (name.size() > kCsvMaxField) {
      throw Error(
          fmt::format("{}:{}:{}: a column name of {} bytes, more than the {} a field may "
                      "hold: is the first line a header of column names?",
                      file.string(), lineNumber, column, name.size(), kCsvMaxField));
    }
    names.push_back(std::move(name));
    if (i >= line.size()) return names;
    ++i;  // the comma
  }
}

// Lines of at most kCsvMaxLine bytes, read through a fixed buffer, so that
// an endless stream without newlines stops at the first over-long line.
class LineReader {
 public:
  // Keeps a reference to file, which must outlive the reader. With owned false the descriptor
  // stays open after it, as standard input needs.
  LineReader(int fd, const fs::path& file, bool owned) : fd_(fd), file_(file), owned_(owned) {}
  ~LineReader() {
    if (owned_) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Puts the next line, without its newline, into line. An empty line still returns true; false
  // means the stream has ended with nothing left. A last line without a newline is returned like
  // any other.
  bool next(std::string& line, std::size_t lineNumber) {
    line.clear();
    for (;;) {
      if (pos_ == size_) {
        if (!fill()) return !line.empty();
      }
      const char* begin = buffer_ + pos_;
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', size_ - pos_));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - begin) : size_ - pos_;
      // Checked before appending, so line never grows beyond kCsvMaxLine, however many buffers the
      // line spans.
      if (line.size() + take > kCsvMaxLine) {
        throw Error(
            fmt::format("{}:{}: a line longer than {} bytes, the most a line may hold: "
                        "is this a CSV file of numbers?",
                        file_.string(), lineNumber, kCsvMaxLine));
      }
      line.append(begin, take);
      pos_ += take;
      if (newline) {
        // Steps over the newline, which was not copied.
        ++pos_;
        return true;
      }
    }
  }

 private:
  // Called only once the buffer is used up, since it overwrites it. Returns false at the end of
  // the stream.
  bool fill() {
    for (;;) {
      const ssize_t got = read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        throw Error(fmt::format("{}: read error: {}", file_.string(), std::strerror(errno)));
      }
      pos_ = 0;
      size_ = static_cast<std::size_t>(got);
      return got > 0;
    }
  }

  int fd_;
  const fs::path& file_;
  bool owned_;
  char buffer_[1 << 16];
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
};

// Declared ahead because the two public readers call it before its definition.
CsvTable readLines(LineReader& reader, const fs::path& file);

}  // namespace

CsvTable readCsv(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Error(fmt::format("{}: cannot open: {} (check the file name)", file.string(),
                            std::strerror(errno)));
  }
  // From here on the reader closes the descriptor, also when the folder check below throws.
  LineReader reader(fd, file, true);
  struct stat info {};
  // Opening a folder for reading succeeds, so it is caught here with a clearer message than a
  // failed read would give.
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Error(fmt::format("{}: is a folder: give a CSV file", file.string()));
  }
  return readLines(reader, file);
}

CsvTable readCsvFromStandardInput() {
  const fs::path name = "standard input";
  LineReader reader(STDIN_FILENO, name, false);
  return readLines(reader, name);
}

namespace {

CsvTable readLines(LineReader& reader, const fs::path& file) {
  CsvTable table;
  table.file = file;
  std::string line;
  std::vector<std::string_view> fields;
  std::size_t lineNumber = 0;
  bool haveHeader = false;
  // The line being read has not been counted yet, hence the + 1 for the reader's messages.
  while (reader.next(line, lineNumber + 1)) {
    ++lineNumber;
    // The header and blank lines count towards this limit too.
    if (lineNumber > kCsvMaxLines) {
      throw Error(fmt::format("{}: more than {} lines, the most a CSV file may have: split it",
                              file.string(), kCsvMaxLines));
    }
    // A byte-order mark is no part of the first name.
    if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    // Drops what a CRLF line end leaves behind once the newline is gone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are skipped but were counted above, so reported numbers match the file.
    if (trimmed(line).empty()) continue;
    if (!haveHeader) {
      table.header = splitHeader(line, file, lineNumber);
      haveHeader = true;
      continue;
    }
    splitFields(line, fields);
    if (fields.size() != table.header.size()) {
      throw Error(
          fmt::format("{}:{}: {} fields, the header has {} columns: give every row one "
                      "number per column",
                      file.string(), lineNumber, fields.size(), table.header.size()));
    }
    // Checked before the row is stored, so the table never holds more than kCsvMaxValues numbers.
    if (table.values.size() + fields.size() > kCsvMaxValues) {
      throw Error(
          fmt::format("{}:{}: more than {} numbers (rows times columns), the most a CSV "
                      "input may hold: split the file or sample it more coarsely",
                      file.string(), lineNumber, kCsvMaxValues));
    }
    for (std::size_t c = 0; c < fields.size(); ++c) {
      // The length includes blanks around the number and is checked before any parsing.
      if (fields[c].size() > kCsvMaxField) {
        throw Error(fmt::format(
            "{}:{}:{}: a field of {} bytes, more than the {} a number may "
            "take: '{}'",
            file.string(), lineNumber, c + 1, fields[c].size(), kCsvMaxField, excerpt(fields[c])));
      }
      double value = 0.0;
      const NumberText kind = readNumber(fields[c], value);
      if (kind != NumberText::Number) {
        throw Error(fmt::format("{}:{}:{}: {}", file.string(), lineNumber, c + 1,
                                numberProblem(trimmed(fields[c]), kind)));
      }
      // Rows lie one after another: with 3 columns, row 2 and column 1, both counted from 0, are
      // at index 2 * 3 + 1 = 7.
      table.values.push_back(value);
    }
    // One entry per row, so that a row can be traced to its line despite skipped blank lines.
    table.lineNumbers.push_back(lineNumber);
    ++table.rows;
  }
  // A file with a header and no rows passes and gives a table of zero rows.
  if (!haveHeader) {
    throw Error(
        fmt::format("{}:1: the file is empty: the first line must be a header of column "
                    "names",
                    file.string()));
  }
  return table;
}

}  // namespace

// Quotes a name that splitHeader() would otherwise split, trim or refuse: one with a comma, quote
// or line break, with a blank at either end, or empty. A quote inside is doubled.
std::string csvHeaderField(std::string_view name) {
  const bool plain = name.find_first_of(",\"\r\n") == std::string_view::npos && !name.empty() &&
                     !isBlank(name.front()) && !isBlank(name.back());
  if (plain) return std::string(name);
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Writes the header line at once, so it precedes the rows.
CsvWriter::CsvWriter(OutputFile& out, std::span<const std::string> header) : out_(out) {
  std::string line;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i > 0) line += ',';
    line += csvHeaderField(header[i]);
  }
  line += '\n';
  std::fputs(line.c_str(), out_.stream());
  // Room for a row as wide as the header, so that a row of a run allocates nothing.
  line_.resize(header.size() * (kNumberChars + 1) + 1);
}

// Does not compare the number of values with the header; a caller must pass one per column for
// readLines() to accept the result.
void CsvWriter::row(std::span<const double> values) {
  // Grown once to the widest row, then reused.
  const std::size_t most = values.size() * (kNumberChars + 1) + 1;
  // The room counts kNumberChars and a comma for each value, plus one byte for the newline. The
  // buffer never shrinks.
  if (line_.size() < most) line_.resize(most);
  char* const begin = line_.data();
  char* end = begin;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) *end++ = ',';
    end = writeNumber(end, values[i]);
  }
  *end++ = '\n';
  // Written by length, because the buffer may still hold the tail of a longer row.
  std::fwrite(begin, 1, static_cast<std::size_t>(end - begin), out_.stream());
}

}  // namespace bqsim
