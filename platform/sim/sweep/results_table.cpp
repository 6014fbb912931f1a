#include "bqsim/results_table.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "bqsim/child_process.hpp"
#include "bqsim/error.hpp"
#include "bqsim/escape.hpp"
#include "bqsim/record_index.hpp"
#include "bqsim/run_folder.hpp"
#include "bqsim/sweep_columns.hpp"
#include "bqsim/sweep_plan.hpp"

namespace bqsim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The end of a run's standard error, at most kStderrTail bytes from the
// start of a line.
std::string stderrTail(const fs::path& log) {
  const FileDescriptor fd(open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::size_t from = size > kStderrTail ? size - kStderrTail : 0;
  std::string text(size - from, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (from > 0) {
    const std::size_t line = text.find('\n');
    text.erase(0, line == std::string::npos ? 0 : line + 1);
  }
  return text;
}

// What a run said went wrong: its last message whole, from the last line
// bqsim starts ("bqsim: ...") to the end, over as many lines as a block's
// text took; else its last line.
std::string errorText(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t from = text.rfind("\nbqsim: ");
  if (from == std::string::npos && !text.starts_with("bqsim: ")) from = text.rfind('\n');
  return from == std::string::npos ? text : text.substr(from + 1);
}

// One cell: a number as the shortest text that reads back the same,
// "nan"/"inf" as the summary writes them, nothing for none.
std::string cell(const json& v) {
  if (v.is_null()) return "";
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The table's columns of one run from its summary (null: none), by column
// name; kept in the run's record so that the table needs only those.
json rowFigures(const json& doc) {
  json figures = json::object();
  for (const SweepColumn& column : sweepColumns()) {
    const json::json_pointer where(column.pointer);
    figures[column.name] = doc.contains(where) ? doc.at(where) : json();
  }
  return figures;
}

std::string quoted(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

const json& at(const json& doc, std::initializer_list<const char*> path) {
  static const json none;
  const json* node = &doc;
  for (const char* key : path) {
    if (!node->is_object() || !node->contains(key)) return none;
    node = &(*node)[key];
  }
  return *node;
}

// A number of the summary: NaN for the text of a non-finite one.
std::optional<double> figure(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::nan("");
  return std::nullopt;
}

}  // namespace

RunRecord runOutcome(std::size_t run, const PlannedRun& planned, bool killed, int status,
                     const fs::path& summary, const fs::path& log) {
  RunRecord r;
  r.run = run;
  r.overrides = planned.overrides;
  r.stderrTail = stderrTail(log);
  r.figures = "{}";
  if (killed) {
    r.status = "timed out";
    r.what = "stopped by the sweep's run_limit";
  } else if (WIFSIGNALED(status)) {
    r.status = "crashed";
    r.signal = WTERMSIG(status);
    const std::string said = errorText(r.stderrTail);
    r.what = said.empty() ? fmt::format("ended by signal {} ({})", WTERMSIG(status),
                                        strsignal(WTERMSIG(status)))
                          : said;
  } else {
    const int code = WEXITSTATUS(status);
    r.exit = code;
    if (code == 0) {
      // The table of every step is the bulk of a summary and no column.
      std::string text;
      if (const FileDescriptor fd(open(summary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); fd) {
        text = readToEnd(fd.get());
      }
      const json doc = json::parse(
          text,
          [](int depth, json::parse_event_t event, const json& parsed) {
            return !(depth == 2 && event == json::parse_event_t::key && parsed == "steps");
          },
          false);
      if (doc.is_discarded()) {
        r.status = "failed";
        r.what = "the run left no readable summary";
      } else {
        // Kept as the summary's numbers are, so that each reads back the same.
        r.figures = rowFigures(doc).dump();
        if (!doc["non_finite"].empty()) {
          r.status = "non-finite";
          const json& first = doc["non_finite"][0];
          r.what = fmt::format("{} first non-finite at t = {}", first["signal"].get<std::string>(),
                               cell(first["t"]));
        } else {
          r.status = "ok";
        }
      }
    } else {
      r.status = code == 124 ? "timed out" : "failed";
      r.what = errorText(r.stderrTail);
    }
  }
  return r;
}

TableCounts writeResultsTable(const SweepPlan& plan, RecordIndex& index, std::FILE* out,
                              std::vector<SweepPoint>* points) {
  std::vector<std::string> columns;
  for (const SweepColumn& column : sweepColumns()) columns.push_back(column.name);
  std::string text = "run";
  for (const std::string& axis : plan.axisNames) text += "," + quoted(axis);
  text += ",status,exit,what";
  for (const std::string& c : columns) text += "," + c;
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  TableCounts counts;
  for (std::size_t position = 0; position < index.runs(); ++position) {
    const std::size_t i = index.run(position);
    const RunRecord record = index.read(i);
    const PlannedRun run = plan.run(i);
    std::string row = std::to_string(i);
    for (const std::string& v : run.values) row += "," + quoted(v);
    row += "," + quoted(record.status) + "," + (record.exit ? std::to_string(*record.exit) : "") +
           "," + quoted(escapeControls(record.what));
    const json figures = json::parse(record.figures, nullptr, false);
    for (const std::string& c : columns) row += "," + quoted(cell(at(figures, {c.c_str()})));
    row += "\n";
    std::fwrite(row.data(), 1, row.size(), out);
    ++counts.rows;
    counts.failed += record.status == "failed" ? 1 : 0;
    counts.crashed += record.status == "crashed" ? 1 : 0;
    counts.timedOut += record.status == "timed out" ? 1 : 0;
    counts.nonFinite += record.status == "non-finite" ? 1 : 0;
    if (points != nullptr) {
      points->push_back({run.values, record.status, figure(at(figures, {"critical_gain_error"})),
                         !at(figures, {"within_1pct_hit"}).is_null()});
    }
  }
  return counts;
}

}  // namespace bqsim
