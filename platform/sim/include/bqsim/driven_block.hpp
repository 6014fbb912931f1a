// One block driven for one simulation run, one sample hit per row of input
// values: what `bqsim drive` and the Python package's drive share.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bqsim/library.hpp"
#include "bqsim/sfunction_block.hpp"

namespace bqsim {

class DrivenBlock {
 public:
  // Sets the block up; throws Error for a block drive cannot run: ports
  // still dynamically sized, an inherited rate, or more than one rate.
  DrivenBlock(std::shared_ptr<Library> library, const std::string& name,
              std::vector<MxArrayPtr> parameters, const HostOptions& host);

  // Throws Error for a block of continuous sample time, whose period is a
  // model's solver step.
  void requireDiscrete() const;

  const std::shared_ptr<Library>& library() const { return library_; }
  double period() const { return block_.sampleTime(); }
  // Elements of all input ports, and of all output ports, in port order.
  std::size_t inputWidth() const;
  std::size_t outputWidth() const;
  // "time", then "block:port[element]" of every output element.
  std::vector<std::string> header() const;

  // One run (start, a hit per row, terminate) over `rows` rows of
  // inputWidth() values each, row by row; `in(k, i)` gives element i of
  // row k. Returns the rows of header(): the time, then the outputs.
  template <class Input>
  std::vector<double> run(std::size_t rows, const Input& in);

 private:
  void startRun();
  void hit(std::size_t k, std::vector<double>& results);

  std::shared_ptr<Library> library_;
  std::string name_;
  SFunctionBlock block_;
};

template <class Input>
std::vector<double> DrivenBlock::run(std::size_t rows, const Input& in) {
  std::vector<double> results;
  results.reserve(rows * (outputWidth() + 1));
  startRun();
  for (std::size_t k = 0; k < rows; ++k) {
    std::size_t column = 0;
    for (int p = 0; p < block_.numInputPorts(); ++p) {
      for (int i = 0; i < block_.inputWidth(p); ++i) block_.input(p, i) = in(k, column++);
    }
    hit(k, results);
  }
  block_.terminate();
  return results;
}

}  // namespace bqsim
