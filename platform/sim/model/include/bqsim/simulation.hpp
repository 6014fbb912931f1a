#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bqsim/model.hpp"
#include "bqsim/solver.hpp"

namespace bqsim {

// Runs a model: blocks sorted once so that every block runs after the blocks
// that feed its direct-feedthrough inputs; at each hit, outputs in that
// order, then updates. A block with a sample time of n base periods runs at
// every n-th hit and holds its outputs in between. A block reads each input
// as its source's output is when the block is called: in place where the
// block can, else copied just before. Which blocks run at a hit, what is
// copied and the order of their methods are settled once, in the plan.
class Simulation {
 public:
  // Throws Error naming the blocks of an algebraic loop.
  explicit Simulation(Model& model);
  // The plan points into itself.
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  const std::vector<int>& order() const { return order_; }

  // Called after the outputs of a hit, with the hit number and its time.
  using Observer = std::function<void(std::int64_t hit, double t)>;

  // One run of hits 0 .. hits-1 (start, hits, terminate). The observer may be
  // empty. Nothing in the loop allocates.
  void run(std::int64_t hits, const Observer& observer = {});
  // What the variable-step solver did in the last run; none for the others.
  SolverCounts solverCounts() const {
    return solver_ != nullptr ? solver_->counts() : SolverCounts{};
  }

 private:
  struct Copy {
    double* to;
    const double* from;
  };
  // The copies into one block's inputs, made by one call of the hit.
  struct CopyRange {
    const Copy* first;
    const Copy* end;
  };
  // Each call of a phase of the hit: a block's method or its input copies,
  // or an S-function's planned method (task.method set), run in place.
  struct Call {
    Block::HitCall call;
    SFunctionBlock::TaskCall task;
  };
  // Runs a given number of calls, each from a call instruction of its own.
  using Runner = void (*)(const Call* first, std::int64_t hit, double t);
  // Consecutive calls of one rate, due together: `rounds` of kRound calls,
  // then the rest.
  struct Span {
    std::uint32_t rate;
    std::uint32_t first, end;
    std::uint32_t rounds = 0;
    Runner rest = nullptr;
  };
  static constexpr std::uint32_t kRound = 16;
  static Runner runner(std::uint32_t calls);
  // Runs hits 0 .. hits-1 of a given number of calls each, the hit loop
  // around them in the same function: t = hit · base.
  using HitsRunner = void (*)(const Call* first, std::int64_t hits, double base);
  static HitsRunner hitsRunner(std::uint32_t calls);
  struct Phase {
    std::vector<Call> calls;
    std::vector<Span> spans;
  };
  void plan(const std::vector<std::vector<Copy>>& inputs);
  void addCall(Phase& phase, int block, Call call, std::span<const Copy> copies);
  static void copyInputs(void* range, std::int64_t hit, double t);
  // The solver, when a block has continuous states (solver.cpp).
  void planSolver(const std::vector<std::vector<Copy>>& inputs);
  static void runPhase(const Phase& phase, const char* due, std::int64_t hit, double t);

  Model& model_;
  std::vector<int> order_;
  std::vector<SFunctionBlock*> sfunctions_;
  std::vector<Copy> copies_;
  std::vector<CopyRange> copyRanges_;
  Phase outputs_;
  Phase updates_;  // of the blocks whose update does something
  // Both phases of a hit back to back, for a run without an observer at
  // one rate, when they fit one runner.
  std::vector<Call> whole_;
  HitsRunner wholeRunner_ = nullptr;
  std::vector<std::int64_t> divisors_;   // per rate
  std::vector<std::int64_t> countdown_;  // per rate: hits until it is due
  std::vector<char> due_;                // per rate, at this hit
  std::unique_ptr<ContinuousSolver> solver_;
  bool everyHit_ = false;  // one rate, due at every hit
};

// The row a log takes at a hit: the time, then the chosen output elements
// as their blocks hold them, each a column named "block:port[element]".
class LogRow {
 public:
  LogRow(const Model& model, std::span<const PortRef> signals);

  const std::vector<std::string>& header() const { return header_; }
  std::size_t columns() const { return header_.size(); }
  // Index of the first column of a signal, in the order given.
  std::size_t firstColumnOf(std::size_t signal) const { return firstColumn_[signal]; }
  // The row at time t, read now; valid until the next read.
  std::span<const double> read(double t) {
    row_[0] = t;
    for (std::size_t c = 1; c < sources_.size(); ++c) row_[c] = *sources_[c];
    return row_;
  }

 private:
  std::vector<std::string> header_;
  std::vector<const double*> sources_;
  std::vector<std::size_t> firstColumn_;
  std::vector<double> row_;
};

// Takes the rows of a log one by one, as the run makes them.
class LogSink {
 public:
  virtual void row(std::span<const double> values) = 0;

 protected:
  ~LogSink() = default;
};

// The whole log of a run kept in memory, in storage reserved before it for
// the given number of hits.
class Recorder {
 public:
  Recorder(const Model& model, std::span<const PortRef> signals, std::int64_t hits);
  void record(double t);

  const std::vector<std::string>& header() const { return log_.header(); }
  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return log_.columns(); }
  std::span<const double> row(std::size_t r) const {
    return std::span(data_).subspan(r * columns(), columns());
  }
  // Column c over all rows, copied out.
  std::vector<double> column(std::size_t c) const;
  std::size_t firstColumnOf(std::size_t signal) const { return log_.firstColumnOf(signal); }

 private:
  LogRow log_;
  std::vector<double> data_;
  std::size_t rows_ = 0;
};

}  // namespace bqsim
