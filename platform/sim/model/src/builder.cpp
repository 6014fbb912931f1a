/*
 * Turns the TOML text of a model into a Model with its blocks built, its lines checked and its
 * logged signals chosen, or throws an Error at the first problem. The loadModel overloads and
 * loadModelText hand over to a Builder, whose build() takes the parsed table through overrides,
 * variables, settings, blocks, lines, resolving and log, each step leaning on what earlier ones
 * left in the shared Model. Blocks are known by their index in Model::blocks: byName maps names to
 * it, and port() uses that to turn "block:port" texts into PortRefs for lines and log alike.
 */
#include "builder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "bqsim/builtin.hpp"
#include "bqsim/error.hpp"
#include "bqsim/input_file.hpp"
#include "bqsim/library.hpp"
#include "bqsim/period_rule.hpp"
#include "bqsim/roles.hpp"
#include "bqsim/toml_keys.hpp"
#include "bqsim/toml_parse.hpp"
#include "exact_periods.hpp"
#include "overrides.hpp"
#include "resolve.hpp"
#include "roles.hpp"
#include "settings.hpp"
#include "toml_helpers.hpp"
#include "variables.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace modelfile {

// Resolves a "block:port" text against the blocks built so far, so it gives useful answers only
// after buildBlocks. `output` picks which side's port count the number is held to. A PortRef it
// returns has a valid block index and a port in 0 .. ports-1; anything else throws. Widths are
// left to the caller.
PortRef port(const Model& model, const toml::node& node, bool output) {
  if (!node.is_string()) {
    throw Error(fmt::format("{}: a line end must be a text \"block:port\", not {}", where(node),
                            describe(node)));
  }
  const std::string text = *node.value<std::string>();
  const std::size_t colon = text.rfind(':');
  PortRef ref;
  ref.text = text;
  int number = -1;
  if (colon != std::string::npos && colon + 1 < text.size()) {
    const std::string digits = text.substr(colon + 1);
    // At most five digits, so stoi cannot overflow: "plant:12" gives 12, while "plant:123456",
    // "plant:-1" and "plant:" leave number at -1 and fail below as malformed.
    if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 6) {
      number = std::stoi(digits);
    }
  }
  if (colon == std::string::npos || number < 0) {
    throw Error(fmt::format("{}: '{}' is not of the form block:port, as in \"plant:0\"",
                            where(node), excerpt(text)));
  }
  ref.block = model.find(text.substr(0, colon));
  ref.port = number;
  // An empty name, as in ":0", also ends here, since buildBlocks accepts no empty block name.
  if (ref.block < 0) {
    // Keeps the message short for a large model: with 12 blocks it lists the first 8 in file
    // order, then "... (12 in all)".
    constexpr std::size_t kShown = 8;
    std::vector<std::string> names;
    for (std::size_t b = 0; b < std::min(kShown, model.blocks.size()); ++b) {
      names.push_back(model.blocks[b]->name());
    }
    if (model.blocks.size() > kShown) {
      names.push_back(fmt::format("... ({} in all)", model.blocks.size()));
    }
    throw Error(fmt::format("{}: '{}': there is no block '{}' (blocks: {})", where(node),
                            excerpt(text), excerpt(text.substr(0, colon)), fmt::join(names, ", ")));
  }
  const Block& block = *model.blocks[ref.block];
  const int ports = output ? block.numOutputPorts() : block.numInputPorts();
  // The number is known to be non-negative here, so the upper bound is the one left to check. A
  // block without such ports refuses 0 too, and the message then leaves out the range.
  if (ref.port >= ports) {
    throw Error(fmt::format("{}: '{}': block '{}' has {} {} port{}{}", where(node), excerpt(text),
                            block.name(), ports, output ? "output" : "input", ports == 1 ? "" : "s",
                            ports > 0 ? fmt::format(", numbered from 0 to {}", ports - 1) : ""));
  }
  return ref;
}

namespace {

// Counted in bytes, not characters: a name in UTF-8 beyond ASCII reaches it sooner.
constexpr std::size_t kMaxNameBytes = 200;

// Builds one model, once: build() moves model_ out, so a second call would start from a moved-from
// Model. It keeps references to the file, options and roles and a pointer to the text, which must
// outlive it; the load functions use it as a temporary within one expression.
class Builder {
 public:
  Builder(const fs::path& file, const ModelOptions& options, ModelRoles& roles,
          const std::string* text = nullptr)
      : file_(file), options_(options), roles_(roles), text_(text) {}

