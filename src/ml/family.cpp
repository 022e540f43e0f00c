// Passes over the 2^L haplotypes of the exponential family: the exponents
// from coefficients, and all first and pair moments of a table.
//
// Above local_loci loci the table is cut into sub-cubes of 2^local_loci
// haplotypes that share their alleles at the upper loci. Each sub-cube is
// one task, done in one thread in its fixed order and small enough to stay
// in cache; the sub-cubes' results are combined in sub-cube order. The cut
// depends on L alone, so the bytes never depend on the threads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ml.h"
#include "parallel.h"

namespace {

const int local_loci = 14;

// theta_h = sum of the coefficients of the features of h, for the l loci of
// a table; returns the largest. upper[h] first holds sum_{j in h} c_jk,
// built from h without its lowest bit.
double local_feature_sums(double *theta, const double *c, int l) {
  theta[0] = 0.0;
  double hi = 0.0;
  for (int k = 0; k < l; k++) {
    long long half = 1LL << k;
    double *upper = theta + half;
    const double *pair = c + l + pair_feature(0, k);
    double ck = c[k];
    upper[0] = 0.0;
    for (long long h = 1; h < half; h++)
      upper[h] = upper[h & (h - 1)] + pair[__builtin_ctzll(static_cast<unsigned long long>(h))];
    for (long long h = 0; h < half; h++) {
      upper[h] = (theta[h] + ck) + upper[h];
      if (upper[h] > hi) hi = upper[h];
    }
  }
  return hi;
}

// out[j] = sum_h y_h a_jh for the t loci of y (2^t entries); y is folded
// away, its total left in y[0].
void linear_moments(double *out, double *y, int t) {
  for (int s = t - 1; s >= 0; s--) {
    long long half = 1LL << s;
    double sum = 0.0;
    for (long long i = 0; i < half; i++) sum = sum + y[half + i];
    out[s] = sum;
    for (long long i = 0; i < half; i++) y[i] = y[i] + y[i + half];
  }
}

// The moments of a table of l loci, in the features' order for l loci, by
// folding it in half locus by locus; x is folded away. Returns the total.
double local_moments(double *mu, double *x, int l) {
  for (int t = l - 1; t >= 0; t--) {
    long long half = 1LL << t;
    double *upper = x + half;
    for (long long i = 0; i < half; i++) x[i] = x[i] + upper[i];
    // upper holds the haplotypes with allele 1 at t (the loci above t
    // summed out): its moments over the loci below are the pairs (j, t).
    linear_moments(mu + l + pair_feature(0, t), upper, t);
    mu[t] = upper[0];
  }
  return x[0];
}

// The coefficients a sub-cube's own l loci see once its upper alleles (the
// bits of s, loci l and up) are fixed: each allele term gains the pairs it
// forms with the upper alleles. Returns the upper alleles' own sum.
double sub_cube_coefficients(double *local, const double *c, int L, int l, long long s) {
  double fixed = 0.0;
  for (int k = l; k < L; k++) {
    if (!((s >> (k - l)) & 1)) continue;
    fixed = fixed + c[k];
    for (int j = l; j < k; j++)
      if ((s >> (j - l)) & 1) fixed = fixed + c[L + pair_feature(j, k)];
  }
  for (int j = 0; j < l; j++) {
    double d = c[j];
    for (int k = l; k < L; k++)
      if ((s >> (k - l)) & 1) d = d + c[L + pair_feature(j, k)];
    local[j] = d;
  }
  for (int m = 0; m < feature_count(l) - l; m++) local[l + m] = c[L + m];
  return fixed;
}

}  // namespace

double feature_sums(double *theta, const double *c, int L) {
  if (L <= local_loci) return local_feature_sums(theta, c, L);
  int l = local_loci;
  long long cubes = 1LL << (L - l), size = 1LL << l;
  std::vector<double> cube_hi(cubes);
  parallel_for(cubes, 1, [&](long long s0, long long s1) {
    std::vector<double> local(feature_count(l));
    for (long long s = s0; s < s1; s++) {
      double fixed = sub_cube_coefficients(local.data(), c, L, l, s);
      double *t = theta + s * size;
      local_feature_sums(t, local.data(), l);
      double most = -HUGE_VAL;
      for (long long h = 0; h < size; h++) {
        t[h] = t[h] + fixed;
        if (t[h] > most) most = t[h];
      }
      cube_hi[s] = most;
    }
  });
  double hi = cube_hi[0];
  for (double v : cube_hi)
    if (v > hi) hi = v;
  return hi;
}

double feature_moments(double *mu, const double *x, double *scratch, int L) {
  long long H = 1LL << L;
  if (L <= local_loci) {
    std::memcpy(scratch, x, sizeof(double) * H);
    return local_moments(mu, scratch, L);
  }
  int l = local_loci, ml = feature_count(l);
  long long cubes = 1LL << (L - l), size = 1LL << l;
  // Per sub-cube: its l-locus moments, then its total.
  std::vector<double> part(static_cast<std::size_t>(cubes) * (ml + 1));
  parallel_for(cubes, 1, [&](long long s0, long long s1) {
    for (long long s = s0; s < s1; s++) {
      double *t = scratch + s * size;
      std::memcpy(t, x + s * size, sizeof(double) * size);
      double *out = &part[static_cast<std::size_t>(s) * (ml + 1)];
      out[ml] = local_moments(out, t, l);
    }
  });
  for (int m = 0; m < feature_count(L); m++) mu[m] = 0.0;
  double total = 0.0;
  for (long long s = 0; s < cubes; s++) {
    const double *out = &part[static_cast<std::size_t>(s) * (ml + 1)];
    double cube_total = out[ml];
    total = total + cube_total;
    for (int j = 0; j < l; j++) mu[j] = mu[j] + out[j];
    for (int m = 0; m < ml - l; m++) mu[L + m] = mu[L + m] + out[l + m];
    for (int k = l; k < L; k++) {
      if (!((s >> (k - l)) & 1)) continue;
      mu[k] = mu[k] + cube_total;
      for (int j = 0; j < l; j++) mu[L + pair_feature(j, k)] = mu[L + pair_feature(j, k)] + out[j];
      for (int j = l; j < k; j++)
        if ((s >> (j - l)) & 1) mu[L + pair_feature(j, k)] = mu[L + pair_feature(j, k)] + cube_total;
    }
  }
  return total;
}

// One pass per locus j: every h without allele j gains h with it. Each
// entry's additions run in locus order whatever the split, so the sums do
// not depend on the threads.
void superset_sums(double *x, int L) {
  long long H = 1LL << L;
  for (int j = 0; j < L; j++) {
    long long bit = 1LL << j;
    auto body = [&](long long b, long long e) {
      for (long long i = b; i < e; i++) {
        long long h = ((i >> j) << (j + 1)) | (i & (bit - 1));  // the i-th h without j
        x[h] = x[h] + x[h | bit];
      }
    };
    if (H < 131072)
      body(0, H / 2);
    else
      parallel_for(H / 2, 32768, [&](long long b, long long e) { body(b, e); });
  }
}
