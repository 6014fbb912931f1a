#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bqsim/block.hpp"
#include "bqsim/call_record.hpp"
#include "bqsim/error.hpp"
#include "bqsim/library.hpp"
#include "bqsim/lifecycle.hpp"
#include "simstruc.h"

namespace bqsim {

struct MxDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using MxArrayPtr = std::unique_ptr<mxArray, MxDeleter>;

// A 1-by-n real double array holding values.
MxArrayPtr makeRealRow(std::span<const double> values);

// The most elements this host allocates for one port, state vector, work
// vector or DWork vector a block declares, and for all of one block's
// together; a block declaring more is refused by name before any of its
// storage is allocated.
inline constexpr std::int64_t kMaxDeclaredElements = std::int64_t{1} << 24;
inline constexpr std::int64_t kMaxBlockElements = std::int64_t{1} << 25;

struct HostOptions {
  // Port counts this host accepts; a test lowers them to see a refusal.
  int maxInputPorts = BQ_MAX_PORTS;
  int maxOutputPorts = BQ_MAX_PORTS;
  // Place the elements of ports that did not ask for contiguous storage
  // apart, in reverse order, with NaN between them, and give such a port a
  // contiguous view (ssGetInputPortRealSignal) of its own, all NaN: a block
  // that reads its element pointers as one array, or the view in place of
  // the pointers, reads NaN even at width 1.
  bool scatterInputs = false;
  // Every method call with its hit and arguments, when set.
  std::FILE* trace = nullptr;
};

// One instance of an S-function block: its record, dialog parameters and port
// buffers, driven through the methods the wrapper installed, in the host's
// order. Set-up (size and sample-time methods) happens in the constructor.
class SFunctionBlock final : public Block {
 public:
  SFunctionBlock(std::shared_ptr<Library> library, std::string name,
                 std::vector<MxArrayPtr> parameters, HostOptions options = {});

  int numInputPorts() const override { return record_.numInputPorts; }
  int numOutputPorts() const override { return record_.numOutputPorts; }
  int inputWidth(int port) const override { return record_.inputPorts[port].width; }
  int outputWidth(int port) const override { return record_.outputPorts[port].width; }
  bool directFeedthrough(int port) const override {
    return record_.inputPorts[port].directFeedThrough != 0;
  }
  double samplePeriod() const override { return record_.sampleTimes[0]; }
  bool requiresContiguous(int port) const {
    return record_.inputPorts[port].requiredContiguous != 0;
  }
  int numContStates() const { return record_.numContStates; }
  int numSampleTimes() const { return record_.numSampleTimes; }
  double sampleTime(int index = 0) const { return record_.sampleTimes[index]; }
  double offsetTime(int index = 0) const { return record_.offsetTimes[index]; }

  // Set-up a model finishes once its lines are known. A port the block
  // declared DYNAMICALLY_SIZED has width DYNAMICALLY_SIZED until resolved;
  // its storage comes with finishPorts(), when no width is left open.
  bool dynamicInput(int port) const { return (dynamicInputs_ >> port & 1u) != 0; }
  void resolveInputWidth(int port, int width) { record_.inputPorts[port].width = width; }
  void resolveOutputWidth(int port, int width) { record_.outputPorts[port].width = width; }
  bool portsPending() const { return !portsReady_; }
  void finishPorts();
  // INHERITED_SAMPLE_TIME, until the model gives the block a period.
  bool inheritsRate() const { return inheritsRate_; }
  void inheritPeriod(double period) { record_.sampleTimes[0] = period; }
  // A block of several sample times: base periods between the hits of each.
  void setRateHits(std::vector<std::int64_t> hits) { rateHits_ = std::move(hits); }
  const std::vector<std::int64_t>& rateHits() const { return rateHits_; }

  // The storage the block reads element `element` of input port `port` from.
  double& input(int port, int element) override { return *inputElements_[port][element]; }
  std::span<const double> output(int port) const override { return outputs_[port]; }
  // The block's element pointers and contiguous view point at `source`,
  // except with scatterInputs, whose storage is the point.
  bool readFrom(int port, const double* source) override;

  // Start of a run: mdlStart, then mdlInitializeConditions.
  void start() override;
  // One sample hit: mdlOutputs, then mdlUpdate. Continuous states are the
  // solver's, between hits.
  void outputs(std::int64_t hit, double t) override;
  void update(std::int64_t hit, double t) override;
  void terminate() override;
  // mdlDerivatives, for a host whose own solver integrates the states.
  void derivatives(std::int64_t hit, double t) { call(Method::Derivatives, hit, t); }

