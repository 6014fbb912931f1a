/*
 * Completes a model whose blocks and lines are already in place, widths first and then rates.
 * Widths travel along lines from output to input, and inside an S-function from its dynamically
 * sized inputs to its outputs, until a round changes nothing; what is still open or does not match
 * is then refused. Rates begin with the blocks of several sample times, because an inheriting
 * block copies the divisor and period of its fastest driver. Both passes look blocks up by index
 * in a list parallel to model.blocks.
 */
#include "resolve.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <numeric>
#include <set>

#include "bqsim/error.hpp"
#include "bqsim/period_rule.hpp"

namespace bqsim {

namespace {

std::string placeOf(const Model& model, int block) {
  const std::string& place = model.blocks[static_cast<std::size_t>(block)].place;
  return place.empty() ? model.file.string() : place;
}

// One entry for each block, at the block's own index, null where the block is not an S-function.
// The model keeps ownership, so the pointers hold only while its blocks stay in place.
std::vector<SFunctionBlock*> sfunctionsOf(const Model& model) {
  std::vector<SFunctionBlock*> result;
  for (const auto& block : model.blocks) result.push_back(dynamic_cast<SFunctionBlock*>(&*block));
  return result;
}

// An input takes the width of the output that feeds it; a dynamically sized
// output the one width its block's dynamically sized inputs share.
void resolveWidths(Model& model) {
  const std::vector<SFunctionBlock*> sfunctions = sfunctionsOf(model);
  const auto fail = [&](int b, const std::string& what) {
    throw Error(fmt::format("{}: {}: {}", placeOf(model, b), model.blocks[b]->name(), what));
  };
  const auto outputsOpen = [](const SFunctionBlock& s) {
    for (int p = 0; p < s.numOutputPorts(); ++p) {
      if (s.outputWidth(p) == DYNAMICALLY_SIZED) return true;
    }
    return false;
  };
  // Each round that sets changed has sized at least one open port, and a sized port is not visited
  // again, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Line& line : model.lines) {
      SFunctionBlock* to = sfunctions[line.to.block];
      if (to == nullptr || to->inputWidth(line.to.port) != DYNAMICALLY_SIZED) continue;
      const int width = model.blocks[line.from.block]->outputWidth(line.from.port);
      // The driver's own output is still open; a later round comes back to this line once it is
      // sized.
      if (width == DYNAMICALLY_SIZED) continue;
      to->resolveInputWidth(line.to.port, width);
      changed = true;
    }
    for (std::size_t b = 0; b < sfunctions.size(); ++b) {
      SFunctionBlock* s = sfunctions[b];
      if (s == nullptr || !outputsOpen(*s)) continue;
      std::set<int> widths;
      bool known = true;
      for (int p = 0; p < s->numInputPorts(); ++p) {
        // dynamicInput still holds for a port whose width has been resolved, which inputWidth
        // alone could not tell from a fixed one.
        if (!s->dynamicInput(p)) continue;
        known = known && s->inputWidth(p) != DYNAMICALLY_SIZED;
        widths.insert(s->inputWidth(p));
      }
      // This test has to come before those on the set, which may still hold the DYNAMICALLY_SIZED
      // marker. With all inputs known, widths 3 and 3 leave {3} and size the output, while 3 and 5
      // leave two entries and are refused.
      if (!known) continue;
      int first = -1;
      for (int p = 0; p < s->numOutputPorts() && first < 0; ++p) {
        if (s->outputWidth(p) == DYNAMICALLY_SIZED) first = p;
      }
      if (widths.empty()) {
        fail(static_cast<int>(b),
             fmt::format("output port {} is DYNAMICALLY_SIZED, and no input port is: this host "
                         "takes such an output's width from the block's dynamically sized "
                         "inputs; give the output a fixed width",
                         first));
      }
      if (widths.size() > 1) {
        fail(static_cast<int>(b),
             fmt::format("output port {} is DYNAMICALLY_SIZED, and the block's dynamically "
                         "sized inputs have widths {}: this host sizes such an output only when "
                         "they share one width",
                         first, fmt::join(widths, " and ")));
      }
      for (int p = 0; p < s->numOutputPorts(); ++p) {
        if (s->outputWidth(p) == DYNAMICALLY_SIZED) s->resolveOutputWidth(p, *widths.begin());
      }
      changed = true;
    }
  }
  // Looking at inputs is enough: an output still open means its block has an open dynamically
  // sized input, since the loop above would otherwise have sized or refused it.
  for (std::size_t b = 0; b < sfunctions.size(); ++b) {
    const SFunctionBlock* s = sfunctions[b];
    if (s == nullptr) continue;
    for (int p = 0; p < s->numInputPorts(); ++p) {
      if (s->inputWidth(p) == DYNAMICALLY_SIZED) {
        fail(static_cast<int>(b),
             fmt::format("input port {} is DYNAMICALLY_SIZED and no width reaches it: a loop "
                         "of dynamically sized ports needs a fixed width in it",
                         p));
      }
    }
  }
  // Waits until every port has its width, and also covers lines between ports of fixed width,
  // which the loop above passes over.
  for (const Line& line : model.lines) {
    const int fromWidth = model.blocks[line.from.block]->outputWidth(line.from.port);
    const int toWidth = model.blocks[line.to.block]->inputWidth(line.to.port);
    if (fromWidth != toWidth) {
      throw Error(fmt::format("{}: line {} -> {}: output width {} does not match input width {}",
                              placeOf(model, line.to.block), line.from.text, line.to.text,
                              fromWidth, toWidth));
    }
  }
  // Runs last, when widths are final and agree along every line.
  for (SFunctionBlock* s : sfunctions) {
    if (s != nullptr) s->finishPorts();
  }
}

