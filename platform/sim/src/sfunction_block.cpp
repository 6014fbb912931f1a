/*
 * Hosts one S-function block from a loaded library. Building a block makes a set-up call that
 * hands the library the address of record_, where the block leaves its method table, sizes and
 * errors; these are checked, then ports and work storage are allocated and pointed to from the
 * same record. Blocks with dynamic widths need finishPorts before they can start. A run goes
 * through start, then outputs and update at the hits, then terminate, and an error status left by
 * one of these becomes an exception. planHits can also prepare direct tasks that bypass this
 * common path.
 */
#include "bqsim/sfunction_block.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "bqsim/call_record.hpp"
#include "bqsim/error.hpp"
#include "bqsim/escape.hpp"
#include "mex_host.h"

namespace bqsim {

namespace {

// Marks a call made outside a run's hits; trace lines and error texts then leave out the hit and
// the time.
constexpr std::int64_t kNoHit = -1;

std::string plural(int n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// The name a block's method is running for, for its messages.
std::string_view runningBlock() {
  return callSiteBlock(gCurrentCall.site.load(std::memory_order_relaxed));
}

// ssPrintf: standard output may carry a run's data, so a block's text goes
// to standard error, one line per call, under the block's name. Its control
// characters are written out: a line of a block's is one line, and no block
// moves the terminal's cursor.
void printBlockText(const char* text) {
  std::string_view body = text == nullptr ? "" : text;
  // One closing newline goes because the print adds its own; a second one stays and is written out
  // as a control character.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  fmt::print(stderr, "{}: {}\n", runningBlock(), escapeControls(body));
}

// mexWarnMsgTxt from a block's own code, shown as ssWarning's.
void printBlockWarning(const char* message) {
  fmt::print(stderr, "{}: warning: {}\n", runningBlock(),
             escapeControls(message == nullptr ? "" : message));
}

// The constructor stores this function together with the block's address in the record, so the
// name comes from context and not from the call in progress.
void warnFromBlock(void* context, const char* message) {
  const auto* block = static_cast<const SFunctionBlock*>(context);
  fmt::print(stderr, "{}: warning: {}\n", block->name(),
             escapeControls(message == nullptr ? "" : message));
}

// typeName uses the type id as the index, so the order here must follow the ids.
constexpr std::string_view kTypeNames[] = {"SS_DOUBLE", "SS_SINGLE", "SS_INT8",
                                           "SS_UINT8",  "SS_INT16",  "SS_UINT16",
                                           "SS_INT32",  "SS_UINT32", "SS_BOOLEAN"};

std::string typeName(DTypeId type) {
  if (type >= 0 && static_cast<std::size_t>(type) < std::size(kTypeNames)) {
    return std::string(kTypeNames[type]);
  }
  return fmt::format("type id {}", type);
}

template <typename T>
T* dataOrNull(std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

MxArrayPtr makeRealRow(std::span<const double> values) {
  MxArrayPtr array(mxCreateDoubleMatrix(1, values.size(), mxREAL));
  if (!array) throw Error("out of memory creating a dialog parameter");
  double* data = mxGetPr(array.get());
  for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
  return array;
}

namespace {

// The record holds plain pointers into library and parameters, so both must outlive its use. The
// count of parameters is not checked here: callers compare it with BQ_MAX_SFCN_PARAMS first.
// Refused port counts start at -1 because zero or more means the block asked for that many and was
// turned down.
SimStruct freshRecord(const Library& library, std::span<const MxArrayPtr> parameters,
                      const HostOptions& options) {
  SimStruct record{};
  record.structVersion = BQ_SIMSTRUCT_VERSION;
  record.structSize = sizeof(SimStruct);
  record.libraryPath = library.file().c_str();
  record.maxInputPorts = options.maxInputPorts;
  record.maxOutputPorts = options.maxOutputPorts;
  record.refusedInputPorts = -1;
  record.refusedOutputPorts = -1;
  record.sfcnParamsCount = static_cast<int_T>(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i) record.sfcnParams[i] = parameters[i].get();
  return record;
}

// The set-up call: one argument that carries the host's marks and the
// record's address, which the kit's wrapper recognises and any other MEX file
// takes for an unexpected argument.
void setUpCall(const Library& library, SimStruct& record, const CallSite& site) {
  MxArrayPtr mark(mxCreateDoubleMatrix(1, BQ_HOST_SETUP_LENGTH, mxREAL));
  if (!mark) throw Error("out of memory creating the set-up call's argument");
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&record));
  double* data = mxGetPr(mark.get());
  data[0] = BQ_HOST_SETUP_MARK0;
  data[1] = BQ_HOST_SETUP_MARK1;
  // A double holds whole numbers exactly only up to 2^53, so a 64-bit address travels as two
  // halves of 32 bits: 0x00007f1234567890 is sent as 0x7f12 and 0x34567890.
  data[2] = static_cast<double>(address >> 32);
  data[3] = static_cast<double>(address & 0xffffffffu);
  const mxArray* prhs[1] = {mark.get()};
  mxArray* plhs[1] = {nullptr};
  char message[512];
  int raised = 0;
  {
    const ActiveCall active(site, "mexFunction (the host's set-up call)", -1);
    raised = mexCallProtected(library.entry(), 0, plhs, 1, prhs, message, sizeof message);
  }
  // A result an ordinary MEX file may leave is the caller's to free.
  const MxArrayPtr result(plhs[0]);
  // Either sign shows that the call was taken: the method table is filled in, or an error was
  // reported. An error status without a raised MEX error is not thrown here; the caller reads it
  // from the record.
  const bool taken = record.methods.initializeSizes != nullptr || record.errorStatus != nullptr;
  if (taken && raised != 0) {
    throw Error(fmt::format("{}: {}", library.file().string(), escapeControls(message)));
  }
  if (!taken) {
    throw Error(fmt::format(
        "{} is not an S-function block ({}): build it as a block with the kit, its source "
        "ending in #include \"simulink.c\" (bq_add_block in CMake)",
        library.file().string(),
        raised != 0 ? fmt::format("its mexFunction refused the host's set-up call: {}",
                                  escapeControls(message))
                    : std::string("its mexFunction returned from the host's set-up call "
                                  "without taking it")));
  }
}

}  // namespace

// Runs the set-up call without making a block, so a caller can read what the library declares. The
// parameters are released on return, so the sfcnParams pointers in the returned record must not be
// followed, and its errorStatus is left for the caller to check.
SimStruct SFunctionBlock::declarations(std::shared_ptr<Library> library,
                                       std::vector<MxArrayPtr> parameters, HostOptions options) {
  if (parameters.size() > BQ_MAX_SFCN_PARAMS) throw Error("too many dialog parameters");
  SimStruct record = freshRecord(*library, parameters, options);
  const CallSite site(library->file().stem().native(), library->file().native());
  setUpCall(*library, record, site);
  return record;
}

SFunctionBlock::SFunctionBlock(std::shared_ptr<Library> library, std::string blockName,
                               std::vector<MxArrayPtr> parameters, HostOptions options)
    : Block(std::move(blockName)),
      library_(std::move(library)),
      site_(this->name(), library_->file().native()),
      parameters_(std::move(parameters)),
      options_(options) {
  // Checked before freshRecord, which writes one slot per parameter without a limit of its own.
  if (parameters_.size() > BQ_MAX_SFCN_PARAMS) {
    throw Error(fmt::format("{}: {} dialog parameters given, this host passes at most {}", name(),
                            parameters_.size(), BQ_MAX_SFCN_PARAMS));
  }
  record_ = freshRecord(*library_, parameters_, options_);
  // From here the record knows this object's address, and the block is handed the record's, so the
  // object must stay where it was built.
  record_.hostContext = this;
  record_.hostWarning = warnFromBlock;
  setUp();
}

// Every check here throws, so a constructed block has passed them all. The block's own error comes
// first, then calls the host refused, then the declared counts and widths, since a block that
// stopped early may have left the later fields unset.
void SFunctionBlock::setUp() {
  lifecycle_.enter(name(), Method::InitializeSizes);
  trace(Method::InitializeSizes, kNoHit, 0.0);
  markProgress();
  mexSetPrintHandler(printBlockText);
  mexSetWarningHandler(printBlockWarning);
  setUpCall(*library_, record_, site_);
  checkStatus(kNoHit, 0.0);
  if (record_.refusedCall != nullptr) {
    throw Error(fmt::format("{}: {}", name(), escapeControls(record_.refusedCall)));
  }
  // The counts must agree before mdlCheckParameters runs, as it may read every parameter the block
  // declared.
  if (record_.numSFcnParams != record_.sfcnParamsCount) {
    throw Error(fmt::format("{}: expects {}, {} supplied", name(),
                            plural(record_.numSFcnParams, "dialog parameter"),
                            record_.sfcnParamsCount));
  }
  if (record_.refusedInputPorts >= 0) {
    throw Error(fmt::format("{}: the host refused {} (it accepts at most {})", name(),
                            plural(record_.refusedInputPorts, "input port"),
                            record_.maxInputPorts));
  }
  if (record_.refusedOutputPorts >= 0) {
    throw Error(fmt::format("{}: the host refused {} (it accepts at most {})", name(),
                            plural(record_.refusedOutputPorts, "output port"),
                            record_.maxOutputPorts));
  }
  // Indices start at 0: a block with two parameters may mark 0 and 1, and a mark on 2 is refused.
  for (int i = 0; i < BQ_MAX_SFCN_PARAMS; ++i) {
    if (record_.sfcnParamNotTunable[i] != 0 && i >= record_.numSFcnParams) {
      throw Error(
          fmt::format("{}: ssSetSFcnParamTunable(S, {}, ...) names no parameter: the "
                      "block declares {}",
                      name(), i, plural(record_.numSFcnParams, "dialog parameter")));
    }
  }
  if (provides(BQ_MDL_CHECK_PARAMETERS)) {
    const std::string status = callSetUpMethod(BQ_MDL_CHECK_PARAMETERS);
    if (!status.empty()) throw Error(fmt::format("{}: mdlCheckParameters: {}", name(), status));
  }
  if (record_.numSampleTimes < 1 || record_.numSampleTimes > BQ_MAX_SAMPLE_TIMES) {
    throw Error(fmt::format("{}: declares {}; this host runs blocks with 1 to {}", name(),
                            plural(record_.numSampleTimes, "sample time"), BQ_MAX_SAMPLE_TIMES));
  }
  // Returns the port's bit for a dynamic width and 0 for a fixed one: input port 3 with
  // DYNAMICALLY_SIZED adds 1 << 3 = 8 to dynamicInputs_.
  const auto checkWidth = [this](int width, int p, std::string_view kind) {
    if (width < 1 && width != DYNAMICALLY_SIZED) {
      throw Error(
          fmt::format("{}: {} port {} has width {}: this host needs a fixed width of at least "
                      "1, or DYNAMICALLY_SIZED",
                      name(), kind, p, width));
    }
    return width == DYNAMICALLY_SIZED ? 1u << p : 0u;
  };
  for (int p = 0; p < record_.numInputPorts; ++p) {
    dynamicInputs_ |= checkWidth(record_.inputPorts[p].width, p, "input");
  }
  for (int p = 0; p < record_.numOutputPorts; ++p) {
    dynamicOutputs_ |= checkWidth(record_.outputPorts[p].width, p, "output");
  }
  checkSizes();
  call(Method::InitializeSampleTimes, kNoHit, 0.0);
  checkSampleTimes();
  // Every rate is due at a call outside the scheduler's hits.
  std::fill(std::begin(record_.sampleHits), std::end(record_.sampleHits), 1);
  // With any dynamic width the block stays unfinished: finishPorts must be called once the widths
  // are filled in, and start refuses until then.
  if (dynamicInputs_ == 0 && dynamicOutputs_ == 0) finishPorts();
}

// Accepts one inherited time, one continuous time, or one or more finite positive periods; every
// offset must be 0. Sample times {0.01, 0.02} pass, while {0.01, CONTINUOUS_SAMPLE_TIME} is
// refused because the continuous one does not stand alone.
void SFunctionBlock::checkSampleTimes() {
  const int n = record_.numSampleTimes;
  for (int i = 0; i < n; ++i) {
    const double period = record_.sampleTimes[i];
    const std::string which = n > 1 ? fmt::format(" (index {})", i) : std::string();
    if (period == INHERITED_SAMPLE_TIME && n == 1) {
      inheritsRate_ = true;
    } else if (period == INHERITED_SAMPLE_TIME) {
      throw Error(fmt::format(
          "{}: sample time{} is INHERITED_SAMPLE_TIME: this host inherits the rate only of a "
          "block with one sample time",
          name(), which));
    } else if (period == CONTINUOUS_SAMPLE_TIME && n > 1) {
      throw Error(fmt::format(
          "{}: sample time{} is CONTINUOUS_SAMPLE_TIME: this host runs a continuous block with "
          "that sample time alone",
          name(), which));
    } else if (!std::isfinite(period) || !(period > 0.0 || period == CONTINUOUS_SAMPLE_TIME)) {
      throw Error(fmt::format(
          "{}: sample time {}{} is not finite and positive: give a positive sample period as "
          "its dialog parameter, or CONTINUOUS_SAMPLE_TIME",
          name(), period, which));
    }
    if (record_.offsetTimes[i] != 0.0) {
      throw Error(
          fmt::format("{}: sample time offset {}{} is not supported: this host runs every block "
                      "at offset 0",
                      name(), record_.offsetTimes[i], which));
    }
  }
  if (record_.numContStates > 0 && !(n == 1 && record_.sampleTimes[0] == CONTINUOUS_SAMPLE_TIME)) {
    throw Error(fmt::format(
        "{}: declares {} with sample time {}: the solver integrates continuous "
        "states at CONTINUOUS_SAMPLE_TIME only; set that sample time",
        name(), plural(record_.numContStates, "continuous state"), record_.sampleTimes[0]));
  }
}

// Called during set-up, again once dynamic widths are known, and again after mdlSetWorkWidths,
// because each step can change the sizes. It must come before the matching allocation.
void SFunctionBlock::checkSizes() const {
  std::int64_t total = 0;
  const auto take = [&](std::int64_t n, std::string_view call, int index) {
    // Zero counts and negative ones, DYNAMICALLY_SIZED among them, add nothing here; allocation
    // rejects those it cannot use.
    if (n < 1) return;
    if (n > kMaxDeclaredElements) {
      // An index below zero means a call without one: a count of 500 reads ssSetNumRWork(S, 500),
      // while for port 2 it reads ssSetInputPortWidth(S, 2, 500).
      const std::string args =
          index < 0 ? fmt::format("S, {}", n) : fmt::format("S, {}, {}", index, n);
      throw Error(fmt::format(
          "{}: {}({}) is more than this host allocates: at most {} elements for one port, "
          "state vector or work vector (docs/writing-blocks.md)",
          name(), call, args, kMaxDeclaredElements));
    }
    total += n;
  };
  // A count declared outside the record's range is clamped so that these loops stay within its
  // arrays.
  const int inputs = std::clamp(record_.numInputPorts, 0, BQ_MAX_PORTS);
  const int outputs = std::clamp(record_.numOutputPorts, 0, BQ_MAX_PORTS);
  for (int p = 0; p < inputs; ++p) take(record_.inputPorts[p].width, "ssSetInputPortWidth", p);
  for (int p = 0; p < outputs; ++p) take(record_.outputPorts[p].width, "ssSetOutputPortWidth", p);
  // Continuous states twice: the states and their derivatives.
  take(record_.numContStates, "ssSetNumContStates", -1);
  take(record_.numContStates, "ssSetNumContStates", -1);
  take(record_.numDiscStates, "ssSetNumDiscStates", -1);
  take(record_.numRWork, "ssSetNumRWork", -1);
  take(record_.numIWork, "ssSetNumIWork", -1);
  take(record_.numPWork, "ssSetNumPWork", -1);
  const int dworks = std::clamp(record_.numDWork, 0, BQ_MAX_DWORK);
  for (int i = 0; i < dworks; ++i) take(record_.dwork[i].width, "ssSetDWorkWidth", i);
  if (total > kMaxBlockElements) {
    throw Error(fmt::format(
        "{}: declares {} elements of ports, states and work vectors in all, more than this "
        "host allocates for one block: at most {} (docs/writing-blocks.md)",
        name(), total, kMaxBlockElements));
  }
}

// The order matters: ports first, so mdlSetWorkWidths finds them in place; then that method, which
// may change the work and state counts; only then the storage sized from them. portsReady_ makes a
// second call return at once.
void SFunctionBlock::finishPorts() {
  if (portsReady_) return;
  checkSizes();
  allocatePorts();
  // With its widths known, the block may size its storage from them.
  if (provides(BQ_MDL_SET_WORK_WIDTHS)) {
    const std::string status = callSetUpMethod(BQ_MDL_SET_WORK_WIDTHS);
    if (!status.empty()) throw Error(fmt::format("{}: mdlSetWorkWidths: {}", name(), status));
    if (record_.refusedCall != nullptr) {
      throw Error(fmt::format("{}: {}", name(), escapeControls(record_.refusedCall)));
    }
    checkSizes();
  }
  allocateStorage();
  portsReady_ = true;
}

void SFunctionBlock::allocatePorts() {
  const int inputs = record_.numInputPorts;
  const int outputs = record_.numOutputPorts;
  inputStorage_.resize(inputs);
  inputElements_.resize(inputs);
  inputPointers_.resize(inputs);
  for (int p = 0; p < inputs; ++p) {
    bqInputPort& port = record_.inputPorts[p];
    if (port.width < 1) {
      throw Error(
          fmt::format("{}: input port {} has width {}: this host needs fixed widths of at "
                      "least 1",
                      name(), p, port.width));
    }
    const auto width = static_cast<std::size_t>(port.width);
    // Scattering puts elements in reverse order with NaN between them, so a block that steps past
    // a pointer, or uses contiguous access it did not ask for, reads NaN instead of plausible
    // data.
    const bool scatter = options_.scatterInputs && port.requiredContiguous == 0;
    // Scattered: element i at 3*(width-1-i)+1, NaN everywhere else, and a
    // contiguous view of `width` NaN after them: a port that did not ask for
    // contiguous storage has none, even at width 1.
    inputStorage_[p].assign(scatter ? 4 * width : width,
                            scatter ? std::numeric_limits<double>::quiet_NaN() : 0.0);
    for (std::size_t i = 0; i < width; ++i) {
      // For width 3, elements 0, 1 and 2 lie at 7, 4 and 1 of a 12-long buffer, and the contiguous
      // view starts at 9.
      double* element = scatter ? &inputStorage_[p][3 * (width - 1 - i) + 1] : &inputStorage_[p][i];
      *element = 0.0;
      // inputElements_ keeps the port's own storage addresses; inputPointers_ starts as a copy
      // that readFrom can aim elsewhere.
      inputElements_[p].push_back(element);
      inputPointers_[p].push_back(element);
    }
    // Taken after the loop, because push_back may move the pointer array while it grows.
    port.signalPtrs = inputPointers_[p].data();
    port.signal = scatter ? &inputStorage_[p][3 * width] : inputElements_[p][0];
  }
  outputs_.resize(outputs);
  for (int p = 0; p < outputs; ++p) {
    bqOutputPort& port = record_.outputPorts[p];
    if (port.width < 1) {
      throw Error(
          fmt::format("{}: output port {} has width {}: this host needs fixed widths of at "
                      "least 1",
                      name(), p, port.width));
    }
    outputs_[p].assign(static_cast<std::size_t>(port.width), 0.0);
    port.signal = outputs_[p].data();
  }
}

void SFunctionBlock::allocateStorage() {
  const auto count = [this](int n, std::string_view what, std::string_view call) {
    // Refused before the conversion to size_t, where -1 would become the largest possible count.
    if (n < 0) {
      throw Error(
          fmt::format("{}: {}(S, {}) is not supported: this host needs a fixed count of "
                      "{} (0 or more) in mdlInitializeSizes",
                      name(), call, n, what));
    }
    return static_cast<std::size_t>(n);
  };
  contStates_.assign(count(record_.numContStates, "continuous states", "ssSetNumContStates"), 0.0);
  dX_.assign(contStates_.size(), 0.0);
  discStates_.assign(count(record_.numDiscStates, "discrete states", "ssSetNumDiscStates"), 0.0);
  rwork_.assign(count(record_.numRWork, "real work elements", "ssSetNumRWork"), 0.0);
  iwork_.assign(count(record_.numIWork, "integer work elements", "ssSetNumIWork"), 0);
  pwork_.assign(count(record_.numPWork, "pointer work elements", "ssSetNumPWork"), nullptr);
  dwork_.resize(static_cast<std::size_t>(record_.numDWork));
  for (int i = 0; i < record_.numDWork; ++i) {
    bqDWork& d = record_.dwork[i];
    if (d.dataType != SS_DOUBLE) {
      throw Error(
          fmt::format("{}: ssSetDWorkDataType(S, {}, {}) is not supported: this host "
                      "keeps DWork vectors of type SS_DOUBLE only",
                      name(), i, typeName(d.dataType)));
    }
    if (d.width < 1) {
      throw Error(
          fmt::format("{}: ssSetDWorkWidth(S, {}, {}) is not supported: this host needs "
                      "a fixed width of at least 1",
                      name(), i, d.width));
    }
    dwork_[i].assign(static_cast<std::size_t>(d.width), 0.0);
    d.data = dwork_[i].data();
  }
  // The pointers are taken only after each vector has its final size; from then on the vectors may
  // be refilled but not resized.
  record_.contStates = dataOrNull(contStates_);
  record_.dX = dataOrNull(dX_);
  record_.discStates = dataOrNull(discStates_);
  record_.rwork = dataOrNull(rwork_);
  record_.iwork = dataOrNull(iwork_);
  record_.pwork = dataOrNull(pwork_);
}

// Every run starts from zero storage; mdlStart and mdlInitializeConditions
// set what they need.
void SFunctionBlock::clearStorage() {
  std::fill(contStates_.begin(), contStates_.end(), 0.0);
  std::fill(dX_.begin(), dX_.end(), 0.0);
  std::fill(discStates_.begin(), discStates_.end(), 0.0);
  std::fill(rwork_.begin(), rwork_.end(), 0.0);
  std::fill(iwork_.begin(), iwork_.end(), 0);
  std::fill(pwork_.begin(), pwork_.end(), nullptr);
  for (auto& d : dwork_) std::fill(d.begin(), d.end(), 0.0);
  record_.userData = nullptr;
}

// Lets the port read another array directly, without a copy. source must hold as many elements as
// the port is wide and stay in place while the block reads from it. With scattered inputs it
// changes nothing and returns false, since the scattered layout would be lost; the values must
// then go into the port's own storage.
bool SFunctionBlock::readFrom(int port, const double* source) {
  if (options_.scatterInputs) return false;
  bqInputPort& record = record_.inputPorts[port];
  for (std::size_t i = 0; i < inputPointers_[port].size(); ++i)
    inputPointers_[port][i] = source + i;
  record.signal = source;
  return true;
}

void SFunctionBlock::start() {
  if (!portsReady_) {
    throw Error(
        fmt::format("{}: has DYNAMICALLY_SIZED ports, which only a model resolves, from the "
                    "lines into the block: run it in a model",
                    name()));
  }
  markProgress();
  clearStorage();
  call(Method::Start, kNoHit, 0.0);
  call(Method::InitializeConditions, kNoHit, 0.0);
}

void SFunctionBlock::outputs(std::int64_t hit, double t) {
  // A block with several sample times is skipped at hits where none is due. update does not work
  // this out again but goes by anyDue_, so outputs has to come first at each hit.
  if (multiRate_ && !markSampleHits()) return;
  call(Method::Outputs, hit, t);
}
void SFunctionBlock::update(std::int64_t hit, double t) {
  if (multiRate_ && !anyDue_) return;
  call(Method::Update, hit, t);
}
void SFunctionBlock::terminate() {
  markProgress();
  call(Method::Terminate, kNoHit, 0.0);
}

void SFunctionBlock::planHits(HitKey) {
  const bool continuous = record_.numContStates > 0;
  std::vector<Method> hit{Method::Outputs, Method::Update};
  // The solver's minor steps follow every hit but the last.
  if (continuous)
    hit.insert(hit.end(), {Method::Derivatives, Method::Outputs, Method::Derivatives});
  // Checks the order of a hit's methods once in advance, so the direct tasks need no lifecycle
  // check at each call.
  Lifecycle::checkHits(name(), hit);
  plan_.outputsName = methodName(Method::Outputs).data();
  plan_.updateName = methodName(Method::Update).data();
  plan_.derivativesName = methodName(Method::Derivatives).data();
  plan_.derivatives = continuous && provides(BQ_MDL_DERIVATIVES);
  plan_.update = provides(BQ_MDL_UPDATE);
  // Update counts as last even for a block without mdlUpdate, just as call enters a method before
  // finding it is not provided.
  plan_.last = Method::Update;
  outputsTask_ = {};
  updateTask_ = {};
  // Several sample times take the path that tells the block which are due.
  if (options_.trace == nullptr && rateHits_.size() <= 1) {
    // A task holds the method's address and the record, so it can run without going through call.
    // It prints no trace, hence the test above, and it stays empty when the common path is needed.
    outputsTask_ = {
        record_.methods.outputs, &record_, {site_.id(), plan_.outputsName}, this, Method::Outputs};
    if (plan_.update) {
      updateTask_ = {
          record_.methods.update, &record_, {site_.id(), plan_.updateName}, this, Method::Update};
    }
  }
}

void SFunctionBlock::planRates(HitKey, std::vector<const char*> due) {
  due_ = std::move(due);
  multiRate_ = due_.size() > 1;
  anyDue_ = true;
}

// Direct tasks do not touch the lifecycle, so the last method is recorded here in one step. With a
// trace, call has recorded each one already.
void SFunctionBlock::endHits(HitKey) {
  if (options_.trace == nullptr && !failedHit_) lifecycle_.ranHits(plan_.last);
  failedHit_ = false;
}

// Records the method that failed rather than the planned last one, and sets failedHit_ so that
// endHits does not overwrite it.
void SFunctionBlock::hitFailed(Method method, std::int64_t hit, double t) {
  lifecycle_.ranHits(method);
  failedHit_ = true;
  throw statusError(hit, t);
}

void SFunctionBlock::call(Method method, std::int64_t hit, double t) {
  // Entered even when the block turns out not to provide the method, so the order of a run is
  // tracked the same way for every block.
  lifecycle_.enter(name(), method);
  record_.t = t;
  SimStruct* S = &record_;
  const bqMethodTable& m = record_.methods;
  // Optional methods the block did not announce are skipped, as a host
  // skips them; their stubs are there for hosts that call anyway. A trace
  // shows only the calls made.
  bool called = true;
  {
    const ActiveCall active(site_, methodName(method).data(), hit);
    switch (method) {
      case Method::InitializeSizes:
        break;  // part of the set-up call
      case Method::InitializeSampleTimes:
        m.initializeSampleTimes(S);
        break;
      case Method::Start:
        called = provides(BQ_MDL_START);
        if (called) m.start(S);
        break;
      case Method::InitializeConditions:
        called = provides(BQ_MDL_INITIALIZE_CONDITIONS);
        if (called) m.initializeConditions(S);
        break;
      case Method::Outputs:
        m.outputs(S, 0);
        break;
      case Method::Update:
        called = provides(BQ_MDL_UPDATE);
        if (called) m.update(S, 0);
        break;
      case Method::Derivatives:
        called = provides(BQ_MDL_DERIVATIVES);
        if (called) m.derivatives(S);
        break;
      case Method::Terminate:
        m.terminate(S);
        break;
    }
  }
  // Traced before the status check, so a failing call still shows in the trace. InitializeSizes
  // was traced by setUp already.
  if (method != Method::InitializeSizes && called) trace(method, hit, t);
  checkStatus(hit, t);
}

// Any non-null status is a failure here, even an empty text; callers of callSetUpMethod instead
// take an empty text as no error.
void SFunctionBlock::checkStatus(std::int64_t hit, double t) const {
  if (record_.errorStatus != nullptr) throw statusError(hit, t);
}

// For a block named gain with the status overflow this gives "gain: overflow" outside the hits and
// "gain at hit 3 (t = 0.03): overflow" within them.
BlockError SFunctionBlock::statusError(std::int64_t hit, double t) const {
  const std::string status = escapeControls(record_.errorStatus);
  if (hit == kNoHit) return BlockError(fmt::format("{}: {}", name(), status));
  return BlockError(fmt::format("{} at hit {} (t = {}): {}", name(), hit, t, status));
}

// True from mdlStart until mdlTerminate has been entered; a block that has entered no method yet
// is not running.
bool SFunctionBlock::running() const {
  const auto last = lifecycle_.last();
  return last && *last != Method::InitializeSizes && *last != Method::InitializeSampleTimes &&
         *last != Method::Terminate;
}

std::string SFunctionBlock::callSetUpMethod(bqMethodId id) {
  // The last branch of each choice takes every other id, so a further method needs its own branch
  // in both.
  const char* method = id == BQ_MDL_CHECK_PARAMETERS     ? "mdlCheckParameters"
                       : id == BQ_MDL_PROCESS_PARAMETERS ? "mdlProcessParameters"
                                                         : "mdlSetWorkWidths";
  const bqMethod slot = id == BQ_MDL_CHECK_PARAMETERS     ? record_.methods.checkParameters
                        : id == BQ_MDL_PROCESS_PARAMETERS ? record_.methods.processParameters
                                                          : record_.methods.setWorkWidths;
  // Cleared before and after, so an old error is not taken for this one and a refusal does not
  // make the next checkStatus throw.
  record_.errorStatus = nullptr;
  {
    const ActiveCall active(site_, method, kNoHit);
    slot(&record_);
  }
  if (options_.trace != nullptr) fmt::print(options_.trace, "trace: {} {}\n", name(), method);
  // Only ever shown: escaped here for each message that quotes it.
  std::string status = record_.errorStatus != nullptr ? escapeControls(record_.errorStatus) : "";
  record_.errorStatus = nullptr;
  return status;
}

void SFunctionBlock::replaceParameter(int index, MxArrayPtr value) {
  // index counts from 0, while the messages count from 1.
  if (index < 0 || index >= static_cast<int>(parameters_.size())) {
    throw Error(fmt::format("{}: no dialog parameter {} to replace", name(), index + 1));
  }
  if (index < BQ_MAX_SFCN_PARAMS && record_.sfcnParamNotTunable[index] != 0 && running()) {
    throw Error(
        fmt::format("{}: dialog parameter {} is not tunable (ssSetSFcnParamTunable(S, {}, "
                    "SS_PRM_NOT_TUNABLE)): it cannot change during a run; change it between runs",
                    name(), index + 1, index));
  }
  // The old value is kept alive until the block has accepted the new one; a refusal puts both the
  // array and the record's pointer back.
  MxArrayPtr previous = std::move(parameters_[index]);
  parameters_[index] = std::move(value);
  record_.sfcnParams[index] = parameters_[index].get();
  if (provides(BQ_MDL_CHECK_PARAMETERS)) {
    const std::string status = callSetUpMethod(BQ_MDL_CHECK_PARAMETERS);
    if (!status.empty()) {
      parameters_[index] = std::move(previous);
      record_.sfcnParams[index] = parameters_[index].get();
      throw Error(fmt::format("{}: mdlCheckParameters refused the new dialog parameter {}: {}",
                              name(), index + 1, status));
    }
  }
  // Runs only once the check has passed, so the block derives values from an accepted parameter.
  if (provides(BQ_MDL_PROCESS_PARAMETERS)) {
    const std::string status = callSetUpMethod(BQ_MDL_PROCESS_PARAMETERS);
    if (!status.empty()) throw Error(fmt::format("{}: mdlProcessParameters: {}", name(), status));
  }
}

// Calls a slot directly, with no lifecycle check, trace or test whether the block provides it, so
// unannounced methods run their stubs. The status is returned as the block wrote it, with control
// characters not escaped.
std::string SFunctionBlock::callSlot(bqMethodId slot) {
  record_.errorStatus = nullptr;
  SimStruct* S = &record_;
  const bqMethodTable& m = record_.methods;
  switch (slot) {
    case BQ_MDL_INITIALIZE_SIZES:
      m.initializeSizes(S);
      break;
    case BQ_MDL_INITIALIZE_SAMPLE_TIMES:
      m.initializeSampleTimes(S);
      break;
    case BQ_MDL_CHECK_PARAMETERS:
      m.checkParameters(S);
      break;
    case BQ_MDL_PROCESS_PARAMETERS:
      m.processParameters(S);
      break;
    case BQ_MDL_SET_WORK_WIDTHS:
      m.setWorkWidths(S);
      break;
    case BQ_MDL_START:
      m.start(S);
      break;
    case BQ_MDL_INITIALIZE_CONDITIONS:
      m.initializeConditions(S);
      break;
    case BQ_MDL_OUTPUTS:
      m.outputs(S, 0);
      break;
    case BQ_MDL_UPDATE:
      m.update(S, 0);
      break;
    case BQ_MDL_DERIVATIVES:
      m.derivatives(S);
      break;
    case BQ_MDL_ZERO_CROSSINGS:
      m.zeroCrossings(S);
      break;
    case BQ_MDL_GET_TIME_OF_NEXT_VAR_HIT:
      m.getTimeOfNextVarHit(S);
      break;
    case BQ_MDL_TERMINATE:
      m.terminate(S);
      break;
    case BQ_MDL_COUNT:
      break;
  }
  std::string status = record_.errorStatus != nullptr ? record_.errorStatus : "";
  record_.errorStatus = nullptr;
  return status;
}

// Apart from InitializeSizes, lines are written after the call, so outputs show the values the
// block has just computed: in0=[1.5 2] -> out0=[3.5].
void SFunctionBlock::trace(Method method, std::int64_t hit, double t) const {
  if (options_.trace == nullptr) return;
  std::string line = hit == kNoHit ? fmt::format("trace: {} {}", name(), methodName(method))
                                   : fmt::format("trace: hit {}{} t={} {} {}", hit,
                                                 record_.minorTimeStep != 0 ? " minor" : "", t,
                                                 name(), methodName(method));
  if (method == Method::InitializeSizes) {
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
      const mxArray* p = parameters_[i].get();
      const double* data = mxGetPr(p);
      const std::size_t n = data == nullptr ? 0 : mxGetNumberOfElements(p);
      line += fmt::format(" param{}=[{}]", i + 1, fmt::join(std::span(data, n), " "));
    }
  } else if (method == Method::InitializeSampleTimes) {
    for (int i = 0; i < record_.numSampleTimes; ++i) {
      line += fmt::format("{} sample time {} offset {}", i == 0 ? " ->" : ",",
                          record_.sampleTimes[i], record_.offsetTimes[i]);
    }
  } else if (method == Method::Outputs) {
    line += "(tid 0)";
    for (std::size_t p = 0; p < inputPointers_.size(); ++p) {
      std::vector<double> values;
      // Read through the pointers the block uses, so scattered or redirected inputs show the
      // values it saw.
      for (const double* e : inputPointers_[p]) values.push_back(*e);
      line += fmt::format(" in{}=[{}]", p, fmt::join(values, " "));
    }
    line += " ->";
    for (std::size_t p = 0; p < outputs_.size(); ++p) {
      line += fmt::format(" out{}=[{}]", p, fmt::join(outputs_[p], " "));
    }
  } else if (method == Method::Update) {
    line += "(tid 0)";
  }
  fmt::print(options_.trace, "{}\n", line);
}

}  // namespace bqsim
