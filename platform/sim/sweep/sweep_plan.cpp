/*
 * Turns the TOML text of a sweep file into a SweepPlan, and works out the overrides of any one run
 * from its index. loadSweep reads the file, planSweep parses it, and planTable checks the keys,
 * reads each axis and counts the runs. Random draws are made once, while the axis is read, and
 * kept as text; a seeds range is kept as its two ends. The plan holds axes and a count, not a list
 * of runs, so SweepPlan::run can give a run without those before it.
 */
#include "bqsim/sweep_plan.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <cmath>
#include <random>
#include <sstream>

#include "bqsim/error.hpp"
#include "bqsim/input_file.hpp"
#include "bqsim/model.hpp"
#include "bqsim/override_name.hpp"
#include "bqsim/toml_keys.hpp"
#include "bqsim/toml_parse.hpp"

namespace bqsim {

namespace {

namespace fs = std::filesystem;

// The most values one axis may have, and runs one sweep may have.
constexpr std::uint64_t kMostValues = 1000000;
constexpr std::size_t kMostRuns = 10000000;

std::string where(const fs::path& file, const toml::node& node) {
  const toml::source_position p = node.source().begin;
  return fmt::format("{}:{}:{}", file.string(), p.line, p.column);
}

// A number as the shortest text that reads back to the same double.
std::string numberText(double v) {
  std::string text = fmt::format("{}", v);
  // A text with no point, exponent or n would read back as an integer, so 3 becomes 3.0; the n
  // leaves inf and nan as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// A TOML value as --set reads it back.
std::string valueText(const toml::node& node, const fs::path& file) {
  if (const auto* v = node.as_floating_point()) return numberText(v->get());
  if (const auto* v = node.as_integer()) return std::to_string(v->get());
  if (const auto* v = node.as_boolean()) return v->get() ? "true" : "false";
  if (const auto* v = node.as_string()) {
    std::ostringstream text;
    // Streaming the node writes the string quoted and escaped, as TOML needs it, where get would
    // give the bare text.
    text << *v;
    return text.str();
  }
  if (const auto* array = node.as_array()) {
    std::string text = "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) text += ", ";
      text += valueText(*array->get(i), file);
    }
    return text + "]";
  }
  throw Error(fmt::format("{}: a value must be a number, boolean, string or array of them",
                          where(file, node)));
}

// An integer such as 3 is taken as 3.0. The error gives the position of the axis's draw, because a
// missing key has no place of its own.
double requireNumber(const toml::table& axis, std::string_view key, const fs::path& file,
                     const toml::node& at) {
  const toml::node* node = axis.get(key);
  const auto v = node != nullptr ? node->value<double>() : std::nullopt;
  if (!v || !std::isfinite(*v)) {
    throw Error(fmt::format("{}: the axis needs '{}', a finite number", where(file, at), key));
  }
  return *v;
}

std::int64_t requireInteger(const toml::table& axis, std::string_view key, const fs::path& file,
                            const toml::node& at) {
  const toml::node* node = axis.get(key);
  // is_integer refuses 5.0, whatever value would make of it.
  const auto v = node != nullptr && node->is_integer() ? node->value<std::int64_t>() : std::nullopt;
  if (!v) throw Error(fmt::format("{}: the axis needs '{}', an integer", where(file, at), key));
  return *v;
}

// Checks the keys, then the settings, then that there is one kind of values, before it reads them.
// values and draw fill out.values; seeds sets out.seeds, by which SweepAxis::size and value tell
// the two apart.
SweepAxis readAxis(const toml::table& axis, const fs::path& file) {
  constexpr std::string_view kKeys[] = {"set", "values", "seeds", "draw",
                                        "low", "high",   "count", "seed"};
  refuseUnknownKeys(axis, kKeys, "of an axis",
                    "give set, and values, seeds or draw with low, high, count and seed");
  SweepAxis out;
  const toml::node* set = axis.get("set");
  if (set != nullptr && set->is_string()) out.settings.push_back(*set->value<std::string>());
  if (set != nullptr && set->is_array()) {
    for (const toml::node& name : *set->as_array()) {
      if (!name.is_string()) break;
      out.settings.push_back(*name.value<std::string>());
    }
    // A name that is no string ended the loop early, and clearing the partly read list sends it to
    // the error below.
    if (out.settings.size() != set->as_array()->size()) out.settings.clear();
  }
  if (out.settings.empty()) {
    throw Error(fmt::format("{}: an axis needs 'set', a setting BLOCK.KEY or a list of them",
                            where(file, axis)));
  }
  for (const std::string& name : out.settings) {
    if (!parseOverrideName(name)) {
      throw Error(
          fmt::format("{}: set '{}': name a setting as BLOCK.KEY, or {}, or a variable of the "
                      "model's [variables]",
                      where(file, *set), excerpt(name, 80), modelOverridesText("")));
    }
  }
  const int kinds = (axis.contains("values") ? 1 : 0) + (axis.contains("seeds") ? 1 : 0) +
                    (axis.contains("draw") ? 1 : 0);
  if (kinds != 1) {
    throw Error(
        fmt::format("{}: an axis takes exactly one of values, seeds or draw", where(file, axis)));
  }
  if (const toml::node* values = axis.get("values")) {
    const toml::array* list = values->as_array();
    if (list == nullptr || list->empty()) {
      throw Error(
          fmt::format("{}: 'values' must be a list of at least one value", where(file, *values)));
    }
    for (const toml::node& v : *list) out.values.push_back(valueText(v, file));
  } else if (const toml::node* seeds = axis.get("seeds")) {
    const toml::array* range = seeds->as_array();
    const auto first = range != nullptr && range->size() == 2
                           ? range->get(0)->value_exact<std::int64_t>()
                           : std::nullopt;
    const auto last = range != nullptr && range->size() == 2
                          ? range->get(1)->value_exact<std::int64_t>()
                          : std::nullopt;
    if (!first || !last || *last < *first) {
      throw Error(fmt::format("{}: 'seeds' is [FIRST, LAST], integers with FIRST <= LAST",
                              where(file, *seeds)));
    }
    // Counted unsigned: LAST - FIRST of any two int64 fits, and LAST may be
    // the largest int64, past which a signed counter cannot step.
    const std::uint64_t span =
        static_cast<std::uint64_t>(*last) - static_cast<std::uint64_t>(*first);
    // span is one less than the number of values: [1, 1000000] has span 999999 and passes, [0,
    // 1000000] is refused.
    if (span >= kMostValues) {
      throw Error(
          fmt::format("{}: 'seeds' = [{}, {}] is more than the {} values an axis may "
                      "have: narrow the range",
                      where(file, *seeds), *first, *last, kMostValues));
    }
    out.seeds = std::pair{*first, *last};
  } else {
    const toml::node& draw = *axis.get("draw");
    const std::string kind = draw.value<std::string>().value_or("");
    if (kind != "uniform" && kind != "log-uniform") {
      throw Error(fmt::format("{}: 'draw' is \"uniform\" or \"log-uniform\"", where(file, draw)));
    }
    const double low = requireNumber(axis, "low", file, draw);
    const double high = requireNumber(axis, "high", file, draw);
    const std::int64_t count = requireInteger(axis, "count", file, draw);
    const std::int64_t seed = requireInteger(axis, "seed", file, draw);
    const bool log = kind == "log-uniform";
    // Equal ends are refused too, and a log draw needs low above 0 to have a logarithm.
    if (!(low < high) || (log && !(low > 0.0))) {
      throw Error(fmt::format("{}: a {} draw needs {}low < high", where(file, draw), kind,
                              log ? "0 < " : ""));
    }
    if (count < 1 || static_cast<std::uint64_t>(count) > kMostValues) {
      throw Error(fmt::format("{}: 'count' must be 1 to {}", where(file, draw), kMostValues));
    }
    // A negative seed wraps and is allowed. Each value takes one step of the generator, so a
    // larger count keeps the earlier values and adds to them.
    std::mt19937_64 bits(static_cast<std::uint64_t>(seed));
    for (std::int64_t i = 0; i < count; ++i) {
      const double u = unitDraw(bits());
      // With low 1, high 100 and u 0.5 the log draw gives 10, the uniform one 50.5.
      const double v = log ? std::exp(std::log(low) + (std::log(high) - std::log(low)) * u)
                           : low + (high - low) * u;
      out.values.push_back(numberText(v));
    }
  }
  return out;
}

// An absent key is allowed and gives nothing, but a written 0 is refused.
std::optional<double> positive(const toml::table& sweep, std::string_view key,
                               const fs::path& file) {
  const toml::node* node = sweep.get(key);
  if (node == nullptr) return std::nullopt;
  const auto v = node->value<double>();
  if (!v || !std::isfinite(*v) || *v <= 0.0) {
    throw Error(
        fmt::format("{}: '{}' must be a finite number greater than 0", where(file, *node), key));
  }
  return v;
}

}  // namespace

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result is
// at least 0 and below 1: 2^63 gives 2^52 / 2^53 = 0.5.
double unitDraw(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

// [-2, 1] gives 3 + 1 = 4; the limit in readAxis keeps the + 1 from overflowing.
std::size_t SweepAxis::size() const {
  if (!seeds) return values.size();
  return static_cast<std::size_t>(static_cast<std::uint64_t>(seeds->second) -
                                  static_cast<std::uint64_t>(seeds->first)) +
         1;
}

// k must be below size(): values.at throws past the end, but a seeds axis would go on past LAST.
std::string SweepAxis::value(std::size_t k) const {
  if (!seeds) return values.at(k);
  // FIRST + k wraps in unsigned arithmetic and lands within [FIRST, LAST].
  return std::to_string(static_cast<std::int64_t>(static_cast<std::uint64_t>(seeds->first) + k));
}

// Zipped axes all take value i. In a product i is split like a number whose digits have the sizes
// of the axes, the last axis changing fastest: with sizes 2 and 3, run 4 takes 4 % 3 = 1 from the
// last axis and 4 / 3 = 1 from the first.
PlannedRun SweepPlan::run(std::size_t i) const {
  PlannedRun out;
  std::vector<std::size_t> pick(axes.size(), i);
  if (!zip) {
    std::size_t rest = i;
    for (std::size_t a = axes.size(); a-- > 0;) {
      pick[a] = rest % axes[a].size();
      rest /= axes[a].size();
    }
  }
  for (std::size_t a = 0; a < axes.size(); ++a) {
    std::string value = axes[a].value(pick[a]);
    // Settings of one axis share its value, so overrides has an entry per setting and values an
    // entry per axis.
    for (const std::string& s : axes[a].settings) out.overrides.push_back(s + "=" + value);
    out.values.push_back(std::move(value));
  }
  return out;
}

namespace {

SweepPlan planTable(const toml::table& sweep, const fs::path& file) {
  constexpr std::string_view kKeys[] = {"model", "stop", "combine", "timeout", "run_limit", "axis"};
  refuseUnknownKeys(sweep, kKeys, "",
                    "a sweep has model, stop, combine, timeout, run_limit and [[axis]]");
  SweepPlan plan;
  const auto model = sweep["model"].value<std::string>();
  if (!model || model->empty()) {
    throw Error(fmt::format("{}: a sweep needs 'model', the model file it varies", file.string()));
  }
  // A relative model path counts from the sweep file's directory, not from the working directory.
  plan.model = fs::path(*model).is_absolute() ? fs::path(*model) : file.parent_path() / *model;
  plan.stop = positive(sweep, "stop", file);
  plan.timeout = positive(sweep, "timeout", file);
  // positive refuses 0, so 0.0 can only mean that no run_limit was given.
  plan.runLimit = positive(sweep, "run_limit", file).value_or(0.0);
  const std::string combine = sweep["combine"].value<std::string>().value_or("product");
  if (combine != "product" && combine != "zip") {
    throw Error(
        fmt::format("{}: 'combine' is \"product\" or \"zip\"", where(file, *sweep.get("combine"))));
  }
  std::vector<SweepAxis>& axes = plan.axes;
  if (const toml::node* list = sweep.get("axis")) {
    const toml::array* array = list->as_array();
    if (array == nullptr || !array->is_array_of_tables()) {
      throw Error(fmt::format("{}: write each axis as an [[axis]] table", where(file, *list)));
    }
    for (const toml::node& axis : *array) axes.push_back(readAxis(*axis.as_table(), file));
  }
  // Joined names such as a.x+b.y are split at the plus again by the plot's choice of axes.
  for (const SweepAxis& axis : axes) {
    std::string name;
    for (const std::string& s : axis.settings) name += (name.empty() ? "" : "+") + s;
    plan.axisNames.push_back(name);
  }
  plan.zip = combine == "zip";
  if (plan.zip) {
    // Run i needs value i of each axis, so a shorter one would have none for the last runs.
    for (const SweepAxis& axis : axes) {
      if (axis.size() != axes.front().size()) {
        throw Error(fmt::format(
            "{}: zipped axes must have as many values each: {} has {}, {} has {}", file.string(),
            plan.axisNames.front(), axes.front().size(),
            plan.axisNames[static_cast<std::size_t>(&axis - axes.data())], axis.size()));
      }
    }
    plan.runCount = axes.empty() ? 1 : axes.front().size();
  } else {
    for (const SweepAxis& axis : axes) {
      // Counts on from the value runCount starts with, which must be 1. Checked after each axis,
      // so what enters the next step is at most 10000000.
      plan.runCount *= axis.size();
      if (plan.runCount > kMostRuns) {
        throw Error(
            fmt::format("{}: the product of the axes exceeds {} runs", file.string(), kMostRuns));
      }
    }
  }
  return plan;
}

}  // namespace

// The file is not opened here: its path serves the messages and a relative model path.
SweepPlan planSweep(std::string_view text, const fs::path& file) {
  toml::table table;
  try {
    table = parseToml(text, file.string());
  } catch (const toml::parse_error& e) {
    throw Error(fmt::format("{}:{}:{}: {}", file.string(), e.source().begin.line,
                            e.source().begin.column, excerpt(e.description(), 200)));
  }
  return planTable(table, file);
}

SweepPlan loadSweep(const fs::path& file) {
  // A sweep file is read again on resume and by each slice: a pipe or a
  // device could not give the same text twice.
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  // A missing file and a directory pass this check and are left to readInputFile.
  if (!error && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
    throw Error(
        fmt::format("{}: is no regular file (a device, pipe or socket): give the sweep "
                    "file (.toml) itself",
                    file.string()));
  }
  return planSweep(readInputFile(file, ModelLimits{}.fileBytes, "sweep file"), file);
}

}  // namespace bqsim
