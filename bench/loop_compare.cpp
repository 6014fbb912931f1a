// The demo loop two ways: through the host (model file, Simulation, no log)
// and as a plain loop calling the three routines directly, with the process,
// delay, setpoint and dither the model file describes. The direct loop is the
// floor for this arithmetic; the host's cost is measured against it.
//
//   bq_loop_compare check N      both loops, N hits, every signal compared bit for bit
//   bq_loop_compare time R N     R interleaved repetitions of N hits; medians in ns/hit
//   bq_loop_compare host N       the host loop alone (for callgrind: hostLoop)
//   bq_loop_compare direct N     the direct loop alone (for callgrind: directLoop)
#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bqsim/error.hpp"
#include "bqsim/model.hpp"
#include "bqsim/simulation.hpp"
#include "critical_point.hpp"
#include "pi_law.hpp"
#include "random.hpp"
#include "rls.hpp"
#include "zoh.hpp"

namespace {

constexpr int kOrder = 3;

// What the direct loop needs from the model file, read from the file itself
// so that the two loops cannot drift apart by a retyped number.
struct DirectSetup {
  double period = 0.0;
  double low = 0.0, high = 0.0;
  std::int64_t halfHits = 0;
  double amplitude = 0.0;
  std::uint64_t seed = 0;
  double critT = 0.0, ctlT = 0.0;
  double phi[kOrder][kOrder] = {};
  double gamma[kOrder] = {};
  double c[kOrder] = {};
};

// A number, or the text naming one of the model's [variables].
std::optional<double> numberOrVariable(const toml::table& file,
                                       toml::node_view<const toml::node> node) {
  if (const auto name = node.value<std::string>()) return file["variables"][*name].value<double>();
  return node.value<double>();
}

double number(const toml::table& file, std::string_view block, std::string_view key) {
  const auto value = numberOrVariable(file, file["blocks"][block][key]);
  if (!value) {
    throw bqsim::Error(fmt::format("{} has no number blocks.{}.{}: the direct loop needs it",
                                   BQ_BENCH_MODEL, block, key));
  }
  return *value;
}

std::int64_t integer(const toml::table& file, std::string_view block, std::string_view key) {
  const auto value = file["blocks"][block][key].value<std::int64_t>();
  if (!value) {
    throw bqsim::Error(fmt::format("{} has no whole number blocks.{}.{}: the direct loop needs it",
                                   BQ_BENCH_MODEL, block, key));
  }
  return *value;
}

std::vector<double> numbers(const toml::table& file, std::string_view block, std::string_view key) {
  std::vector<double> out;
  if (const toml::array* array = file["blocks"][block][key].as_array()) {
    for (const auto& element : *array) {
      if (const auto v = element.value<double>()) out.push_back(*v);
    }
  }
  if (out.empty()) {
    throw bqsim::Error(fmt::format("{} has no numbers blocks.{}.{}: the direct loop needs them",
                                   BQ_BENCH_MODEL, block, key));
  }
  return out;
}

DirectSetup readDirectSetup() {
  const toml::table file = toml::parse_file(BQ_BENCH_MODEL);
  DirectSetup s;
  s.period = numberOrVariable(file, file["period"]).value_or(1.0);
  s.low = number(file, "setpoint", "low");
  s.high = number(file, "setpoint", "high");
  s.halfHits = std::llround(number(file, "setpoint", "wave_period") / (2 * s.period));
  s.amplitude = number(file, "dither", "amplitude");
  s.seed = static_cast<std::uint64_t>(integer(file, "dither", "seed"));
  for (const auto& [block, key] : {std::pair{"setpoint", "delay"}, std::pair{"dither", "offset"},
                                   std::pair{"dither", "hold"}}) {
    if (file["blocks"][block][key]) {
      throw bqsim::Error(fmt::format("{}: the direct loop is written without blocks.{}.{}",
                                     BQ_BENCH_MODEL, block, key));
    }
  }
  s.critT = number(file, "critical", "parameters");
  s.ctlT = number(file, "controller", "parameters");
  const std::vector<double> num = numbers(file, "plant", "num");
  const std::vector<double> den = numbers(file, "plant", "den");
  const bqsim::builtin::DiscreteStateSpace system =
      bqsim::builtin::discretiseStateSpace(num, den, s.period);
  if (system.order != kOrder || system.d != 0.0) {
    throw bqsim::Error(
        fmt::format("{}: the direct loop is written for a strictly proper "
                    "process of order {}",
                    BQ_BENCH_MODEL, kOrder));
  }
  for (int i = 0; i < kOrder; ++i) {
    for (int j = 0; j < kOrder; ++j) s.phi[i][j] = system.phi[i * kOrder + j];
    s.gamma[i] = system.gamma[i];
    s.c[i] = system.c[i];
  }
  return s;
}

// Every signal of one hit, as the host's blocks show them after the outputs.
struct Signals {
  double r, d, y, e, ud, theta[6], crit[2], uc, u;
};
constexpr std::size_t kSignalCount = sizeof(Signals) / sizeof(double);
static_assert(std::is_trivially_copyable_v<Signals>);

struct NoSink {
  void operator()(const Signals&) const {}
};

// One run: the process, delay, dither and controller start afresh, the
// estimator carries on (as the block's does between runs). The sink sees the
// hit's signals; with NoSink it compiles away.
template <class Sink>
void directRun(const DirectSetup& s, std::int64_t hits, Sink sink) {
  double x[kOrder] = {};
  double ud = 0.0;  // u one sample late
  bqsim::builtin::ShiftRegister31 bits(s.seed);
  piReset();
  std::int64_t phase = 0;  // hits into the setpoint's wave period
  Signals v;
  for (std::int64_t k = 0; k < hits; ++k) {
    v.r = phase < s.halfHits ? s.high : s.low;
    if (++phase == 2 * s.halfHits) phase = 0;
    v.d = bits.next() ? s.amplitude : -s.amplitude;
    double y = 0.0;
    for (int i = 0; i < kOrder; ++i) y += s.c[i] * x[i];
    v.y = y;
    v.e = v.r - y;
    v.ud = ud;
    rlsStep(ud, y, v.theta);
    criticalPoint(v.theta, s.critT, v.crit);
    v.uc = piStep(v.e, v.crit[0], v.crit[1], s.ctlT);
    v.u = v.uc + v.d;
    sink(v);
    double next[kOrder];
    for (int i = 0; i < kOrder; ++i) {
      double sum = s.gamma[i] * v.u;
      for (int j = 0; j < kOrder; ++j) sum += s.phi[i][j] * x[j];
      next[i] = sum;
    }
    std::memcpy(x, next, sizeof x);
    ud = v.u;
  }
}

[[gnu::noinline]] void directLoop(const DirectSetup& s, std::int64_t hits) {
  directRun(s, hits, NoSink{});
}

[[gnu::noinline]] void hostLoop(bqsim::Simulation& simulation, std::int64_t hits) {
  simulation.run(hits);
}

struct Host {
  bqsim::Model model;
  bqsim::Simulation simulation;
  static bqsim::Model load() {
    bqsim::ModelOptions options;
    options.searchFolders = {BQ_BENCH_BLOCK_DIR};
    return bqsim::loadModel(BQ_BENCH_MODEL, options);
  }
  Host() : model(load()), simulation(model) {}
  const double* out(std::string_view block) const {
    const int b = model.find(block);
    if (b < 0) throw bqsim::Error(fmt::format("{} has no block {}", BQ_BENCH_MODEL, block));
    return model.blocks[b]->output(0).data();
  }
};

std::int64_t count(const char* text) {
  const long long n = std::stoll(text);
  if (n < 1) throw bqsim::Error(fmt::format("{}: give a count of at least 1", text));
  return n;
}

// The host's signals after the outputs of each hit, against the direct loop's.
int check(std::int64_t hits) {
  Host host;
  const DirectSetup setup = readDirectSetup();
  const double* const r = host.out("setpoint");
  const double* const d = host.out("dither");
  const double* const y = host.out("plant");
  const double* const e = host.out("loop_error");
  const double* const ud = host.out("input_delay");
  const double* const theta = host.out("estimator");
  const double* const crit = host.out("critical");
  const double* const uc = host.out("controller");
  const double* const u = host.out("plant_input");
  std::vector<Signals> seen;
  seen.reserve(static_cast<std::size_t>(hits));
  host.simulation.run(hits, [&](std::int64_t, double) {
    Signals v;
    v.r = *r;
    v.d = *d;
    v.y = *y;
    v.e = *e;
    v.ud = *ud;
    std::copy_n(theta, 6, v.theta);
    std::copy_n(crit, 2, v.crit);
    v.uc = *uc;
    v.u = *u;
    seen.push_back(v);
  });
  static constexpr std::array<const char*, kSignalCount> names = {
      "setpoint", "dither", "y",  "e",  "u(k-1)", "b0",         "b1", "b2",
      "a1",       "a2",     "a3", "Ks", "Tc",     "controller", "u"};
  std::int64_t k = 0;
  int bad = 0;
  directRun(setup, hits, [&](const Signals& v) {
    double a[kSignalCount], b[kSignalCount];
    std::memcpy(a, &seen[static_cast<std::size_t>(k)], sizeof a);
    std::memcpy(b, &v, sizeof b);
    for (std::size_t i = 0; i < kSignalCount && bad < 5; ++i) {
      if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
        std::fprintf(stderr, "hit %lld: %s is %a through the host, %a in the direct loop\n",
                     static_cast<long long>(k), names[i], a[i], b[i]);
        ++bad;
      }
    }
    ++k;
  });
  if (bad > 0) return 1;
  std::printf("%lld hits: all %zu signals equal bit for bit\n", static_cast<long long>(hits),
              kSignalCount);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

template <class F>
double nsPerHit(std::int64_t hits, F&& f) {
  const auto begin = std::chrono::steady_clock::now();
  f();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - begin).count() / static_cast<double>(hits);
}

