#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace bqsim {

// The host-called methods of a block, in the order of one run.
enum class Method {
  InitializeSizes,
  InitializeSampleTimes,
  Start,
  InitializeConditions,
  Outputs,
  Update,
  Derivatives,
  Terminate,
};

// The method's name; its data() is a NUL-terminated literal.
std::string_view methodName(Method method);

// Whether `next` may follow `previous` (nullopt: nothing called yet).
// A run is InitializeSizes, InitializeSampleTimes, then per run Start,
// InitializeConditions, hits of Outputs [Update] [Derivatives], Terminate;
// a further run starts again at Start.
bool mayFollow(std::optional<Method> previous, Method next);

// Tracks one block's calls and refuses one out of order, naming it.
class Lifecycle {
 public:
  // Throws Error naming the block, the method and what it followed.
  void enter(std::string_view block, Method next);
  std::optional<Method> last() const { return last_; }

  // For hits a scheduler runs without entering each call: throws Error,
  // as enter() would, unless `hit` may follow the start of a run, follow
  // itself and precede the end of the run.
  static void checkHits(std::string_view block, std::span<const Method> hit);
  // Where such hits left the block: its last call, already checked.
  void ranHits(Method last) { last_ = last; }

 private:
  std::optional<Method> last_;
};

}  // namespace bqsim
