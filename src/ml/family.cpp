// Passes over the 2^L haplotypes of the exponential family: the exponents
// from coefficients, and all first and pair moments of a table.
//
// Every running sum is cut into blocks of a fixed length that do not depend
// on the threads, and the blocks' sums are added in block order, so the
// bytes never depend on how many threads there are.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ml.h"
#include "parallel.h"

namespace {

const long long sum_block = 4096;

// Blocks of sum_block, each summed in order, then the blocks in order.
double block_sum(const double *x, long long n) {
  long long blocks = (n + sum_block - 1) / sum_block;
  if (blocks <= 1) {
    double s = 0.0;
    for (long long i = 0; i < n; i++) s = s + x[i];
    return s;
  }
  std::vector<double> partial(blocks);
  parallel_for(blocks, 16, [&](long long b0, long long b1) {
    for (long long b = b0; b < b1; b++) {
      long long e = std::min(n, (b + 1) * sum_block);
      double s = 0.0;
      for (long long i = b * sum_block; i < e; i++) s = s + x[i];
      partial[b] = s;
    }
  });
  double s = 0.0;
  for (long long b = 0; b < blocks; b++) s = s + partial[b];
  return s;
}

// x[i] += x[i + half] for i < half: independent items.
void fold_half(double *x, long long half) {
  if (half < 65536) {
    for (long long i = 0; i < half; i++) x[i] = x[i] + x[i + half];
    return;
  }
  parallel_for(half, 32768, [&](long long b, long long e) {
    for (long long i = b; i < e; i++) x[i] = x[i] + x[i + half];
  });
}

// out[j] = sum_h y_h a_jh for the t loci of y (2^t entries); y is folded
// away, its total left in y[0].
void linear_moments(double *out, double *y, int t) {
  for (int s = t - 1; s >= 0; s--) {
    long long half = 1LL << s;
    out[s] = block_sum(y + half, half);
    fold_half(y, half);
  }
}

}  // namespace

double feature_sums(double *theta, const double *c, int L) {
  theta[0] = 0.0;
  double hi = 0.0;
  for (int k = 0; k < L; k++) {
    long long half = 1LL << k;
    double *upper = theta + half;
    const double *pair = c + L + pair_feature(0, k);
    // upper[h] first holds sum_{j in h} c_jk, built from h without its lowest bit.
    upper[0] = 0.0;
    for (long long h = 1; h < half; h++)
      upper[h] = upper[h & (h - 1)] + pair[__builtin_ctzll(static_cast<unsigned long long>(h))];
    double ck = c[k];
    for (long long h = 0; h < half; h++) {
      upper[h] = (theta[h] + ck) + upper[h];
      if (upper[h] > hi) hi = upper[h];
    }
  }
  return hi;
}

double feature_moments(double *mu, const double *x, double *scratch, int L) {
  long long H = 1LL << L;
  std::memcpy(scratch, x, sizeof(double) * H);
  for (int t = L - 1; t >= 0; t--) {
    long long half = 1LL << t;
    double *upper = scratch + half;
    fold_half(scratch, half);
    // upper holds the table of the haplotypes with allele 1 at t (the loci
    // above t already summed out): its moments over the loci below are the
    // pairs (j, t).
    linear_moments(mu + L + pair_feature(0, t), upper, t);
    mu[t] = upper[0];
  }
  return scratch[0];
}
