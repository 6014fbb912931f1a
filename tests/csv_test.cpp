// The CSV format that bqsim reads and writes: numbers round-trip exactly,
// bad input is named by file, line and column, output appears only whole.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "support.hpp"

using bqsim::formatNumber;
using bqsim::parseNumber;

// Each value goes through formatNumber and then parseNumber, and must come back the same,
// including the sign of zero and the subnormals down to 5e-324.
TEST(CsvNumbers, ShortestTextReadsBackBitForBit) {
  std::mt19937_64 rng(42);
  std::vector<double> values = {
      0.0,  -0.0, 0.1,      1.0 / 3.0,  1e-320, 5e-324, 1.7976931348623157e308,
      -2.5, 1e22, 123456.0, 0.83 * 20.0};
  // Raw 64-bit patterns reach every exponent as well as infinities and NaNs, which evenly spread
  // decimals would hardly touch. The fixed seed repeats the same patterns in each run.
  for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<double>(rng()));
  for (double v : values) {
    // A NaN cannot make the round trip: both signs are written as "nan", so sign and payload are
    // lost. The expectations after the loop cover its text instead.
    if (std::isnan(v)) continue;
    double back = 0.0;
    ASSERT_TRUE(parseNumber(formatNumber(v), back)) << formatNumber(v);
    EXPECT_TRUE(bqtest::sameDouble(back, v)) << formatNumber(v);
  }
  EXPECT_EQ(formatNumber(0.1), "0.1");
  EXPECT_EQ(formatNumber(2.0), "2");
  EXPECT_EQ(formatNumber(std::nan("")), "nan");
  EXPECT_EQ(formatNumber(-std::nan("")), "nan");
  EXPECT_EQ(formatNumber(HUGE_VAL), "inf");
  EXPECT_EQ(formatNumber(-HUGE_VAL), "-inf");
}

// The layout of every number, at the edges where it changes.
TEST(CsvNumbers, TextOfTrickyValues) {
  // Plain digits serve from 0.0001 up to just below 1e16, and an exponent of at least two digits
  // outside that range. So 0.0001 stays as it is while 0.00009999 becomes 9.999e-05, and
  // 9999999999999998, the last double below 1e16, keeps its digits while 1e16 becomes 1e+16.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-0.0001, "-0.0001"},
      {0.00009999, "9.999e-05"},
      {1e-5, "1e-05"},
      {123456.0, "123456"},
      {123.456, "123.456"},
      {1e15, "1000000000000000"},
      {9999999999999998.0, "9999999999999998"},
      {1234567890123456.8, "1234567890123456.8"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.5e17, "1.5e+17"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {2.225073858507201e-308, "2.225073858507201e-308"},  // largest subnormal
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(formatNumber(value), text);
    // The buffer must hold the longest text, such as the 24 characters of
    // -2.2250738585072014e-308.
    char buffer[bqsim::kNumberChars];
    // writeNumber returns the position after the last character, and the string is built from that
    // range, so no terminating NUL is relied on.
    EXPECT_EQ(std::string(buffer, bqsim::writeNumber(buffer, value)), text);
  }
}

// The text is that of fmt's shortest form, as these files have always been
// written, over random bit patterns, subnormals and decimals near the points
// where the layout changes.
TEST(CsvNumbers, TextIsUnchangedOverAMillionValues) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> decade(-8, 20);
  const auto check = [](double v) {
    // NaN is set apart because fmt writes a negative one as "-nan", whereas the CSV text has no
    // sign there.
    const std::string expected = std::isnan(v) ? "nan" : fmt::format("{}", v);
    char buffer[bqsim::kNumberChars];
    const std::string_view text(buffer, bqsim::writeNumber(buffer, v) - buffer);
    if (text != expected) {
      // The bit pattern is printed as an integer so that the failing double can be rebuilt
      // exactly, even when its text is what is wrong.
      ADD_FAILURE() << std::bit_cast<std::uint64_t>(v) << ": " << text << " != " << expected;
      return false;
    }
    double back = 0.0;
    return parseNumber(text, back) && (std::isnan(v) || bqtest::sameDouble(back, v));
  };
  // Four values per pass give the million checks.
  for (int i = 0; i < 250000; ++i) {
    const std::uint64_t bits = rng();
    // The shift leaves 53 bits, which a double holds exactly, and ldexp brings them into [0, 1).
    // The power of ten then spreads them over both layout changes: a fraction of 0.5 with decade
    // -4 gives 0.00005, below the one at 0.0001.
    const double scaled =
        std::ldexp(static_cast<double>(bits >> 11), -53) * std::pow(10.0, decade(rng));
    // The mask clears the 11 exponent bits and keeps sign and fraction, giving a subnormal or a
    // zero. The last entry shifts by 0 to 63 bits to vary the size of the integer, then divides by
    // 1000 for short decimals: 123456 becomes 123.456.
    const double values[] = {
        std::bit_cast<double>(bits),
        std::bit_cast<double>(bits & 0x800fffffffffffffu),  // subnormal
        (bits & 1) != 0 ? -scaled : scaled,
        static_cast<double>(static_cast<std::int64_t>(bits) >> (bits & 63)) / 1000.0,
    };
    // The assertion ends the test at the first bad value, so a broken layout does not flood the
    // log.
    for (const double v : values) ASSERT_TRUE(check(v));
  }
}

