// The summary of a run as JSON, for scripts and for sweeps that gather many
// runs into one table. docs/summary-json.md describes every field.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bqsim/summary.hpp"

namespace bqsim {

// Where one logged signal first stopped being finite.
struct NonFiniteSignal {
  std::string signal;
  double value = 0.0;
  double t = 0.0;
};

// The settings the run was made with.
struct RunSettings {
  std::string model;  // the model file as given
  double period = 1.0;
  double stop = 0.0;
  std::vector<std::string> overrides;  // --set, in order
};

// The document as text, one object, ending in a newline. Finite numbers are
// written so that they read back to the same double; NaN and infinities,
// which JSON has no numbers for, as the strings "nan", "inf" and "-inf".
std::string summaryJson(const Summary& summary, const RunSettings& settings,
                        const std::vector<NonFiniteSignal>& nonFinite);

}  // namespace bqsim
