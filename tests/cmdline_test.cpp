// The wrapper's command-line path, [sys, x0, str, ts] = NAME(t, x, u, flag, T),
// called as an interpreter calls it: through mexFunction with arrays of our
// libmx, errors coming back through mexErrMsgTxt.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using bqsim::MxArrayPtr;
using bqtest::sameDouble;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Loads a block built only for the tests from the fixture directory; the blocks under test proper
// come from bqtest::loadBlock instead.
std::shared_ptr<bqsim::Library> loadFixture(const std::string& name) {
  return bqsim::Library::load(std::filesystem::path(BQ_TEST_FIXTURE_DIR) / (name + ".mexa64"));
}

// The 0-by-0 array passed for t and x, and for u at the flags that need no input.
MxArrayPtr empty() { return MxArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL)); }
MxArrayPtr row(const std::vector<double>& values) { return bqsim::makeRealRow(values); }
MxArrayPtr matrix(mwSize m, mwSize n) { return MxArrayPtr(mxCreateDoubleMatrix(m, n, mxREAL)); }
// Its class is double like a valid input's, so only a check for complex data can refuse it.
MxArrayPtr complexRow(mwSize n) { return MxArrayPtr(mxCreateDoubleMatrix(1, n, mxCOMPLEX)); }
MxArrayPtr int32Scalar() { return MxArrayPtr(mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL)); }
MxArrayPtr text(const char* s) { return MxArrayPtr(mxCreateString(s)); }

// message is filled only when raised is true. Null results are left out of outputs, so an index
// there matches the result's position only if no earlier result was left null.
struct Result {
  bool raised = false;
  std::string message;
  std::vector<MxArrayPtr> outputs;
};

// One call with the given arguments, asking for nlhs results.
Result call(const bqsim::Library& library, int nlhs, const std::vector<MxArrayPtr>& args) {
  std::vector<const mxArray*> prhs;
  for (const auto& a : args) prhs.push_back(a.get());
  // The null start lets the loop below tell results that were set from those that were not. Eight
  // slots leave room for the case that asks for 5 results, one more than the wrapper gives.
  mxArray* plhs[8] = {};
  char message[1024];
  Result result;
  result.raised = mexCallProtected(library.entry(), nlhs, plhs, static_cast<int>(prhs.size()),
                                   prhs.data(), message, sizeof message) != 0;
  // The buffer is not initialised, so it is read only after an error has been reported.
  if (result.raised) result.message = message;
  // Results are collected after an error too, which lets a test check that a failed call left none
  // behind.
  for (mxArray* p : plhs) {
    if (p != nullptr) result.outputs.emplace_back(p);
  }
  return result;
}

// NAME([], [], u, flag, P1).
std::vector<MxArrayPtr> argsWith(int flag, MxArrayPtr u, const std::vector<double>& param) {
  // The order fixes the positions that the error cases replace by index: 0 is t, 1 is x, 2 is u, 3
  // is the flag and 4 the dialog parameter.
  std::vector<MxArrayPtr> a;
  a.push_back(empty());
  a.push_back(empty());
  a.push_back(std::move(u));
  a.push_back(row({static_cast<double>(flag)}));
  a.push_back(row(param));
  return a;
}

// NAME([], [], u, flag, T).
std::vector<MxArrayPtr> args(int flag, MxArrayPtr u, double period) {
  return argsWith(flag, std::move(u), {period});
}

// Flattens the elements in storage order, so the shape has to be checked separately. A null data
// pointer gives an empty vector.
std::vector<double> values(const mxArray* a) {
  const double* data = mxGetPr(a);
  return data == nullptr ? std::vector<double>{}
                         : std::vector<double>(data, data + mxGetNumberOfElements(a));
}

void expectSame(const std::vector<double>& actual, const std::vector<double>& expected,
                const std::string& what) {
  // The loop indexes expected by the size of actual, so unequal sizes must stop here. ASSERT_EQ
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Some expected values are NaN, which a plain == would report as different from itself.
    EXPECT_TRUE(sameDouble(actual[i], expected[i]))
        << what << " element " << i << ": " << actual[i] << " vs " << expected[i];
  }
}

// Flag 3 with u, after which the outputs as a column.
std::vector<double> outputsOf(const bqsim::Library& library, const std::vector<double>& u,
                              double period) {
  // A run must have been set up with flag 0 on the same library, or flag 3 raises an error. The
  // period goes with this call and may differ from the one given at flag 0.
  Result r = call(library, 1, args(3, row(u), period));
  EXPECT_FALSE(r.raised) << r.message;
  // The function returns a value, so it cannot use ASSERT. The empty vector makes callers fail
  // instead, on the size in expectSame or through the exception from at(0).
  if (r.raised || r.outputs.empty()) return {};
  EXPECT_EQ(mxGetN(r.outputs[0].get()), 1u);
  return values(r.outputs[0].get());
}

}  // namespace

