// Python values made into toml++ nodes, and those written by toml++.
#include "toml_value.hpp"

#include <toml++/toml.h>

#include <memory>
#include <sstream>

namespace py = pybind11;

namespace bqpy {

namespace {

// Gives the bare class name, such as set or NoneType, for the refusal message.
std::string typeName(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// Declared ahead because nodeOf and tableOf call each other, one level of nesting at a time.
toml::table tableOf(const py::dict& dict, const std::string& where);

// The node of one value; `where` names it in a refusal.
std::unique_ptr<toml::node> nodeOf(const py::handle& value, const std::string& where) {
  // Must come before the int test: Python's bool is a subclass of int, so True would otherwise be
  // written as 1.
  if (py::isinstance<py::bool_>(value)) {
    return std::make_unique<toml::value<bool>>(value.cast<bool>());
  }
  if (py::isinstance<py::int_>(value)) {
    // An int beyond 64 signed bits, such as 2**63, makes the cast throw instead of wrapping round.
    return std::make_unique<toml::value<std::int64_t>>(value.cast<std::int64_t>());
  }
  if (py::isinstance<py::float_>(value)) {
    return std::make_unique<toml::value<double>>(value.cast<double>());
  }
  if (py::isinstance<py::str>(value)) {
    return std::make_unique<toml::value<std::string>>(value.cast<std::string>());
  }
  if (py::isinstance<py::dict>(value)) {
    return std::make_unique<toml::table>(tableOf(value.cast<py::dict>(), where));
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    auto array = std::make_unique<toml::array>();
    std::size_t i = 0;
    for (const py::handle item : value) {
      // Extends the path for messages: the second item of parameters in block lag is named
      // blocks.lag.parameters[1].
      const std::string at = where + "[" + std::to_string(i++) + "]";
      std::unique_ptr<toml::node> node = nodeOf(item, at);
      // The array stores elements by their concrete type, which the node pointer hides. Tables and
      // arrays are moved in, sparing a copy of all they hold; what remains is a single value,
      // which visit() hands over typed.
      if (node->is_table()) {
        array->push_back(std::move(*node->as_table()));
      } else if (node->is_array()) {
        array->push_back(std::move(*node->as_array()));
      } else {
        node->visit([&](auto&& leaf) { array->push_back(leaf); });
      }
    }
    return array;
  }
  throw py::type_error(where + ": a " + typeName(value) +
                       " has no TOML form: give a bool, int, float, str, or a list or dict of "
                       "them");
}

toml::table tableOf(const py::dict& dict, const std::string& where) {
  toml::table table;
  for (const auto& [key, value] : dict) {
    if (!py::isinstance<py::str>(key)) {
      throw py::type_error(where + ": key " + py::repr(key).cast<std::string>() +
                           " is not a str: a model's keys are names");
    }
    const std::string name = key.cast<std::string>();
    // The top level passes an empty path, so its keys are named without a leading dot.
    const std::string at = where.empty() ? name : where + "." + name;
    std::unique_ptr<toml::node> node = nodeOf(value, at);
    node->visit([&](auto&& leaf) { table.insert_or_assign(name, std::move(leaf)); });
  }
  return table;
}

}  // namespace

std::string modelText(const py::dict& model) {
  // toml++ keeps a table's keys sorted, and the model's blocks keep the
  // order they are given in: each block is written as a table of its own.
  py::dict rest;
  py::object blocks;
  for (const auto& [key, value] : model) {
    // Only a dict is split up. A blocks entry of another type, or a key that is not a str, stays
    // in rest, where tableOf converts or refuses it.
    if (py::isinstance<py::str>(key) && key.cast<std::string>() == "blocks" &&
        py::isinstance<py::dict>(value)) {
      blocks = py::reinterpret_borrow<py::object>(value);
    } else {
      rest[key] = value;
    }
  }
  std::ostringstream out;
  // Has to be written first: in TOML a plain key that follows a table heading belongs to that
  // table, so a period after the blocks would end up inside the last one.
  out << toml::toml_formatter(tableOf(rest, "")) << '\n';
  if (blocks) {
    for (const auto& [name, block] : blocks.cast<py::dict>()) {
      // Wrapped again as blocks, then name, so that the heading and any refusal carry the full
      // path, such as blocks.wave.
      py::dict one, inner;
      inner[name] = block;
      one["blocks"] = inner;
      out << '\n' << toml::toml_formatter(tableOf(one, "")) << '\n';
    }
  }
  return out.str();
}

std::string valueText(const py::handle& value) {
  // The path starts as plain words, so a bad third item is reported as "the value[2]".
  std::unique_ptr<toml::node> node = nodeOf(value, "the value");
  std::ostringstream out;
  // An inline table, as one --set value must be.
  node->visit([&](auto&& leaf) {
    using Leaf = std::decay_t<decltype(leaf)>;
    if constexpr (std::is_same_v<Leaf, toml::table>) {
      // The flag is set on a copy. Without it the formatter would write the outermost table as
      // lines of keys instead of one braced value.
      toml::table inlined = leaf;
      inlined.is_inline(true);
      out << toml::toml_formatter(inlined);
    } else {
      out << toml::toml_formatter(leaf);
    }
  });
  return out.str();
}

}  // namespace bqpy
