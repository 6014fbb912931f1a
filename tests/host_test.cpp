// The host's contract with block libraries: finding and loading them, the
// name check, the method order, port storage and its refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "bqsim/error.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using bqsim::Error;
using bqsim::Method;
using bqtest::loadBlock;
using bqtest::makeBlock;

namespace {

fs::path fixtureDir() { return BQ_TEST_FIXTURE_DIR; }

TEST(Lifecycle, TableOfWhichMethodMayFollowWhich) {
  using M = Method;
  struct Case {
    // Empty means that no method has been called yet; the failure message prints it as "nothing".
    std::optional<M> previous;
    M next;
    bool allowed;
  };
  // The rows spell out one run: sizes, sample times, start, initial conditions, then hits, then
  // terminate. Each hit opens with Outputs, so Update straight after InitializeConditions or after
  // another Update is refused. Terminate leads back to Start but not to InitializeSizes, so a
  // block can run again without declaring its sizes anew.
  const Case cases[] = {
      {std::nullopt, M::InitializeSizes, true},
      {std::nullopt, M::Outputs, false},
      {M::InitializeSizes, M::InitializeSampleTimes, true},
      {M::InitializeSizes, M::Start, false},
      {M::InitializeSampleTimes, M::Start, true},
      {M::InitializeSampleTimes, M::InitializeConditions, false},
      {M::Start, M::InitializeConditions, true},
      {M::Start, M::Outputs, false},
      {M::Outputs, M::InitializeConditions, false},
      {M::Update, M::InitializeConditions, false},
      {std::nullopt, M::Terminate, false},
      {M::InitializeConditions, M::Outputs, true},
      {M::InitializeConditions, M::Update, false},
      {M::InitializeConditions, M::Terminate, true},  // a run with no hits
      {M::Outputs, M::Outputs, true},
      {M::Outputs, M::Update, true},
      {M::Outputs, M::Derivatives, true},
      {M::Update, M::Derivatives, true},
      {M::Update, M::Update, false},
      {M::Update, M::Outputs, true},
      {M::Derivatives, M::Outputs, true},
      {M::Outputs, M::Terminate, true},
      {M::Terminate, M::Outputs, false},
      {M::Terminate, M::Start, true},
      {M::Terminate, M::InitializeSizes, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bqsim::mayFollow(c.previous, c.next), c.allowed)
        << (c.previous ? bqsim::methodName(*c.previous) : "nothing") << " -> "
        << bqsim::methodName(c.next);
  }
}

// What a scheduler checks once for the hits it runs unchecked.
TEST(Lifecycle, HitSequenceCheckedOnce) {
  using M = Method;
  // The argument lists the calls of one hit in order. The first of them is judged as if it
  // followed mdlInitializeConditions, and each later one against the call before it.
  EXPECT_NO_THROW(bqsim::Lifecycle::checkHits("b", std::vector{M::Outputs, M::Update}));
  EXPECT_NO_THROW(
      bqsim::Lifecycle::checkHits("b", std::vector{M::Outputs, M::Update, M::Derivatives}));
  // Comparing the position with 0 pins the text to the start of the message, so the block name
  // must come first. The two checks after this one accept their text anywhere in the message.
  EXPECT_EQ(bqtest::errorOf([] {
              bqsim::Lifecycle::checkHits("b", std::vector{M::Update});
            }).find("b: call of mdlUpdate out of order (after mdlInitializeConditions)"),
            0u);
  EXPECT_NE(bqtest::errorOf([] {
              bqsim::Lifecycle::checkHits("b", std::vector{M::Outputs, M::Update, M::Update});
            }).find("mdlUpdate out of order (after mdlUpdate)"),
            std::string::npos);
  EXPECT_NE(bqtest::errorOf([] {
              bqsim::Lifecycle::checkHits("b", std::vector{M::Outputs, M::Start});
            }).find("mdlStart out of order (after mdlOutputs)"),
            std::string::npos);
}

TEST(Lifecycle, BlockRefusesACallOutOfOrderByName) {
  // makeBlock already runs the size and sample time methods, which is why the refusal below names
  // mdlInitializeSampleTimes as the last call.
  auto block = makeBlock(loadBlock("bq_estim"), "bq_estim", {{1.0}});
  const std::string early = bqtest::errorOf([&] { block->outputs(0, 0.0); });
  EXPECT_NE(early.find("bq_estim: call of mdlOutputs out of order"), std::string::npos) << early;
  EXPECT_NE(early.find("after mdlInitializeSampleTimes"), std::string::npos) << early;
  // The refused call must leave the recorded order untouched, or this start would fail too.
  // Outputs is accepted right after it although the table forbids Start -> Outputs, so start()
  // also takes the block through the initial conditions.
  block->start();
  block->outputs(0, 0.0);
  EXPECT_NE(bqtest::errorOf([&] { block->start(); }).find("mdlStart out of order"),
            std::string::npos);
  block->terminate();
  EXPECT_NE(bqtest::errorOf([&] { block->update(1, 1.0); }).find("mdlUpdate out of order"),
            std::string::npos);
  // No check is needed here: if start were refused after terminate, the exception would fail the
  // test.
  block->start();  // a second run
}

// A copy of a built block with bytes of its ELF header replaced.
void writePatchedBlock(const fs::path& target, std::size_t offset, std::string_view bytes) {
  std::string image = bqtest::readFile(bqtest::blockDir() / "bq_estim.mexa64");
  // The replacement has the same length as what it overwrites, so every later offset in the file
  // still holds and only the patched header field differs from the built block. The length comes
  // from the string_view, so NUL bytes count.
  image.replace(offset, bytes.size(), bytes);
  std::ofstream(target, std::ios::binary) << image;
}

}  // namespace