TEST(CommandLine, FlagZeroDeclaresSizesAndSampleTime) {
  struct Case {
    std::string name;
    bool fixture;
    // Elements 0 and 1 count the states, 2 the outputs and 3 the inputs. With 6 inputs and 2
    // outputs, bq_crit gives {0, 0, 2, 6, 0, 1, 1}.
    std::vector<double> sizes;
    // The first element is the sample period, and the rows that replace this default keep it at
    // 0.25 because the check of ts expects that value.
    std::vector<double> param = {0.25};
  };
  // In the last row, {0.25, 3, 1, 1, 2} asks bq_shape for input width 3, output width 1, one
  // sample time and two continuous states, hence sizes {2, 0, 1, 3, 0, 1, 1}.
  const Case cases[] = {
      {"bq_estim", false, {0, 0, 6, 2, 0, 1, 1}},
      {"bq_crit", false, {0, 0, 2, 6, 0, 1, 1}},
      {"bq_loopctl", false, {0, 0, 1, 3, 0, 1, 1}},
      // Two ports of widths 3 and 2, feedthrough on the first only.
      {"bq_bare", true, {0, 0, 1, 5, 0, 1, 1}},
      // Input and output widths at the command line's limit, continuous states.
      {"bq_shape", true, {0, 0, 64, 64, 0, 1, 1}, {0.25, 64, 64}},
      {"bq_shape", true, {2, 0, 1, 3, 0, 1, 1}, {0.25, 3, 1, 1, 2}},
  };
  for (const Case& c : cases) {
    auto library = c.fixture ? loadFixture(c.name) : bqtest::loadBlock(c.name);
    Result r = call(*library, 4, argsWith(0, empty(), c.param));
    ASSERT_FALSE(r.raised) << c.name << ": " << r.message;
    // The checks below index all four outputs, so a missing one has to end the test here.
    ASSERT_EQ(r.outputs.size(), 4u) << c.name;
    EXPECT_EQ(mxGetM(r.outputs[0].get()), 7u) << c.name;
    EXPECT_EQ(mxGetN(r.outputs[0].get()), 1u) << c.name;
    expectSame(values(r.outputs[0].get()), c.sizes, c.name + " sizes");
    // x0: the states after mdlInitializeConditions, which these leave at zero.
    const std::vector<double> x0(static_cast<std::size_t>(c.sizes[0] + c.sizes[1]), 0.0);
    // Only the last case has states and compares {0, 0}; for the others both vectors are empty.
    expectSame(values(r.outputs[1].get()), x0, c.name + " x0");
    EXPECT_TRUE(mxIsEmpty(r.outputs[2].get())) << c.name;
    EXPECT_EQ(mxGetM(r.outputs[3].get()), 1u) << c.name;
    // The row holds the period and then the offset.
    expectSame(values(r.outputs[3].get()), {0.25, 0.0}, c.name + " ts");
  }
}

