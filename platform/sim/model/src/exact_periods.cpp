// A run that would compare an estimate at one period with a process
// discretised at another is refused before it starts.
#include "exact_periods.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

#include "bqsim/error.hpp"

namespace bqsim::modelfile {

// Compares samplePeriod() of the estimate and critical blocks with the process block's, gathers
// every block that differs, and puts them in one Error whose last part is a fix suited to how the
// periods were written.
void refuseMixedPeriods(const Model& model, const ModelRoles& roles,
                        const std::vector<VariableUse>& uses) {
  const bool loop = roles.loop.present;
  const int process = loop ? roles.loop.process : roles.identify.process;
  // A negative index means there is no process to compare with. The roles may name any block as
  // process, and one of another type ends the check here.
  if (process < 0 || model.blocks[static_cast<std::size_t>(process)].type != "process") return;
  std::vector<int> readers;  // blocks whose T enters the compared figures
  const PortRef* estimate = loop ? &roles.loop.estimate : &roles.identify.estimate;
  const PortRef* critical =
      loop ? &roles.loop.critical : (roles.identify.critical ? &*roles.identify.critical : nullptr);
  for (const PortRef* ref : {estimate, critical}) {
    // [loop] may leave out estimate and critical, and a reference without a block is skipped.
    if (ref != nullptr && ref->block >= 0) readers.push_back(ref->block);
  }
  const BlockRecord& plant = model.blocks[static_cast<std::size_t>(process)];
  const double period = plant->samplePeriod();
  std::vector<std::string> differing;
  std::vector<std::string> variables;
  // Keeps each variable once, in the order found: two blocks that both take T from one variable
  // give one entry.
  const auto variableOf = [&](const std::string& block, const std::string& key) {
    for (const VariableUse& use : uses) {
      if (use.block == block && use.key == key &&
          std::find(variables.begin(), variables.end(), use.variable) == variables.end()) {
        variables.push_back(use.variable);
      }
    }
  };
  for (const int b : readers) {
    const BlockRecord& reader = model.blocks[static_cast<std::size_t>(b)];
    // Exact comparison, without tolerance: 0.1 against 0.1000001 counts as different.
    if (reader->samplePeriod() == period) continue;
    differing.push_back(
        fmt::format("block '{}' has T = {}", reader->name(), reader->samplePeriod()));
    // An S-function's variable is looked up under its parameters key, another block's under
    // period.
    variableOf(reader->name(), reader.type == "sfunction" ? "parameters" : "period");
  }
  if (differing.empty()) return;
  // The variable the process's period came from, if any, for the fix.
  std::string own;
  for (const VariableUse& use : uses) {
    const bool plantPeriod = use.block == plant->name() && use.key == "period";
    const bool basePeriod = use.block.empty() && use.key == "period" && period == model.basePeriod;
    // A variable on the process's own period wins wherever it stands in the list; one on the
    // model's period only fills a gap, and only when the process runs at exactly that period.
    if (plantPeriod || (basePeriod && own.empty())) own = use.variable;
  }
  std::string fix;
  // With the process at 0.5 and an estimator whose 1 came from variable T, the hint reads --set
  // T=0.5.
  if (!variables.empty()) {
    fix = fmt::format("set the variable{} instead, as in --set {}={}",
                      variables.size() == 1 ? "" : "s", variables.front(), period);
  } else if (!own.empty()) {
    fix = fmt::format("give {} the period's variable: write parameters = \"{}\"",
                      differing.size() == 1 ? "that block" : "those blocks", own);
  } else {
    fix = fmt::format(
        "give them one period through a variable: put T = {} under [variables] and write "
        "period = \"T\" and parameters = \"T\"",
        period);
  }
  throw Error(fmt::format(
      "{}: block '{}' samples every {} but {}, and the summary compares against the process "
      "discretised at one period: {}",
      plant.place, plant->name(), period, fmt::join(differing, " and "), fix));
}

}  // namespace bqsim::modelfile
