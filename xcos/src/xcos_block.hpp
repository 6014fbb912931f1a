#pragma once

// One S-function block instance in an Xcos run: set up at flag 4 from the
// block's settings, checked against what the S-function declared, then
// driven per scicos flag through the host's block instance.

#include <cstdint>
#include <memory>
#include <string>

#include "block_settings.hpp"
#include "bqsim/sfunction_block.hpp"
#include "scicos_block4.h"

namespace bqxcos {

class XcosBlock {
 public:
  // Flag 4: loads (or reuses) the library, runs the set-up call, the size
  // and sample-time methods, checks the Xcos block against them, then
  // mdlStart and mdlInitializeConditions. `label` names the block in messages.
  XcosBlock(scicos_block& block, const BlockSettings& settings, std::string label);

  // Flag 1, 2 and 0 at simulator time t.
  void outputs(scicos_block& block, double t);
  void update(scicos_block& block, double t);
  void derivatives(scicos_block& block, double t);
  // Flag 5; nothing when the run never started. After a failure of this
  // block the terminate method still runs, and the failure's message stays
  // the one the run reports.
  void terminate();
  void markFailed() { failed_ = true; }

  const std::string& label() const { return label_; }

 private:
  void checkPorts(const scicos_block& block, const BlockSettings& settings) const;
  // The hit an activation at t is, or an error naming the block and the fix.
  std::int64_t hitAt(double t) const;
  void readInputs(const scicos_block& block);
  void writeOutputs(scicos_block& block) const;
  void readStates(const scicos_block& block);

  std::string label_;
  std::unique_ptr<bqsim::SFunctionBlock> sfun_;
  bool continuous_ = false;
  bool started_ = false;
  bool failed_ = false;
  std::int64_t lastOutputHit_ = -1;
  std::int64_t lastUpdateHit_ = -1;
  std::int64_t calls_ = 0;  // output calls of a continuous block
};

}  // namespace bqxcos