TEST(CsvNumbers, Spellings) {
  // Blanks around a number are allowed, but not between sign and digits. The grammar is narrower
  // than that of std::from_chars, which also takes "infinity" and "nan(1)".
  const std::pair<const char*, bool> cases[] = {
      {"1", true},     {"-2.5e-3", true}, {" 4 ", true},    {".5", true},        {"nan", true},
      {"-nan", true},  {"inf", true},     {"-inf", true},   {"", false},         {"abc", false},
      {"1x", false},   {"+1", false},     {"1e999", false}, {"infinity", false}, {"nan(1)", false},
      {"0x10", false}, {"1,2", false},    {"- 1", false},
  };
  for (const auto& [text, ok] : cases) {
    double v = 0.0;
    EXPECT_EQ(parseNumber(text, v), ok) << '"' << text << '"';
  }
  double v = 0.0;
  ASSERT_TRUE(parseNumber("-inf", v));
  EXPECT_EQ(v, -HUGE_VAL);
}

TEST(CsvNumbers, OutOfRangeIsToldFromNoNumber) {
  using bqsim::NumberText;
  // The whole text must be a number before its range counts: 1e400 is TooLarge, but 1e400x is
  // NotANumber. The smallest subnormal and the largest finite double are still in range.
  const std::pair<const char*, NumberText> cases[] = {
      {"1e999", NumberText::TooLarge},    {"-1e400", NumberText::TooLarge},
      {"1e-400", NumberText::TooSmall},   {"-1e-999", NumberText::TooSmall},
      {"5e-324", NumberText::Number},     {"1.7976931348623157e308", NumberText::Number},
      {"1e400x", NumberText::NotANumber}, {"e400", NumberText::NotANumber},
  };
  for (const auto& [text, kind] : cases) {
    double v = 0.0;
    EXPECT_EQ(bqsim::readNumber(text, v), kind) << text;
  }
}

TEST(CsvRead, TableAndLineNumbers) {
  const bqtest::TempDir dir;
  // The header ends in CR LF and the rows in LF, so a carriage return left in place would show up
  // in the name "y". The third line is blank and makes no row.
  const auto file = dir.write("in.csv", "time,u,y\r\n0,1,2\n\n1,nan,-inf\n");
  const bqsim::CsvTable t = bqsim::readCsv(file);
  ASSERT_EQ(t.columns(), 3u);
  ASSERT_EQ(t.rows, 2u);
  EXPECT_EQ(t.header[2], "y");
  EXPECT_EQ(t.at(0, 2), 2.0);
  EXPECT_TRUE(std::isnan(t.at(1, 1)));
  // Rows count from 0 and file lines from 1, with blank lines included: header 1, first row 2,
  // blank 3, second row 4.
  EXPECT_EQ(t.lineOf(1), 4u);
}

