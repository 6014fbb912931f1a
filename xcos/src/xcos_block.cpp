// Maps the scicos flags of one Xcos block onto the host's S-function block
// instance, after checking that the Xcos block agrees with the S-function.
#include "xcos_block.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "bqsim/error.hpp"
#include "library_cache.hpp"
#include "simstruc.h"

namespace bqxcos {

namespace fs = std::filesystem;
using bqsim::Error;

namespace {

// The folder `blocks` beside the folder of this host library: where the
// build and the installation put the blocks.
fs::path defaultBlockFolder() {
  // The address of this very function identifies the library file it was linked into. Two parent
  // steps drop the file name and its folder, so x/lib/host.so gives x/blocks.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&defaultBlockFolder), &self) == 0 ||
      self.dli_fname == nullptr) {
    return {};
  }
  return fs::path(self.dli_fname).parent_path().parent_path() / "blocks";
}

// Looks in the block's own folder first, if it names one, then in the default folder. Failures are
// reported with the block's label in front.
fs::path findLibrary(const BlockSettings& s, const std::string& label) {
  std::vector<fs::path> folders;
  if (!s.folder.empty()) folders.emplace_back(s.folder);
  folders.push_back(defaultBlockFolder());
  const std::string file = s.library + std::string(bqsim::kMexExtension);
  // A slash would let the name lead out of the folders searched, so only a bare file stem is
  // accepted.
  if (s.library.empty() || s.library.find('/') != std::string::npos) {
    throw Error(
        fmt::format("{}: '{}' is not a library name: give the file name of the block "
                    "library without {} as its first parameter, and its folder as the "
                    "folder parameter",
                    label, bqsim::excerpt(s.library), bqsim::kMexExtension));
  }
  std::error_code ec;
  std::vector<std::string> searched;
  for (const fs::path& folder : folders) {
    searched.push_back(folder.string());
    // The error_code overload keeps a folder that cannot be examined from throwing; it counts as
    // one without the file, and the search goes on.
    if (!fs::exists(folder / file, ec)) continue;
    try {
      return bqsim::findBlockLibrary(s.library, folders);
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", label, e.what()));
    }
  }
  throw Error(
      fmt::format("{}: block library {} not found in {}: build it, or give its folder as "
                  "the block's folder parameter",
                  label, file, fmt::join(searched, ", ")));
}

// Builds one real double matrix per parameter. decodeSettings() took exactly rows times columns
// values for each, stored column by column as an mxArray stores them, so a flat copy keeps every
// element in its place.
std::vector<bqsim::MxArrayPtr> dialogParameters(const BlockSettings& s) {
  std::vector<bqsim::MxArrayPtr> parameters;
  for (const DialogParameter& p : s.parameters) {
    bqsim::MxArrayPtr array(mxCreateDoubleMatrix(static_cast<std::size_t>(p.rows),
                                                 static_cast<std::size_t>(p.columns), mxREAL));
    if (!array) throw Error("out of memory creating a dialog parameter");
    double* data = mxGetPr(array.get());
    for (std::size_t i = 0; i < p.values.size(); ++i) data[i] = p.values[i];
    parameters.push_back(std::move(array));
  }
  return parameters;
}

// Writes widths as a Scilab column vector, the form the messages ask the user to enter: widths 2
// and 1 become [2;1].
std::string widthList(const std::vector<int>& widths) {
  return fmt::format("[{}]", fmt::join(widths, ";"));
}

}  // namespace

