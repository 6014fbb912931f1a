#pragma once

// What the Xcos block's interface function (BQ_SFUN) stored in ipar and rpar:
// the block library, its dialog parameters and the block's own activation
// and feedthrough settings, which the host checks against the S-function.

#include <span>
#include <string>
#include <vector>

namespace bqxcos {

struct DialogParameter {
  int rows = 0;
  int columns = 0;
  std::vector<double> values;  // column by column
};

struct BlockSettings {
  std::string library;  // the library's name, its file stem
  std::string folder;   // where to look first; empty: the default folders
  int eventInputs = 0;
  bool feedthrough = false;   // dep_ut(1)
  bool alwaysActive = false;  // dep_ut(2)
  std::vector<DialogParameter> parameters;
};

// The version BQ_SFUN writes first in ipar.
inline constexpr int kSettingsVersion = 1;

// Throws bqsim::Error naming what is wrong and the fix.
BlockSettings decodeSettings(std::span<const int> ipar, std::span<const double> rpar);

}  // namespace bqxcos
