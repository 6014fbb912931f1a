/*
 * Loads a model: reads a TOML file, applies --set overrides to the parsed tables and builds the
 * blocks, lines, roles and log of a Model from them, throwing Error at the first problem.
 * Builder::build() runs the steps in a fixed order over the one model_ they share, since lines
 * look up blocks by name and roles check port widths after resolveModel(). Each block reads its
 * table through a TomlSettings, which notes the keys asked for so that leftovers can be refused.
 * The TOML nodes keep their source position, and where() turns it into the place that messages
 * begin with.
 */
#include "bqsim/model.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "bqsim/builtin.hpp"
#include "bqsim/csv.hpp"
#include "bqsim/error.hpp"
#include "bqsim/library.hpp"
#include "bqsim/settings.hpp"
#include "resolve.hpp"

namespace bqsim {

namespace fs = std::filesystem;

namespace {

// Counts bytes, not characters, so a name with multi-byte UTF-8 letters reaches the limit earlier.
constexpr std::size_t kMaxNameBytes = 200;
// Hit counts derived from a block's period (holds, half waves) stay clear of
// overflow below this.
constexpr double kMaxHitsPerSample = 0x1p30;

// Reads the whole file into memory in pieces of 64 KiB. The size is tested after each piece, so
// the text passes the limit by one piece at most before the read is given up. A file of exactly
// `limit` bytes is accepted.
std::string readModelFile(const fs::path& file, std::size_t limit) {
  std::error_code ec;
  // On Linux a folder can be opened as a stream and fails only when read, so it is told apart
  // first. With the error_code form a failed query counts as "not a folder", and the open below
  // reports the problem.
  if (fs::is_directory(file, ec)) {
    throw Error(fmt::format("{}: is a folder: give the model file (.toml) in it", file.string()));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw Error(fmt::format("{}: cannot open: {} (check the file name)", file.string(),
                            std::strerror(errno)));
  }
  std::string text;
  char buffer[1 << 16];
  // The last read usually comes up short and sets the fail state though it delivered bytes, hence
  // the test of gcount(). A file of 100000 bytes gives 65536, then 34464, then 0, which ends the
  // loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) {
      throw Error(
          fmt::format("{}: more than {} bytes, the most a model file may have: is it a "
                      "model file?",
                      file.string(), limit));
    }
  }
  // End of file ends the loop too; bad() singles out a real read failure, so that a cut-off text
  // is not parsed as if it were the whole model.
  if (in.bad()) {
    throw Error(fmt::format("{}: read error: {}", file.string(), std::strerror(errno)));
  }
  return text;
}

// A well-formed float beyond double's range, which the parser calls a value
// it "could not interpret", told as out of range.
std::optional<std::string> outOfRange(std::string_view description) {
  // Both parts are the wording of the toml++ parser and must match it to the letter. Where they
  // don't, the function returns nothing and parseProblem() shows the parser's own text.
  constexpr std::string_view head = "Error while parsing floating-point: '";
  constexpr std::string_view tail = "' could not be interpreted as a value";
  // The length must exceed both parts together, so they cannot overlap and the number between them
  // is not empty.
  if (description.size() > head.size() + tail.size() && description.starts_with(head) &&
      description.ends_with(tail)) {
    const std::string_view number =
        description.substr(head.size(), description.size() - head.size() - tail.size());
    return numberProblem(number, NumberText::TooLarge);
  }
  return std::nullopt;
}

// The parser's words, or the range of a number too large.
std::string parseProblem(std::string_view description) {
  if (auto number = outOfRange(description)) return std::move(*number);
  return excerpt(description, 200);
}

// "file:line:col" of a node, or the command-line override it came from.
std::string where(const toml::node& node) {
  const toml::source_region& s = node.source();
  // A node without a source path is shown as "model", so the message still has a place in front.
  const std::string path = s.path ? *s.path : std::string("model");
  // applyOverride() parses its value under a source path that begins with "--set". For such a node
  // the option itself is the place, without line and column.
  if (path.rfind("--set", 0) == 0) return excerpt(path, 80);
  return fmt::format("{}:{}:{}", path, s.begin.line, s.begin.column);
}