// Every check runs before the S-function is started, so a block that disagrees with its library is
// refused without having run. The order matters: the sample time decides which activation rules
// apply, and the ports are settled before start().
XcosBlock::XcosBlock(scicos_block& block, const BlockSettings& settings, std::string label)
    : label_(std::move(label)) {
  // The loader's and the file checks' messages name the file; the block
  // goes first.
  const auto library = [&] {
    // Outside the try because findLibrary() already puts the label in its messages; inside, the
    // label would appear twice.
    const fs::path file = findLibrary(settings, label_);
    try {
      return libraryCache().load(file);
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", label_, e.what()));
    }
  }();
  sfun_ = std::make_unique<bqsim::SFunctionBlock>(library, label_, dialogParameters(settings));
  bqsim::SFunctionBlock& f = *sfun_;
  if (f.inheritsRate()) {
    throw Error(
        fmt::format("{}: declares INHERITED_SAMPLE_TIME: give it a sample time of its "
                    "own, which its activations are checked against",
                    label_));
  }
  if (f.numSampleTimes() != 1) {
    throw Error(fmt::format("{}: declares {} sample times: this host runs blocks of one", label_,
                            f.numSampleTimes()));
  }
  continuous_ = f.continuousSampleTime();
  checkPorts(block, settings);
  if (continuous_) {
    if (!settings.alwaysActive || settings.eventInputs != 0) {
      throw Error(
          fmt::format("{}: has continuous sample time: the Xcos block must be always "
                      "active (dep_ut(2) true) with no event input",
                      label_));
    }
    // The two counts must be equal because the state loops run over the S-function's count while
    // indexing block.x and block.xd, which have nx entries.
    if (block.nx != f.numContStates()) {
      throw Error(
          fmt::format("{}: declares {} continuous states, the Xcos block has {}: set "
                      "the block's continuous state count to {}",
                      label_, f.numContStates(), block.nx, f.numContStates()));
    }
  } else {
    if (settings.eventInputs == 0) {
      throw Error(
          fmt::format("{}: has no event input and would inherit its activations: give "
                      "it one and connect a clock of period {} to it",
                      label_, f.sampleTime()));
    }
    if (settings.eventInputs != 1) {
      throw Error(
          fmt::format("{}: has {} event inputs: give it exactly one, from a clock of "
                      "period {}",
                      label_, settings.eventInputs, f.sampleTime()));
    }
    if (settings.alwaysActive) {
      throw Error(
          fmt::format("{}: is always active (dep_ut(2) true): a block of sample time {} "
                      "runs at its sample hits only; set dep_ut(2) to false",
                      label_, f.sampleTime()));
    }
    if (block.nx != 0) {
      throw Error(
          fmt::format("{}: the Xcos block has {} continuous states and the S-function "
                      "none: set its continuous state count to 0",
                      label_, block.nx));
    }
  }
  f.start();
  // Set only once start() has returned, because terminate() does nothing without it.
  started_ = true;
  if (continuous_) {
    const auto x = f.contStates();
    // Hands the initial states the S-function holds after its start to Scilab, whose solver
    // integrates block.x from there.
    for (std::size_t i = 0; i < x.size(); ++i) block.x[i] = x[i];
  }
}

// Compares port counts, widths, types and feedthrough with the S-function, after giving its
// dynamically sized ports their widths. The later copies between the two sides rely on this
// agreement and check nothing themselves.
void XcosBlock::checkPorts(const scicos_block& block, const BlockSettings& settings) const {
  bqsim::SFunctionBlock& f = *sfun_;
  std::vector<int> xcosIn, xcosOut;
  // insz holds all row counts, then all column counts, then all types. With two inputs and insz
  // starting 3, 1, 2, 1, the ports are 3 by 2 and 1 by 1, so the widths are 6 and 1.
  for (int p = 0; p < block.nin; ++p) xcosIn.push_back(block.insz[p] * block.insz[block.nin + p]);
  for (int p = 0; p < block.nout; ++p) {
    xcosOut.push_back(block.outsz[p] * block.outsz[block.nout + p]);
  }
  // DYNAMICALLY_SIZED ports take the widths of the Xcos block.
  if (f.portsPending()) {
    // Bounded by both port counts, as they have not been compared yet. A differing count is caught
    // below, where the width vectors then differ in length.
    for (int p = 0; p < f.numInputPorts() && p < block.nin; ++p) {
      if (f.inputWidth(p) == DYNAMICALLY_SIZED) f.resolveInputWidth(p, xcosIn[p]);
    }
    for (int p = 0; p < f.numOutputPorts() && p < block.nout; ++p) {
      if (f.outputWidth(p) == DYNAMICALLY_SIZED) f.resolveOutputWidth(p, xcosOut[p]);
    }
  }
  std::vector<int> in, out;
  bool feedthrough = false;
  for (int p = 0; p < f.numInputPorts(); ++p) {
    in.push_back(f.inputWidth(p));
    // One input port with direct feedthrough is enough, since dep_ut(1) is a single flag for the
    // whole block.
    feedthrough = feedthrough || f.directFeedthrough(p);
  }
  for (int p = 0; p < f.numOutputPorts(); ++p) out.push_back(f.outputWidth(p));
  if (in != xcosIn) {
    throw Error(
        fmt::format("{}: input widths {} in Xcos, the S-function declares {}: set the "
                    "block's input widths to {}",
                    label_, widthList(xcosIn), widthList(in), widthList(in)));
  }
  if (out != xcosOut) {
    throw Error(
        fmt::format("{}: output widths {} in Xcos, the S-function declares {}: set the "
                    "block's output widths to {}",
                    label_, widthList(xcosOut), widthList(out), widthList(out)));
  }
  for (int p = 0; p < block.nin; ++p) {
    // readInputs() casts the port's pointer to double without looking at its type, so any other
    // type has to be refused here.
    if (block.insz[2 * block.nin + p] != SCSREAL_N) {
      throw Error(
          fmt::format("{}: input port {} is not of type double: set its type to 1 "
                      "(real double)",
                      label_, p + 1));
    }
  }
  for (int p = 0; p < block.nout; ++p) {
    if (block.outsz[2 * block.nout + p] != SCSREAL_N) {
      throw Error(
          fmt::format("{}: output port {} is not of type double: set its type to 1 "
                      "(real double)",
                      label_, p + 1));
    }
  }
  // Scicos orders its output calls by this flag. Were it false for a block that does use its
  // inputs, the block could run before the blocks that feed it.
  if (feedthrough != settings.feedthrough) {
    throw Error(
        fmt::format("{}: the S-function's inputs {} direct feedthrough and the Xcos "
                    "block's dep_ut(1) is {}: set its feedthrough to {}",
                    label_, feedthrough ? "have" : "have no",
                    settings.feedthrough ? "true" : "false", feedthrough ? 1 : 0));
  }
  f.finishPorts();
}

