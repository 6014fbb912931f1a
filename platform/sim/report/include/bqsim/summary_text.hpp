// The summary of a run as text, as `bqsim run` prints it: what ran, the
// critical point and tuning beside the exact ones, the step figures
// aggregated and, when asked for, the table of every step.
#pragma once

#include <string>

#include "bqsim/summary.hpp"

namespace bqsim {

struct SummaryFormat {
  bool steps = false;      // the table of every step, after the summary
  bool logWritten = true;  // else a line says the log was not kept
};

// The text, line by line, each ending in a newline.
std::string summaryText(const Summary& summary, const SummaryFormat& format);

}  // namespace bqsim
