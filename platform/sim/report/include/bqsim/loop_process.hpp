// What a model says of the process its loop or identification names: the
// block, its exact discretisation and the estimator's model vector of that.
#pragma once

#include <array>
#include <optional>

#include "bqsim/builtin.hpp"
#include "bqsim/exact.hpp"
#include "bqsim/model.hpp"
#include "bqsim/roles.hpp"

namespace bqsim {

// The process block at `index` of the model, or none (a negative index, or
// a block of another kind).
const ProcessBlock* processBlock(const Model& model, int index);

// That block discretised exactly, with its dead time in samples.
std::optional<DiscreteProcess> discreteProcess(const Model& model, int index);

// The model parameter vector b0, b1, b2, a1, a2, a3 of the loop's process
// discretised exactly, when it is linear, without dead time and of order 3
// at most; as the critical-point computation reads it:
// (b0 z^2 + b1 z + b2) / (z^3 + a1 z^2 + a2 z + a3).
std::optional<std::array<double, 6>> exactProcessModel(const Model& model, const ModelRoles& roles);

}  // namespace bqsim