// Base periods between two hits of one of a block's sample times.
std::int64_t hitsOf(const Model& model, int b, int index, double period) {
  return basePeriodsOf(
      period, model.basePeriod,
      fmt::format("{}: block '{}' has sample time {} (index {})", placeOf(model, b),
                  model.blocks[b]->name(), period, index),
      fmt::format(", more than {}: shorten it", static_cast<std::int64_t>(kMaxHitsPerSample)));
}

// A block of several sample times runs at every hit where one is due; an
// inheriting block at the rate of its fastest driver, or of the base period
// when nothing drives it.
void resolveRates(Model& model) {
  const std::vector<SFunctionBlock*> sfunctions = sfunctionsOf(model);
  const int n = static_cast<int>(model.blocks.size());
  for (int b = 0; b < n; ++b) {
    SFunctionBlock* s = sfunctions[b];
    if (s == nullptr || s->numSampleTimes() < 2) continue;
    std::vector<std::int64_t> hits;
    std::int64_t step = 0;
    for (int i = 0; i < s->numSampleTimes(); ++i) {
      hits.push_back(hitsOf(model, b, i, s->sampleTime(i)));
      // gcd(0, x) is x, so starting step at 0 lets the first sample time set it. Hits of 4 and 6
      // base periods give a step of 2: the block is run every second base period, which meets
      // both.
      step = std::gcd(step, hits.back());
    }
    model.blocks[b].divisor = step;
    s->setRateHits(std::move(hits));
  }
  std::vector<std::vector<int>> drivers(n);
  for (const Line& line : model.lines) drivers[line.to.block].push_back(line.from.block);
  std::vector<bool> open(n, false);
  int left = 0;
  for (int b = 0; b < n; ++b) {
    open[b] = sfunctions[b] != nullptr && sfunctions[b]->inheritsRate();
    left += open[b] ? 1 : 0;
  }
  // The period a block runs at: its own, or its step's for several rates.
  const auto periodOf = [&](int b) {
    // A block of several rates has no single period to hand on, so its step counts: with a base
    // period of 0.1 and a divisor of 2, a follower inherits 0.2.
    const SFunctionBlock* s = sfunctions[b];
    if (s != nullptr && s->numSampleTimes() > 1) {
      return static_cast<double>(model.blocks[b].divisor) * model.basePeriod;
    }
    return model.blocks[b]->samplePeriod();
  };
  // With every driver known, or (in a loop of inheriting blocks) the
  // drivers known so far; a loop no rate reaches runs at the base period.
  while (left > 0) {
    bool progress = false;
    // Pass 0 settles blocks whose drivers are all known, pass 1 accepts those known so far, and
    // pass 2 falls back to the base period. Any progress returns to pass 0, so the weaker rules
    // apply only when the stricter ones are stuck. Pass 2 settles any open block, so left falls in
    // every round of the outer loop.
    for (int settle = 0; settle < 3 && !progress; ++settle) {
      for (int b = 0; b < n; ++b) {
        if (!open[b]) continue;
        int fastest = -1;
        bool all = true;
        for (int d : drivers[b]) {
          // The smallest divisor is the fastest rate: of drivers with divisors 5 and 2, the one
          // with 2 is taken.
          if (open[d]) {
            all = false;
          } else if (fastest < 0 || model.blocks[d].divisor < model.blocks[fastest].divisor) {
            fastest = d;
          }
        }
        if (settle == 0 && !all) continue;
        if (settle == 1 && fastest < 0) continue;
        // Divisor and period are set from the same driver so that they agree. A block nothing
        // drives reaches this line in pass 0 with fastest at -1 and gets divisor 1.
        model.blocks[b].divisor = fastest < 0 ? 1 : model.blocks[fastest].divisor;
        sfunctions[b]->inheritPeriod(fastest < 0 ? model.basePeriod : periodOf(fastest));
        open[b] = false;
        --left;
        progress = true;
        if (settle > 0) break;  // the others may follow it now
      }
    }
  }
}

}  // namespace

double periodToCheck(const Block& block, double basePeriod) {
  const auto* s = dynamic_cast<const SFunctionBlock*>(&block);
  return s != nullptr && s->inheritsRate() ? basePeriod : block.samplePeriod();
}

void resolveModel(Model& model) {
  resolveWidths(model);
  resolveRates(model);
}

}  // namespace bqsim