// The values are dereferenced without a test because each case has already settled the node's
// type. Texts go through excerpt(), as they may be long.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("the text \"{}\"", excerpt(*node.value<std::string>()));
    case toml::node_type::integer:
      return fmt::format("the integer {}", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("the number {}", *node.value<double>());
    case toml::node_type::boolean:
      return *node.value<bool>() ? "true" : "false";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

// Accepts the two numeric TOML types; a quoted "2" or a boolean gives nothing. Integers beyond
// 2^53 may be rounded. The TOML values nan and inf pass as numbers, so callers that need finite
// ones test for that themselves.
std::optional<double> asNumber(const toml::node& node) {
  if (node.is_integer()) return static_cast<double>(*node.value<std::int64_t>());
  if (node.is_floating_point()) return *node.value<double>();
  return std::nullopt;
}

// A number, or an array of numbers; `what` names the value in messages.
std::vector<double> numberList(const toml::node& node, const std::string& what) {
  // A lone number becomes a list of one, so 5 and [5] give the same result. An empty array gives
  // an empty list.
  if (const auto single = asNumber(node)) return {*single};
  const toml::array* array = node.as_array();
  if (array == nullptr) {
    throw Error(fmt::format("{}: {} must be a number or an array of numbers, not {}", where(node),
                            what, describe(node)));
  }
  std::vector<double> values;
  for (const toml::node& element : *array) {
    const auto value = asNumber(element);
    if (!value) {
      // The position is counted from 1: in [1, "x"] one value has been stored when the text is
      // met, so the message names element 2.
      throw Error(fmt::format("{}: {}: element {} must be a number, not {}", where(element), what,
                              values.size() + 1, describe(element)));
    }
    values.push_back(*value);
  }
  return values;
}

// Settings of one block, read from its table; remembers which keys were read.
class TomlSettings final : public Settings {
 public:
  // Keeps a reference to the table, which must outlive this object.
  TomlSettings(const toml::table& table, std::string block, std::string type, fs::path folder)
      : table_(table),
        block_(std::move(block)),
        type_(std::move(type)),
        folder_(std::move(folder)) {
    // Builder reads the type from the table itself, so it is entered here by hand; otherwise
    // refuseUnused() would reject it in every block.
    used_.insert("type");
  }

  // find() returns null only when there is a fallback, because it throws for a missing key without
  // one. So *fallback is set wherever it is read; the other getters rely on the same rule.
  double number(std::string_view key, std::optional<double> fallback) override {
    const toml::node* node = find(key, fallback.has_value());
    if (node == nullptr) return *fallback;
    const auto value = asNumber(*node);
    // fail() does not return, so value holds a number in the line below.
    if (!value) fail(key, fmt::format("must be a number, not {}", describe(*node)));
    return *value;
  }

  // Takes a TOML integer as it is and also a float without a fraction: 3 and 3.0 both give 3, 2.5
  // is refused as not whole and 1e16 as out of range.
  std::int64_t integer(std::string_view key, std::optional<std::int64_t> fallback) override {
    const toml::node* node = find(key, fallback.has_value());
    if (node == nullptr) return *fallback;
    if (node->is_integer()) return *node->value<std::int64_t>();
    const auto value = asNumber(*node);
    // Infinity equals its own floor, so finiteness is tested first. The bound lies just below
    // 2^53, about 9.007e15, and keeps the cast well inside the range of int64.
    if (value && std::isfinite(*value) && std::floor(*value) == *value &&
        std::fabs(*value) < 9e15) {
      return static_cast<std::int64_t>(*value);
    }
    // Past 2^53 a double holds no exact integer, so the limit is told apart.
    if (value && std::isfinite(*value) && std::floor(*value) == *value) {
      fail(key, fmt::format("must be a whole number from -9e15 to 9e15, not {}", describe(*node)));
    }
    fail(key, fmt::format("must be a whole number, not {}", describe(*node)));
  }

  std::vector<double> numbers(std::string_view key,
                              std::optional<std::vector<double>> fallback) override {
    const toml::node* node = find(key, fallback.has_value());
    if (node == nullptr) return *fallback;
    return numberList(*node, fmt::format("setting '{}' of block '{}'", key, block_));
  }

  std::string text(std::string_view key, std::optional<std::string> fallback) override {
    const toml::node* node = find(key, fallback.has_value());
    if (node == nullptr) return *fallback;
    if (!node->is_string())
      fail(key, fmt::format("must be a text in quotes, not {}", describe(*node)));
    return *node->value<std::string>();
  }

  // Resolves a relative name against the folder of the model file: for models/m.toml, "data.csv"
  // becomes models/data.csv. An absolute name stays as it is. Each call also adds the path to
  // files_, from where it reaches the inputs of the model.
  fs::path file(std::string_view key) override {
    const fs::path name = text(key, std::nullopt);
    if (name.empty()) fail(key, "must name a file");
    files_.push_back(name.is_absolute() ? name : folder_ / name);
    return files_.back();
  }

  // Every file named by a setting asked for, for the outputs to spare.
  const std::vector<fs::path>& files() const { return files_; }

  // Points at the key's own position when the table has it, else at the table, so it also serves
  // for a setting that was left at its fallback.
  [[noreturn]] void fail(std::string_view key, const std::string& reason) override {
    const toml::node* node = table_.get(key);
    throw Error(fmt::format("{}: setting '{}' of block '{}': {}",
                            node ? where(*node) : where(table_), key, block_, reason));
  }

  [[noreturn]] void failBlock(const std::string& reason) override {
    throw Error(fmt::format("{}: block '{}': {}", where(table_), block_, reason));
  }

  // For keys that are read straight from the table, past the getters; left unmarked they would
  // count as misspelt.
  void markUsed(std::string_view key) { used_.insert(std::string(key)); }

  // Keys the block never asked for are most likely misspelt.
  void refuseUnused() const {
    // Gives a true answer only after the block has been made, since the getters fill used_ while
    // that happens.
    for (const auto& [key, node] : table_) {
      if (used_.count(std::string(key.str())) == 0) {
        throw Error(
            fmt::format("{}: unknown setting '{}' for block '{}' of type {}: check the "
                        "spelling against docs/blocks.md",
                        where(node), excerpt(key.str()), block_, type_));
      }
    }
  }

 private:
  // Marks the key before looking it up, because asking is what counts, found or not. A missing
  // required key is reported at the block's table, as it has no position of its own.
  const toml::node* find(std::string_view key, bool optional) {
    used_.insert(std::string(key));
    const toml::node* node = table_.get(key);
    if (node == nullptr && !optional) failBlock(fmt::format("missing setting '{}'", key));
    return node;
  }

  const toml::table& table_;
  std::string block_;
  std::string type_;
  fs::path folder_;
  std::vector<fs::path> files_;
  std::set<std::string> used_;
};

// The reference points into the parsed document and is valid only as long as that lives.
const toml::table& requireTable(const toml::node& node, std::string_view what) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    throw Error(fmt::format("{}: {} must be a table, not {}", where(node), what, describe(node)));
  }
  return *table;
}

