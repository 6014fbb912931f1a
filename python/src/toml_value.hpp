// Python values as TOML: a model given as a dict, and the value of
// model.set(), made into the text that a model file or --set takes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace bqpy {

// A dict of the shape of a model file, as that file's text.
std::string modelText(const pybind11::dict& model);

// One value (bool, int, float, str, or a list, tuple or dict of them) in
// TOML syntax, as --set BLOCK.KEY=VALUE takes it.
std::string valueText(const pybind11::handle& value);

}  // namespace bqpy
