// Set-up a model finishes once its lines are known: the widths of
// dynamically sized ports and the rates of blocks that inherit theirs or
// have several.
#pragma once

#include "bqsim/model.hpp"

namespace bqsim {

// The period the builder checks against the base period when it adds the
// block: a rate still to inherit stands in as the base period.
double periodToCheck(const Block& block, double basePeriod);

// Resolves widths, then rates; throws Error naming the block's place, the
// block and the port or sample time.
void resolveModel(Model& model);

}  // namespace bqsim