// Alternating runs, so that a slow spell of the machine falls on both.
int timeBoth(std::int64_t repetitions, std::int64_t hits) {
  Host host;
  const DirectSetup setup = readDirectSetup();
  std::vector<double> hostNs, directNs;
  for (std::int64_t i = 0; i < repetitions; ++i) {
    hostNs.push_back(nsPerHit(hits, [&] { hostLoop(host.simulation, hits); }));
    directNs.push_back(nsPerHit(hits, [&] { directLoop(setup, hits); }));
  }
  std::printf("host_ns_per_hit %.6g\ndirect_ns_per_hit %.6g\n", median(hostNs), median(directNs));
  for (std::size_t i = 0; i < hostNs.size(); ++i) {
    std::printf("repetition %zu host %.6g direct %.6g\n", i, hostNs[i], directNs[i]);
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: bq_loop_compare check N | time REPETITIONS N | host N | direct N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "check" && argc == 3) return check(count(argv[2]));
    if (mode == "time" && argc == 4) return timeBoth(count(argv[2]), count(argv[3]));
    if (mode == "host" && argc == 3) {
      Host host;
      hostLoop(host.simulation, count(argv[2]));
      return 0;
    }
    if (mode == "direct" && argc == 3) {
      const DirectSetup setup = readDirectSetup();
      directLoop(setup, count(argv[2]));
      return 0;
    }
    return usage();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bq_loop_compare: %s\n", error.what());
    return 1;
  }
}
