// The settings BQ_SFUN packs into ipar and rpar: a whole set decodes into
// the library, folder, flags and parameters; each damaged one is refused
// with a message that says what is wrong and how to set the block up again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_settings.hpp"
#include "bqsim/error.hpp"

namespace {

std::vector<int> text(const std::string& s) {
  std::vector<int> v{static_cast<int>(s.size())};
  for (char c : s) v.push_back(static_cast<unsigned char>(c));
  return v;
}

// Version, one event input, feedthrough, not always active, two parameters
// (1 by 1 and 2 by 2), then the name and the folder.
std::vector<int> goodIpar() {
  std::vector<int> v{bqxcos::kSettingsVersion, 1, 1, 0, 2, 1, 1, 2, 2};
  for (int c : text("bq_crit")) v.push_back(c);
  for (int c : text("/opt/blocks")) v.push_back(c);
  return v;
}

const std::vector<double> kRpar{0.5, 1, 2, 3, 4};

TEST(XcosSettings, DecodesEveryField) {
  const bqxcos::BlockSettings s = bqxcos::decodeSettings(goodIpar(), kRpar);
  EXPECT_EQ(s.library, "bq_crit");
  EXPECT_EQ(s.folder, "/opt/blocks");
  EXPECT_EQ(s.eventInputs, 1);
  EXPECT_TRUE(s.feedthrough);
  EXPECT_FALSE(s.alwaysActive);
  ASSERT_EQ(s.parameters.size(), 2u);
  EXPECT_EQ(s.parameters[0].values, std::vector<double>{0.5});
  EXPECT_EQ(s.parameters[1].rows, 2);
  EXPECT_EQ(s.parameters[1].columns, 2);
  EXPECT_EQ(s.parameters[1].values, (std::vector<double>{1, 2, 3, 4}));
}

TEST(XcosSettings, RefusesDamagedSettings) {
  struct Case {
    const char* what;
    std::vector<int> ipar;
    std::vector<double> rpar;
    const char* message;
  };
  std::vector<int> oldVersion = goodIpar();
  oldVersion[0] = 0;
  std::vector<int> negative = goodIpar();
  negative[4] = -1;
  std::vector<int> cut = goodIpar();
  cut.resize(cut.size() - 3);
  std::vector<int> noFolder = goodIpar();
  noFolder.resize(noFolder.size() - 12);
  const std::vector<Case> cases = {
      {"empty", {}, {}, "ipar ends before the version"},
      {"another version", oldVersion, kRpar, "not the settings version 1"},
      {"negative parameter count", negative, kRpar, "gives -1 parameters"},
      {"parameters beyond rpar", goodIpar(), {0.5, 1, 2}, "parameter 2 of 2 by 2 does not fit"},
      {"folder cut short", cut, kRpar, "ipar holds no folder of length 11"},
      {"no folder", noFolder, kRpar, "ipar ends before the folder"},
  };
  for (const Case& c : cases) {
    try {
      bqxcos::decodeSettings(c.ipar, c.rpar);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const bqsim::Error& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(c.message), std::string::npos) << c.what << ": " << m;
      EXPECT_NE(m.find("set the block up again with BQ_SFUN"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