  // The hits of a run the scheduler planned, between start() and
  // terminate(): planHits() checks their order once, the hit calls then
  // skip the check (with --trace they take the checked path, for its lines)
  // and endHits() leaves the block as the last hit did.
  void planHits(HitKey key);
  // A block of several sample times: where the scheduler keeps, for each,
  // whether it is due at the hit. The scheduler calls such a block through
  // outputs() and update(), which call its methods when any is due; the
  // hit calls above are for blocks of one.
  void planRates(HitKey, std::vector<const char*> due);
  // Whether the update call has anything to call.
  bool hitUpdates() const { return plan_.update || options_.trace != nullptr; }
  // A planned call of the output or update method, which the scheduler's
  // hit loop keeps in its own plan and runs in place, without a call of its
  // own around the method, after markHit(hit). Its mark is what a crash
  // report names; it lives where the copy lives.
  struct TaskCall {
    bqTaskMethod method;
    SimStruct* record;
    CallMark mark;
    SFunctionBlock* block;
    Method which;
    [[gnu::always_inline]] void run(std::int64_t hit, double t) const {
      {
        // The mark first: its store orders the loads after it, so the
        // record is read once for the time and the call.
        const ActiveHitCall active(mark);
        record->t = t;
        method(record, 0);
      }
      if (record->errorStatus != nullptr) block->hitFailed(which, hit, t);
    }
  };
  // The solver's calls between hits (ContinuousSolver): the block's
  // continuous states, its derivatives, and whether it is in a minor step.
  bool continuousSampleTime() const { return record_.sampleTimes[0] == CONTINUOUS_SAMPLE_TIME; }
  std::span<double> contStates() { return contStates_; }
  std::span<const double> stateDerivatives() const { return dX_; }
  void setMinorStep(HitKey, bool minor) { record_.minorTimeStep = minor ? 1 : 0; }
  void hitOutputs(HitKey, std::int64_t hit, double t) {
    if (options_.trace != nullptr) return outputs(hit, t);
    record_.t = t;
    {
      const ActiveCall active(site_, plan_.outputsName, hit);
      record_.methods.outputs(&record_, 0);
    }
    if (record_.errorStatus != nullptr) hitFailed(Method::Outputs, hit, t);
  }
  void hitDerivatives(HitKey, std::int64_t hit, double t) {
    if (options_.trace != nullptr) return call(Method::Derivatives, hit, t);
    if (!plan_.derivatives) return;
    record_.t = t;
    {
      const ActiveCall active(site_, plan_.derivativesName, hit);
      record_.methods.derivatives(&record_);
    }
    if (record_.errorStatus != nullptr) hitFailed(Method::Derivatives, hit, t);
  }
  // The planned calls; method nullptr where the hit takes the checked path
  // (--trace, several sample times).
  const TaskCall& outputsTask(HitKey) const { return outputsTask_; }
  const TaskCall& updateTask(HitKey) const { return updateTask_; }
  void endHits(HitKey);

  // Test aid: only the set-up call (name check and size method), with no
  // check of its outcome. The record's parameter pointers are dangling.
  static SimStruct declarations(std::shared_ptr<Library> library,
                                std::vector<MxArrayPtr> parameters, HostOptions options = {});

  // Replaces dialog parameter `index`, as a dialog would between hits: a
  // parameter the block declared not tunable only outside a run. A block
  // that defines MDL_CHECK_PARAMETERS checks the new value (refused: the
  // old one stays), then MDL_PROCESS_PARAMETERS takes it; other blocks are
  // not called.
  void replaceParameter(int index, MxArrayPtr value);
  // Test hook: calls one slot of the method table as installed, bypassing
  // the order check, and returns the error status it set (empty when none).
  std::string callSlot(bqMethodId slot);
  const SimStruct& record() const { return record_; }
  const Lifecycle& lifecycle() const { return lifecycle_; }

 private:
  void setUp();
  void checkSampleTimes();
  bool running() const;
  // Calls mdlCheckParameters, mdlProcessParameters or mdlSetWorkWidths,
  // outside the run's order; the status it set.
  std::string callSetUpMethod(bqMethodId id);
  bool markSampleHits() {
    int_T any = 0;
    for (std::size_t i = 0; i < due_.size(); ++i) {
      record_.sampleHits[i] = *due_[i];
      any |= record_.sampleHits[i];
    }
    anyDue_ = any != 0;
    return anyDue_;
  }
  // Every size declared so far against the limits above; sizes not yet
  // fixed, or refused elsewhere (below 1), are left out.
  void checkSizes() const;
  void allocatePorts();
  void allocateStorage();
  void clearStorage();
  void checkStatus(std::int64_t hit, double t) const;
  BlockError statusError(std::int64_t hit, double t) const;
  [[noreturn, gnu::cold]] void hitFailed(Method method, std::int64_t hit, double t);
  void call(Method method, std::int64_t hit, double t);
  void trace(Method method, std::int64_t hit, double t) const;
  bool provides(bqMethodId id) const { return (record_.providedMethods & (1u << id)) != 0; }

  std::shared_ptr<Library> library_;
  CallSite site_;  // the block's name and library file, for a crash report
  std::vector<MxArrayPtr> parameters_;
  HostOptions options_;
  SimStruct record_{};
  Lifecycle lifecycle_;
  struct HitPlan {
    const char* outputsName = nullptr;
    const char* updateName = nullptr;
    const char* derivativesName = nullptr;
    bool derivatives = false;  // continuous states, and the method provided
    bool update = false;       // mdlUpdate provided
    Method last = Method::Outputs;
  } plan_;
  TaskCall outputsTask_{}, updateTask_{};
  bool failedHit_ = false;           // the hits ended at an error of this block's
  std::uint32_t dynamicInputs_ = 0;  // bit per port declared DYNAMICALLY_SIZED
  std::uint32_t dynamicOutputs_ = 0;
  bool portsReady_ = false;
  bool inheritsRate_ = false;
  std::vector<std::int64_t> rateHits_;
  // Several sample times: the scheduler's due flag of each, and whether
  // any was due at this hit.
  bool multiRate_ = false;
  bool anyDue_ = true;
  std::vector<const char*> due_;
  std::vector<std::vector<double>> inputStorage_;
  std::vector<std::vector<double*>> inputElements_;
  std::vector<std::vector<const double*>> inputPointers_;
  std::vector<std::vector<double>> outputs_;
  // Per-instance storage the block declared; the record points into it.
  std::vector<double> contStates_;
  std::vector<double> dX_;
  std::vector<double> discStates_;
  std::vector<double> rwork_;
  std::vector<int_T> iwork_;
  std::vector<void*> pwork_;
  std::vector<std::vector<double>> dwork_;
};

}  // namespace bqsim
