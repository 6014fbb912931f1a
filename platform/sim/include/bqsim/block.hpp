#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bqsim {

class Simulation;

// Opens the hit calls below to the scheduler alone: it checks the order of a
// block's methods when it plans a run, and the hit calls then skip that check.
class HitKey {
  friend class Simulation;
  HitKey() = default;
};

// What the scheduler sees of every block, built-in or S-function alike.
// Port widths, feedthrough and the sample period are fixed once the block is
// constructed; the addresses returned by input() and output() stay valid for
// the block's life, so the scheduler can wire ports once and copy values
// without allocating at each hit.
class Block {
 public:
  explicit Block(std::string name) : name_(std::move(name)) {}
  virtual ~Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const std::string& name() const { return name_; }

  virtual int numInputPorts() const = 0;
  virtual int inputWidth(int port) const = 0;
  // Whether the block's outputs at a hit depend on this input at that hit.
  virtual bool directFeedthrough(int port) const = 0;
  virtual int numOutputPorts() const = 0;
  virtual int outputWidth(int port) const = 0;
  // The block runs at hits k with k·basePeriod a multiple of this period.
  virtual double samplePeriod() const = 0;

  // Storage of element `element` of input port `port`, written before
  // outputs() unless the block reads the port in place (readFrom).
  virtual double& input(int port, int element) = 0;
  virtual std::span<const double> output(int port) const = 0;
  // Offers the block the output elements that feed input port `port`
  // (valid for the block's life) to read in place of its own storage. True
  // if it reads them from now on; the scheduler then copies nothing there.
  virtual bool readFrom(int port, const double* source) {
    (void)port;
    (void)source;
    return false;
  }

  // Start of a run; a second run starts with start() again.
  virtual void start() = 0;
  // hit counts base periods from 0; t = hit · base period.
  virtual void outputs(std::int64_t hit, double t) = 0;
  virtual void update(std::int64_t hit, double t) = 0;
  virtual void terminate() = 0;
  // False when update() does nothing, so that the scheduler need not call it.
  virtual bool updates() const { return true; }

  // outputs() or update() of this block as a plain function and its object:
  // the scheduler's hit loop makes one indirect call per method, and a block
  // of a final class gets its method's body compiled for that class. The
  // defaults call through the virtual table.
  struct HitCall {
    void (*call)(void* self, std::int64_t hit, double t);
    void* self;
  };
  virtual HitCall outputsCall(HitKey) {
    return {
        [](void* self, std::int64_t hit, double t) { static_cast<Block*>(self)->outputs(hit, t); },
        this};
  }
  virtual HitCall updateCall(HitKey) {
    return {
        [](void* self, std::int64_t hit, double t) { static_cast<Block*>(self)->update(hit, t); },
        this};
  }

 private:
  std::string name_;
};

// The hit calls of B's own outputs() and update(), bound without the virtual
// table: B is the block's final class.
template <class B>
Block::HitCall outputsOf(B& block) {
  return {[](void* self, std::int64_t hit, double t) { static_cast<B*>(self)->B::outputs(hit, t); },
          &block};
}
template <class B>
Block::HitCall updateOf(B& block) {
  return {[](void* self, std::int64_t hit, double t) { static_cast<B*>(self)->B::update(hit, t); },
          &block};
}

}  // namespace bqsim