// Each broken library is built in a temporary folder and must be refused with a message that tells
// its fault from the others. A new refusal needs a file here and a row in the table below.
TEST(Loading, RefusalsNameTheFileAndTheFix) {
  const bqtest::TempDir dir;
  dir.write("text.mexa64", "not a library\n");
  fs::create_directory(dir.path() / "folder.mexa64");
  // Opening a FIFO for reading normally waits for a writer, so a loader that opened the file
  // before looking at its type would hang here instead of failing.
  ASSERT_EQ(mkfifo((dir.path() / "fifo.mexa64").c_str(), 0644), 0);
  // The link points to itself, so resolving it ends in the system's "too many levels" error. The
  // next link resolves to a name that does not exist, which must give a different message.
  fs::create_symlink("loop.mexa64", dir.path() / "loop.mexa64");
  fs::create_symlink("nowhere", dir.path() / "dangling.mexa64");
  // e_machine 183 is AArch64; EI_CLASS 1 is 32-bit.
  writePatchedBlock(dir.path() / "arm.mexa64", 18, std::string_view("\xb7\x00", 2));
  // One byte without a NUL, so the plain literal converts to the right length. The two-byte
  // machine field above needs its length given: its second byte is 0, and conversion from a C
  // string would stop before it.
  writePatchedBlock(dir.path() / "narrow.mexa64", 4, "\x01");
  // A copy cut short: its headers are whole, its segments are not.
  const std::string image = bqtest::readFile(bqtest::blockDir() / "bq_estim.mexa64");
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete on disk before it is loaded. The size 3000 is quoted in the expected message; change
  // both together.
  std::ofstream(dir.path() / "cut.mexa64", std::ios::binary) << image.substr(0, 3000);
  // The temporary folder supplies the files made above, and the fixture folder supplies
  // not_a_block.
  const std::vector<fs::path> path{dir.path(), fixtureDir()};
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"bq_missing", "block library bq_missing.mexa64 not found in "},
      {"../blocks/bq_estim", "contains '/'"},
      {"..", "'..' is not a block name: give the name of a block library"},
      {".", "'.' is not a block name"},
      {"text", "text.mexa64: not a shared library (no ELF header)"},
      {"not_a_block", "not_a_block.mexa64: the library has no mexFunction entry"},
      {"folder", "folder.mexa64: is a folder, not a library file: remove it, or build"},
      {"fifo", "fifo.mexa64: is a FIFO, not a library file"},
      {"loop", "loop.mexa64: cannot reach the library: Too many levels of symbolic links"},
      {"dangling", "dangling.mexa64: is a symbolic link to nothing"},
      {"arm", "arm.mexa64: built for AArch64, and this machine is x86-64: rebuild the block"},
      {"narrow", "narrow.mexa64: a 32-bit library, and this bqsim is 64-bit: rebuild the block"},
      {"cut", "cut.mexa64: cut short: the file has 3000 bytes and its segments reach byte "},
      {std::string("nul\0x", 5), "block name 'nul\\x00x' contains a NUL byte"},
  };
  for (const Case& c : cases) {
    // Finding and loading share one call because some names are refused by the search and others
    // only once the file is examined. If nothing is thrown the message is empty, the expected text
    // is not found, and the case fails.
    const std::string message =
        bqtest::errorOf([&] { bqsim::Library::load(bqsim::findBlockLibrary(c.name, path)); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
  }
}

TEST(Loading, SearchPathOrderIsUserFoldersThenModelFolderThenBuiltIn) {
  const bqtest::TempDir dir;
  const std::vector<fs::path> user{dir.path() / "first", dir.path() / "second"};
  for (const auto& folder : user) fs::create_directory(folder);
  const auto path = bqsim::blockSearchPath(user, "/model");
  ASSERT_EQ(path.size(), 4u);
  EXPECT_EQ(path[0], user[0]);
  EXPECT_EQ(path[1], user[1]);
  EXPECT_EQ(path[2], "/model");
  // Only the last part of the built-in folder's path is compared, so the test does not depend on
  // where that folder lies.
  EXPECT_EQ(path[3].filename(), "blocks");

  // The first folder that has the library wins.
  fs::copy_file(bqtest::blockDir() / "bq_estim.mexa64", dir.path() / "bq_estim.mexa64");
  // Both folders hold a bq_estim library, so the result can only come from the order of the list.
  const std::vector<fs::path> both{dir.path(), bqtest::blockDir()};
  EXPECT_EQ(bqsim::findBlockLibrary("bq_estim", both), dir.path() / "bq_estim.mexa64");
}

TEST(Loading, UnloadingReallyUnloads) {
  std::vector<std::string> warnings;
  const fs::path file = bqtest::blockDir() / "bq_estim.mexa64";
  {
    auto library = bqsim::Library::load(file, [&](const std::string& w) { warnings.push_back(w); });
    // RTLD_NOLOAD gives a handle only if the library is already in memory; it never loads it. The
    // handle adds a reference, so it must be closed again: otherwise the library would outlive the
    // block scope and the last check would fail.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    dlclose(handle);
  }
  EXPECT_TRUE(warnings.empty());
  // By now the library object is gone. A null handle shows that its reference was the last one and
  // that the file is really unmapped.
  EXPECT_EQ(dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(Wrapper, NameMustMatchTheLibraryFileName) {
  const bqtest::TempDir dir;
  // The stem ends at the last dot; a leading dot starts no extension.
  const std::pair<const char*, const char*> files[] = {
      {"renamed.mexa64", "file name 'renamed'"},
      {"bq_estim.v2.mexa64", "file name 'bq_estim.v2'"},
      {".mexa64", "file name '.mexa64'"},
  };
  for (const auto& [file, expected] : files) {
    fs::copy_file(bqtest::blockDir() / "bq_estim.mexa64", dir.path() / file);
    auto library = bqsim::Library::load(dir.path() / file);
    // Loading succeeds for all three copies; the name check comes when a block is made. The name
    // passed here equals the first file's stem, yet that case is refused too, because what counts
    // is the name compiled into the library, still bq_estim in each copy.
    const std::string message = bqtest::errorOf([&] { makeBlock(library, "renamed", {{1.0}}); });
    EXPECT_NE(message.find("S-function name 'bq_estim' does not match"), std::string::npos)
        << message;
    EXPECT_NE(message.find(expected), std::string::npos) << message;
  }
}

TEST(Wrapper, MissingMethodsGetStubsThatReportTheirName) {
  auto block = makeBlock(bqsim::Library::load(fixtureDir() / "bq_bare.mexa64"), "bq_bare", {{1.0}});
  const std::pair<bqMethodId, const char*> stubs[] = {
      {BQ_MDL_CHECK_PARAMETERS, "Unexpected call to mdlCheckParameters"},
      {BQ_MDL_PROCESS_PARAMETERS, "Unexpected call to mdlProcessParameters"},
      {BQ_MDL_SET_WORK_WIDTHS, "Unexpected call to mdlSetWorkWidths"},
      {BQ_MDL_START, "Unexpected call to mdlStart"},
      {BQ_MDL_INITIALIZE_CONDITIONS, "Unexpected call to mdlInitializeConditions"},
      {BQ_MDL_UPDATE, "Unexpected call to mdlUpdate"},
      {BQ_MDL_DERIVATIVES, "Unexpected call to mdlDerivatives"},
      {BQ_MDL_ZERO_CROSSINGS, "Unexpected call to mdlZeroCrossings"},
      {BQ_MDL_GET_TIME_OF_NEXT_VAR_HIT, "Unexpected call to mdlGetTimeOfNextVarHit"},
  };
  // callSlot returns the error text the method left, so a stub shows itself by its message and a
  // method that ran without error gives an empty string.
  for (const auto& [slot, message] : stubs) EXPECT_EQ(block->callSlot(slot), message);
  // The host skips what the block did not announce, so a run still works.
  block->start();
  block->outputs(0, 0.0);
  block->update(0, 0.0);
  block->terminate();

  // The estimator has all eight; only the two variable-step slots are stubs.
  auto estim = makeBlock(loadBlock("bq_estim"), "bq_estim", {{1.0}});
  EXPECT_EQ(estim->callSlot(BQ_MDL_ZERO_CROSSINGS), "Unexpected call to mdlZeroCrossings");
  EXPECT_EQ(estim->callSlot(BQ_MDL_GET_TIME_OF_NEXT_VAR_HIT),
            "Unexpected call to mdlGetTimeOfNextVarHit");
  EXPECT_EQ(estim->callSlot(BQ_MDL_START), "");
}

TEST(Wrapper, CommandLineCallNeverTakesANumberForARecord) {
  auto library = loadBlock("bq_estim");
  // An interpreter could pass the address of a record disguised as a number.
  SimStruct record{};
  // The header is filled in with a fitting version, size and path, so a block that followed the
  // address would find nothing there to make it turn back.
  record.structVersion = BQ_SIMSTRUCT_VERSION;
  record.structSize = sizeof record;
  record.libraryPath = "bq_estim.mexa64";
  // A double holds integers exactly up to 2^53, and user addresses on x86-64 normally lie below
  // 2^47, so the address survives the conversion unchanged.
  auto address = bqsim::makeRealRow(
      std::vector<double>{static_cast<double>(reinterpret_cast<std::uintptr_t>(&record))});
  const mxArray* prhs[] = {address.get(), address.get(), address.get(), address.get()};
  mxArray* plhs[4] = {};
  char message[256];
  // The number of outputs must not matter: with none, one or four, the call ends in an error,
  // reported as 1 with its text in the buffer.
  for (int nlhs : {0, 1, 4}) {
    ASSERT_EQ(mexCallProtected(library->entry(), nlhs, plhs, 4, prhs, message, sizeof message), 1);
    EXPECT_NE(std::string(message).find("bq_estim is an S-function block"), std::string::npos)
        << message;
  }
  // Both fields are still null, so the block did not write into the record, neither its methods
  // nor an error.
  EXPECT_EQ(record.methods.outputs, nullptr);
  EXPECT_EQ(record.errorStatus, nullptr);
}

TEST(Host, RefusedPortCountsAreReported) {
  struct Case {
    int maxInputs;
    int maxOutputs;
    std::string expected;
  };
  const Case cases[] = {
      {1, 8, "bq_estim: the host refused 2 input ports (it accepts at most 1)"},
      {8, 0, "bq_estim: the host refused 1 output port (it accepts at most 0)"},
  };
  // A limit below 0 refuses even a block that asks for no ports of that kind.
  // bq_shape: [..., input ports, output ports].
  const std::pair<std::vector<double>, std::string> none[] = {
      {{1, 1, 1, 1, 0, 0, 0, 1},
       "bq_shape: the host refused 0 input ports (it accepts at most -1)"},
      {{1, 1, 1, 1, 0, 0, 1, 0},
       "bq_shape: the host refused 0 output ports (it accepts at most -1)"},
  };
  for (const auto& [shape, expected] : none) {
    bqsim::HostOptions options;
    // Elements 6 and 7 of the row are the port counts. The kind with count 0 gets the limit -1 and
    // the other kind gets 8, so only the count under test can be refused.
    options.maxInputPorts = shape[6] == 0 ? -1 : 8;
    options.maxOutputPorts = shape[7] == 0 ? -1 : 8;
    EXPECT_EQ(bqtest::errorOf([&] {
                makeBlock(bqsim::Library::load(fixtureDir() / "bq_shape.mexa64"), "bq_shape",
                          {shape}, options);
              }),
              expected);
  }
  for (const Case& c : cases) {
    bqsim::HostOptions options;
    options.maxInputPorts = c.maxInputs;
    options.maxOutputPorts = c.maxOutputs;
    EXPECT_EQ(
        bqtest::errorOf([&] { makeBlock(loadBlock("bq_estim"), "bq_estim", {{1.0}}, options); }),
        c.expected);
    // The size method stopped at the refusal.
    const SimStruct declared = bqsim::SFunctionBlock::declarations(
        loadBlock("bq_estim"), bqtest::rowParams({{1.0}}), options);
    // A count of 0 shows that the size method returned at the refusal, before it declared any
    // sample time.
    EXPECT_EQ(declared.numSampleTimes, 0);
    // Checked only when the inputs were refused. In the other case the input ports had been
    // accepted before the output ports were asked for.
    if (c.maxInputs < 2) {
      EXPECT_EQ(declared.inputPorts[0].width, 0);
    }
  }
}

TEST(Host, RefusesDeclarationsItCannotRun) {
  // bq_shape: [period, input width, output width, sample times, continuous states, offset].
  struct Case {
    std::vector<double> shape;
    std::string expected;  // empty: accepted
  };
  // Rows may leave out the trailing elements: five values are enough for an accepted block. In the
  // size rows, two ports of 16777216 elements come to 33554432, exactly the total limit, so the
  // last row gets as far as its offset, while the continuous state in the row before it tips the
  // sum over.
  const Case cases[] = {
      {{1, 1, 1, 1, 0}, ""},
      {{1, 64, 64, 1, 0}, ""},
      {{1, 1, 1, 1, 1},
       "bq_shape: declares 1 continuous state with sample time 1: the solver integrates "
       "continuous states at CONTINUOUS_SAMPLE_TIME only"},
      {{1, 1, 1, 1, 0, 0, 0, 1}, ""},
      {{1, 1, 1, 0, 0}, "bq_shape: declares 0 sample times; this host runs blocks with 1 to 4"},
      {{1, 1, 1, 5, 0}, "bq_shape: declares 5 sample times; this host runs blocks with 1 to 4"},
      // A second sample time left at 0, which is continuous.
      {{1, 1, 1, 2, 0},
       "bq_shape: sample time (index 1) is CONTINUOUS_SAMPLE_TIME: this host runs"},
      {{1, 0, 1, 1, 0},
       "bq_shape: input port 0 has width 0: this host needs a fixed width of at least 1, or "
       "DYNAMICALLY_SIZED"},
      // DYNAMICALLY_SIZED: a model resolves it.
      {{1, 1, -1, 1, 0}, ""},
      {{1, 1, -2, 1, 0}, "bq_shape: output port 0 has width -2: this host needs a fixed width"},
      {{1, 1, 0, 1, 0}, "bq_shape: output port 0 has width 0: this host needs a fixed width"},
      {{1, 1, 1, 1, 0, 0.5}, "bq_shape: sample time offset 0.5 is not supported"},
      {{1, 1, 1, 1, 0, -0.5}, "bq_shape: sample time offset -0.5 is not supported"},
      {{0, 1, 1, 1, 0}, "bq_shape: sample time 0 is not finite and positive"},
      // Sizes beyond what the host allocates, refused before any allocation;
      // at the limits, refused only for the offset, checked before the
      // storage is allocated.
      {{1, 1, 2147483647, 1, 0},
       "bq_shape: ssSetOutputPortWidth(S, 0, 2147483647) is more than this host allocates: at "
       "most 16777216 elements for one port"},
      {{1, 16777217, 1, 1, 0}, "bq_shape: ssSetInputPortWidth(S, 0, 16777217) is more than"},
      {{1, 1, 1, 1, 16777217}, "bq_shape: ssSetNumContStates(S, 16777217) is more than"},
      {{1, 16777216, 16777216, 1, 1},
       "bq_shape: declares 33554434 elements of ports, states and work vectors in all, more "
       "than this host allocates for one block: at most 33554432"},
      {{1, 16777216, 16777216, 1, 0, 0.5}, "bq_shape: sample time offset 0.5 is not supported"},
  };
  auto library = bqsim::Library::load(fixtureDir() / "bq_shape.mexa64");
  for (const Case& c : cases) {
    const std::string message = bqtest::errorOf([&] { makeBlock(library, "bq_shape", {c.shape}); });
    // Only the start of the message is compared, so a row may stop before the advice. An empty
    // expectation would match any message this way, hence the second check that both are empty or
    // neither is.
    EXPECT_EQ(message.substr(0, c.expected.size()), c.expected) << message;
    EXPECT_EQ(message.empty(), c.expected.empty()) << message;
  }
}

TEST(Host, SampleTimeMustBeFiniteAndPositive) {
  // NaN compares false with everything, so a test for period <= 0 alone would let it through;
  // HUGE_VAL is infinity, which is positive but not finite.
  for (double period : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    const std::string message =
        bqtest::errorOf([&] { makeBlock(loadBlock("bq_estim"), "bq_estim", {{period}}); });
    EXPECT_NE(message.find("is not finite and positive"), std::string::npos) << message;
  }
}

TEST(Host, ScatteredElementPointersAndContiguousBuffers) {
  bqsim::HostOptions options;
  options.scatterInputs = true;
  auto block =
      makeBlock(bqsim::Library::load(fixtureDir() / "bq_bare.mexa64"), "bq_bare", {{1.0}}, options);
  // Port 0 did not ask for contiguous storage: its elements lie apart, and
  // its contiguous view is no element but NaN throughout.
  EXPECT_NE(&block->input(0, 1), &block->input(0, 0) + 1);
  // The slot after an element holds NaN, so a block that steps from one element to the next as if
  // they were an array gets NaN in its result rather than a plausible number.
  EXPECT_TRUE(std::isnan(*(&block->input(0, 0) + 1)));
  const double* view = block->record().inputPorts[0].signal;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::isnan(view[i])) << i;
    for (int j = 0; j < 3; ++j) EXPECT_NE(view + i, &block->input(0, j));
  }
  // Port 1 asked: one array, and the element pointers point into it.
  EXPECT_EQ(&block->input(1, 1), &block->input(1, 0) + 1);
  EXPECT_EQ(block->record().inputPorts[1].signal, &block->input(1, 0));
  block->start();
  // Distinct powers of two: the five inputs sum to 31, and leaving one out lowers the sum by a
  // value that tells which it was. If input 2 of port 0 were missed, the output would be 27.
  const double values[] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 3; ++i) block->input(0, i) = values[i];
  for (int i = 0; i < 2; ++i) block->input(1, i) = values[3 + i];
  block->outputs(0, 0.0);
  EXPECT_EQ(block->output(0)[0], 31.0);
}