// A missing key gives the fallback, or an Error when there is none. A present one must be finite
// and above 0; isfinite() is needed besides the comparison, which infinity would pass and NaN too,
// as NaN <= 0 is false.
double requirePositive(const toml::table& top, std::string_view key, const fs::path& file,
                       std::optional<double> fallback = {}) {
  const toml::node* node = top.get(key);
  if (node == nullptr) {
    if (fallback) return *fallback;
    throw Error(fmt::format("{}: missing '{}': give the base sample period, as in {} = 0.1",
                            file.string(), key, key));
  }
  const auto value = asNumber(*node);
  if (!value || !std::isfinite(*value) || *value <= 0.0) {
    throw Error(fmt::format("{}: '{}' must be a finite positive number, not {}", where(*node), key,
                            describe(*node)));
  }
  return *value;
}

// Changes one setting in the parsed tables: "plant.gain=2" splits at the dot (position 5) and the
// equals sign (position 10) into block plant, key gain and value 2. The block must exist, but the
// key may be new; one that the block does not know is refused later by refuseUnused().
void applyOverride(toml::table& top, const std::string& text, const fs::path& file) {
  const std::size_t equals = text.find('=');
  // The model's own period and stop, which a sweep varies like any setting.
  const std::string head = text.substr(0, equals);
  const bool topLevel = equals != std::string::npos && (head == "period" || head == "stop");
  // At top level a dot belongs to the value, as in period=0.1, so it is not searched for.
  const std::size_t dot = topLevel ? std::string::npos : text.find('.');
  // Refuses a missing equals sign or dot, a dot that comes only after the equals sign, as in
  // x=1.5, an empty block name and an empty key.
  if (!topLevel && (dot == std::string::npos || equals == std::string::npos || dot > equals ||
                    dot == 0 || equals == dot + 1)) {
    throw Error(fmt::format(
        "--set {}: write BLOCK.KEY=VALUE, as in --set plant.gain=2, or period= or stop=",
        excerpt(text, 80)));
  }
  const std::string block = topLevel ? std::string() : text.substr(0, dot);
  const std::string key = topLevel ? head : text.substr(dot + 1, equals - dot - 1);
  // Indexing a toml++ table gives a view and inserts nothing, so an unknown block ends as a null
  // pointer here and not as a new, empty block.
  toml::table* blocks = top["blocks"].as_table();
  toml::table* settings =
      topLevel ? &top : (blocks != nullptr ? (*blocks)[block].as_table() : nullptr);
  if (settings == nullptr) {
    throw Error(fmt::format("--set {}: {} has no block '{}'", excerpt(text, 80), file.string(),
                            excerpt(block)));
  }
  toml::table parsed;
  try {
    // Wrapping the value in a one-line document leaves its syntax to the parser, arrays and quoted
    // texts included; an empty value fails here. The second argument becomes the source path by
    // which where() recognises an override.
    parsed = toml::parse("value = " + text.substr(equals + 1), "--set " + text);
  } catch (const toml::parse_error& e) {
    // A number out of range is a number: the hint about quoting texts
    // would send the user the wrong way.
    if (const auto number = outOfRange(e.description())) {
      throw Error(fmt::format("--set {}: {}", excerpt(text, 80), *number));
    }
    throw Error(
        fmt::format("--set {}: the value is not valid TOML ({}): quote texts, as in "
                    "--set csv.file='\"data.csv\"'",
                    excerpt(text, 80), parseProblem(e.description())));
  }
  // Moved, not copied: a copy would lose the source that names this --set.
  settings->insert_or_assign(key, std::move(*parsed.get("value")));
}

