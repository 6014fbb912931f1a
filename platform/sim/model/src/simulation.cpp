#include "bqsim/simulation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <functional>
#include <queue>
#include <string>
#include <utility>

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
    const std::string& front = model.blocks[cycle.front()].place;
    const std::string place = !front.empty() ? front : model.file.string();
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

void Simulation::copyInputs(void* range, std::int64_t, double) {
  const auto& r = *static_cast<const CopyRange*>(range);
  for (const Copy* c = r.first; c != r.end; ++c) *c->to = *c->from;
}

void Simulation::plan(const std::vector<std::vector<Copy>>& inputs) {
  // Each copy once per phase, reserved so that the calls may point into it.
  std::size_t most = 0;
  for (const auto& copies : inputs) most += 2 * copies.size();
  copies_.reserve(most);
  copyRanges_.reserve(2 * inputs.size());
  const HitKey key;
  for (const int b : order_) {
    Block& block = *model_.blocks[b];
    auto* sfunction = dynamic_cast<SFunctionBlock*>(&block);
    if (sfunction != nullptr) {
      sfunction->planHits(key);
      sfunctions_.push_back(sfunction);
    }
    SFunctionBlock::TaskCall task{};
    if (sfunction != nullptr) task = sfunction->outputsTask(key);
    addCall(outputs_, b, {task.method != nullptr ? Block::HitCall{} : block.outputsCall(key), task},
            inputs[b]);
    if (sfunction != nullptr ? sfunction->hitUpdates() : block.updates()) {
      task = sfunction != nullptr ? sfunction->updateTask(key) : SFunctionBlock::TaskCall{};
      // Copied again: a source may run after the block's outputs.
      addCall(updates_, b,
              {task.method != nullptr ? Block::HitCall{} : block.updateCall(key), task}, inputs[b]);
    }
  }
  for (Phase* phase : {&outputs_, &updates_}) {
    for (Span& span : phase->spans) {
      span.rounds = (span.end - span.first) / kRound;
      span.rest = runner((span.end - span.first) % kRound);
    }
  }
  // The rates of blocks with several sample times, which are told at each
  // call which of theirs are due.
  std::vector<std::vector<std::size_t>> blockRates(sfunctions_.size());
  for (std::size_t s = 0; s < sfunctions_.size(); ++s) {
    for (const std::int64_t divisor : sfunctions_[s]->rateHits()) {
      const auto rate =
          static_cast<std::size_t>(std::ranges::find(divisors_, divisor) - divisors_.begin());
      if (rate == divisors_.size()) divisors_.push_back(divisor);
      blockRates[s].push_back(rate);
    }
  }
  countdown_.assign(divisors_.size(), 0);
  everyHit_ = divisors_.size() == 1 && divisors_[0] == 1;
  if (everyHit_ && outputs_.calls.size() + updates_.calls.size() <= kRound) {
    whole_ = outputs_.calls;
    whole_.insert(whole_.end(), updates_.calls.begin(), updates_.calls.end());
    wholeRunner_ = hitsRunner(static_cast<std::uint32_t>(whole_.size()));
  }
  due_.assign(divisors_.size(), everyHit_ ? 1 : 0);
  for (std::size_t s = 0; s < sfunctions_.size(); ++s) {
    std::vector<const char*> due;
    for (const std::size_t rate : blockRates[s]) due.push_back(&due_[rate]);
    if (!due.empty()) sfunctions_[s]->planRates(HitKey{}, std::move(due));
  }
  planSolver(inputs);
}

void Simulation::addCall(Phase& phase, int block, Call call, std::span<const Copy> copies) {
  const std::int64_t divisor = model_.blocks[block].divisor;
  auto rate = static_cast<std::uint32_t>(std::ranges::find(divisors_, divisor) - divisors_.begin());
  if (rate == divisors_.size()) divisors_.push_back(divisor);
  const auto first = static_cast<std::uint32_t>(phase.calls.size());
  if (!copies.empty()) {
    const Copy* begin = copies_.data() + copies_.size();
    copies_.insert(copies_.end(), copies.begin(), copies.end());
    copyRanges_.push_back({begin, copies_.data() + copies_.size()});
    phase.calls.push_back({{copyInputs, &copyRanges_.back()}, {}});
  }
  phase.calls.push_back(call);
  if (phase.spans.empty() || phase.spans.back().rate != rate) {
    phase.spans.push_back({rate, first, first});
  }
  phase.spans.back().end = static_cast<std::uint32_t>(phase.calls.size());
}

