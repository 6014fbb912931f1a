// Per-instance storage in the block record (states, work vectors, DWork,
// user data), the messages a block sends through the host, and what the host
// refuses to allocate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bqsim/error.hpp"
#include "bqsim/sfunction_block.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// Fixtures are opened by their full path, so unlike bqtest::loadBlock this makes no search by
// name.
std::shared_ptr<bqsim::Library> loadFixture(const std::string& name) {
  return bqsim::Library::load(fs::path(BQ_TEST_FIXTURE_DIR) / (name + ".mexa64"));
}

// What setting up and starting the block says; empty when both succeed.
std::string setUpError(const std::string& fixture, std::vector<double> param) {
  try {
    bqtest::makeBlock(loadFixture(fixture), "store1", {param})->start();
  } catch (const bqsim::Error& e) {
    return e.what();
  }
  return "";
}

TEST(BlockStorage, EachInstanceKeepsItsOwnAndEveryRunStartsFromZero) {
  auto library = loadFixture("bq_store");
  // Both instances come from the same loaded library, so a value held there instead of in the
  // record would show up in the other's outputs.
  auto a = bqtest::makeBlock(library, "a", {{1.0}});
  auto b = bqtest::makeBlock(library, "b", {{1.0}});
  const SimStruct& r = a->record();
  EXPECT_EQ(r.numDiscStates, 2);
  EXPECT_EQ(r.numDWork, 2);
  EXPECT_EQ(r.dwork[1].width, 3);

  // Interleaved hits: each row is [hits so far, sum of inputs, twice the
  // sum, time of the last update], from this instance's own inputs only.
  for (int run = 0; run < 2; ++run) {
    a->start();
    b->start();
    double sumA = 0.0;
    double sumB = 0.0;
    for (int k = 0; k < 4; ++k) {
      const double t = k;
      a->input(0, 0) = 1.0 + k;
      b->input(0, 0) = -1.0;
      a->outputs(k, t);
      b->outputs(k, t);
      // Outputs run before this hit's update, so the row holds sums up to the previous hit. At k =
      // 2, a has taken 1 and 2 and shows {2, 3, 6, 1}, while b shows {2, -2, -4, 1}. All of these
      // are small whole numbers, so exact comparison of doubles is sound.
      const std::vector<double> expectA = {double(k), sumA, 2.0 * sumA, k == 0 ? 0.0 : t - 1};
      const std::vector<double> expectB = {double(k), sumB, 2.0 * sumB, k == 0 ? 0.0 : t - 1};
      EXPECT_EQ(std::vector<double>(a->output(0).begin(), a->output(0).end()), expectA)
          << "run " << run << " hit " << k;
      EXPECT_EQ(std::vector<double>(b->output(0).begin(), b->output(0).end()), expectB)
          << "run " << run << " hit " << k;
      // The updates come after both instances' outputs, and the expected sums grow only then, in
      // the same order as the block's own.
      a->update(k, t);
      b->update(k, t);
      sumA += 1.0 + k;
      sumB += -1.0;
    }
    // The next run's mdlStart fails unless the host zeroed everything.
    a->terminate();
    b->terminate();
  }
}

TEST(BlockStorage, TheHostRefusesWhatItCannotAllocateOrWasNeverDeclared) {
  const struct {
    double which;
    const char* message;
  } cases[] = {
      {2,
       "store1: ssSetDWorkDataType(S, 1, SS_INT32) is not supported: this host keeps DWork "
       "vectors of type SS_DOUBLE only"},
      {3,
       "store1: ssSetNumDiscStates(S, -1) is not supported: this host needs a fixed count of "
       "discrete states (0 or more) in mdlInitializeSizes"},
      {4, "store1: ssSetNumDWork: a count from 0 to 16 is supported"},
      {5,
       "store1: ssSetDWorkWidth(S, 1, 0) is not supported: this host needs a fixed width of "
       "at least 1"},
      {6,
       "store1: ssSetNumRWork(S, -2) is not supported: this host needs a fixed count of real "
       "work elements (0 or more) in mdlInitializeSizes"},
      // The most DWork vectors the kit takes are accepted, one more (4) refused.
      {7, ""},
      // What the block never declared is an error, never storage or a due rate.
      {8, "store1: DWork index out of range: declare it first with ssSetNumDWork"},
      {9,
       "store1: ssSetSFcnParamTunable(S, 1, ...) names no parameter: the block declares 1 "
       "dialog parameter"},
      {10,
       "store1: ssIsSampleHit: sample time index out of range: declare it first with "
       "ssSetNumSampleTimes"},
  };
  for (const auto& c : cases) EXPECT_EQ(setUpError("bq_store", {1.0, c.which}), c.message);
}

TEST(BlockStorage, ABlockBuiltWithoutTheHostPathSaysHowToBuildIt) {
  const std::string message = setUpError("bq_nohost", {1.0});
  EXPECT_NE(message.find("built without the host's set-up path"), std::string::npos) << message;
  EXPECT_NE(message.find("find_package(BqKit)"), std::string::npos) << message;
  EXPECT_NE(message.find("pkg-config --cflags bqkit"), std::string::npos) << message;
}

TEST(BlockStorage, PrintfAndWarningGoToStandardErrorUnderTheBlocksName) {
  const bqtest::TempDir dir;
  const fs::path input = dir.write("u.csv", "u\n1\n2\n");
  const fs::path output = dir.path() / "y.csv";
  const auto r = bqtest::run(bqtest::bqsimExe().string() + " drive bq_store --path " +
                             std::string(BQ_TEST_FIXTURE_DIR) + " --param 1,1 --input " +
                             input.string() + " --output " + output.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The whole stream is compared, so an additional line on standard error fails the test too.
  EXPECT_EQ(r.err,
            "bq_store: started with 2 discrete states\n"
            "bq_store: warning: terminating\n");
}

}  // namespace