  // The order of the steps matters. Blocks need the base period from the settings, lines need the
  // blocks' indices and port counts, resolving needs the lines to settle open widths, and the
  // final period check needs the roles that buildLog fills in.
  Model build() {
    toml::table top;
    try {
      // The size limit belongs to reading the file; a text handed in by the caller does not pass
      // through it. An Error from readInputFile is not a parse_error and passes this handler
      // unchanged.
      top = parseToml(
          text_ != nullptr ? *text_ : readInputFile(file_, options_.limits.fileBytes, "model file"),
          file_.string());
    } catch (const toml::parse_error& e) {
      const auto& begin = e.source().begin;
      throw Error(fmt::format("{}:{}:{}: {}", file_.string(), begin.line, begin.column,
                              parseProblem(e.description())));
    }
    // Overrides go in before variables are substituted, because an override may itself set a
    // variable and its new value has to reach the places that use it.
    for (const std::string& text : options_.overrides) applyOverride(top, text, file_);
    const std::vector<VariableUse> uses = substituteVariables(top);

    readModelSettings(top, file_, model_);
    buildBlocks(top);
    buildLines(top);
    resolveModel(model_);
    buildLog(top);
    refuseMixedPeriods(model_, roles_, uses);
    // The move is spelled out because a member is not moved implicitly on return, and a Model
    // cannot be copied: its block records own their blocks through unique_ptr.
    return std::move(model_);
  }

 private:
  void buildBlocks(const toml::table& top) {
    const toml::node* node = top.get("blocks");
    if (node == nullptr) {
      throw Error(
          fmt::format("{}: the model has no blocks: add tables [blocks.NAME]", file_.string()));
    }
    // Tables come sorted by key; the file's order is what a reader expects.
    std::vector<std::pair<std::string, const toml::table*>> entries;
    // The entries point into the tables of `top`, which build() keeps alive and unchanged until
    // the model is done.
    for (const auto& [key, value] : requireTable(*node, "blocks")) {
      entries.emplace_back(std::string(key.str()), &requireTable(value, "a block"));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second->source().begin < b.second->source().begin;
    });
    // Checked before the first block is built, so an oversized model costs no library loads.
    if (entries.size() > options_.limits.blocks) {
      throw Error(fmt::format("{}: {} blocks, more than the {} a model may have: split the model",
                              where(*node), entries.size(), options_.limits.blocks));
    }
    const BuildContext context{model_.basePeriod};
    std::size_t portValues = 0;
    for (const auto& [name, table] : entries) {
      if (name.find(':') != std::string::npos) {
        throw Error(fmt::format("{}: block name '{}' contains ':', which separates block and port",
                                where(*table), excerpt(name)));
      }
      // Names reach messages and CSV headers whole: keep them printable.
      const bool printable = std::none_of(name.begin(), name.end(), [](char c) {
        // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from comparing as negative
        // where char is signed, which would refuse them as control characters.
        return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
      });
      if (name.empty() || name.size() > kMaxNameBytes || !printable) {
        throw Error(
            fmt::format("{}: block name '{}' must be 1 to {} bytes without control "
                        "characters: rename the block",
                        where(*table), excerpt(name), kMaxNameBytes));
      }
      const toml::node* typeNode = table->get("type");
      if (typeNode == nullptr || !typeNode->is_string()) {
        throw Error(fmt::format("{}: block '{}' needs a type, as in type = \"gain\"",
                                where(typeNode != nullptr ? *typeNode : *table), name));
      }
      const std::string type = *typeNode->value<std::string>();
      TomlSettings typed(*table, name, type, file_.parent_path());
      std::unique_ptr<Block> block;
      const auto builtins = builtinBlockTypes();
      if (type == "sfunction") {
        block = buildSFunction(*table, name, typed);
      } else if (std::find(builtins.begin(), builtins.end(), type) != builtins.end()) {
        block = makeBuiltinBlock(type, name, typed, context);
      } else {
        // The code below relies on this call throwing: block is still null here.
        typed.fail("type", fmt::format("unknown block type '{}': known types are sfunction, {}",
                                       excerpt(type), fmt::join(builtins, ", ")));
      }
      // Comes after the block is built, because a setting counts as used once the building code
      // has read or marked it; earlier, valid settings would be refused as unknown.
      typed.refuseUnused();
      model_.inputs.insert(model_.inputs.end(), typed.files().begin(), typed.files().end());
      // A continuous block runs at every hit.
      const double period = block->samplePeriod() == 0.0 ? model_.basePeriod
                                                         : periodToCheck(*block, model_.basePeriod);
      // The setting that gave the period, for the message.
      const char* const periodKey = type == "sfunction" ? "parameters" : "period";
      // Points the message at the setting that gave the period, or at the block's table when the
      // file leaves that setting out.
      const toml::node* periodNode = table->get(periodKey);
      // The result becomes the record's divisor: with a base period of 0.1, a block sampled at 0.5
      // gets 5 and a continuous one gets 1.
      const std::int64_t hits = basePeriodsOf(
          period, model_.basePeriod,
          fmt::format("{}: block '{}' has sample time {}",
                      where(periodNode != nullptr ? *periodNode : *table), name, period),
          fmt::format("; setting '{}' may make it at most {} base periods: shorten it", periodKey,
                      static_cast<std::int64_t>(kMaxHitsPerSample)));
      // A dynamically sized port, its width still open, counts as 1.
      for (int p = 0; p < block->numInputPorts(); ++p) {
        // Inputs 3 wide and of open width with an output 3 wide add 3 + 1 + 3 = 7. The lower bound
        // also keeps a negative width marker from wrapping to a huge value in the cast.
        portValues += static_cast<std::size_t>(std::max(block->inputWidth(p), 1));
      }
      for (int p = 0; p < block->numOutputPorts(); ++p) {
        portValues += static_cast<std::size_t>(std::max(block->outputWidth(p), 1));
      }
      // The sum runs over all blocks so far and is tested after each one, so a runaway model stops
      // at the block that crosses the limit.
      if (portValues > options_.limits.portValues) {
        throw Error(
            fmt::format("{}: block '{}' brings the values on the model's ports past {}, "
                        "the most a model may hold: narrow the signals",
                        where(*table), name, options_.limits.portValues));
      }
      // Must precede the push_back, as the size before it is the new block's index. Blocks are
      // only appended here, so indices held by lines and roles stay valid.
      model_.byName.emplace(name, static_cast<int>(model_.blocks.size()));
      model_.blocks.push_back({std::move(block), type, where(*table), hits});
    }
  }

