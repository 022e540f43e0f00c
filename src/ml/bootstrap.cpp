// The bootstrap over pools (the rule: ml_bootstrap.h).
#include "ml_bootstrap.h"

#include <algorithm>
#include <cmath>
#include <cstddef>


namespace {

// The finaliser of splitmix64: a bijection of 64-bit words that spreads
// every input bit over the output.
std::uint64_t mix(std::uint64_t x) {
  x = x + 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// q-quantile of sorted values, linear between order statistics.
double sorted_quantile(const double *x, int n, double q) {
  // With n = 200 and q = 0.025, at is 4.975, so the result lies 0.975 of the way from x[4] to
  // x[5].
  double at = q * static_cast<double>(n - 1);
  int below = static_cast<int>(std::floor(at));
  // At the top order statistic, as with q = 1 or n = 1, there is no x[below + 1] to read.
  if (below >= n - 1) return x[n - 1];
  double w = at - static_cast<double>(below);
  return x[below] + w * (x[below + 1] - x[below]);
}

}  // namespace

// Writes the features' order that lambda also uses: L allele frequencies, then the pairs j < k,
// read from P's upper triangle.
void moments_of(double *mu, const ml_estimate &fit, int L) {
  for (int j = 0; j < L; j++) mu[j] = fit.f[j];
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) mu[L + pair_feature(j, k)] = fit.P[j * L + k];
}

int bootstrap_pool(std::uint64_t seed, long long replicate, int i, int N) {
  // The seed is mixed before the replicate enters; a plain xor would give seed 1, replicate 2 the
  // same key as seed 2, replicate 1. No state carries over between draws, so a replicate can be
  // redrawn alone.
  std::uint64_t key = mix(mix(seed) ^ static_cast<std::uint64_t>(replicate));
  std::uint64_t word = mix(key ^ mix(static_cast<std::uint64_t>(i)));
  // (word N) / 2^64: off the uniform by at most N / 2^64
  return static_cast<int>((static_cast<unsigned __int128>(word) * static_cast<unsigned>(N)) >> 64);
}

// Draws N pools with replacement, copying whole rows so that a pool's loci stay together. out must
// be a different object from data, whose rows are still being read while out is filled.
void bootstrap_sample(const pool_data &data, std::uint64_t seed, long long replicate,
                      pool_data &out) {
  int N = data.N, L = data.L;
  out.N = N;
  out.L = L;
  out.markers = data.markers;
  out.name = data.name;
  out.pool_size.resize(N);
  out.count.resize(static_cast<std::size_t>(N) * L);
  // Size 0 also clears depths that a reused out still holds.
  out.depth.resize(data.depth.empty() ? 0 : static_cast<std::size_t>(N) * L);
  for (int i = 0; i < N; i++) {
    int from = bootstrap_pool(seed, replicate, i, N);
    out.pool_size[i] = data.pool_size[from];
    std::size_t a = static_cast<std::size_t>(i) * L, b = static_cast<std::size_t>(from) * L;
    std::copy(data.count.begin() + b, data.count.begin() + b + L, out.count.begin() + a);
    if (!data.depth.empty())
      std::copy(data.depth.begin() + b, data.depth.begin() + b + L, out.depth.begin() + a);
  }
}

void bootstrap_intervals(const pool_data &data, const ml_estimate &fit, const ml_options &options,
                         int replicates, std::uint64_t seed, ml_bootstrap &out) {
  int L = data.L, M = feature_count(L);
  std::vector<double> moments(static_cast<std::size_t>(replicates) * M);
  ml_options refit = options;
  refit.standard_errors = 0;
  refit.observer = nullptr;
  // A given start makes fit_ml run once, from the fit's exponents; with any other size it picks
  // its own starts.
  refit.start = fit.lambda.size() == static_cast<std::size_t>(M) ? fit.lambda.data() : nullptr;
  pool_data sample;
  ml_estimate estimate;
  std::vector<double> mu(M);
  for (int b = 0; b < replicates; b++) {
    bootstrap_sample(data, seed, b, sample);
    fit_ml(sample, refit, estimate);
    moments_of(mu.data(), estimate, L);
    // Stored by moment, so each one's replicates are contiguous and can be sorted in place: with
    // 200 replicates, moment 3 of replicate 7 is at 607.
    for (int m = 0; m < M; m++) moments[static_cast<std::size_t>(m) * replicates + b] = mu[m];
  }
  // The box of every moment's 95 % range over the replicates, held to
  // contain the fit's own moments.
  std::vector<double> least(M), most(M);
  moments_of(mu.data(), fit, L);
  for (int m = 0; m < M; m++) {
    double *x = &moments[static_cast<std::size_t>(m) * replicates];
    std::sort(x, x + replicates);
    least[m] = std::min(sorted_quantile(x, replicates, 0.025), mu[m]);
    most[m] = std::max(sorted_quantile(x, replicates, 0.975), mu[m]);
  }
  std::size_t H = fit.p.size();
  out.replicates = replicates;
  out.lower.assign(H, 0.0);
  out.upper.assign(H, 1.0);
  out.unsolved = haplotype_bounds(least.data(), most.data(), L, out.lower.data(), out.upper.data());
  for (std::size_t h = 0; h < H; h++) {
    // The interval is widened to contain the fitted frequency: a lower bound of 0.12 with p = 0.10
    // becomes 0.10.
    out.lower[h] = std::min(out.lower[h], fit.p[h]);
    out.upper[h] = std::max(out.upper[h], fit.p[h]);
  }
}