// Dialog parameters: a number or an array of numbers is one parameter; an
// array of arrays is one parameter per element.
std::vector<MxArrayPtr> dialogParameters(const toml::table& table, std::string_view block) {
  std::vector<MxArrayPtr> parameters;
  const toml::node* node = table.get("parameters");
  // A missing key and an empty array both give no parameters.
  if (node == nullptr) return parameters;
  const toml::array* array = node->as_array();
  // The first element decides the form: [1, 2, 3] is one parameter of three values, [[1, 2], [3]]
  // is two parameters. In the nested form a bare number counts as a parameter of one value; an
  // array inside a flat list is refused by numberList().
  if (array != nullptr && !array->empty() && array->get(0)->is_array()) {
    for (const toml::node& element : *array) {
      parameters.push_back(
          makeRealRow(numberList(element, fmt::format("a dialog parameter of block '{}'", block))));
    }
  } else if (array == nullptr || !array->empty()) {
    parameters.push_back(
        makeRealRow(numberList(*node, fmt::format("a dialog parameter of block '{}'", block))));
  }
  return parameters;
}

// Holds the state of one load. The steps called by build() pass their results on through model_,
// which is moved out at the end, so a Builder serves for one call. The path and the options are
// held by reference and must outlive it.
class Builder {
 public:
  Builder(const fs::path& file, const ModelOptions& options) : file_(file), options_(options) {}