// Turns an activation time into the index of the nearest sample hit, or throws if the time is too
// far from it. With a period of 0.1, t = 0.3 gives hit 3, while t = 0.32 is 0.02 away from hit 3,
// beyond the 1e-7 allowed, and throws.
std::int64_t XcosBlock::hitAt(double t) const {
  const double period = sfun_->sampleTime();
  const double k = std::round(t / period);
  // The clock's event times may drift from k·T by rounding; a true
  // mismatch is a sizeable fraction of a period.
  if (!(k >= 0.0) || std::abs(t - k * period) > 1e-6 * period) {
    throw Error(
        fmt::format("{}: activated at t = {}, which is no sample hit of its sample time {}: "
                    "drive its event input from a clock of period {} and offset 0",
                    label_, t, period, period));
  }
  return static_cast<std::int64_t>(k);
}

// Copies each port as one flat run of doubles. The S-function's width is also the Xcos port's,
// because checkPorts() required them to be equal.
void XcosBlock::readInputs(const scicos_block& block) {
  for (int p = 0; p < block.nin; ++p) {
    const auto* u = static_cast<const double*>(block.inptr[p]);
    const int width = sfun_->inputWidth(p);
    for (int i = 0; i < width; ++i) sfun_->input(p, i) = u[i];
  }
}

void XcosBlock::writeOutputs(scicos_block& block) const {
  for (int p = 0; p < block.nout; ++p) {
    auto* y = static_cast<double*>(block.outptr[p]);
    const auto values = sfun_->output(p);
    for (std::size_t i = 0; i < values.size(); ++i) y[i] = values[i];
  }
}

// The integrated states belong to Scilab's solver, which changes block.x between calls, so the
// S-function's copy is refreshed before it computes from them.
void XcosBlock::readStates(const scicos_block& block) {
  const auto x = sfun_->contStates();
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = block.x[i];
}

// A continuous block computes afresh at every call, since the solver may ask at any time and with
// trial states. A discrete block computes once per hit and otherwise only repeats its outputs.
void XcosBlock::outputs(scicos_block& block, double t) {
  if (continuous_) {
    readStates(block);
    readInputs(block);
    sfun_->outputs(calls_++, t);
    writeOutputs(block);
    return;
  }
  // nevprt tells which event input activated the block; without one, the call does not belong to a
  // sample hit.
  if (block.nevprt <= 0) {
    throw Error(
        fmt::format("{}: called for outputs at t = {} without its own activation: "
                    "remove whatever makes it always active",
                    label_, t));
  }
  const std::int64_t hit = hitAt(t);
  // Exactly one mdlOutputs per sample hit: a repeated call gets the outputs
  // of the hit again.
  if (hit != lastOutputHit_) {
    readInputs(block);
    // Passes the exact multiple of the period instead of t, so the S-function does not see the
    // clock's rounding drift.
    sfun_->outputs(hit, static_cast<double>(hit) * sfun_->sampleTime());
    // Recorded after the call, so a hit whose outputs threw does not count as computed.
    lastOutputHit_ = hit;
  }
  writeOutputs(block);
}

// Runs the S-function's update at most once per hit, and only for discrete blocks called by their
// own event.
void XcosBlock::update(scicos_block& block, double t) {
  if (continuous_ || block.nevprt <= 0) return;
  const std::int64_t hit = hitAt(t);
  if (hit == lastUpdateHit_) return;
  // Keeps the S-function's order of outputs before update within a hit, even when the simulator
  // asks for the update first.
  if (hit != lastOutputHit_) outputs(block, t);
  sfun_->update(hit, static_cast<double>(hit) * sfun_->sampleTime());
  lastUpdateHit_ = hit;
}

void XcosBlock::derivatives(scicos_block& block, double t) {
  if (!continuous_) return;
  // Every evaluation of the derivatives follows the outputs at its point.
  if (sfun_->lifecycle().last() != bqsim::Method::Outputs) outputs(block, t);
  // Read again even if outputs() has just done so, because when it was skipped the S-function may
  // still hold values from an earlier call.
  readStates(block);
  readInputs(block);
  sfun_->derivatives(calls_, t);
  const auto dx = sfun_->stateDerivatives();
  for (std::size_t i = 0; i < dx.size(); ++i) block.xd[i] = dx[i];
}

// Ends the S-function at most once: started_ is cleared before the call, so a second call returns
// at once even if the first one threw. After a failure, the bqsim error raised here is swallowed;
// otherwise it reaches the caller.
void XcosBlock::terminate() {
  if (!started_) return;
  started_ = false;
  if (!failed_) return sfun_->terminate();
  try {
    sfun_->terminate();
  } catch (const bqsim::Error&) {
    // The error status the failure left, reported already.
  }
}

}  // namespace bqxcos
