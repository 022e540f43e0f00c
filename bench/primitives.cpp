// The costs of the operations an iteration cannot do without, measured on
// this machine, for the floors of the run-times table: one call of exp, one
// call of pow(x, 2.0), one step of a running sum (each addition waits for
// the one before), one lane of independent vector additions (eight chains
// of four lanes), one independent division (one at a time, no vector
// instructions) and one lane of divisions four to a vector instruction.
// Prints "exp_ns pow_ns chain_ns lane_ns div_ns div_lane_ns", medians of
// several rounds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

typedef double lanes4 __attribute__((vector_size(32)));

volatile double sink;
lanes4 quotients[1 << 14];

template <typename F>
double nanoseconds_each(long long count, F &&body) {
  std::vector<double> rounds;
  for (int r = 0; r < 7; r++) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                    .count();
    rounds.push_back(ns / static_cast<double>(count));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

__attribute__((noinline, target("avx2"))) void lane_adds(lanes4 *acc, const lanes4 *v,
                                                        long long steps) {
  lanes4 a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3], a4 = acc[4], a5 = acc[5],
         a6 = acc[6], a7 = acc[7];
  for (long long i = 0; i < steps; i++) {
    a0 += v[0];
    a1 += v[1];
    a2 += v[2];
    a3 += v[3];
    a4 += v[4];
    a5 += v[5];
    a6 += v[6];
    a7 += v[7];
  }
  acc[0] = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7;
}

__attribute__((noinline, target("avx2"))) void divide_lanes(lanes4 *q, int count, double d) {
  lanes4 d4 = {d, d, d, d};
  for (int i = 0; i < count; i++) q[i] = q[i] / d4;
}

}  // namespace

__attribute__((target("avx2"))) int main() {
  const int n = 1 << 16;
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; i++) x[i] = -250.0 * (i % 977) / 977.0;
  double exp_ns = nanoseconds_each(n, [&] {
    for (int i = 0; i < n; i++) y[i] = std::exp(x[i]);
    sink = y[n / 2];
  });
  for (int i = 0; i < n; i++) x[i] = 1e-6 * std::sin(0.1 * i);
  double pow_ns = nanoseconds_each(n, [&] {
    for (int i = 0; i < n; i++) y[i] = std::pow(x[i], 2.0);
    sink = y[n / 2];
  });
  double chain_ns = nanoseconds_each(n, [&] {
    double s = 0.0;
    for (int i = 0; i < n; i++) s = s + x[i];
    sink = s;
  });
  lanes4 acc[8] = {}, v[8];
  for (int k = 0; k < 8; k++) v[k] = lanes4{1e-9 * k, 2e-9, 3e-9, 4e-9};
  const long long steps = 1 << 20;
  double lane_ns = nanoseconds_each(steps * 32, [&] {
    lane_adds(acc, v, steps);
    sink = acc[0][0];
  });
  for (int i = 0; i < n; i++) x[i] = 1.0 + 1e-3 * i;
  double div_ns = nanoseconds_each(n, [&] {
    double d = 1.0 + sink * 0.0;
    for (int i = 0; i < n; i++) {
      y[i] = x[i] / d;
      __asm__ volatile("" : : "x"(y[i]));  // one at a time, no vector form
    }
    sink = y[n / 2];
  });
  for (int i = 0; i < n / 4; i++) quotients[i] = lanes4{1.0 + i, 2.0 + i, 3.0 + i, 4.0 + i};
  double div_lane_ns =
      nanoseconds_each(n, [&] { divide_lanes(quotients, n / 4, 1.0 + sink * 0.0); });
  std::printf("%.3f %.3f %.3f %.4f %.3f %.3f\n", exp_ns, pow_ns, chain_ns, lane_ns, div_ns,
              div_lane_ns);
  return 0;
}