TEST(CsvRead, ErrorsNameFileLineAndColumn) {
  // Each expected text is only a part of the message. A wrong field count or an overlong line is
  // placed by line alone, other faults by column too. The NUL case passes its length of 6, since a
  // plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", "bad.csv:1: the file is empty"},
      {"u,y\n1,2\n3\n", "bad.csv:3: 1 fields, the header has 2 columns"},
      {"u,y\n1,2\n3,4,5\n", "bad.csv:3: 3 fields, the header has 2 columns"},
      {"u,y\n1,2\n3,x\n", "bad.csv:3:2: 'x' is not a number"},
      {"u,y\n1,\n", "bad.csv:2:2: '' is not a number"},
      {"u,,y\n", "bad.csv:1:2: empty column name"},
      {"u\n1e400\n", "bad.csv:2:1: '1e400' is out of range: a number lies within"},
      {"u\n-1e-400\n", "bad.csv:2:1: '-1e-400' is out of range: it is nearer 0"},
      // Control bytes are shown escaped: a NUL no longer ends the message.
      {std::string("u\n1\0002\n", 6), "bad.csv:2:1: '1\\x002' is not a number: write"},
      {"u\n\x1b[2J\n", "'\\x1b[2J' is not a number"},
      {"u,\"y\"x\n", "bad.csv:1:2: text after the closing quote of a column name"},
      {"u\n" + std::string(5000, '7') + "\n",
       "bad.csv:2:1: a field of 5000 bytes, more than the 1000 a number may take: '7777"},
      {std::string(5000, 'n') + "\n", "bad.csv:1:1: a column name of 5000 bytes"},
      {"u\n" + std::string(2u << 20, '1') + "\n",
       "bad.csv:2: a line longer than 1048576 bytes, the most a line may hold"},
      {"\"u,y\n", "bad.csv:1:1: quoted column name without its closing quote"},
  };
  const bqtest::TempDir dir;
  for (const auto& [text, expected] : cases) {
    const auto file = dir.write("bad.csv", text);
    try {
      bqsim::readCsv(file);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const bqsim::Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(expected), std::string::npos) << message;
      // One short line, whatever the input held.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      // The bound covers the path of the temporary folder as well as the quoted input, which must
      // therefore be cut short for the fields of 5000 bytes.
      EXPECT_LT(message.size(), 300u) << message;
    }
  }
  EXPECT_THROW(bqsim::readCsv(dir.path() / "missing.csv"), bqsim::Error);
  try {
    bqsim::readCsv(dir.path());
    ADD_FAILURE() << "accepted a folder";
  } catch (const bqsim::Error& e) {
    EXPECT_NE(std::string(e.what()).find(": is a folder: give a CSV file"), std::string::npos)
        << e.what();
  }
}

TEST(CsvRead, ByteOrderMarkAndQuotedNames) {
  const bqtest::TempDir dir;
  // The three bytes are the UTF-8 byte order mark; left in, they would become part of the first
  // column name.
  const auto bom = dir.write("bom.csv", "\xEF\xBB\xBFtime,u\n0,1\n");
  EXPECT_EQ(bqsim::readCsv(bom).header, (std::vector<std::string>{"time", "u"}));
  // Blanks outside the quotes are dropped and those inside are kept, a comma inside does not split
  // the name, and a doubled quote stands for one.
  const auto quoted = dir.write("q.csv", " \"a,b\" ,\"say \"\"hi\"\"\",\" pad \",plain\n1,2,3,4\n");
  EXPECT_EQ(bqsim::readCsv(quoted).header,
            (std::vector<std::string>{"a,b", "say \"hi\"", " pad ", "plain"}));
}

TEST(CsvWrite, HeaderNamesRoundTripThroughQuotes) {
  const bqtest::TempDir dir;
  // A comma, a quote or a leading blank forces quoting, while colons and brackets alone do not, as
  // the last name shows.
  const std::vector<std::string> names{"time", "a,b:0[0]", "q\"x:0[0]", " pad", "plain:1[2]"};
  const auto target = dir.path() / "out.csv";
  {
    bqsim::OutputFile out(target);
    bqsim::CsvWriter writer(out, names);
    writer.row(std::vector<double>{0, 1, 2, 3, 4});
    out.commit();
  }
  EXPECT_EQ(bqtest::readFile(target).substr(0, bqtest::readFile(target).find('\n')),
            "time,\"a,b:0[0]\",\"q\"\"x:0[0]\",\" pad\",plain:1[2]");
  EXPECT_EQ(bqsim::readCsv(target).header, names);
}

TEST(CsvWrite, FileAppearsOnlyWhenComplete) {
  const bqtest::TempDir dir;
  const auto target = dir.path() / "out.csv";
  {
    bqsim::OutputFile out(target);
    bqsim::CsvWriter writer(out, std::vector<std::string>{"a", "b"});
    writer.row(std::vector<double>{1.5, std::nan("")});
    // The row has been handed over, yet nothing may exist under the target name before commit.
    EXPECT_FALSE(std::filesystem::exists(target));
  }  // abandoned: no file, no leftovers
  // The folder must be empty, not merely lack out.csv, so a working file left behind under another
  // name would fail here too.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  {
    bqsim::OutputFile out(target);
    bqsim::CsvWriter writer(out, std::vector<std::string>{"a", "b"});
    writer.row(std::vector<double>{1.5, std::nan("")});
    out.commit();
  }
  EXPECT_EQ(bqtest::readFile(target), "a,b\n1.5,nan\n");
  // A folder that does not exist is reported on construction, before any row is computed or
  // written.
  EXPECT_THROW(bqsim::OutputFile(dir.path() / "no" / "such" / "out.csv"), bqsim::Error);
}
