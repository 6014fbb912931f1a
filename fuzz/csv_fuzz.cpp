// The CSV reader and the number reader on arbitrary bytes. Besides the
// sanitizers, it checks what callers rely on: a table's shape, a refusal that
// names the file, and numbers that read back bit for bit once formatted.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "support.hpp"

namespace {

void checkRoundTrip(double value) {
  const std::string text = bqsim::formatNumber(value);
  double back = 0.0;
  if (!bqsim::parseNumber(text, back)) {
    bqfuzz::fail(fmt::format("formatNumber wrote '{}', which parseNumber refuses", text));
  }
  const bool same =
      std::isnan(value) ? std::isnan(back) : std::memcmp(&value, &back, sizeof value) == 0;
  if (!same) bqfuzz::fail(fmt::format("'{}' reads back as {}, not {}", text, back, value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A folder per input: a killed or crashed run leaves at most one behind.
  const bqfuzz::ScratchFolder scratch;
  const std::span<const std::uint8_t> bytes(data, size);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  double value = 0.0;
  if (bqsim::parseNumber(text, value)) checkRoundTrip(value);

  const auto file = scratch.write("input.csv", bytes);
  try {
    const bqsim::CsvTable table = bqsim::readCsv(file);
    if (table.values.size() != table.rows * table.columns() ||
        table.lineNumbers.size() != table.rows) {
      bqfuzz::fail(fmt::format("a table of {} rows and {} columns holds {} values, {} lines",
                               table.rows, table.columns(), table.values.size(),
                               table.lineNumbers.size()));
    }
    for (const double v : table.values) checkRoundTrip(v);
  } catch (const bqsim::Error& e) {
    if (std::string_view(e.what()).rfind(file.string(), 0) != 0) {
      bqfuzz::fail(fmt::format("a refusal that does not name the file: {}", e.what()));
    }
  }
  return 0;
}
