// Setting a driven block up and running its hits.
#include "bqsim/driven_block.hpp"

#include <fmt/format.h>

#include "bqsim/call_record.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

// The block is built first, as only a finished one can tell its ports and rates. What passes has
// known widths, a rate of its own and no more than one sample time; hit and header rely on that.
DrivenBlock::DrivenBlock(std::shared_ptr<Library> library, const std::string& name,
                         std::vector<MxArrayPtr> parameters, const HostOptions& host)
    : library_(library),
      name_(name),
      block_(std::move(library), name, std::move(parameters), host) {
  // Rows are hits of one period, and columns fixed widths: what a model's
  // lines resolve, or its scheduler runs, is for `bqsim run`.
  if (block_.portsPending()) {
    throw Error(
        fmt::format("{}: has DYNAMICALLY_SIZED ports: drive takes fixed widths; run it "
                    "in a model, whose lines give the widths",
                    name_));
  }
  if (block_.inheritsRate()) {
    throw Error(
        fmt::format("{}: declares INHERITED_SAMPLE_TIME: drive runs a block at its own "
                    "sample time; run it in a model, whose lines give the rate",
                    name_));
  }
  if (block_.numSampleTimes() > 1) {
    throw Error(
        fmt::format("{}: declares {} sample times: drive runs blocks of one; run it in "
                    "a model",
                    name_, block_.numSampleTimes()));
  }
}

// Kept apart from the constructor, so a block with continuous sample time can still be built; it
// is refused only where this is called.
void DrivenBlock::requireDiscrete() const {
  if (block_.continuousSampleTime()) {
    throw Error(
        fmt::format("{}: has continuous sample time, and drive runs a block at its sample "
                    "period: run it in a model (bqsim run), whose period is the solver's step",
                    name_));
  }
}

std::size_t DrivenBlock::inputWidth() const {
  std::size_t width = 0;
  for (int p = 0; p < block_.numInputPorts(); ++p) width += block_.inputWidth(p);
  return width;
}

std::size_t DrivenBlock::outputWidth() const {
  std::size_t width = 0;
  for (int p = 0; p < block_.numOutputPorts(); ++p) width += block_.outputWidth(p);
  return width;
}

// The columns stand in the order in which hit appends values. A block "gain" with outputs 2 and 1
// wide gives time, gain:0[0], gain:0[1], gain:1[0].
std::vector<std::string> DrivenBlock::header() const {
  std::vector<std::string> header{"time"};
  for (int p = 0; p < block_.numOutputPorts(); ++p) {
    for (int i = 0; i < block_.outputWidth(p); ++i) {
      header.push_back(fmt::format("{}:{}[{}]", name_, p, i));
    }
  }
  return header;
}

void DrivenBlock::startRun() { block_.start(); }

// Appends one row, 1 + outputWidth() values, and leaves clearing `results` to the caller.
void DrivenBlock::hit(std::size_t k, std::vector<double>& results) {
  const auto hit = static_cast<std::int64_t>(k);
  // Multiplied from the hit number and not summed up, so rounding errors do not build up: hit 4 at
  // period 0.25 is at 1.0.
  const double t = static_cast<double>(k) * period();
  markProgress();
  // Outputs before update: the outputs of hit k are computed from the state that hit k-1 left.
  block_.outputs(hit, t);
  block_.update(hit, t);
  results.push_back(t);
  for (int p = 0; p < block_.numOutputPorts(); ++p) {
    const auto out = block_.output(p);
    results.insert(results.end(), out.begin(), out.end());
  }
}

}  // namespace bqsim
