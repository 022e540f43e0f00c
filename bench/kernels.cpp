// Kernel timings of the estimate's hot paths, product against the reference
// transcription, on inputs of a few sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "normal.h"
#include "parallel.h"
#include "reference.h"

namespace {

// The implicit constraint system of L loci around varied weights.
struct system_of {
  // The constructor sizes every vector from H and M. Members initialise in declaration order, so
  // L, H and M must stay declared before the vectors.
  int L, H, M;
  std::vector<double> r, ks, base, q0, lambda, e, p, F;
  std::vector<long long> required;
  // The same constraints as a stored M by H matrix, read by the reference kernels; the product's
  // kernels get r and required instead.
  double **bsj;
  int **pairs;
  explicit system_of(int loci)
      : L(loci), H(power_of_two(loci)), M(constraint_count(loci)), r(H), ks(M, 0.1), base(H),
        q0(H), lambda(M), e(H), p(H), F(M), required(M) {
    double total = 0;
    std::vector<double> Rh(H);
    // The weights are 0.5 plus the fractional part of 0.618 g, so they vary within [0.5, 1.5) and
    // are the same in every run: g = 0, 1, 2 give 0.5, 1.118 and 0.736.
    for (int g = 0; g < H; g++) total += Rh[g] = 0.5 + std::fmod(0.618 * g, 1.0);
    for (int g = 0; g < H; g++) {
      r[g] = 1.0 / Rh[g];
      // Needs the finished total, hence the second loop. base is the exponent at lambda zero, with
      // its logarithm taken here and so outside the timed loops.
      q0[g] = Rh[g] / total;
      base[g] = std::log(q0[g]) - 1.0;
    }
    // Small multipliers of both signs, cycling from -0.02 to 0.04 in steps of 0.01.
    for (int j = 0; j < M; j++) lambda[j] = 0.01 * (j % 7) - 0.02;
    // The order matters: the pair index goes into the masks of required, and the matrix below is
    // built from those masks.
    pairs = new_int_matrix(pair_count(L), 2, "i\n", "i\n", 0);
    build_pair_index(pairs, L);
    constraint_requirements(required.data(), pairs, L);
    bsj = new_matrix(M, H, "bsj\n", "bsj\n", 0);
    // Row j holds r[g] where g has every bit of required[j] set and 0 elsewhere: a mask of binary
    // 101 keeps g = 5 and 7 when L is 3. The last row is all ones, whatever its mask.
    for (int j = 0; j < M; j++)
      for (int g = 0; g < H; g++)
        bsj[j][g] = j == M - 1 ? 1.0 : ((g & required[j]) == required[j] ? r[g] : 0.0);
  }
  ~system_of() { free_matrix(bsj, M); }

  // The terms a kernel cannot do without: one addition for every present
  // entry of the constraint matrix (the last row's included).
  double present_terms() const {
    // A mask of k bits leaves L - k bits of g free, so its row has 2^(L-k) present entries: with L
    // = 10, one bit gives 512 and two bits give 256. The last row is outside the loop and adds H.
    double t = 0;
    for (int j = 0; j < M - 1; j++) t += std::ldexp(1.0, L - __builtin_popcountll(required[j]));
    return t + H;
  }

