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
  double sampleTime() const { return record_.sampleTimes[0]; }
  double offsetTime() const { return record_.offsetTimes[0]; }

  // The storage the block reads element `element` of input port `port` from.
  double& input(int port, int element) override { return *inputElements_[port][element]; }
  std::span<const double> output(int port) const override { return outputs_[port]; }
  // The block's element pointers and contiguous view point at `source`,
  // except with scatterInputs, whose storage is the point.
  bool readFrom(int port, const double* source) override;

  // Start of a run: mdlStart, then mdlInitializeConditions.
  void start() override;
  // One sample hit: mdlOutputs; then mdlUpdate, and mdlDerivatives for a
  // block with continuous states.
  void outputs(std::int64_t hit, double t) override;
  void update(std::int64_t hit, double t) override;
  void terminate() override;

  // The hits of a run the scheduler planned, between start() and
  // terminate(): planHits() checks their order once, the hit calls then
  // skip the check (with --trace they take the checked path, for its lines)
  // and endHits() leaves the block as the last hit did.
  void planHits(HitKey key);
  // Whether the update call has anything to call.
  bool hitUpdates() const { return plan_.update || options_.trace != nullptr; }
  HitCall updateCall(HitKey key) override;
  // A planned call of the output or update method, which the scheduler's
  // hit loop runs in place, without a call of its own around the method,
  // after markHit(hit).
  struct TaskCall {
    bqTaskMethod method;
    SimStruct* record;
    const CallSite* site;
    const char* name;
    SFunctionBlock* block;
    Method which;
    void run(std::int64_t hit, double t) const {
      record->t = t;
      {
        const ActiveHitCall active(site, name);
        method(record, 0);
      }
      if (record->errorStatus != nullptr) block->hitFailed(which, hit, t);
    }
  };
  // The planned calls; nullptr where the hit takes the checked path
  // (--trace) or more than the method (continuous states).
  const TaskCall* outputsTask(HitKey) const {
    return outputsTask_.method ? &outputsTask_ : nullptr;
  }
  const TaskCall* updateTask(HitKey) const { return updateTask_.method ? &updateTask_ : nullptr; }
  void endHits(HitKey);

  // Test aid: only the set-up call (name check and size method), with no
  // check of its outcome. The record's parameter pointers are dangling.
  static SimStruct declarations(std::shared_ptr<Library> library,
                                std::vector<MxArrayPtr> parameters, HostOptions options = {});

  // Test hooks. Replaces dialog parameter `index` without calling any method.
  void replaceParameter(int index, MxArrayPtr value);
  // Calls one slot of the method table as installed, bypassing the order
  // check, and returns the error status it set (empty when none).
  std::string callSlot(bqMethodId slot);
  const SimStruct& record() const { return record_; }
  const Lifecycle& lifecycle() const { return lifecycle_; }

 private:
  void setUp();
  void allocatePorts();
  void allocateStorage();
  void clearStorage();
  void checkStatus(std::int64_t hit, double t) const;
  Error statusError(std::int64_t hit, double t) const;
  [[noreturn, gnu::cold]] void hitFailed(Method method, std::int64_t hit, double t);
  void call(Method method, std::int64_t hit, double t);
  // One planned call of a task method, unchecked.
  void hitCall(bqTaskMethod method, const char* name, Method which, std::int64_t hit, double t) {
    record_.t = t;
    {
      const ActiveCall active(&site_, name, hit);
      method(&record_, 0);
    }
    if (record_.errorStatus != nullptr) hitFailed(which, hit, t);
  }
  void trace(Method method, std::int64_t hit, double t) const;
  bool provides(bqMethodId id) const { return (record_.providedMethods & (1u << id)) != 0; }

  std::shared_ptr<Library> library_;
  CallSite site_{};  // the block's name and library file, for the call record
  std::vector<MxArrayPtr> parameters_;
  HostOptions options_;
  SimStruct record_{};
  Lifecycle lifecycle_;
  struct HitPlan {
    const char* outputsName = nullptr;
    const char* updateName = nullptr;
    const char* derivativesName = nullptr;
    bool updateProvided = false;
    bool derivatives = false;  // continuous states, and the method provided
    bool update = false;       // either of the two
    Method last = Method::Outputs;
  } plan_;
  TaskCall outputsTask_{}, updateTask_{};
  bool failedHit_ = false;  // the hits ended at an error of this block's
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