  // Loads a library at the first block that names its function and reuses it for later ones, so
  // blocks of one function in a model share one Library and its file is listed once in inputs.
  std::unique_ptr<Block> buildSFunction(const toml::table& table, const std::string& name,
                                        TomlSettings& settings) {
    const std::string function = settings.text("function", std::nullopt);
    settings.markUsed("parameters");  // read below: it may be an array of arrays
    auto found = libraries_.find(function);
    if (found == libraries_.end()) {
      fs::path library;
      try {
        library = findBlockLibrary(
            function, blockSearchPath(options_.searchFolders, folder_, options_.builtinBlocks));
      } catch (const Error& e) {
        settings.fail("function", e.what());
      }
      try {
        found = libraries_
                    .emplace(function, options_.loadLibrary ? options_.loadLibrary(library)
                                                            : Library::load(library))
                    .first;
      } catch (const Error& e) {
        settings.fail("function", e.what());
      }
      model_.inputs.push_back(library);
    }
    // Its own errors name their place; the block's errors get the block's.
    std::vector<MxArrayPtr> parameters = dialogParameters(table, name);
    try {
      return std::make_unique<SFunctionBlock>(found->second, name, std::move(parameters),
                                              options_.host);
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", where(table), e.what()));
    }
  }

  // Leaves each input port with exactly one line: a second is refused as it is read, a missing one
  // by the scan at the end. An output may feed any number of inputs.
  void buildLines(const toml::table& top) {
    std::map<std::pair<int, int>, std::string> fed;  // input -> place of its line
    if (const toml::node* node = top.get("line")) {
      const toml::array* lines = node->as_array();
      if (lines == nullptr) {
        throw Error(fmt::format("{}: 'line' must be an array of tables [[line]]", where(*node)));
      }
      for (const toml::node& entry : *lines) {
        const toml::table& line = requireTable(entry, "a [[line]]");
        constexpr std::string_view kEnds[] = {"from", "to"};
        refuseUnknownKeys(line, kEnds, "in a line", "a line has from and to");
        const toml::node* from = line.get("from");
        const toml::node* to = line.get("to");
        if (from == nullptr || to == nullptr) {
          throw Error(
              fmt::format("{}: a line needs from = \"block:port\" and to = \"block:port\" "
                          "(or an array of them)",
                          where(line)));
        }
        const PortRef source = port(model_, *from, true);
        std::vector<const toml::node*> ends;
        // An array fans one output out: from = "a:0" with to = ["b:0", "c:1"] makes two Line
        // records, and each end counts towards the lineEnds limit. An empty array adds none.
        if (const toml::array* many = to->as_array()) {
          for (const toml::node& end : *many) ends.push_back(&end);
        } else {
          ends.push_back(to);
        }
        for (const toml::node* end : ends) {
          const PortRef target = port(model_, *end, false);
          const int fromWidth = model_.blocks[source.block]->outputWidth(source.port);
          const int toWidth = model_.blocks[target.block]->inputWidth(target.port);
          // A dynamically sized end is checked once resolved.
          if (fromWidth != toWidth && fromWidth != DYNAMICALLY_SIZED &&
              toWidth != DYNAMICALLY_SIZED) {
            throw Error(
                fmt::format("{}: line {} -> {}: output width {} does not match input width "
                            "{}",
                            where(*end), source.text, target.text, fromWidth, toWidth));
          }
          const auto key = std::make_pair(target.block, target.port);
          if (const auto previous = fed.find(key); previous != fed.end()) {
            throw Error(
                fmt::format("{}: a second line into '{}' (the first is at {}): an input "
                            "takes one line; add a sum block to combine signals",
                            where(*end), target.text, previous->second));
          }
          fed.emplace(key, where(*end));
          // Tested before the push, so the list can reach the limit but not pass it.
          if (model_.lines.size() == options_.limits.lineEnds) {
            throw Error(
                fmt::format("{}: more than {} line ends, the most a model may have: split "
                            "the model",
                            where(*end), options_.limits.lineEnds));
          }
          model_.lines.push_back({source, target});
        }
      }
    }
    // Runs even when the file has no [[line]] at all; such a model passes only if none of its
    // blocks has an input.
    for (std::size_t b = 0; b < model_.blocks.size(); ++b) {
      for (int p = 0; p < model_.blocks[b]->numInputPorts(); ++p) {
        if (fed.count({static_cast<int>(b), p}) == 0) {
          throw Error(fmt::format("{}: input '{}:{}' is not connected: add a [[line]] to it",
                                  model_.blocks[b].place, model_.blocks[b]->name(), p));
        }
      }
    }
  }

