// The figures a sweep's table takes of each run, and where in the run's
// summary JSON (docs/summary-json.md) each is found.
#pragma once

#include <string>
#include <vector>

namespace bqsim {

struct SweepColumn {
  std::string name;     // the table's column
  std::string pointer;  // JSON pointer into the summary, as "/loop/within_hit"
};

// In the table's order, after the run's own columns.
std::vector<SweepColumn> sweepColumns();

}  // namespace bqsim
