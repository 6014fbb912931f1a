#include "bqsim/results_table.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "bqsim/cleanup.hpp"
#include "bqsim/error.hpp"
#include "bqsim/sweep_columns.hpp"
#include "bqsim/sweep_plan.hpp"

namespace bqsim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Written beside and renamed into place, but not waited for on the disk:
// a result lost to a power cut reads as none, and its run is made again.
void writeQuickly(const fs::path& file, const std::string& text) {
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".part");
  RemoveOnSignal cleanup(temporary);
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::error_code error;
  if (out) fs::rename(temporary, file, error);
  if (!out || error) {
    fs::remove(temporary, error);
    throw Error(fmt::format("{}: cannot write the run's result: {}", file.string(),
                            error ? error.message() : std::strerror(errno)));
  }
  cleanup.release();
}

// The last line a run wrote on standard error, which names what went wrong.
std::string lastLine(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last.size() > 300 ? last.substr(0, 300) : last;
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

json rowFigures(const json& doc);

// What became of a run, from how it ended and the summary it left.
json outcome(bool killed, int status, const fs::path& summary, const fs::path& log) {
  json result;
  result["exit"] = nullptr;
  result["signal"] = nullptr;
  if (killed) {
    result["status"] = "timed out";
    result["what"] = "stopped by the sweep's run_limit";
  } else if (WIFSIGNALED(status)) {
    result["status"] = "crashed";
    result["signal"] = WTERMSIG(status);
    const std::string last = lastLine(log);
    result["what"] = last.empty() ? fmt::format("ended by signal {} ({})", WTERMSIG(status),
                                                strsignal(WTERMSIG(status)))
                                  : last;
  } else {
    const int code = WEXITSTATUS(status);
    result["exit"] = code;
    if (code == 0) {
      // The table of every step is the bulk of a summary and no column.
      const json doc = json::parse(
          readText(summary),
          [](int depth, json::parse_event_t event, const json& parsed) {
            return !(depth == 2 && event == json::parse_event_t::key && parsed == "steps");
          },
          false);
      if (!doc.is_discarded()) result["figures"] = rowFigures(doc);
      if (doc.is_discarded()) {
        result["status"] = "failed";
        result["what"] = "the run left no readable summary";
      } else if (!doc["non_finite"].empty()) {
        result["status"] = "non-finite";
        const json& first = doc["non_finite"][0];
        result["what"] = fmt::format("{} first non-finite at t = {}",
                                     first["signal"].get<std::string>(), cell(first["t"]));
      } else {
        result["status"] = "ok";
        result["what"] = "";
      }
    } else {
      result["status"] = code == 124 ? "timed out" : "failed";
      result["what"] = lastLine(log);
    }
  }
  return result;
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

// The table's columns of one run from its summary (null: none), by column
// name; kept in the run's result so that the table needs only those.
json rowFigures(const json& doc) {
  json figures = json::object();
  for (const SweepColumn& column : sweepColumns()) {
    const json::json_pointer where(column.pointer);
    figures[column.name] = doc.contains(where) ? doc.at(where) : json();
  }
  return figures;
}

std::vector<std::string> figureColumns() {
  std::vector<std::string> columns;
  for (const SweepColumn& column : sweepColumns()) columns.push_back(column.name);
  return columns;
}

// A run's record when it is whole and of this run of the plan: its index,
// its settings and the fields the table reads; none for anything else,
// which is a run still to make.
std::optional<json> readRecord(const fs::path& file, std::size_t run, const PlannedRun& planned) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  json r = json::parse(readText(file), nullptr, false);
  const auto textAt = [&](const char* key) { return r.contains(key) && r[key].is_string(); };
  const auto numberOrNone = [&](const char* key) {
    return r.contains(key) && (r[key].is_null() || r[key].is_number_integer());
  };
  if (!r.is_object() || !textAt("status") || !textAt("what") || !numberOrNone("exit")) {
    return std::nullopt;
  }
  if (!r.contains("run") || !r["run"].is_number_unsigned() || r["run"].get<std::size_t>() != run) {
    return std::nullopt;
  }
  if (!r.contains("overrides") || r["overrides"] != json(planned.overrides)) return std::nullopt;
  if (r.contains("figures") && !r["figures"].is_object()) return std::nullopt;
  return r;
}

}  // namespace

bool recordOutcome(const RunFolder& folder, std::size_t run, const PlannedRun& planned, bool killed,
                   int status) {
  json result = outcome(killed, status, folder.summary(run), folder.log(run));
  result["run"] = run;
  result["overrides"] = planned.overrides;
  writeQuickly(folder.result(run), result.dump(1) + "\n");
  return result["status"] != "ok";
}

std::optional<std::string> recordedStatus(const RunFolder& folder, std::size_t run,
                                          const PlannedRun& planned) {
  const std::optional<json> r = readRecord(folder.result(run), run, planned);
  if (!r) return std::nullopt;
  return (*r)["status"].get<std::string>();
}

std::string resultsTable(const SweepPlan& plan, const std::vector<std::size_t>& runs,
                         const std::function<RunFolder(std::size_t)>& folderOf,
                         std::vector<SweepPoint>& points) {
  const std::vector<std::string> columns = figureColumns();
  std::string text = "run";
  for (const std::string& axis : plan.axisNames) text += "," + quoted(axis);
  text += ",status,exit,what";
  for (const std::string& c : columns) text += "," + c;
  text += "\n";
  for (const std::size_t i : runs) {
    const RunFolder folder = folderOf(i);
    const std::optional<json> record = readRecord(folder.result(i), i, plan.run(i));
    if (!record) {
      throw Error(fmt::format(
          "{}: no readable result of run {} (damaged, or of another run): start the sweep again "
          "to make it",
          folder.result(i).string(), i));
    }
    const json& result = *record;
    std::string row = std::to_string(i);
    const PlannedRun run = plan.run(i);
    for (const std::string& v : run.values) row += "," + quoted(v);
    row += "," + quoted(result["status"].get<std::string>()) + "," + cell(result["exit"]) + "," +
           quoted(result["what"].get<std::string>());
    const std::string status = result["status"].get<std::string>();
    json figures;
    if (result.contains("figures")) {
      figures = result["figures"];
    } else {
      // A result kept without its figures: they come from the summary.
      json doc;
      if (status == "ok" || status == "non-finite") {
        doc = json::parse(readText(folder.summary(i)), nullptr, false);
      }
      figures = rowFigures(doc);
    }
    for (const std::string& c : columns) row += "," + quoted(cell(at(figures, {c.c_str()})));
    points.push_back({run.values, status, figure(at(figures, {"critical_gain_error"})),
                      !at(figures, {"within_1pct_hit"}).is_null()});
    text += row + "\n";
  }
  return text;
}

std::string resultsTable(const SweepPlan& plan, const std::vector<std::size_t>& runs,
                         const std::function<RunFolder(std::size_t)>& folderOf) {
  std::vector<SweepPoint> points;
  return resultsTable(plan, runs, folderOf, points);
}

}  // namespace bqsim
