// The two-SNP fit against the general likelihood fit: the same pool terms
// and derivatives at any point, and the same maximum and se(D) on data
// drawn with and without depths, missing values and unequal pools.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ml_pair.h"

namespace {

const double missing = std::numeric_limits<double>::quiet_NaN();

double uniform(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// N pools drawn from haplotype frequencies p (h = a + 2 b), sizes from
// `sizes`, reads of 10 to 80 when `depths`, each value missing with
// probability `gaps`.
pool_data draw_pair(std::mt19937_64 &rng, const double *p, int N, const std::vector<int> &sizes,
                    int depths, double gaps) {
  pool_data d;
  d.N = N;
  d.L = 2;
  for (int i = 0; i < N; i++) {
    int n = sizes[i % sizes.size()];
    d.pool_size.push_back(n);
    double c[2] = {0.0, 0.0};
    for (int copy = 0; copy < 2 * n; copy++) {
      double u = uniform(rng);
      int h = u < p[0] ? 0 : u < p[0] + p[1] ? 1 : u < p[0] + p[1] + p[2] ? 2 : 3;
      c[0] += h & 1;
      c[1] += h >> 1;
    }
    for (int j = 0; j < 2; j++) {
      double y = c[j], depth = missing;
      if (depths) {
        depth = 10.0 + static_cast<double>(rng() % 71);
        double f = c[j] / (2.0 * n), alt = 0.0;
        for (int r = 0; r < depth; r++) alt += uniform(rng) < f;
        y = 2.0 * n * alt / depth;
      }
      if (uniform(rng) < gaps) y = missing;
      d.count.push_back(y);
      if (depths) d.depth.push_back(y == y ? depth : missing);
    }
  }
  return d;
}

std::vector<pair_pool> pools_of(const pool_data &d) {
  std::vector<pair_pool> pools;
  for (int i = 0; i < d.N; i++) {
    double m = 2.0 * d.pool_size[i], ya = d.count[2 * i], yb = d.count[2 * i + 1];
    double wa = 0.0, wb = 0.0;
    if (!d.depth.empty()) {
      if (ya == ya) wa = m / d.depth[2 * i];
      if (yb == yb) wb = m / d.depth[2 * i + 1];
    }
    if (ya == ya || yb == yb) pools.push_back(make_pair_pool(m, ya, yb, wa, wb));
  }
  return pools;
}

void expect_close(double got, double want, double relative, const char *what) {
  EXPECT_NEAR(got, want, relative * (1.0 + std::fabs(want))) << what;
}

TEST(MlPair, PoolTermsAndDerivativesAreTheGeneralOnes) {
  std::mt19937_64 rng(5);
  const double p[4] = {0.4, 0.1, 0.2, 0.3};
  for (int depths : {0, 1}) {
    pool_data d = draw_pair(rng, p, 30, {5, 20, 100}, depths, 0.15);
    std::vector<pair_pool> pools = pools_of(d);
    std::vector<ml_group> groups = sufficient_statistics(d);
    for (int trial = 0; trial < 20; trial++) {
      double fa = 0.05 + 0.9 * uniform(rng), fb = 0.05 + 0.9 * uniform(rng);
      double lo = std::fmax(0.0, fa + fb - 1.0), hi = std::fmin(fa, fb);
      double theta[3] = {fa, fb, lo + (hi - lo) * uniform(rng)};
      double P[4] = {fa, theta[2], theta[2], fb};
      double b[3], A[9], gb[3], gA[9];
      double l = pair_log_likelihood(pools.data(), static_cast<int>(pools.size()), theta, b, A);
      double gl = moment_log_likelihood(groups, theta, P, 2, gb, gA);
      expect_close(l, gl, 1e-12, "value");
      for (int c = 0; c < 3; c++) expect_close(b[c], gb[c], 1e-9, "gradient");
      for (int e = 0; e < 9; e++) expect_close(A[e], gA[e], 1e-9, "hessian");
    }
  }
}

TEST(MlPair, FindsTheGeneralFitsMaximum) {
  struct truth {
    double p[4];
    int depths;
    double gaps;
  } cases[] = {
      {{0.4, 0.1, 0.2, 0.3}, 1, 0.1},  // linked, with depths and gaps
      {{0.25, 0.25, 0.25, 0.25}, 0, 0.0},  // independent
      {{0.6, 0.0, 0.1, 0.3}, 1, 0.0},  // a haplotype absent: D' = 1 at the edge
      {{0.0, 0.5, 0.5, 0.0}, 0, 0.2},  // repulsion, two haplotypes only
      {{0.97, 0.0, 0.0, 0.03}, 1, 0.0},  // a rare allele in full linkage
  };
  std::mt19937_64 rng(9);
  for (const truth &t : cases) {
    for (int replicate = 0; replicate < 3; replicate++) {
      pool_data d = draw_pair(rng, t.p, 40, {20, 50, 100}, t.depths, t.gaps);
      ml_options options;
      ml_estimate general;
      fit_ml(d, options, general);
      pair_estimate pair;
      fit_pair(d, 0, 1, options, pair);
      EXPECT_EQ(pair.stop, ml_converged);
      if (general.stop != ml_converged) {  // stalled near the edge: the pair fit gets further
        EXPECT_GE(pair.log_likelihood, general.log_likelihood - 1e-9);
        continue;
      }
      expect_close(pair.log_likelihood, general.log_likelihood, 1e-9, "log-likelihood");
      expect_close(pair.f_a, general.f[0], 1e-6, "f_a");
      expect_close(pair.f_b, general.f[1], 1e-6, "f_b");
      expect_close(pair.P, general.P[1], 1e-6, "P");
      double se = ml_se_D(general.cov.data(), general.f.data(), 2, 0, 1);
      EXPECT_NEAR(pair.se_D, se, 1e-3 * se + 1e-9) << "se_D";
    }
  }
}

TEST(MlPair, LociAmongOthersAndWithoutData) {
  std::mt19937_64 rng(3);
  const double p[4] = {0.4, 0.1, 0.2, 0.3};
  pool_data two = draw_pair(rng, p, 20, {30}, 1, 0.0);
  // The same two loci as loci 2 and 0 of three, the middle one unobserved.
  pool_data three;
  three.N = two.N;
  three.L = 3;
  three.pool_size = two.pool_size;
  for (int i = 0; i < two.N; i++) {
    three.count.insert(three.count.end(), {two.count[2 * i + 1], missing, two.count[2 * i]});
    three.depth.insert(three.depth.end(), {two.depth[2 * i + 1], missing, two.depth[2 * i]});
  }
  pair_estimate direct, inside, empty;
  ml_options options;
  fit_pair(two, 0, 1, options, direct);
  fit_pair(three, 2, 0, options, inside);
  EXPECT_EQ(direct.P, inside.P);
  EXPECT_EQ(direct.se_D, inside.se_D);
  fit_pair(three, 0, 1, options, empty);
  EXPECT_TRUE(std::isnan(empty.P) && std::isnan(empty.se_D));
}

}  // namespace
