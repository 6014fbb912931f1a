#include "bqsim/simulation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "bqsim/call_record.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

namespace {

// Blocks on one cycle of the feedthrough graph, in the order of the cycle.
std::vector<int> findCycle(const std::vector<std::vector<int>>& next,
                           const std::vector<bool>& candidate) {
  const int n = static_cast<int>(next.size());
  std::vector<int> state(n, 0);  // 0 new, 1 on the path, 2 done
  std::vector<int> path;
  std::vector<int> cycle;
  std::function<bool(int)> visit = [&](int b) {
    state[b] = 1;
    path.push_back(b);
    for (int c : next[b]) {
      if (!candidate[c]) continue;
      if (state[c] == 1) {
        cycle.assign(std::find(path.begin(), path.end(), c), path.end());
        return true;
      }
      if (state[c] == 0 && visit(c)) return true;
    }
    state[b] = 2;
    path.pop_back();
    return false;
  };
  for (int b = 0; b < n; ++b) {
    if (candidate[b] && state[b] == 0 && visit(b)) return cycle;
  }
  return cycle;
}

}  // namespace

Simulation::Simulation(Model& model) : model_(model) {
  const int n = static_cast<int>(model.blocks.size());
  // Edges only where the target's output at a hit needs that input at the hit.
  std::vector<std::vector<int>> next(n);
  std::vector<int> pending(n, 0);
  for (const Line& line : model.lines) {
    if (model.blocks[line.to.block]->directFeedthrough(line.to.port)) {
      next[line.from.block].push_back(line.to.block);
      ++pending[line.to.block];
    }
  }
  // Ready blocks in the model's order, so that the order is the same every run.
  std::vector<bool> placed(n, false);
  while (static_cast<int>(order_.size()) < n) {
    int ready = -1;
    for (int b = 0; b < n && ready < 0; ++b) {
      if (!placed[b] && pending[b] == 0) ready = b;
    }
    if (ready < 0) {
      std::vector<bool> left(n);
      for (int b = 0; b < n; ++b) left[b] = !placed[b];
      const std::vector<int> cycle = findCycle(next, left);
      std::vector<std::string> names;
      for (int b : cycle) names.push_back(model.blocks[b]->name());
      names.push_back(names.front());
      const std::string place = static_cast<std::size_t>(cycle.front()) < model.places.size()
                                    ? model.places[cycle.front()]
                                    : model.file.string();
      throw Error(
          fmt::format("{}: algebraic loop through {}: every loop needs a block without "
                      "direct feedthrough, such as a unit_delay",
                      place, fmt::join(names, " -> ")));
    }
    placed[ready] = true;
    order_.push_back(ready);
    for (int c : next[ready]) --pending[c];
  }

  // Element copies from each output to the inputs it feeds, grouped by block.
  std::vector<std::vector<Copy>> perBlock(n);
  for (const Line& line : model.lines) {
    Block& to = *model.blocks[line.to.block];
    const Block& from = *model.blocks[line.from.block];
    const auto source = from.output(line.from.port);
    for (int i = 0; i < to.inputWidth(line.to.port); ++i) {
      perBlock[line.to.block].push_back({&to.input(line.to.port, i), &source[i]});
    }
  }
  for (int b = 0; b < n; ++b) {
    firstCopy_.push_back(copies_.size());
    copies_.insert(copies_.end(), perBlock[b].begin(), perBlock[b].end());
  }
  firstCopy_.push_back(copies_.size());
}

void Simulation::copyInputs(std::size_t block) {
  for (std::size_t c = firstCopy_[block]; c < firstCopy_[block + 1]; ++c) {
    *copies_[c].to = *copies_[c].from;
  }
}

void Simulation::run(std::int64_t hits, const Observer& observer) {
  for (const auto& block : model_.blocks) block->start();
  const double base = model_.basePeriod;
  for (std::int64_t k = 0; k < hits; ++k) {
    const double t = static_cast<double>(k) * base;
    markProgress();
    for (const int b : order_) {
      if (k % model_.divisors[b] != 0) continue;
      copyInputs(b);
      model_.blocks[b]->outputs(k, t);
    }
    if (observer) observer(k, t);
    // Inputs again: a block without feedthrough may run before its sources.
    for (const int b : order_) {
      if (k % model_.divisors[b] != 0) continue;
      copyInputs(b);
      model_.blocks[b]->update(k, t);
    }
  }
  for (const auto& block : model_.blocks) block->terminate();
}

Recorder::Recorder(const Model& model, std::span<const PortRef> signals, std::int64_t hits) {
  header_.push_back("time");
  sources_.push_back(nullptr);
  for (const PortRef& signal : signals) {
    const Block& block = *model.blocks[signal.block];
    const auto out = block.output(signal.port);
    firstColumn_.push_back(header_.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      header_.push_back(fmt::format("{}:{}[{}]", block.name(), signal.port, i));
      sources_.push_back(&out[i]);
    }
  }
  // The whole log is kept for the summary and the plot; refuse what would
  // not fit rather than fail halfway through allocating it.
  constexpr double kMaxValues = 1 << 28;  // 2 GiB of doubles
  const double values = static_cast<double>(hits) * static_cast<double>(header_.size());
  if (values > kMaxValues) {
    throw Error(
        fmt::format("a log of {} hits of {} columns needs {:.1f} GiB: shorten the run "
                    "(--stop) or log fewer signals",
                    hits, header_.size(), values * 8.0 / (1u << 30)));
  }
  data_.resize(static_cast<std::size_t>(hits) * header_.size());
}

void Recorder::record(double t) {
  double* row = &data_[rows_ * header_.size()];
  row[0] = t;
  for (std::size_t c = 1; c < sources_.size(); ++c) row[c] = *sources_[c];
  ++rows_;
}

std::vector<double> Recorder::column(std::size_t c) const {
  std::vector<double> values(rows_);
  for (std::size_t r = 0; r < rows_; ++r) values[r] = data_[r * header_.size() + c];
  return values;
}

}  // namespace bqsim
