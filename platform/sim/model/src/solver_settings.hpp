#pragma once
// The model's `solver` setting: a solver's name, or a table of its name,
// its fixed step or its tolerances.
#include <toml++/toml.h>

#include "bqsim/solver.hpp"

namespace bqsim::modelfile {

// Throws Error at the place of a bad value, naming the fix.
SolverSettings readSolverSettings(const toml::node& node, double period);

}  // namespace bqsim::modelfile