  Model build() {
    toml::table top;
    try {
      top = toml::parse(readModelFile(file_, options_.limits.fileBytes), file_.string());
    } catch (const toml::parse_error& e) {
      const auto& begin = e.source().begin;
      throw Error(fmt::format("{}:{}:{}: {}", file_.string(), begin.line, begin.column,
                              parseProblem(e.description())));
    }
    // Comes before the check of the keys and the reading of period and stop, so an override is
    // judged like text from the file. They apply in the order given: of two for the same key the
    // last one stands.
    for (const std::string& text : options_.overrides) applyOverride(top, text, file_);

    // std::less<> lets count() take the parser's string_view without making a string. A new
    // top-level key must be entered here too, or the model is refused.
    static const std::set<std::string, std::less<>> known = {
        "period", "stop", "time_unit", "blocks", "line", "log", "loop", "identify"};
    for (const auto& [key, node] : top) {
      if (known.count(key.str()) == 0) {
        throw Error(
            fmt::format("{}: unknown key '{}': a model has period, stop, time_unit, "
                        "[blocks.NAME], [[line]], [log], and [loop] or [identify]",
                        where(node), excerpt(key.str())));
      }
    }

    model_.file = file_;
    // Must be set before buildBlocks(), which hands it to the built-in blocks and divides by it;
    // the check for a value above 0 is what keeps that division defined.
    model_.basePeriod = requirePositive(top, "period", file_);
    if (const toml::node* stop = top.get("stop")) {
      const auto value = asNumber(*stop);
      // Zero is allowed here, unlike for the period. Without the key, stopTime keeps the value it
      // has in a new Model.
      if (!value || !std::isfinite(*value) || *value < 0.0) {
        throw Error(fmt::format("{}: 'stop' must be a finite number of at least 0, not {}",
                                where(*stop), describe(*stop)));
      }
      model_.stopTime = *value;
    }
    if (const toml::node* unit = top.get("time_unit")) {
      const auto text = unit->value<std::string>();
      // The optional is tested before the text is read. Bytes from 0x80 up pass, so a unit such as
      // "µs" in UTF-8 is accepted, while a newline or a tab is not.
      const bool oneLine =
          text && !text->empty() && std::none_of(text->begin(), text->end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
          });
      if (!unit->is_string() || !oneLine) {
        throw Error(
            fmt::format("{}: 'time_unit' must be a non-empty text of one line in quotes, as in "
                        "time_unit = \"s\", not {}",
                        where(*unit), describe(*unit)));
      }
      model_.timeUnit = *text;
    }
    buildBlocks(top);
    buildLines(top);
    // Stands between lines and log: it needs both ends of the lines, and buildLog() compares
    // output widths that a dynamically sized port may have left open until here.
    resolveModel(model_);
    buildLog(top);
    // Needs the std::move because model_ is a member, which a plain return would copy; the blocks
    // in it are owned through unique_ptr and cannot be copied.
    return std::move(model_);
  }

 private:
  // Makes, checks and stores one block at a time. blocks, types, places, divisors and tables_ grow
  // together, so one index serves them all and a push to one must go with a push to the others.
  void buildBlocks(const toml::table& top) {
    const toml::node* node = top.get("blocks");
    if (node == nullptr) {
      throw Error(
          fmt::format("{}: the model has no blocks: add tables [blocks.NAME]", file_.string()));
    }
    // Tables come sorted by key; the file's order is what a reader expects.
    std::vector<std::pair<std::string, const toml::table*>> entries;
    for (const auto& [key, value] : requireTable(*node, "blocks")) {
      entries.emplace_back(std::string(key.str()), &requireTable(value, "a block"));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second->source().begin < b.second->source().begin;
    });
    // Stops an oversized model before a block is made or a library loaded.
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
        // Without the cast, bytes from 0x80 up would be negative where char is signed and fall
        // below 0x20, so names with UTF-8 letters would be refused.
        return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
      });
      if (name.empty() || name.size() > kMaxNameBytes || !printable) {
        throw Error(
            fmt::format("{}: block name '{}' must be 1 to {} bytes without control "
                        "characters: rename the block",
                        where(*table), excerpt(name), kMaxNameBytes));
      }
      const toml::node* typeNode = table->get("type");
      // A type that is there but is not a text is reported at its own place, a missing one at the
      // block's table.
      if (typeNode == nullptr || !typeNode->is_string()) {
        throw Error(fmt::format("{}: block '{}' needs a type, as in type = \"gain\"",
                                where(typeNode != nullptr ? *typeNode : *table), name));
      }
      const std::string type = *typeNode->value<std::string>();
      // Made afresh for each block, so the keys used and the files named do not carry over to the
      // next. Relative file names are taken from the model's folder.
      TomlSettings typed(*table, name, type, file_.parent_path());
      std::unique_ptr<Block> block;
      const auto builtins = builtinBlockTypes();
      if (type == "sfunction") {
        block = buildSFunction(*table, name, typed);
      } else if (std::find(builtins.begin(), builtins.end(), type) != builtins.end()) {
        block = makeBuiltinBlock(type, name, typed, context);
      } else {
        typed.fail("type", fmt::format("unknown block type '{}': known types are sfunction, {}",
                                       excerpt(type), fmt::join(builtins, ", ")));
      }
      // Has to follow the making of the block, which is when its keys are asked for; the files are
      // complete by then as well.
      typed.refuseUnused();
      model_.inputs.insert(model_.inputs.end(), typed.files().begin(), typed.files().end());
      const double period = periodToCheck(*block, model_.basePeriod);
      // How many base periods lie between two runs of the block. With base 0.2, a period of 0.6
      // gives 2.9999999999999996, which rounds to 3 and is stored as divisor 3; 0.5 gives 2.5,
      // rounds to 3 and is refused because it is off by 0.5.
      const double ratio = period / model_.basePeriod;
      const double whole = std::round(ratio);
      // The setting that gave the period, for the message.
      const char* const periodKey = type == "sfunction" ? "parameters" : "period";
      const toml::node* periodNode = table->get(periodKey);
      const std::string periodPlace = where(periodNode != nullptr ? *periodNode : *table);
      // Checked before the count becomes an integer: past the limit it may not fit.
      if (std::isfinite(ratio) && whole > kMaxHitsPerSample) {
        throw Error(fmt::format(
            "{}: block '{}' has sample time {}, {:.6g} base periods of {}; setting '{}' may make "
            "it at most {} base periods: shorten it",
            periodPlace, name, period, ratio, model_.basePeriod, periodKey,
            static_cast<std::int64_t>(kMaxHitsPerSample)));
      }
      // NaN and infinity pass by the check above and are caught here. The tolerance grows with the
      // count: 3 base periods may be off by 3e-9, a million by 0.001. A period under half the base
      // rounds to 0 and is refused too.
      if (!std::isfinite(ratio) || whole < 1.0 || std::fabs(ratio - whole) > 1e-9 * whole) {
        throw Error(
            fmt::format("{}: block '{}' has sample time {}, not a whole multiple of the "
                        "base period {}: make it n times {}",
                        periodPlace, name, period, model_.basePeriod, model_.basePeriod));
      }
      // A dynamically sized port, its width still open, counts as 1.
      for (int p = 0; p < block->numInputPorts(); ++p) {
        portValues += static_cast<std::size_t>(std::max(block->inputWidth(p), 1));
      }
      for (int p = 0; p < block->numOutputPorts(); ++p) {
        portValues += static_cast<std::size_t>(std::max(block->outputWidth(p), 1));
      }
      // Compared after each block, so the total stops growing at the first block that goes past
      // the limit. A block with one input and one output of width 3 adds 6.
      if (portValues > options_.limits.portValues) {
        throw Error(
            fmt::format("{}: block '{}' brings the values on the model's ports past {}, "
                        "the most a model may hold: narrow the signals",
                        where(*table), name, options_.limits.portValues));
      }
      // Entered before the push, while the size of blocks is still the index this block will get.
      model_.byName.emplace(name, static_cast<int>(model_.blocks.size()));
      model_.blocks.push_back(std::move(block));
      model_.types.push_back(type);
      model_.places.push_back(where(*table));
      model_.divisors.push_back(static_cast<std::int64_t>(whole));
      // Kept for buildLines(), which names the place of a block whose input is left open.
      tables_.push_back(table);
    }
  }

  // Loads the library of a function at its first use and takes it from libraries_ for later
  // blocks, so it is searched for, loaded and listed in model_.inputs once per function name.
  std::unique_ptr<Block> buildSFunction(const toml::table& table, const std::string& name,
                                        TomlSettings& settings) {
    const std::string function = settings.text("function", std::nullopt);
    settings.markUsed("parameters");  // read below: it may be an array of arrays
    auto found = libraries_.find(function);
    if (found == libraries_.end()) {
      fs::path library;
      try {
        library = findBlockLibrary(function, blockSearchPath(options_.searchFolders, folder_));
      } catch (const Error& e) {
        // Puts the place of the function setting in front of the search error. fail() does not
        // return, so `library` is set whenever the code below is reached.
        settings.fail("function", e.what());
      }
      try {
        found = libraries_.emplace(function, Library::load(library)).first;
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

  // Turns "block:port" into indices, using the blocks made so far. `output` chooses which side's
  // port count applies. A returned ref can be used to index model_.blocks without another test.
  PortRef port(const toml::node& node, bool output) {
    if (!node.is_string()) {
      throw Error(fmt::format("{}: a line end must be a text \"block:port\", not {}", where(node),
                              describe(node)));
    }
    const std::string text = *node.value<std::string>();
    // Names with ':' are refused in buildBlocks(), so the part before the last colon is the whole
    // name in any valid text.
    const std::size_t colon = text.rfind(':');
    PortRef ref;
    ref.text = text;
    int number = -1;
    if (colon != std::string::npos && colon + 1 < text.size()) {
      const std::string digits = text.substr(colon + 1);
      // Digits alone rule out "-1" and " 1", which std::stoi would take, and the length limit
      // keeps the number at 99999 or less, far from overflow. Text that fails leaves number at -1
      // and is reported below.
      if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 6) {
        number = std::stoi(digits);
      }
    }
    if (colon == std::string::npos || number < 0) {
      throw Error(fmt::format("{}: '{}' is not of the form block:port, as in \"plant:0\"",
                              where(node), excerpt(text)));
    }
    ref.block = model_.find(text.substr(0, colon));
    ref.port = number;
    if (ref.block < 0) {
      constexpr std::size_t kShown = 8;
      std::vector<std::string> names;
      for (std::size_t b = 0; b < std::min(kShown, model_.blocks.size()); ++b) {
        names.push_back(model_.blocks[b]->name());
      }
      if (model_.blocks.size() > kShown) {
        names.push_back(fmt::format("... ({} in all)", model_.blocks.size()));
      }
      throw Error(fmt::format("{}: '{}': there is no block '{}' (blocks: {})", where(node),
                              excerpt(text), excerpt(text.substr(0, colon)),
                              fmt::join(names, ", ")));
    }
    const Block& block = *model_.blocks[ref.block];
    const int ports = output ? block.numOutputPorts() : block.numInputPorts();
    // A block with two ports accepts 0 and 1. With no ports on that side each number fails, and
    // the message gives no range.
    if (ref.port >= ports) {
      throw Error(fmt::format("{}: '{}': block '{}' has {} {} port{}{}", where(node), excerpt(text),
                              block.name(), ports, output ? "output" : "input",
                              ports == 1 ? "" : "s",
                              ports > 0 ? fmt::format(", numbered from 0 to {}", ports - 1) : ""));
    }
    return ref;
  }

  // Adds one entry to model_.lines per target and proves along the way that each input is fed
  // exactly once: `fed` refuses a second line, and the loop at the end finds inputs without one.
  void buildLines(const toml::table& top) {
    std::map<std::pair<int, int>, std::string> fed;  // input -> place of its line
    if (const toml::node* node = top.get("line")) {
      const toml::array* lines = node->as_array();
      if (lines == nullptr) {
        throw Error(fmt::format("{}: 'line' must be an array of tables [[line]]", where(*node)));
      }
      for (const toml::node& entry : *lines) {
        const toml::table& line = requireTable(entry, "a [[line]]");
        for (const auto& [key, value] : line) {
          if (key.str() != "from" && key.str() != "to") {
            throw Error(fmt::format("{}: unknown key '{}' in a line: a line has from and to",
                                    where(value), excerpt(key.str())));
          }
        }
        const toml::node* from = line.get("from");
        const toml::node* to = line.get("to");
        if (from == nullptr || to == nullptr) {
          throw Error(
              fmt::format("{}: a line needs from = \"block:port\" and to = \"block:port\" "
                          "(or an array of them)",
                          where(line)));
        }
        // Read once and shared by all ends of the line, so a bad source is reported before its
        // targets are looked at.
        const PortRef source = port(*from, true);
        std::vector<const toml::node*> ends;
        if (const toml::array* many = to->as_array()) {
          for (const toml::node& end : *many) ends.push_back(&end);
        } else {
          ends.push_back(to);
        }
        for (const toml::node* end : ends) {
          const PortRef target = port(*end, false);
          const int fromWidth = model_.blocks[source.block]->outputWidth(source.port);
          const int toWidth = model_.blocks[target.block]->inputWidth(target.port);
          // A dynamically sized end is checked once resolved.
          if (fromWidth != toWidth && fromWidth != DYNAMICALLY_SIZED &&
              toWidth != DYNAMICALLY_SIZED) {
            // Placed at the single end, not at the line, so that in an array of targets the
            // message leads to the one that does not fit.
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
          // Tested before the entry is added: a model may hold exactly the limit, and the end
          // after that throws.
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
    // Stands outside the test for "line", so a model without any lines is still refused if one of
    // its blocks has an input.
    for (std::size_t b = 0; b < model_.blocks.size(); ++b) {
      for (int p = 0; p < model_.blocks[b]->numInputPorts(); ++p) {
        if (fed.count({static_cast<int>(b), p}) == 0) {
          throw Error(fmt::format("{}: input '{}:{}' is not connected: add a [[line]] to it",
                                  where(*tables_[b]), model_.blocks[b]->name(), p));
        }
      }
    }
  }

  // Takes the roles of [loop] first, then those of [identify], then the signals of [log];
  // model_.logged keeps that order. All go through `add`, so a signal named in two sections is
  // logged once, at its first place.
  void buildLog(const toml::table& top) {
    std::set<std::string> seen;
    auto add = [&](const PortRef& ref) {
      if (seen.insert(ref.text).second) model_.logged.push_back(ref);
    };
    if (const toml::node* node = top.get("loop")) {
      const toml::table& loop = requireTable(*node, "loop");
      model_.loop.present = true;
      // One row per role: its key in [loop], the field of model_.loop to fill, the width its port
      // must have and the words for the message. A further role needs a row here and its name in
      // the message below.
      struct Role {
        std::string_view key;
        PortRef* ref;
        int width;
        std::string_view holds;
      };
      const Role roles[] = {{"setpoint", &model_.loop.setpoint, 1, "the setpoint"},
                            {"output", &model_.loop.output, 1, "the process output"},
                            {"control", &model_.loop.control, 1, "the control signal"},
                            {"estimate", &model_.loop.estimate, 6, "b0, b1, b2, a1, a2, a3"},
                            {"critical", &model_.loop.critical, 2, "the critical gain and period"}};
      for (const auto& [key, value] : loop) {
        // A lambda takes no structured binding in clang 14: capture the name.
        const std::string_view name = key.str();
        const bool isRole = std::any_of(std::begin(roles), std::end(roles),
                                        [&](const Role& r) { return r.key == name; });
        if (!isRole && key.str() != "process" && key.str() != "evaluate") {
          throw Error(
              fmt::format("{}: unknown key '{}' in [loop]: it names setpoint, output, "
                          "control, estimate, critical, process and evaluate",
                          where(value), excerpt(key.str())));
        }
      }
      // All five roles are required. They are read in the order of the table above, not of the
      // file, so the logged signals start in the same order in each model with a [loop].
      for (const Role& role : roles) {
        const toml::node* value = loop.get(role.key);
        if (value == nullptr) {
          throw Error(fmt::format("{}: [loop] needs {} = \"block:port\"", where(loop), role.key));
        }
        *role.ref = port(*value, true);
        // The summary and the plot read this many elements of it.
        const int width = model_.blocks[role.ref->block]->outputWidth(role.ref->port);
        // The width must be equal, not merely large enough: an estimate of 7 elements is refused
        // just like one of 5.
        if (width != role.width) {
          throw Error(fmt::format("{}: [loop] {} = \"{}\" has width {}: {} is {}, width {}",
                                  where(*value), role.key, role.ref->text, width, role.key,
                                  role.holds, role.width));
        }
        add(*role.ref);
      }
      if (const toml::node* process = loop.get("process")) {
        // This names a block without a port. The kind of the node is tested first, so the text is
        // there when it is dereferenced.
        if (!process->is_string() || model_.find(*process->value<std::string>()) < 0) {
          throw Error(
              fmt::format("{}: [loop] process must name a block of the model", where(*process)));
        }
        model_.loop.process = model_.find(*process->value<std::string>());
      }
      if (const toml::node* evaluate = loop.get("evaluate")) {
        const toml::array* times = evaluate->as_array();
        // Both stay empty unless evaluate is an array of two, and one stays empty if its element
        // is not a number, so the single test below covers all bad forms. Equal times pass, and so
        // do infinite ones.
        std::optional<double> from, to;
        if (times != nullptr && times->size() == 2) {
          from = asNumber(*times->get(0));
          to = asNumber(*times->get(1));
        }
        if (!from || !to || std::isnan(*from) || std::isnan(*to) || *from > *to) {
          throw Error(fmt::format(
              "{}: [loop] evaluate must be [first, last], two times with first <= last, as in "
              "evaluate = [7500.0, 10000.0]",
              where(*evaluate)));
        }
        model_.loop.evaluate = std::make_pair(*from, *to);
      }
    }
    if (const toml::node* node = top.get("identify")) buildIdentify(*node, top, add);
    if (const toml::node* node = top.get("log")) {
      const toml::table& log = requireTable(*node, "log");
      for (const auto& [key, value] : log) {
        if (key.str() != "signals") {
          throw Error(
              fmt::format("{}: unknown key '{}' in [log]: it has signals = [\"block:port\", "
                          "...]",
                          where(value), excerpt(key.str())));
        }
        const toml::array* signals = value.as_array();
        if (signals == nullptr) {
          throw Error(
              fmt::format("{}: [log] signals must be an array of \"block:port\"", where(value)));
        }
        for (const toml::node& signal : *signals) add(port(signal, true));
      }
    }
  }

  // An open-loop run of the estimator: its model vector against the exact
  // coefficients, of a process block or as given.
  template <typename Add>
  void buildIdentify(const toml::node& node, const toml::table& top, Add& add) {
    const toml::table& identify = requireTable(node, "identify");
    // The message points at [loop] whatever the order of the two tables in the file.
    if (const toml::node* loop = top.get("loop")) {
      throw Error(
          fmt::format("{}: a model has [loop] or [identify], not both: [loop] is for the "
                      "closed loop, [identify] for the estimator in open loop",
                      where(*loop)));
    }
    IdentifyRoles& roles = model_.identify;
    roles.present = true;
    for (const auto& [key, value] : identify) {
      const std::string_view k = key.str();
      if (k != "estimate" && k != "critical" && k != "process" && k != "exact") {
        throw Error(
            fmt::format("{}: unknown key '{}' in [identify]: it names estimate, critical, "
                        "and process or exact",
                        where(value), excerpt(k)));
      }
    }
    // Finds the port of one role, checks its width and logs it. The key's node is used without a
    // null test, so the callers make sure first that the key is there.
    const auto role = [&](std::string_view key, int width, std::string_view holds) {
      const toml::node* value = identify.get(key);
      PortRef ref = port(*value, true);
      const int found = model_.blocks[ref.block]->outputWidth(ref.port);
      if (found != width) {
        throw Error(fmt::format("{}: [identify] {} = \"{}\" has width {}: {} is {}, width {}",
                                where(*value), key, ref.text, found, key, holds, width));
      }
      add(ref);
      return ref;
    };
    if (identify.get("estimate") == nullptr) {
      throw Error(
          fmt::format("{}: [identify] needs estimate = \"block:port\", the estimator's "
                      "model vector",
                      where(identify)));
    }
    roles.estimate = role("estimate", 6, "b0, b1, b2, a1, a2, a3");
    // Optional here, while [loop] demands it; without the key, roles.critical keeps its initial
    // value.
    if (identify.get("critical") != nullptr) {
      roles.critical = role("critical", 2, "the critical gain and period");
    }
    const toml::node* process = identify.get("process");
    const toml::node* exact = identify.get("exact");
    // The two exclude each other, but neither is required; with neither of them both fields stay
    // unset.
    if (process != nullptr && exact != nullptr) {
      throw Error(fmt::format("{}: [identify] takes process or exact, not both", where(*exact)));
    }
    if (process != nullptr) {
      if (!process->is_string() || model_.find(*process->value<std::string>()) < 0) {
        throw Error(
            fmt::format("{}: [identify] process must name a block of the model", where(*process)));
      }
      roles.process = model_.find(*process->value<std::string>());
    }
    if (exact != nullptr) {
      const std::vector<double> values = numberList(*exact, "[identify] exact");
      // The count is tested before the copy below, which keeps the order b0, b1, b2, a1, a2, a3.
      // nan and inf get through numberList() and are refused here.
      if (values.size() != 6 ||
          !std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
        throw Error(
            fmt::format("{}: [identify] exact must be six finite numbers b0, b1, b2, a1, "
                        "a2, a3, as in exact = [0.05, 0.1, 0.03, -1.9, 1.18, -0.24]",
                        where(*exact)));
      }
      roles.exact.emplace();
      std::copy(values.begin(), values.end(), roles.exact->begin());
    }
  }

  // Must stay ahead of folder_, which is initialised from it; members are set up in the order they
  // are declared.
  const fs::path& file_;
  // Where block libraries are searched: "m.toml" lies in ".", as "./m.toml" does.
  const fs::path folder_ = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
  const ModelOptions& options_;
  Model model_;
  // Points into the document that build() holds as a local variable, so these are valid only while
  // build() runs and the tables are not changed.
  std::vector<const toml::table*> tables_;
  // Keyed by the function name as written in the block, so several blocks of one function use the
  // same loaded library.
  std::map<std::string, std::shared_ptr<Library>> libraries_;
};

}  // namespace

// Returns the index shared by blocks, types, places and divisors, or -1 when there is no such
// block; callers must test for that before they index.
int Model::find(std::string_view name) const {
  const auto found = byName.find(std::string(name));
  return found == byName.end() ? -1 : found->second;
}

// The Builder lives only for this statement, so the references it keeps to the arguments stay
// valid throughout.
Model loadModel(const fs::path& file, const ModelOptions& options) {
  return Builder(file, options).build();
}

}  // namespace bqsim
