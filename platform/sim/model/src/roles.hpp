#pragma once

#include <toml++/toml.h>

#include <functional>

#include "bqsim/model.hpp"
#include "bqsim/roles.hpp"

namespace bqsim::modelfile {

// Adds a signal to the model's log, once.
using LogSignal = std::function<void(const PortRef&)>;

// The signals [loop] or [identify] give a part in the summary and plot,
// checked and logged in the order the tables name them.
void readRoles(const toml::table& top, const Model& model, ModelRoles& roles, const LogSignal& add);

}  // namespace bqsim::modelfile