  // The exponents at lambda, with their largest value.
  double exponents() {
    // Leaves the exponents in e as well, which the normalisation benchmarks rely on.
    tilted_exponents(e.data(), lambda.data(), base.data(), r.data(), required.data(), L);
    double lo, hi;
    min_max(lo, hi, e.data(), H);
    return hi;
  }
};

// The floor of a kernel: its present terms at the adders' throughput, shown
// as terms per second next to the time (about 6e9 a second for two
// additions a cycle at 3 GHz on one core).
void count_terms(benchmark::State &state, double terms) {
  // The flag makes the library multiply by the iteration count and divide by the time, so terms
  // must be the count of a single iteration.
  state.counters["terms"] =
      benchmark::Counter(terms, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_tilted_exponents(benchmark::State &state) {
  system_of s(static_cast<int>(state.range(0)));
  set_worker_threads(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    tilted_exponents(s.e.data(), s.lambda.data(), s.base.data(), s.r.data(), s.required.data(),
                     s.L);
    benchmark::DoNotOptimize(s.e.data());
  }
  count_terms(state, s.present_terms());
  // The thread setting outlives this function, so it is put back for the benchmarks that run next.
  set_worker_threads(0);
}

// Counts the same present terms as the product's benchmark, though the stored matrix holds zeros
// too, so the two rates compare directly.
void BM_reference_tilted_exponents(benchmark::State &state) {
  system_of s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    reference::tilted_exponents(s.e.data(), s.lambda.data(), s.q0.data(), s.bsj, s.L);
    benchmark::DoNotOptimize(s.e.data());
  }
  count_terms(state, s.present_terms());
}

void BM_dual_gradient(benchmark::State &state) {
  system_of s(static_cast<int>(state.range(0)));
  set_worker_threads(static_cast<int>(state.range(1)));
  std::vector<double> scratch(s.H);
  // The probabilities are made once, before the loop, so only the gradient's sums are timed.
  // Evaluating s.exponents() as an argument fills e before the call reads it.
  normalized_exp_with(s.e.data(), s.H, s.exponents(), s.p.data(), scratch.data());
  for (auto _ : state) {
    dual_gradient(s.F.data(), s.p.data(), 1, s.r.data(), s.required.data(), s.ks.data(), s.L);
    benchmark::DoNotOptimize(s.F.data());
  }
  count_terms(state, s.present_terms());
  set_worker_threads(0);
}

// The normalisation: its floor is H calls of exp.
void BM_normalized_exp(benchmark::State &state) {
  system_of s(static_cast<int>(state.range(0)));
  set_worker_threads(static_cast<int>(state.range(1)));
  // Fills e and fixes its maximum ahead of the loop, so neither is part of the time.
  double hi = s.exponents();
  std::vector<double> scratch(s.H);
  for (auto _ : state) {
    normalized_exp_with(s.e.data(), s.H, hi, s.p.data(), scratch.data());
    benchmark::DoNotOptimize(s.p.data());
  }
  state.counters["exp"] = benchmark::Counter(s.H, benchmark::Counter::kIsIterationInvariantRate);
  set_worker_threads(0);
}

// One exp per haplotype with no shift, sum or division: the floor to hold against
// BM_normalized_exp, under the same counter.
void BM_bare_exp(benchmark::State &state) {
  system_of s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int g = 0; g < s.H; g++) s.p[g] = std::exp(s.base[g]);
    benchmark::DoNotOptimize(s.p.data());
  }
  state.counters["exp"] = benchmark::Counter(s.H, benchmark::Counter::kIsIterationInvariantRate);
}