  // Fills model_.logged, the role signals first and then those of [log] in their given order. A
  // signal named by both, such as "plant:0", is logged once, at its first place.
  void buildLog(const toml::table& top) {
    std::set<std::string> seen;
    auto add = [&](const PortRef& ref) {
      if (seen.insert(ref.text).second) model_.logged.push_back(ref);
    };
    readRoles(top, model_, roles_, add);
    if (const toml::node* node = top.get("log")) {
      const toml::table& log = requireTable(*node, "log");
      constexpr std::string_view kSignals[] = {"signals"};
      refuseUnknownKeys(log, kSignals, "in [log]", "it has signals = [\"block:port\", ...]");
      if (const toml::node* value = log.get("signals")) {
        const toml::array* signals = value->as_array();
        if (signals == nullptr) {
          throw Error(
              fmt::format("{}: [log] signals must be an array of \"block:port\"", where(*value)));
        }
        for (const toml::node& signal : *signals) add(port(model_, signal, true));
      }
    }
  }

  // Declared before folder_, whose initialiser reads it; members are initialised in the order of
  // declaration.
  const fs::path& file_;
  // Where block libraries are searched: "m.toml" lies in ".", as "./m.toml" does.
  const fs::path folder_ = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
  const ModelOptions& options_;
  ModelRoles& roles_;
  const std::string* text_;  // the model's text, or null to read the file
  Model model_;
  // Keyed by the function's name. It lives as long as one Builder, so a library is not carried
  // over to the next model by this map.
  std::map<std::string, std::shared_ptr<Library>> libraries_;
};

}  // namespace

}  // namespace modelfile

// Gives -1 for an unknown name, which callers must test before indexing blocks.
int Model::find(std::string_view name) const {
  const auto found = byName.find(std::string(name));
  return found == byName.end() ? -1 : found->second;
}

Model loadModel(const fs::path& file, const ModelOptions& options, ModelRoles& roles) {
  return modelfile::Builder(file, options, roles).build();
}

Model loadModelText(const std::string& text, const fs::path& file, const ModelOptions& options,
                    ModelRoles& roles) {
  return modelfile::Builder(file, options, roles, &text).build();
}

// The role tables are still read and checked and their signals logged; just the roles themselves
// are dropped.
Model loadModel(const fs::path& file, const ModelOptions& options) {
  ModelRoles unused;
  return loadModel(file, options, unused);
}

}  // namespace bqsim
