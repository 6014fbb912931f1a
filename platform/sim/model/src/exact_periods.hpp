// The one sample period a summary's exact discretisation needs: the process
// block's, and the T of the estimator and the critical-point block.
#pragma once

#include <vector>

#include "bqsim/roles.hpp"
#include "variables.hpp"

namespace bqsim::modelfile {

// Throws Error naming the blocks and the variable to set when the process
// that [loop] or [identify] compares against samples at a period other than
// the estimator's or the critical-point block's.
void refuseMixedPeriods(const Model& model, const ModelRoles& roles,
                        const std::vector<VariableUse>& uses);

}  // namespace bqsim::modelfile