TEST(Host, ParameterReplacedBetweenHitsCallsNoMethod) {
  auto block = makeBlock(loadBlock("bq_estim"), "bq_estim", {{1.0}});
  block->start();
  block->outputs(0, 0.0);
  block->replaceParameter(0, bqsim::makeRealRow(std::vector<double>{0.5}));
  // The last recorded call is still Outputs and the sample time is still 1, although the parameter
  // now reads 0.5: the period was fixed when the block was made and is not read again.
  EXPECT_EQ(block->lifecycle().last(), Method::Outputs);
  EXPECT_EQ(block->sampleTime(), 1.0);
  EXPECT_EQ(mxGetPr(block->record().sfcnParams[0])[0], 0.5);
  // The block has one parameter, so 1 is just past the end and -1 just before the start. The
  // message counts from one and so names parameters 2 and 0.
  for (int index : {1, -1}) {
    EXPECT_EQ(bqtest::errorOf([&] {
                block->replaceParameter(index, bqsim::makeRealRow(std::vector<double>{2.0}));
              }),
              "bq_estim: no dialog parameter " + std::to_string(index + 1) + " to replace");
  }
  // A refused replacement leaves the earlier value in place.
  EXPECT_EQ(mxGetPr(block->record().sfcnParams[0])[0], 0.5);
}