// Squares of differences of two nearby distributions, fast and by pow.
template <bool fast>
void squares(benchmark::State &state) {
  int n = 4096;
  std::vector<double> d(n), out(n);
  // A sine under a decaying envelope, from 1e-3 down to about 1.6e-21 at the last element, with an
  // exact zero at i = 0.
  for (int i = 0; i < n; i++) d[i] = 1e-3 * std::sin(0.1 * i) * std::exp(-0.01 * i);
  for (auto _ : state) {
    for (int i = 0; i < n; i++) out[i] = fast ? exact_square(d[i]) : std::pow(d[i], 2.0);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["squares"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_exact_square(benchmark::State &state) { squares<true>(state); }
void BM_pow_square(benchmark::State &state) { squares<false>(state); }

// Starts from lambda and q0 rather than from ready probabilities, so its time covers more than the
// loop of BM_dual_gradient does.
void BM_reference_dual_gradient(benchmark::State &state) {
  system_of s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    reference::dual_gradient(s.F.data(), s.lambda.data(), s.q0.data(), s.bsj, s.ks.data(), s.L);
    benchmark::DoNotOptimize(s.F.data());
  }
  count_terms(state, s.present_terms());
}

// v holds four vectors of length M end to end: two sets of multipliers, then their two gradients.
// With M = 8 the gradients start at v[16] and v[24]. H0 becomes the identity, the matrix a
// refinement starts from.
void bfgs_inputs(int M, std::vector<double> &v, double **H0) {
  v.resize(4 * M);
  for (int i = 0; i < 4 * M; i++) v[i] = std::sin(0.37 * i + 1.0);
  for (int i = 0; i < M; i++)
    for (int j = 0; j < M; j++) H0[i][j] = i == j ? 1.0 : 0.0;
}

// The scratch is allocated once, outside the timed loop. The result goes to H1 and is not fed back
// into H0, so each pass repeats the same update.
void BM_bfgs_update(benchmark::State &state) {
  int L = static_cast<int>(state.range(0)), M = constraint_count(L);
  double **H0 = new_matrix(M, M, "H0\n", "H0\n", 0), **H1 = new_matrix(M, M, "H1\n", "H1\n", 0);
  std::vector<double> v;
  bfgs_inputs(M, v, H0);
  bfgs_scratch scratch;
  new_bfgs_scratch(scratch, M);
  for (auto _ : state) {
    bfgs_update_with(scratch, &v[0], &v[M], H0, H1, &v[2 * M], &v[3 * M], L);
    benchmark::DoNotOptimize(H1[0]);
  }
  free_bfgs_scratch(scratch);
  free_matrix(H0, M);
  free_matrix(H1, M);
}

void BM_reference_bfgs_update(benchmark::State &state) {
  int L = static_cast<int>(state.range(0)), M = constraint_count(L);
  double **H0 = new_matrix(M, M, "H0\n", "H0\n", 0), **H1 = new_matrix(M, M, "H1\n", "H1\n", 0);
  std::vector<double> v;
  bfgs_inputs(M, v, H0);
  for (auto _ : state) {
    reference::bfgs_update(&v[0], &v[M], H0, H1, &v[2 * M], &v[3 * M], L);
    benchmark::DoNotOptimize(H1[0]);
  }
  free_matrix(H0, M);
  free_matrix(H1, M);
}

// The first stage on N pools whose counts vary smoothly around the middle.
template <bool product>
void first_stage(benchmark::State &state) {
  int L = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)), n = 100;
  int H = power_of_two(L);
  // Only the product is registered with a third argument, so range(2) must not be read for the
  // reference.
  if (product) set_worker_threads(static_cast<int>(state.range(2)));
  int **counts = new_int_matrix(N, L, "c\n", "c\n", 0), **hap = new_int_matrix(L, H, "h\n", "h\n", 0);
  // The sine keeps each count between 60 and 100 of the 200 possible, cut to an integer; k = 0, l
  // = 0 gives 80.
  for (int k = 0; k < N; k++)
    for (int l = 0; l < L; l++)
      counts[k][l] = static_cast<int>(2 * n * (0.4 + 0.1 * std::sin(1.3 * k + 0.7 * l * l)));
  fill_haplotype_table(hap, L, H);
  std::vector<double> mu(L), Rh(H), q0(H);
  double **sigma = new_matrix(L, L, "s\n", "s\n", 0);
  // The moments are taken once and given to both versions, so neither is timed for them.
  pool_moments(mu.data(), sigma, counts, L, N);
  for (auto _ : state) {
    if (product)
      first_stage_estimate(Rh.data(), q0.data(), L, counts, N, n, mu.data(), sigma);
    else
      reference::first_stage_estimate(Rh.data(), q0.data(), L, counts, N, n, mu.data(),
                                      sigma);
    benchmark::DoNotOptimize(Rh.data());
  }
  free_matrix(sigma, L);
  free_int_matrix(hap, L);
  free_int_matrix(counts, N);
  set_worker_threads(0);
}

void BM_first_stage(benchmark::State &state) { first_stage<true>(state); }
void BM_reference_first_stage(benchmark::State &state) { first_stage<false>(state); }

}  // namespace

// Arguments: loci, then worker threads for the product's kernels.
BENCHMARK(BM_tilted_exponents)->Args({3, 1})->Args({10, 1})->Args({16, 1})->Args({16, 0});
BENCHMARK(BM_reference_tilted_exponents)->Arg(3)->Arg(10)->Arg(16);
BENCHMARK(BM_dual_gradient)->Args({3, 1})->Args({10, 1})->Args({16, 1})->Args({16, 0});
BENCHMARK(BM_reference_dual_gradient)->Arg(3)->Arg(10)->Arg(16);
BENCHMARK(BM_normalized_exp)->Args({10, 1})->Args({16, 1})->Args({16, 0});
BENCHMARK(BM_bare_exp)->Arg(10)->Arg(16);
BENCHMARK(BM_exact_square);
BENCHMARK(BM_pow_square);
BENCHMARK(BM_bfgs_update)->Arg(3)->Arg(10)->Arg(16);
BENCHMARK(BM_reference_bfgs_update)->Arg(3)->Arg(10)->Arg(16);
// Loci, pools (and threads for the product).
BENCHMARK(BM_first_stage)->Args({16, 40, 1})->Args({16, 40, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_first_stage)->Args({16, 40})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
