#include "bqsim/run_folder.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "bqsim/error.hpp"
#include "bqsim/output_file.hpp"
#include "bqsim/sweep_plan.hpp"

namespace bqsim {

namespace fs = std::filesystem;
using nlohmann::json;

Slice parseSlice(std::string_view text) {
  const auto fail = [&] {
    return Error(fmt::format(
        "--slice '{}': give I/N, slice I of N counted from 0 (0 <= I < N <= {}), e.g. 0/4",
        excerpt(text), kMaxSlices));
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) throw fail();
  const auto number = [&](std::string_view part) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) throw fail();
    return value;
  };
  const Slice slice{number(text.substr(0, slash)), number(text.substr(slash + 1))};
  if (slice.count == 0 || slice.count > kMaxSlices || slice.index >= slice.count) throw fail();
  return slice;
}

std::string planText(const SweepPlan& plan) {
  // The axes as the sweep file gives them (a seed range as its two ends),
  // never every run: the plan of the largest sweep stays small.
  json axes = json::array();
  for (const SweepAxis& axis : plan.axes) {
    json one = {{"set", axis.settings}};
    if (axis.seeds) {
      one["seeds"] = {axis.seeds->first, axis.seeds->second};
    } else {
      one["values"] = axis.values;
    }
    axes.push_back(std::move(one));
  }
  const json doc = {{"model", fs::absolute(plan.model).lexically_normal().string()},
                    {"stop", plan.stop ? json(*plan.stop) : json(nullptr)},
                    {"timeout", plan.timeout ? json(*plan.timeout) : json(nullptr)},
                    {"run_limit", plan.runLimit},
                    {"combine", plan.zip ? "zip" : "product"},
                    {"runs", plan.runCount},
                    {"axes", std::move(axes)}};
  return doc.dump(1) + "\n";
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

RunFolder::RunFolder(const fs::path& table) : path_(table.string() + ".d") {}

std::string RunFolder::runName(std::size_t run) { return fmt::format("{:06d}", run); }

fs::path RunFolder::result(std::size_t run) const {
  return path_ / (runName(run) + ".result.json");
}

fs::path RunFolder::summary(std::size_t run) const {
  return path_ / (runName(run) + ".summary.json");
}

fs::path RunFolder::partialSummary(std::size_t run) const {
  return path_ / ("." + runName(run) + ".summary.json");
}

fs::path RunFolder::log(std::size_t run) const { return path_ / (runName(run) + ".log"); }

fs::path RunFolder::sliceTable(Slice slice) const {
  return path_ / fmt::format("slice-{}-of-{}.csv", slice.index, slice.count);
}

fs::path RunFolder::slurmScript(unsigned tasks) const {
  return path_ / fmt::format("slurm-{}.sh", tasks);
}

std::optional<unsigned long> RunFolder::splitOf(const std::string& name) {
  static const std::regex kSliced(
      R"(slice-[0-9]{1,7}-of-([0-9]{1,7})\.csv(\.d)?|slurm-([0-9]{1,7})\.sh)");
  std::smatch match;
  if (!std::regex_match(name, match, kSliced)) return std::nullopt;
  return std::stoul(match[1].matched ? match[1].str() : match[3].str());
}

void RunFolder::make() const {
  std::error_code error;
  fs::create_directories(path_, error);
  if (error || !fs::is_directory(path_)) {
    throw Error(fmt::format("{}: cannot make the folder of the runs: {}", path_.string(),
                            error ? error.message() : "a file has that name"));
  }
}

bool RunFolder::holdsOtherPlan(const std::string& planned) const {
  return fs::exists(plan()) && readText(plan()) != planned;
}

void RunFolder::recordPlan(const std::string& planned) const {
  if (fs::exists(plan())) return;
  OutputFile out(plan());
  std::fwrite(planned.data(), 1, planned.size(), out.stream());
  out.commit();
}

void RunFolder::removeTemporaries() const {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path_)) {
    if (entry.path().filename().string().starts_with('.')) fs::remove(entry.path(), error);
  }
}

void RunFolder::removeTemporaries(std::size_t run) const {
  const std::string prefix = "." + runName(run);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path_)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), error);
  }
}

}  // namespace bqsim
