/*
 * Enforces the order in which a block's methods may run. A table gives for each method a bit mask
 * of the methods it may come after; a Lifecycle remembers the last method entered and throws on a
 * step the table does not allow. checkHits tries a repeated sequence in advance, so that hits may
 * later run without a check of their own.
 */
#include "bqsim/lifecycle.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "bqsim/error.hpp"

namespace bqsim {

namespace {

// Each method takes the bit of its enum value; bit 31 stands for "nothing called yet", so the
// values must stay below 31.
constexpr std::uint32_t bit(Method m) { return 1u << static_cast<unsigned>(m); }
constexpr std::uint32_t kFresh = 1u << 31;

struct Rule {
  Method method;
  std::string_view name;
  std::uint32_t mayFollow;  // bits of the methods it may follow, kFresh for none
};

// The rows must stand in the order of the enum values, because rule() uses the value as index.
// mdlStart may follow mdlTerminate, which allows another run without the size methods.
constexpr std::array<Rule, 8> kRules{{
    {Method::InitializeSizes, "mdlInitializeSizes", kFresh},
    {Method::InitializeSampleTimes, "mdlInitializeSampleTimes", bit(Method::InitializeSizes)},
    {Method::Start, "mdlStart", bit(Method::InitializeSampleTimes) | bit(Method::Terminate)},
    {Method::InitializeConditions, "mdlInitializeConditions", bit(Method::Start)},
    {Method::Outputs, "mdlOutputs",
     bit(Method::InitializeConditions) | bit(Method::Outputs) | bit(Method::Update) |
         bit(Method::Derivatives)},
    {Method::Update, "mdlUpdate", bit(Method::Outputs)},
    {Method::Derivatives, "mdlDerivatives", bit(Method::Outputs) | bit(Method::Update)},
    {Method::Terminate, "mdlTerminate",
     bit(Method::InitializeConditions) | bit(Method::Outputs) | bit(Method::Update) |
         bit(Method::Derivatives)},
}};

const Rule& rule(Method m) { return kRules[static_cast<std::size_t>(m)]; }

}  // namespace

std::string_view methodName(Method method) { return rule(method).name; }

// After Update, Derivatives passes because its mask holds the Update bit; a second Update does
// not, as its mask holds Outputs alone.
bool mayFollow(std::optional<Method> previous, Method next) {
  const std::uint32_t allowed = rule(next).mayFollow;
  return previous ? (allowed & bit(*previous)) != 0 : (allowed & kFresh) != 0;
}

void Lifecycle::enter(std::string_view block, Method next) {
  if (!mayFollow(last_, next)) {
    throw Error(
        fmt::format("{}: call of {} out of order ({}): the host calls the size method, the "
                    "sample-time method, then per run mdlStart, mdlInitializeConditions, "
                    "the hits and mdlTerminate",
                    block, methodName(next),
                    last_ ? fmt::format("after {}", methodName(*last_))
                          : std::string("before any other method")));
  }
  // Reached only when the step is allowed, so a refused call leaves the state as it was.
  last_ = next;
}

// Two passes also test the step from the end of one hit to the start of the next: {Outputs,
// Update} is tried as Outputs, Update, Outputs, Update, Terminate.
void Lifecycle::checkHits(std::string_view block, std::span<const Method> hit) {
  Lifecycle run;
  run.last_ = Method::InitializeConditions;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Method method : hit) run.enter(block, method);
  }
  run.enter(block, Method::Terminate);
}

}  // namespace bqsim
