#pragma once

#include <toml++/toml.h>

#include "bqsim/model.hpp"

namespace bqsim::modelfile {

// The output or input port a "block:port" text names, checked against the
// model's blocks so far.
PortRef port(const Model& model, const toml::node& node, bool output);

}  // namespace bqsim::modelfile
