/*
 * Renders a Summary, the run's settings and its non-finite signals as one indented JSON document.
 * summaryJson builds the top level and hands the loop to loopJson, which uses small helpers for
 * the nested objects. Inside the loop, a value that does not apply is mostly written as null, so a
 * reader finds the key either way. The key names match the paths that sweepColumns lists, such as
 * /loop/margins/pole_radius, so the two must change together.
 */
#include "bqsim/summary_json.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "bqsim/step_figures.hpp"

namespace bqsim {

namespace {

using nlohmann::json;

// JSON has no NaN or infinity: those go as strings that say which.
json number(double v) {
  // The library would write a NaN or infinity as null, which here already means that a value does
  // not apply.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return v;
}

template <typename Values>
json numbers(const Values& values) {
  // A default json is null; starting from an array makes an empty list come out as [].
  json list = json::array();
  for (double v : values) list.push_back(number(v));
  return list;
}

// Also serves the relative errors, whose fields are then fractions: 0.02 stands for 2 %.
json tuning(const Tuning& t) {
  return {{"critical_gain", number(t.criticalGain)},
          {"critical_period", number(t.criticalPeriod)},
          {"Kp", number(t.Kp)},
          {"Ti", number(t.Ti)}};
}

json boundary(const GainBoundary& b) {
  return {{"critical_gain", number(b.gain)}, {"critical_period", number(b.period)}};
}

json spread(const Spread& s) {
  return {{"median", number(s.median)}, {"worst", number(s.worst)}, {"finite", s.finite}};
}

json step(const StepMetrics& s, bool cut) {
  json out = {{"first", s.first}, {"last", s.last}, {"cut_short", cut}};
  // The keys and members come from the kStepFigures table, so a figure added there appears here
  // without a change.
  for (const StepFigure& figure : kStepFigures)
    out[std::string(figure.key)] = number(s.*figure.value);
  return out;
}

json margins(const LoopMargins& m) {
  return {{"stable", m.stable},
          {"pole_radius", number(m.poleRadius)},
          {"gain_margin", number(m.gainMargin)},
          {"gain_margin_frequency", number(m.gainFrequency)},
          {"phase_margin", number(m.phaseMargin)},
          {"phase_margin_frequency", number(m.phaseFrequency)}};
}

json loopJson(const LoopSummary& loop) {
  json out;
  out["identification"] = loop.identification;
  out["self_tuning"] = loop.selfTuning;
  // A loop of one's own estimates nothing.
  out["estimate"] = loop.selfTuning ? numbers(loop.estimate) : json(nullptr);
  out["estimated"] = loop.selfTuning ? tuning(loop.estimated) : json(nullptr);
  out["exact_model"] = loop.exactModel ? numbers(*loop.exactModel) : json(nullptr);
  out["coefficient_error"] = loop.exactModel ? numbers(loop.coefficientError) : json(nullptr);
  out["exact_from_process"] = loop.process.has_value();
  out["beyond_model"] = loop.beyondModel;
  out["exact"] = loop.exact ? tuning(*loop.exact) : json(nullptr);
  out["relative_error"] = loop.exact ? tuning(loop.relativeError) : json(nullptr);
  // Exactly one of exact and no_exact is filled: the tuning, or the reason there is none.
  out["no_exact"] = loop.exact ? json(nullptr) : json(loop.noExactModel);
  out["exact_band_low"] =
      loop.exact && loop.exactBandLow ? boundary(*loop.exactBandLow) : json(nullptr);
  out["law_blind_spot"] = loop.lawBlindSpot.empty() ? json(nullptr) : json(loop.lawBlindSpot);
  out["within_band"] = kCriticalGainBand;
  out["within_hit"] = loop.withinHit ? json(*loop.withinHit) : json(nullptr);
  // withinTime has no empty state of its own, so withinHit decides whether it means anything.
  out["within_time"] = loop.withinHit ? number(loop.withinTime) : json(nullptr);
  out["margins"] = loop.margins ? margins(*loop.margins) : json(nullptr);
  // Replaces the band set above: a loop that tunes nothing has no gain to compare with it.
  if (!loop.selfTuning) out["within_band"] = nullptr;
  // finish leaves the step figures of an identification run unfilled, so metrics, aggregate and
  // steps are absent here, not null.
  if (loop.identification) return out;
  const MetricOptions& m = loop.metrics;
  // The window's two ends in braces become a JSON array, such as [2.0, 5.0].
  out["metrics"] = {{"rise_low", number(m.riseLow)},
                    {"rise_high", number(m.riseHigh)},
                    {"settle_band", number(m.settleBand)},
                    {"window", m.window ? json{number(m.window->first), number(m.window->second)}
                                        : json(nullptr)}};
  const StepAggregate& a = loop.aggregate;
  json aggregate = {{"segments", a.segments}, {"steps", a.steps}};
  for (const StepFigure& figure : kStepFigures) {
    if (figure.spread != nullptr) aggregate[std::string(figure.key)] = spread(a.*figure.spread);
  }
  out["aggregate"] = std::move(aggregate);
  json steps = json::array();
  // A step without a cutShort entry counts as not cut, so a shorter list is not read past its end.
  for (std::size_t j = 0; j < loop.steps.size(); ++j)
    steps.push_back(step(loop.steps[j], j < loop.cutShort.size() && loop.cutShort[j]));
  out["steps"] = std::move(steps);
  return out;
}

}  // namespace

std::string summaryJson(const Summary& summary, const RunSettings& settings,
                        const std::vector<NonFiniteSignal>& nonFinite) {
  // This json type sorts its keys, so the order of the assignments does not show in the output.
  json doc;
  doc["format"] = "bqsim-summary";
  doc["version"] = 1;
  doc["settings"] = {{"model", settings.model},
                     {"period", number(settings.period)},
                     {"stop", number(settings.stop)},
                     {"overrides", settings.overrides}};
  doc["model"] = summary.run.model;
  doc["hits"] = summary.run.hits;
  doc["first_time"] = number(summary.run.firstTime);
  doc["last_time"] = number(summary.run.lastTime);
  // Only a variable-step run has steps of its own to tell.
  if (const auto& s = summary.solver) {
    doc["solver"] = {{"name", s->name},
                     {"rtol", number(s->rtol)},
                     {"atol", number(s->atol)},
                     {"steps_taken", s->taken},
                     {"steps_rejected", s->rejected}};
  }
  json signals = json::array();
  for (const NonFiniteSignal& s : nonFinite)
    signals.push_back({{"signal", s.signal}, {"value", number(s.value)}, {"t", number(s.t)}});
  doc["non_finite"] = std::move(signals);
  // Without a single hit there is no sample behind the loop's figures, so the whole loop is null.
  doc["loop"] = summary.loop && summary.run.hits > 0 ? loopJson(*summary.loop) : json(nullptr);
  // dump throws when a string, such as the model's name, is not valid UTF-8.
  return doc.dump(2) + "\n";
}

}  // namespace bqsim
