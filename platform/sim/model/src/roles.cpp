/*
 * Turns the [loop], [identify] and [plot] tables into port references and block indices for the
 * summary and the plot. readRoles calls one reader for each table present; a reader refuses
 * unknown keys, resolves "block:port" texts through port and passes each signal to add. The first
 * two also check signal widths. [identify] refuses a model with [loop], and [plot] a model with
 * either, so a model that passes has at most one of the three. Roles are filled along the way, so
 * an Error can leave them partly set.
 */
#include "roles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "bqsim/error.hpp"
#include "bqsim/toml_keys.hpp"
#include "builder.hpp"
#include "toml_helpers.hpp"

namespace bqsim::modelfile {

namespace {

// The closed loop: setpoint, output, control, estimate and critical pair,
// and the process and the times the step metrics count.
void readLoop(const toml::node& node, const Model& model, LoopRoles& loopRoles,
              const LogSignal& add) {
  const toml::table& loop = requireTable(node, "loop");
  loopRoles.present = true;
  // One row drives the known keys, the width check and the error text of a role; ref points into
  // loopRoles, where the result is stored.
  struct Role {
    std::string_view key;
    PortRef* ref;
    int width;
    std::string_view holds;
  };
  // The order of the rows is the order in which signals reach add.
  const Role roles[] = {{"setpoint", &loopRoles.setpoint, 1, "the setpoint"},
                        {"output", &loopRoles.output, 1, "the process output"},
                        {"control", &loopRoles.control, 1, "the control signal"},
                        {"estimate", &loopRoles.estimate, 6, "b0, b1, b2, a1, a2, a3"},
                        {"critical", &loopRoles.critical, 2, "the critical gain and period"},
                        // Last: logged where a [log] of the process input put it before.
                        {"input", &loopRoles.input, 1, "the process input"}};
  std::vector<std::string_view> known;
  for (const Role& role : roles) known.push_back(role.key);
  known.insert(known.end(), {"process", "evaluate"});
  refuseUnknownKeys(loop, known, "in [loop]",
                    "it names setpoint, output, control, input, estimate, critical, process and "
                    "evaluate");
  // A loop of one's own needs only its setpoint and output; the self-tuning
  // roles come as a pair, since the summary reads the gain beside the model.
  const bool estimate = loop.contains("estimate");
  // True when exactly one of the two is there, and the message then points at that one.
  if (estimate != loop.contains("critical")) {
    throw Error(
        fmt::format("{}: [loop] names {} without {}: give both for a self-tuning loop, or neither",
                    where(*loop.get(estimate ? "estimate" : "critical")),
                    estimate ? "estimate" : "critical", estimate ? "critical" : "estimate"));
  }
  for (const Role& role : roles) {
    const toml::node* value = loop.get(role.key);
    const bool required = role.key == "setpoint" || role.key == "output";
    // An optional role left out keeps its PortRef as it was and is not passed to add.
    if (value == nullptr && !required) continue;
    if (value == nullptr) {
      throw Error(fmt::format("{}: [loop] needs {} = \"block:port\"", where(loop), role.key));
    }
    *role.ref = port(model, *value, true);
    // The summary and the plot read this many elements of it.
    const int width = model.blocks[role.ref->block]->outputWidth(role.ref->port);
    // The width must match exactly: critical on an output of width 1 is refused, since it needs 2.
    if (width != role.width) {
      throw Error(fmt::format("{}: [loop] {} = \"{}\" has width {}: {} is {}, width {}",
                              where(*value), role.key, role.ref->text, width, role.key, role.holds,
                              role.width));
    }
    add(*role.ref);
  }
  if (const toml::node* process = loop.get("process")) {
    // The string test comes first because value<std::string>() is empty for any other type and
    // must not be dereferenced then. find gives a negative index for a name the model lacks.
    if (!process->is_string() || model.find(*process->value<std::string>()) < 0) {
      throw Error(
          fmt::format("{}: [loop] process must name a block of the model", where(*process)));
    }
    loopRoles.process = model.find(*process->value<std::string>());
  }
  if (const toml::node* evaluate = loop.get("evaluate")) {
    const toml::array* times = evaluate->as_array();
    std::optional<double> from, to;
    if (times != nullptr && times->size() == 2) {
      from = asNumber(*times->get(0));
      to = asNumber(*times->get(1));
    }
    // NaN needs its own test, since a comparison with it is false and would let it through. Equal
    // times pass, and so do infinite ones. Anything but an array of two leaves from and to empty
    // and fails here too.
    if (!from || !to || std::isnan(*from) || std::isnan(*to) || *from > *to) {
      throw Error(fmt::format(
          "{}: [loop] evaluate must be [first, last], two times with first <= last, as in "
          "evaluate = [7500.0, 10000.0]",
          where(*evaluate)));
    }
    loopRoles.evaluate = std::make_pair(*from, *to);
  }
}

// An open-loop run of the estimator: its model vector against the exact
// coefficients, of a process block or as given.
void readIdentify(const toml::node& node, const toml::table& top, const Model& model,
                  IdentifyRoles& roles, const LogSignal& add) {
  const toml::table& identify = requireTable(node, "identify");
  // The clash is checked only on this side, as readLoop does not see the other tables; a fault
  // inside [loop] is therefore reported first.
  if (const toml::node* loop = top.get("loop")) {
    throw Error(
        fmt::format("{}: a model has [loop] or [identify], not both: [loop] is for the "
                    "closed loop, [identify] for the estimator in open loop",
                    where(*loop)));
  }
  roles.present = true;
  constexpr std::string_view kKeys[] = {"estimate", "critical", "process", "exact"};
  refuseUnknownKeys(identify, kKeys, "in [identify]",
                    "it names estimate, critical, and process or exact");
  // Dereferences the key's node without a test, so callers must first make sure the key is
  // present, as both calls below do.
  const auto role = [&](std::string_view key, int width, std::string_view holds) {
    const toml::node* value = identify.get(key);
    PortRef ref = port(model, *value, true);
    const int found = model.blocks[ref.block]->outputWidth(ref.port);
    if (found != width) {
      throw Error(fmt::format("{}: [identify] {} = \"{}\" has width {}: {} is {}, width {}",
                              where(*value), key, ref.text, found, key, holds, width));
    }
    add(ref);
    return ref;
  };
  if (identify.get("estimate") == nullptr) {
    throw Error(
        fmt::format("{}: [identify] needs estimate = \"block:port\", the estimator's "
                    "model vector",
                    where(identify)));
  }
  roles.estimate = role("estimate", 6, "b0, b1, b2, a1, a2, a3");
  if (identify.get("critical") != nullptr) {
    roles.critical = role("critical", 2, "the critical gain and period");
  }
  const toml::node* process = identify.get("process");
  const toml::node* exact = identify.get("exact");
  // Either may be given, or neither; only the pair is refused.
  if (process != nullptr && exact != nullptr) {
    throw Error(fmt::format("{}: [identify] takes process or exact, not both", where(*exact)));
  }
  if (process != nullptr) {
    if (!process->is_string() || model.find(*process->value<std::string>()) < 0) {
      throw Error(
          fmt::format("{}: [identify] process must name a block of the model", where(*process)));
    }
    roles.process = model.find(*process->value<std::string>());
  }
  if (exact != nullptr) {
    const std::vector<double> values = numberList(*exact, "[identify] exact");
    // The count alone is not enough, because TOML numbers may also be inf or nan.
    if (values.size() != 6 ||
        !std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
      throw Error(
          fmt::format("{}: [identify] exact must be six finite numbers b0, b1, b2, a1, "
                      "a2, a3, as in exact = [0.05, 0.1, 0.03, -1.9, 1.18, -0.24]",
                      where(*exact)));
    }
    // emplace must come first, so that the copy has storage to write to; the test for six values
    // above bounds it.
    roles.exact.emplace();
    std::copy(values.begin(), values.end(), roles.exact->begin());
  }
}

// What a model without [loop] or [identify] draws: `signals`, one panel
// each, or `panels`, arrays of signals drawn together.
void readPlot(const toml::node& node, const toml::table& top, const Model& model, PlotRoles& roles,
              const LogSignal& add) {
  const toml::table& plot = requireTable(node, "plot");
  if (top.contains("loop") || top.contains("identify")) {
    throw Error(
        fmt::format("{}: [plot] is for a model without [loop] or [identify], whose "
                    "tables give the picture: remove [plot]",
                    where(plot)));
  }
  constexpr std::string_view kKeys[] = {"signals", "panels"};
  refuseUnknownKeys(
      plot, kKeys, "in [plot]",
      "it has signals = [\"block:port\", ...] or panels = [[\"block:port\", ...], ...]");
  const toml::node* signals = plot.get("signals");
  const toml::node* panels = plot.get("panels");
  const char* const form =
      "[plot] takes signals = [\"block:port\", ...], a panel each, or panels = "
      "[[\"block:port\", ...], ...]";
  // Equal when both keys are missing or both are given, so one test refuses the two cases.
  if ((signals == nullptr) == (panels == nullptr)) {
    throw Error(fmt::format("{}: {}, one of the two", where(plot), form));
  }
  const toml::array* list = (signals != nullptr ? signals : panels)->as_array();
  if (list == nullptr || list->empty()) {
    throw Error(fmt::format("{}: {}", where(signals != nullptr ? *signals : *panels), form));
  }
  // signals = ["a:1", "b:1"] gives two panels of one signal; panels = [["a:1", "b:1"]] gives one
  // panel of two.
  for (const toml::node& entry : *list) {
    // The reference holds only until the next emplace_back, so the panel is filled and passed on
    // within this round.
    std::vector<PortRef>& panel = roles.panels.emplace_back();
    if (signals != nullptr) {
      panel.push_back(port(model, entry, true));
    } else {
      const toml::array* group = entry.as_array();
      if (group == nullptr || group->empty()) {
        throw Error(fmt::format("{}: {}", where(entry), form));
      }
      for (const toml::node& signal : *group) panel.push_back(port(model, signal, true));
    }
    // A signal drawn in two panels is passed to add once for each.
    for (const PortRef& ref : panel) add(ref);
  }
  roles.present = true;
}

}  // namespace

void readRoles(const toml::table& top, const Model& model, ModelRoles& roles,
               const LogSignal& add) {
  // Tables are read in this fixed order, whatever their order in the file, so signals reach add in
  // the same sequence.
  if (const toml::node* node = top.get("loop")) readLoop(*node, model, roles.loop, add);
  if (const toml::node* node = top.get("identify")) {
    readIdentify(*node, top, model, roles.identify, add);
  }
  if (const toml::node* node = top.get("plot")) readPlot(*node, top, model, roles.plot, add);
}

}  // namespace bqsim::modelfile
