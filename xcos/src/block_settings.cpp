// Reads the settings BQ_SFUN packs into ipar and rpar:
// ipar = [version; event inputs; dep_u; dep_t; parameter count;
//         rows and columns of each; name length; name; folder length; folder]
// rpar = the parameters' values, one after the other, column by column.
#include "block_settings.hpp"

#include <fmt/format.h>

#include <cstddef>

#include "bqsim/error.hpp"

namespace bqxcos {

namespace {

constexpr const char* kFix = "set the block up again with BQ_SFUN(\"define\") and its dialog";

// Cursor over ipar that reads fields strictly in order. at_ moves only past entries already
// checked to exist, so it never exceeds the size and the subtraction in text() cannot wrap below
// zero.
class Reader {
 public:
  explicit Reader(std::span<const int> ipar) : ipar_(ipar) {}
  int next(const char* what) {
    if (at_ >= ipar_.size()) {
      throw bqsim::Error(fmt::format("ipar ends before the {}: {}", what, kFix));
    }
    return ipar_[at_++];
  }
  std::string text(const char* what) {
    const int length = next(what);
    // The sign is tested first because a negative length cast to size_t would become huge. Length
    // 0 passes and gives an empty string. With 5 entries left, a length of 5 is accepted and 6
    // throws.
    if (length < 0 || static_cast<std::size_t>(length) > ipar_.size() - at_) {
      throw bqsim::Error(fmt::format("ipar holds no {} of length {}: {}", what, length, kFix));
    }
    std::string s;
    for (int i = 0; i < length; ++i) s.push_back(static_cast<char>(ipar_[at_++]));
    return s;
  }

 private:
  std::span<const int> ipar_;
  std::size_t at_ = 0;
};

}  // namespace

BlockSettings decodeSettings(std::span<const int> ipar, std::span<const double> rpar) {
  Reader in(ipar);
  const int version = in.next("version");
  // Checked before any other field is read, since the meaning of what follows depends on the
  // version.
  if (version != kSettingsVersion) {
    throw bqsim::Error(fmt::format("ipar starts with {}, not the settings version {}: {}", version,
                                   kSettingsVersion, kFix));
  }
  BlockSettings s;
  s.eventInputs = in.next("event input count");
  s.feedthrough = in.next("feedthrough flag") != 0;
  s.alwaysActive = in.next("always-active flag") != 0;
  const int count = in.next("parameter count");
  if (count < 0) throw bqsim::Error(fmt::format("ipar gives {} parameters: {}", count, kFix));
  std::size_t used = 0;
  for (int i = 0; i < count; ++i) {
    DialogParameter p;
    p.rows = in.next("parameter rows");
    p.columns = in.next("parameter columns");
    const std::size_t n = static_cast<std::size_t>(p.rows) * static_cast<std::size_t>(p.columns);
    // used never exceeds rpar.size(), so the subtraction is safe, and a negative size throws
    // before its wrapped product n matters. With 6 values in rpar, a 2 by 2 parameter takes 4; a
    // following 1 by 2 just fits, while a 1 by 3 throws.
    if (p.rows < 0 || p.columns < 0 || n > rpar.size() - used) {
      throw bqsim::Error(
          fmt::format("parameter {} of {} by {} does not fit in rpar ({} values): {}", i + 1,
                      p.rows, p.columns, rpar.size(), kFix));
    }
    p.values.assign(rpar.begin() + static_cast<std::ptrdiff_t>(used),
                    rpar.begin() + static_cast<std::ptrdiff_t>(used + n));
    used += n;
    s.parameters.push_back(std::move(p));
  }
  s.library = in.text("library name");
  s.folder = in.text("folder");
  return s;
}

}  // namespace bqxcos
