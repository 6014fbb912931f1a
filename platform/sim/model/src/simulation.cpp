#include "bqsim/simulation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <string>

#include "bqsim/call_record.hpp"
#include "bqsim/error.hpp"

namespace bqsim {

namespace {

// Blocks on one cycle of the feedthrough graph, in the order of the cycle.
// Depth first with its own stack: a ring of 10^5 blocks must not recurse.
std::vector<int> findCycle(const std::vector<std::vector<int>>& next,
                           const std::vector<bool>& candidate) {
  const int n = static_cast<int>(next.size());
  std::vector<int> state(n, 0);  // 0 new, 1 on the path, 2 done
  struct Frame {
    int block;
    std::size_t edge;
  };
  std::vector<Frame> path;
  for (int root = 0; root < n; ++root) {
    if (!candidate[root] || state[root] != 0) continue;
    state[root] = 1;
    path.push_back({root, 0});
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.edge == next[top.block].size()) {
        state[top.block] = 2;
        path.pop_back();
        continue;
      }
      const int c = next[top.block][top.edge++];
      if (!candidate[c]) continue;
      if (state[c] == 1) {
        std::vector<int> cycle;
        auto on =
            std::find_if(path.begin(), path.end(), [&](const Frame& f) { return f.block == c; });
        for (; on != path.end(); ++on) cycle.push_back(on->block);
        return cycle;
      }
      if (state[c] == 0) {
        state[c] = 1;
        path.push_back({c, 0});
      }
    }
  }
  return {};
}

// "a -> b -> c -> a", or its ends around "..." for a long loop.
std::string loopText(const Model& model, const std::vector<int>& cycle) {
  constexpr std::size_t kHead = 6;
  constexpr std::size_t kTail = 2;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    if (cycle.size() > kHead + kTail + 1 && i == kHead) {
      names.push_back(fmt::format("... ({} blocks in all)", cycle.size()));
      i = cycle.size() - kTail;
    }
    names.push_back(model.blocks[cycle[i]]->name());
  }
  names.push_back(model.blocks[cycle.front()]->name());
  return fmt::format("{}", fmt::join(names, " -> "));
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
  std::priority_queue<int, std::vector<int>, std::greater<>> ready;
  for (int b = 0; b < n; ++b) {
    if (pending[b] == 0) ready.push(b);
  }
  std::vector<bool> placed(n, false);
  while (!ready.empty()) {
    const int b = ready.top();
    ready.pop();
    placed[b] = true;
    order_.push_back(b);
    for (int c : next[b]) {
      if (--pending[c] == 0) ready.push(c);
    }
  }
  if (static_cast<int>(order_.size()) < n) {
    std::vector<bool> left(n);
    for (int b = 0; b < n; ++b) left[b] = !placed[b];
    const std::vector<int> cycle = findCycle(next, left);
    const std::string place = static_cast<std::size_t>(cycle.front()) < model.places.size()
                                  ? model.places[cycle.front()]
                                  : model.file.string();
    throw Error(
        fmt::format("{}: algebraic loop through {}: every loop needs a block without "
                    "direct feedthrough, such as a unit_delay",
                    place, loopText(model, cycle)));
  }

  // Element copies from each output to the inputs it feeds, grouped by
  // block, unless the block reads the output in place. One line feeds a
  // whole input port.
  std::vector<std::vector<Copy>> perBlock(n);
  for (const Line& line : model.lines) {
    Block& to = *model.blocks[line.to.block];
    const Block& from = *model.blocks[line.from.block];
    const auto source = from.output(line.from.port);
    // Not its own output: a block may write that before it reads the input.
    if (line.from.block != line.to.block && to.readFrom(line.to.port, source.data())) continue;
    for (int i = 0; i < to.inputWidth(line.to.port); ++i) {
      perBlock[line.to.block].push_back({&to.input(line.to.port, i), &source[i]});
    }
  }
  plan(perBlock);
}