namespace {

template <class Call>
[[gnu::always_inline]] inline void runCall(const Call& c, std::int64_t hit, double t) {
  // Built-in calls run straight through; S-function calls branch out.
  if (c.task.method == nullptr) [[likely]] {
    c.call.call(c.call.self, hit, t);
  } else {
    c.task.run(hit, t);
  }
}

// N calls written out, each from a call instruction of its own: the n-th call
// of a span is the same function at every hit, so the processor predicts
// each target rather than one call site guessing among all of them.
template <class Call, std::size_t... I>
[[gnu::always_inline]] inline void runEach(const Call* first, std::int64_t hit, double t,
                                           std::index_sequence<I...>) {
  // N = 0 uses none of them.
  (void)first, (void)hit, (void)t;
  (runCall(first[I], hit, t), ...);
}

template <class Call, std::size_t N>
void runCalls(const Call* first, std::int64_t hit, double t) {
  runEach(first, hit, t, std::make_index_sequence<N>{});
}

// The whole run of a plain model: the calls, hit and time stay in registers
// from hit to hit.
template <class Call, std::size_t N>
void runHits(const Call* first, std::int64_t hits, double base) {
  for (std::int64_t k = 0; k < hits; ++k) {
    const double t = static_cast<double>(k) * base;
    markHit(k);
    runEach(first, k, t, std::make_index_sequence<N>{});
  }
}

}  // namespace

Simulation::Runner Simulation::runner(std::uint32_t calls) {
  static constexpr auto kRunners = []<std::size_t... N>(std::index_sequence<N...>) {
    return std::array<Runner, sizeof...(N)>{runCalls<Call, N>...};
  }
  (std::make_index_sequence<kRound + 1>{});
  return kRunners[calls];
}

Simulation::HitsRunner Simulation::hitsRunner(std::uint32_t calls) {
  static constexpr auto kRunners = []<std::size_t... N>(std::index_sequence<N...>) {
    return std::array<HitsRunner, sizeof...(N)>{runHits<Call, N>...};
  }
  (std::make_index_sequence<kRound + 1>{});
  return kRunners[calls];
}

void Simulation::runPhase(const Phase& phase, const char* due, std::int64_t hit, double t) {
  const Call* calls = phase.calls.data();
  for (const Span& span : phase.spans) {
    if (due[span.rate] == 0) continue;
    const Call* c = calls + span.first;
    for (std::uint32_t r = 0; r < span.rounds; ++r, c += kRound) runCalls<Call, kRound>(c, hit, t);
    span.rest(c, hit, t);
  }
}

void Simulation::run(std::int64_t hits, const Observer& observer) {
  for (const auto& block : model_.blocks) block->start();
  if (solver_ != nullptr) solver_->start();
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
    // Every block at every hit, each phase at most one round: no rates and
    // no spans to walk.
    const auto single = [](const Phase& phase) {
      return phase.spans.size() <= 1 && (phase.spans.empty() || phase.spans[0].rounds == 0);
    };
    // The solver's steps take the general loop.
    const bool plain = everyHit_ && single(outputs_) && single(updates_) && solver_ == nullptr;
    if (plain) {
      const Runner outputs = outputs_.spans.empty() ? runner(0) : outputs_.spans[0].rest;
      const Runner updates = updates_.spans.empty() ? runner(0) : updates_.spans[0].rest;
      const Call* outputCalls = outputs_.calls.data();
      const Call* updateCalls = updates_.calls.data();
      const Call* wholeCalls = whole_.data();
      const HitsRunner whole = !observer ? wholeRunner_ : nullptr;
      if (whole != nullptr) whole(wholeCalls, hits, base);
      for (std::int64_t k = 0; k < hits && whole == nullptr; ++k) {
        const double t = static_cast<double>(k) * base;
        markHit(k);
        outputs(outputCalls, k, t);
        if (observer) observer(k, t);
        updates(updateCalls, k, t);
      }
    }
    for (std::int64_t k = 0; k < hits && !plain; ++k) {
      const double t = static_cast<double>(k) * base;
      markHit(k);
      for (std::size_t r = 0; r < rates; ++r) {
        const bool due = countdown_[r] == 0;
        due_[r] = due;
        countdown_[r] = (due ? divisors_[r] : countdown_[r]) - 1;
      }
      runPhase(outputs_, due_.data(), k, t);
      if (observer) observer(k, t);
      runPhase(updates_, due_.data(), k, t);
      // Continuous states, from this hit to the next.
      if (solver_ != nullptr && k + 1 < hits) solver_->step(HitKey{}, k, t);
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