TEST(CommandLine, OutputsEqualTheHostPathBitForBit) {
  // bq_crit: each call's own T reaches the output, whatever T set the run up.
  const std::vector<std::vector<double>> thetas = {
      {0.04, 0.06, 0.004, -1.3, 0.4, -0.01},
      {-0.91, 0.19, 0.93, 1.3, 0.7, -0.8},
      {0.76, -0.92, 0.64, 1.8, 0.3, -1.3},
      {0.8, -0.94, -0.95, 0.2, 1.8, -0.5},
      {0, 0, 0, 0, 0, 0},
      {kNaN, 0.06, 0.004, -1.3, kInf, -0.01},
  };
  // The command-line run is set up with 1.0 only, so 0.1 and 3.0 show that the parameter of the
  // flag 3 call is the one used.
  const double periods[] = {1.0, 0.1, 3.0};
  {
    auto cmd = bqtest::loadBlock("bq_crit");
    ASSERT_FALSE(call(*cmd, 1, args(0, empty(), 1.0)).raised);
    auto library = bqtest::loadBlock("bq_crit");
    for (double period : periods) {
      // The host gets T as a dialog parameter when the block is made, so each period needs a block
      // of its own.
      auto host = bqtest::makeBlock(library, "bq_crit", {{period}});
      host->start();
      for (const auto& theta : thetas) {
        for (int i = 0; i < 6; ++i) host->input(0, i) = theta[i];
        // Repeating hit 0 does no harm, because the outputs of bq_crit depend only on the present
        // input and T.
        host->outputs(0, 0.0);
        const auto h = host->output(0);
        expectSame(outputsOf(*cmd, theta, period), {h.begin(), h.end()},
                   "bq_crit T=" + std::to_string(period));
      }
    }
  }
  // bq_estim over a sequence with steps, quiet stretches and a NaN: each path
  // from a fresh load, since both would step the one estimate otherwise.
  std::vector<std::vector<double>> uy;
  double u = 1.0;
  double y = 0.0;
  for (int k = 0; k < 400; ++k) {
    // The input flips at each multiple of 7 within samples 0 to 69, 140 to 209 and 280 to 349, and
    // holds still in the blocks of 70 between them. The first flip is at k = 0, so the sequence
    // starts at -1.
    if (k % 7 == 0 && (k / 70) % 2 == 0) u = -u;
    y = 0.8 * y + 0.1 * u;
    // The NaN goes only into the recorded sample. y itself stays finite, so the samples after 300
    // are finite inputs again and show how each path carries on from the NaN.
    uy.push_back({u, k == 300 ? kNaN : y});
  }
  std::vector<std::vector<double>> viaCommandLine;
  {
    // The scope drops this load before the host's is made below, which keeps the two estimates
    // apart.
    auto cmd = bqtest::loadBlock("bq_estim");
    ASSERT_FALSE(call(*cmd, 1, args(0, empty(), 1.0)).raised);
    for (const auto& in : uy) {
      viaCommandLine.push_back(outputsOf(*cmd, in, 1.0));
      // Flag 2 follows flag 3 with the same input, matching the outputs and update calls of the
      // host loop below. Swapping them, or leaving one out, would compare different points of the
      // sequence.
      ASSERT_FALSE(call(*cmd, 1, args(2, row(in), 1.0)).raised);
    }
  }
  auto host = bqtest::makeBlock(bqtest::loadBlock("bq_estim"), "bq_estim", {{1.0}});
  host->start();
  for (std::size_t k = 0; k < uy.size(); ++k) {
    host->input(0, 0) = uy[k][0];
    host->input(1, 0) = uy[k][1];
    // With a period of 1 the time equals the hit number.
    host->outputs(static_cast<std::int64_t>(k), static_cast<double>(k));
    host->update(static_cast<std::int64_t>(k), static_cast<double>(k));
    const auto h = host->output(0);
    expectSame(viaCommandLine[k], {h.begin(), h.end()}, "bq_estim hit " + std::to_string(k));
  }
}

TEST(CommandLine, PortsAreLaidOutInOrderAndStateLivesUntilUnload) {
  // bq_bare reads port 0 through element pointers and port 1 as one array;
  // with powers of two any misplaced element changes the sum.
  auto bare = loadFixture("bq_bare");
  ASSERT_FALSE(call(*bare, 1, args(0, empty(), 1.0)).raised);
  // The five elements of u are split as 1, 2, 4 for port 0 and 8, 16 for port 1, and 1 + 2 + 4 + 8
  // + 16 = 31. Reading one element twice in place of another gives a different sum.
  expectSame(outputsOf(*bare, {1, 2, 4, 8, 16}, 1.0), {31}, "bq_bare");

  // The integrator lives on between calls; flag 0 starts a run and clears it.
  auto pi = bqtest::loadBlock("bq_loopctl");
  ASSERT_FALSE(call(*pi, 1, args(0, empty(), 0.83)).raised);
  // The same input gives 0.1 more at each call although no flag 2 comes between, so flag 3 alone
  // moves this block's integrator.
  for (double expected : {4.5, 4.6, 4.7}) {
    EXPECT_DOUBLE_EQ(outputsOf(*pi, {10, 300, 80}, 0.83).at(0), expected);
  }
  ASSERT_FALSE(call(*pi, 1, args(0, empty(), 0.83)).raised);
  // Back to the first value of the run above; without the clearing it would carry on from 4.7.
  EXPECT_DOUBLE_EQ(outputsOf(*pi, {10, 300, 80}, 0.83).at(0), 4.5);
  ASSERT_FALSE(call(*pi, 1, args(9, empty(), 0.83)).raised);
  // Flag 9 ended the run, so the same call that worked before must now raise an error.
  EXPECT_TRUE(call(*pi, 1, args(3, row({10, 300, 80}), 0.83)).raised);
}

