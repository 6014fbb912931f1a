// Reads the model's `solver` setting.
#include "solver_settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "bqsim/error.hpp"
#include "bqsim/toml_keys.hpp"
#include "toml_helpers.hpp"

namespace bqsim::modelfile {

namespace {

// Steps between two hits beyond which a run would seem to hang.
constexpr double kMostSteps = 1e6;

// A node that is not text passes its description on as the name, so solver = 3 is looked up as
// "the integer 3" at the node's own place.
SolverKind kindOf(const toml::node& node) {
  return solverNamed(node.value<std::string>().value_or(describe(node)), where(node));
}

double positive(const toml::node& node, std::string_view key, std::string_view example) {
  const auto value = asNumber(node);
  // TOML can spell inf and nan, and nan <= 0.0 is false, so the comparison alone would let nan
  // through.
  if (!value || !std::isfinite(*value) || *value <= 0.0) {
    throw Error(fmt::format("{}: solver.{} must be a finite number above 0, as in {}, not {}",
                            where(node), key, example, describe(node)));
  }
  return *value;
}

}  // namespace

SolverSettings readSolverSettings(const toml::node& node, double period) {
  SolverSettings settings;
  const toml::table* table = node.as_table();
  // The short form, solver = "ode4", sets the kind alone; step and tolerances keep the defaults of
  // SolverSettings.
  if (table == nullptr) {
    settings.kind = kindOf(node);
    return settings;
  }
  constexpr std::string_view kKeys[] = {"name", "step", "rtol", "atol"};
  refuseUnknownKeys(*table, kKeys, "in [solver]",
                    "the solver has name, step (ode4, ode1), rtol and atol (ode45)");
  const toml::node* name = table->get("name");
  if (name == nullptr) {
    throw Error(
        fmt::format("{}: the solver table needs a name, as in name = \"ode4\"", where(*table)));
  }
  settings.kind = kindOf(*name);
  const bool variable = variableStep(settings.kind);
  for (const std::string_view key : {"step", "rtol", "atol"}) {
    const toml::node* value = table->get(key);
    if (value == nullptr) continue;
    // The two sides agree exactly when the key does not fit the solver: step with a variable-step
    // kind, or rtol or atol with a fixed-step one.
    if ((key == "step") == variable) {
      throw Error(fmt::format(
          "{}: solver \"{}\" takes no {}: a fixed-step solver (ode4, ode1) takes step, the "
          "variable-step ode45 takes rtol and atol",
          where(*value), solverName(settings.kind), key));
    }
    if (key == "rtol") settings.rtol = positive(*value, key, "rtol = 1e-6");
    if (key == "atol") settings.atol = positive(*value, key, "atol = 1e-9");
    if (key != "step") continue;
    settings.step = positive(*value, key, fmt::format("step = {}", period / 10.0));
    // A whole number of steps between hits, within rounding.
    const double count = std::round(period / settings.step);
    // With period 0.1, step 0.03 gives 3.33, rounded to 3; 3 * 0.03 misses the period by 0.01, so
    // it is refused and 0.1 / 3 suggested. Step 0.25 gives 0.4, rounded to 0, where max(1.0, ...)
    // keeps the suggestion from dividing by zero.
    if (count < 1.0 || std::fabs(count * settings.step - period) > 1e-9 * period) {
      throw Error(fmt::format(
          "{}: solver.step {} must be a whole fraction of the period {}, as in step = {}",
          where(*value), settings.step, period, period / std::max(1.0, std::ceil(count))));
    }
    // A step can divide the period evenly and still be far too short: 1e-9 in a period of 0.1
    // makes 1e8 steps. Exactly kMostSteps is accepted.
    if (count > kMostSteps) {
      throw Error(
          fmt::format("{}: solver.step {} makes more than {:g} steps a period: take a "
                      "longer step, or solver = \"ode45\"",
                      where(*value), settings.step, kMostSteps));
    }
  }
  return settings;
}

}  // namespace bqsim::modelfile