void Simulation::plan(const std::vector<std::vector<Copy>>& inputs) {
  // Each copy once per phase, reserved so that steps may point into it.
  std::size_t most = 0;
  for (const auto& copies : inputs) most += 2 * copies.size();
  copies_.reserve(most);
  for (const int b : order_) {
    Block& block = *model_.blocks[b];
    auto* sfunction = dynamic_cast<SFunctionBlock*>(&block);
    if (sfunction != nullptr) {
      sfunction->planHits(HitKey{});
      sfunctions_.push_back(sfunction);
    }
    addStep(outputs_, b, inputs[b]);
    if (sfunction != nullptr ? sfunction->hitUpdates() : block.updates()) {
      // Copied again: a source may run after the block's outputs.
      addStep(updates_, b, inputs[b]);
    }
  }
  countdown_.assign(divisors_.size(), 0);
  due_.assign(divisors_.size(), 0);
}

void Simulation::addStep(Phase& phase, int block, std::span<const Copy> copies) {
  const std::int64_t divisor = model_.divisors[block];
  auto rate = static_cast<std::uint32_t>(std::ranges::find(divisors_, divisor) - divisors_.begin());
  if (rate == divisors_.size()) divisors_.push_back(divisor);
  const std::size_t first = copies_.size();
  copies_.insert(copies_.end(), copies.begin(), copies.end());
  const auto step = static_cast<std::uint32_t>(phase.steps.size());
  phase.steps.push_back({model_.blocks[block].get(),
                         dynamic_cast<SFunctionBlock*>(model_.blocks[block].get()),
                         copies_.data() + first, copies_.data() + copies_.size()});
  if (phase.spans.empty() || phase.spans.back().rate != rate) {
    phase.spans.push_back({rate, step, step});
  }
  phase.spans.back().end = step + 1;
}

void Simulation::run(std::int64_t hits, const Observer& observer) {
  for (const auto& block : model_.blocks) block->start();
  const HitKey key;
  std::ranges::fill(countdown_, 0);
  const double base = model_.basePeriod;
  const std::size_t rates = divisors_.size();
  {
    // However the hits end, each block's order check carries on from them.
    struct EndHits {
      const std::vector<SFunctionBlock*>& blocks;
      bool ran;
      ~EndHits() {
        if (!ran) return;
        for (SFunctionBlock* block : blocks) block->endHits(HitKey{});
      }
    } end{sfunctions_, hits > 0};
    for (std::int64_t k = 0; k < hits; ++k) {
      const double t = static_cast<double>(k) * base;
      markProgress();
      for (std::size_t r = 0; r < rates; ++r) {
        const bool due = countdown_[r] == 0;
        due_[r] = due;
        countdown_[r] = (due ? divisors_[r] : countdown_[r]) - 1;
      }
      for (const Span& span : outputs_.spans) {
        if (!due_[span.rate]) continue;
        for (std::uint32_t i = span.first; i < span.end; ++i) {
          const Step& step = outputs_.steps[i];
          for (const Copy* c = step.firstCopy; c != step.endCopy; ++c) *c->to = *c->from;
          if (step.sfunction != nullptr) {
            step.sfunction->hitOutputs(key, k, t);
          } else {
            step.block->outputs(k, t);
          }
        }
      }
      if (observer) observer(k, t);
      for (const Span& span : updates_.spans) {
        if (!due_[span.rate]) continue;
        for (std::uint32_t i = span.first; i < span.end; ++i) {
          const Step& step = updates_.steps[i];
          for (const Copy* c = step.firstCopy; c != step.endCopy; ++c) *c->to = *c->from;
          if (step.sfunction != nullptr) {
            step.sfunction->hitUpdate(key, k, t);
          } else {
            step.block->update(k, t);
          }
        }
      }
    }
  }
  for (const auto& block : model_.blocks) block->terminate();
}

LogRow::LogRow(const Model& model, std::span<const PortRef> signals) {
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
  row_.resize(header_.size());
}

Recorder::Recorder(const Model& model, std::span<const PortRef> signals, std::int64_t hits)
    : log_(model, signals) {
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(hits, 0)) * log_.columns());
}

void Recorder::record(double t) {
  const auto values = log_.read(t);
  std::copy(values.begin(), values.end(),
            data_.begin() + static_cast<std::ptrdiff_t>(rows_ * columns()));
  ++rows_;
}

std::vector<double> Recorder::column(std::size_t c) const {
  std::vector<double> values(rows_);
  for (std::size_t r = 0; r < rows_; ++r) values[r] = data_[r * columns() + c];
  return values;
}

}  // namespace bqsim