TEST(CommandLine, EveryBadCallEndsInOneClearError) {
  // One call that must fail. expected is only a part of the message, so a case can name just the
  // words that tell its error from the others.
  struct Case {
    std::string block;
    std::vector<int> before;  // flags called first, each expected to succeed
    int nlhs;
    std::vector<MxArrayPtr> args;
    std::string expected;
  };
  // Swaps one argument of an otherwise valid call, so that the error can come only from that
  // argument.
  auto with = [](std::vector<MxArrayPtr> a, std::size_t index, MxArrayPtr value) {
    a[index] = std::move(value);
    return a;
  };
  // Cuts the list after count arguments. count must not exceed the length, since resize would then
  // append null pointers.
  auto first = [](std::vector<MxArrayPtr> a, std::size_t count) {
    a.resize(count);
    return a;
  };
  const std::string usage =
      "bq_crit is an S-function block: call it as [sys, x0, str, ts] = bq_crit(t, x, u, flag, "
      "P1), with its 1 dialog parameter after the flag";
  const std::vector<double> theta{0.04, 0.06, 0.004, -1.3, 0.4, -0.01};
  std::vector<Case> cases;
  // Three arguments stop before the flag, four before the dialog parameter; both must give the
  // usage text.
  cases.push_back({"bq_crit", {}, 1, first(args(0, empty(), 1), 3), usage + " (this call has 3"});
  cases.push_back({"bq_crit", {}, 1, first(args(0, empty(), 1), 4), usage});
  {
    auto a = args(0, empty(), 1);
    a.push_back(row({1}));
    cases.push_back({"bq_crit", {}, 1, std::move(a), usage + " (this call has 6 inputs"});
  }
  cases.push_back({"bq_crit", {}, 5, args(0, empty(), 1), "and 5 outputs)"});
  // Only the host's marks with a whole address take the host's path: anything
  // short of that is an argument like any other, and no address is followed.
  const std::vector<std::vector<double>> notTheHost = {
      {BQ_HOST_SETUP_MARK0, BQ_HOST_SETUP_MARK1, 0, 0},
      {BQ_HOST_SETUP_MARK0, BQ_HOST_SETUP_MARK1, 0.5, 4096},
      {BQ_HOST_SETUP_MARK0, BQ_HOST_SETUP_MARK1, 4096, -8},
      {BQ_HOST_SETUP_MARK0, BQ_HOST_SETUP_MARK1, 4294967296.0, 0},
      {BQ_HOST_SETUP_MARK0, BQ_HOST_SETUP_MARK1, kNaN, 4096},
      {BQ_HOST_SETUP_MARK0, 0.5, 0, 4096},
  };
  // Each row breaks one thing: a zero address, a fraction, a negative half, a half of 2^32, which
  // is one more than 32 bits hold, a NaN, and a wrong second mark. All must be counted as a plain
  // call with one input.
  for (const auto& mark : notTheHost) {
    std::vector<MxArrayPtr> a;
    a.push_back(row(mark));
    cases.push_back({"bq_crit", {}, 0, std::move(a), usage + " (this call has 1 input and 0"});
  }
  cases.push_back(
      {"bq_crit", {}, 1, args(7, empty(), 1), "flag must be 0, 1, 2, 3, 4 or 9 (got 7)"});
  // A fraction is refused as it stands and not rounded to 2 or 3.
  cases.push_back({"bq_crit", {}, 1, with(args(0, empty(), 1), 3, row({2.5})), "(got 2.5)"});
  // The text "3" is not converted to the number 3; the message gives shape and class because there
  // is no number to show.
  cases.push_back({"bq_crit",
                   {},
                   1,
                   with(args(0, empty(), 1), 3, text("3")),
                   "flag must be 0, 1, 2, 3, 4 or 9 (got a 1-by-1 char)"});
  cases.push_back(
      {"bq_crit", {}, 1, with(args(0, empty(), 1), 3, empty()), "(got a 0-by-0 double)"});
  cases.push_back({"bq_crit",
                   {},
                   1,
                   with(args(0, empty(), 1), 4, int32Scalar()),
                   "dialog parameter 1 is not of class double"});
  cases.push_back(
      {"bq_crit", {}, 1, with(args(0, empty(), 1), 4, empty()), "dialog parameter 1 is empty"});
  cases.push_back({"bq_crit",
                   {},
                   1,
                   with(args(0, empty(), 1), 0, text("now")),
                   "t must be empty or a real double scalar (got a 1-by-3 char)"});
  cases.push_back({"bq_crit",
                   {},
                   1,
                   with(args(0, empty(), 1), 1, row({0})),
                   "x must be empty: the block keeps its states itself (got a 1-by-1 double)"});
  cases.push_back(
      {"bq_crit", {}, 1, args(3, row(theta), 1), "flag 3 without a run set up: call flag 0 first"});
  // Each period comes with its text in the message. The sign of -0.0 must show, -0.1 must not grow
  // to 17 digits, and -1234567890123456 must keep all its 16.
  const std::pair<double, std::string> periods[] = {{-1, "-1"},
                                                    {0, "0"},
                                                    {-0.0, "-0"},
                                                    {kNaN, "nan"},
                                                    {kInf, "inf"},
                                                    {-kInf, "-inf"},
                                                    {-2.5e-7, "-2.5e-07"},
                                                    {-0.1, "-0.1"},
                                                    {-1e16, "-1e+16"},
                                                    {-1234567890123456, "-1234567890123456"}};
  // A good run with period 1 is set up first, so these cases also show that a second flag 0 checks
  // its own period again.
  for (const auto& [period, text] : periods) {
    cases.push_back({"bq_crit",
                     {0},
                     1,
                     args(0, empty(), period),
                     "sample time " + text +
                         " is not finite and positive: give a positive sample period as its "
                         "dialog parameter"});
  }
  cases.push_back({"bq_crit", {0, 9}, 1, args(3, row(theta), 1), "flag 3 without a run set up"});
  cases.push_back({"bq_crit",
                   {0},
                   1,
                   args(3, row({1, 2, 3, 4, 5}), 1),
                   "u must be a real double vector of 6 elements, all inputs in port order (got a "
                   "1-by-5 double)"});
  // Six elements is the right number, so here it is the shape that is refused.
  cases.push_back({"bq_crit", {0}, 1, args(3, matrix(2, 3), 1), "(got a 2-by-3 double)"});
  // Sent with flag 2, so the check of u is shown to cover updates as well as outputs.
  cases.push_back({"bq_crit", {0}, 1, args(2, complexRow(6), 1), "(got a 1-by-6 complex double)"});
  // A parameter that is bad at a later call is refused at that call.
  cases.push_back({"bq_crit",
                   {0},
                   1,
                   with(args(3, row(theta), 1), 4, text("T")),
                   "dialog parameter 1 is not of class double"});
  cases.push_back(
      {"bq_crit", {0}, 1, args(4, empty(), 1), "Unexpected call to mdlGetTimeOfNextVarHit"});
  // u has the five elements bq_bare takes, so the call gets past the input check and reaches the
  // method the block lacks.
  cases.push_back(
      {"bq_bare", {0}, 1, args(2, row({1, 2, 3, 4, 5}), 1), "Unexpected call to mdlUpdate"});
  // bq_shape: [period, input width, output width, sample times].
  cases.push_back({"bq_shape",
                   {},
                   1,
                   argsWith(0, empty(), {1, 0}),
                   "input port 0 has width 0: the command line takes fixed widths, 64 elements "
                   "in all at most"});
  // One more than the 64 that FlagZeroDeclaresSizesAndSampleTime accepts.
  cases.push_back({"bq_shape", {}, 1, argsWith(0, empty(), {1, 65}), "input port 0 has width 65"});
  cases.push_back(
      {"bq_shape", {}, 1, argsWith(0, empty(), {1, 1, 0}), "output port 0 has width 0"});
  cases.push_back(
      {"bq_shape", {}, 1, argsWith(0, empty(), {1, 1, 65}), "output port 0 has width 65"});
  cases.push_back({"bq_shape",
                   {},
                   1,
                   argsWith(0, empty(), {1, 1, 1, 0}),
                   "the block declares 0 sample times; the command line takes 1 to "});

  // Each case has a load of its own, so a run set up by an earlier case cannot hide a missing flag
  // 0.
  for (const Case& c : cases) {
    const bool fixture = c.block == "bq_bare" || c.block == "bq_shape";
    auto library = fixture ? loadFixture(c.block) : bqtest::loadBlock(c.block);
    for (int flag : c.before) {
      // The calls leading up to a case use period 1 and an empty u, enough for flags 0 and 9, the
      // only ones listed.
      Result r = call(*library, 1, args(flag, empty(), 1));
      ASSERT_FALSE(r.raised) << c.expected << ": flag " << flag << ": " << r.message;
    }
    Result r = call(*library, c.nlhs, c.args);
    ASSERT_TRUE(r.raised) << c.expected;
    EXPECT_NE(r.message.find(c.expected), std::string::npos)
        << "expected '" << c.expected << "' in '" << r.message << "'";
    // Results left by a failed call would show up here, since call() collects them after an error
    // too.
    EXPECT_TRUE(r.outputs.empty()) << c.expected;
  }
}
