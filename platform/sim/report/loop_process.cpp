/*
 * Reads the process out of a model by block index: the block itself, its discrete transfer
 * function with dead time, and six coefficients derived from that. A negative index or a block of
 * another type travels down the chain as null or nullopt, not as an error.
 */
#include "bqsim/loop_process.hpp"

namespace bqsim {

const ProcessBlock* processBlock(const Model& model, int index) {
  // The cast below would turn a negative index into a huge subscript.
  if (index < 0) return nullptr;
  return dynamic_cast<const ProcessBlock*>(
      model.blocks[static_cast<std::size_t>(index)].block.get());
}

std::optional<DiscreteProcess> discreteProcess(const Model& model, int index) {
  const ProcessBlock* process = processBlock(model, index);
  if (process == nullptr) return std::nullopt;
  return DiscreteProcess{process->discrete().num, process->discrete().den,
                         process->deadTimeSamples()};
}

std::optional<std::array<double, 6>> exactProcessModel(const Model& model,
                                                       const ModelRoles& modelRoles) {
  const auto process = discreteProcess(model, modelRoles.loop.process);
  if (!process) return std::nullopt;
  return thirdOrderModel(estimatorReading(*process));
}

}  // namespace bqsim
