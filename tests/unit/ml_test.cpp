// The likelihood fit: its passes over the haplotypes against direct sums, its
// gradients against finite differences, and its statistics on simulated
// data with known truth (fixed seeds; thresholds stated with each test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ml.h"
#include "parallel.h"

namespace {

const double missing = std::numeric_limits<double>::quiet_NaN();

// Uniform in [0, 1) from the raw 64 bits of mt19937_64, which the standard
// fixes, so every machine draws the same.
double uniform(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// p(lambda) by direct sums over the features of each haplotype.
std::vector<double> family_by_hand(const std::vector<double> &lambda, int L) {
  long long H = 1LL << L;
  std::vector<double> p(H);
  double total = 0.0;
  for (long long h = 0; h < H; h++) {
    double theta = 0.0;
    for (int k = 0; k < L; k++) {
      if (!((h >> k) & 1)) continue;
      theta += lambda[k];
      for (int j = 0; j < k; j++)
        if ((h >> j) & 1) theta += lambda[L + pair_feature(j, k)];
    }
    p[h] = std::exp(theta);
    total += p[h];
  }
  for (double &x : p) x /= total;
  return p;
}

std::vector<double> random_lambda(std::mt19937_64 &rng, int L, double spread) {
  std::vector<double> lambda(feature_count(L));
  for (double &x : lambda) x = spread * (2.0 * uniform(rng) - 1.0);
  return lambda;
}

// N pools of n individuals drawn from p: per locus, the copies with allele 1.
pool_data draw_pools(std::mt19937_64 &rng, const std::vector<double> &p, int L, int N, int n) {
  std::vector<double> cumulative(p.size());
  double run = 0.0;
  for (std::size_t h = 0; h < p.size(); h++) cumulative[h] = run += p[h];
  pool_data data;
  data.N = N;
  data.L = L;
  data.pool_size.assign(N, n);
  data.count.assign(static_cast<std::size_t>(N) * L, 0.0);
  for (int i = 0; i < N; i++)
    for (int c = 0; c < 2 * n; c++) {
      double u = uniform(rng) * run;
      std::size_t h = std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
      if (h >= p.size()) h = p.size() - 1;
      for (int j = 0; j < L; j++) data.count[static_cast<std::size_t>(i) * L + j] += (h >> j) & 1;
    }
  return data;
}

double total_variation(const std::vector<double> &a, const std::vector<double> &b) {
  double d = 0.0;
  for (std::size_t h = 0; h < a.size(); h++) d += std::fabs(a[h] - b[h]);
  return 0.5 * d;
}

TEST(MlFamily, ExponentsAndMomentsMatchDirectSums) {
  std::mt19937_64 rng(11);
  for (int L : {1, 2, 5, 9, 16}) {  // 16: cut into sub-cubes
    std::vector<double> lambda = random_lambda(rng, L, 1.5);
    std::vector<double> p = family_by_hand(lambda, L);
    long long H = 1LL << L;
    std::vector<double> theta(H), scratch(H), mu(feature_count(L));
    feature_sums(theta.data(), lambda.data(), L);
    double total = feature_moments(mu.data(), p.data(), scratch.data(), L);
    EXPECT_NEAR(total, 1.0, 1e-12) << L;
    std::vector<double> by_hand(feature_count(L), 0.0);
    for (long long h = 0; h < H; h++) {
      EXPECT_NEAR(theta[h] - theta[0], std::log(p[h]) - std::log(p[0]), 1e-10) << L << " " << h;
      for (int k = 0; k < L; k++) {
        if (!((h >> k) & 1)) continue;
        by_hand[k] += p[h];
        for (int j = 0; j < k; j++)
          if ((h >> j) & 1) by_hand[L + pair_feature(j, k)] += p[h];
      }
    }
    for (int m = 0; m < feature_count(L); m++) EXPECT_NEAR(mu[m], by_hand[m], 1e-12) << L << " " << m;
  }
}

// Four pools at three loci, one value missing, one pool of another size,
// and the same with read depths: every group form the likelihood has.
pool_data small_data(int with_depth) {
  pool_data d;
  d.N = 4;
  d.L = 3;
  d.pool_size = {10, 10, 20, 10};
  d.count = {4, 12, 7, 6, missing, 9, 15, 22, 18, 3, 14, 8};
  if (with_depth) d.depth = {30, 45, 20, 60, 1, 25, 80, 35, 50, 40, 22, 90};
  return d;
}

// Central differences of f at x along every coordinate, into column m of
// out (rows: the n entries f gives).
template <class F>
void central_differences(std::vector<double> &out, std::vector<double> x, int n, double h, F f) {
  int M = static_cast<int>(x.size());
  std::vector<double> up(n), down(n);
  out.assign(static_cast<std::size_t>(n) * M, 0.0);
  for (int m = 0; m < M; m++) {
    double keep = x[m];
    x[m] = keep + h;
    f(x, up);
    x[m] = keep - h;
    f(x, down);
    x[m] = keep;
    for (int r = 0; r < n; r++) out[static_cast<std::size_t>(r) * M + m] = (up[r] - down[r]) / (2.0 * h);
  }
}

// The gradient and the Hessian, in the exponents and in the moments,
// against central differences of the value and of the gradient, without
// and with read depths (where the depth term's slope in f enters both).
TEST(MlGradient, GradientAndHessianMatchCentralDifferences) {
  std::mt19937_64 rng(5);
  for (int with_depth : {0, 1}) {
    pool_data data = small_data(with_depth);
    std::vector<ml_group> groups = sufficient_statistics(data);
    ASSERT_EQ(groups.size(), with_depth ? 4u : 3u);
    int L = data.L, M = feature_count(L);
    for (int trial = 0; trial < 3; trial++) {
      std::vector<double> lambda = random_lambda(rng, L, 1.0), gradient(M), hessian(M * M);
      family_log_likelihood(groups, lambda.data(), L, gradient.data(), hessian.data());
      std::vector<double> numeric;
      central_differences(numeric, lambda, 1, 1e-6, [&](const std::vector<double> &x, std::vector<double> &v) {
        v[0] = family_log_likelihood(groups, x.data(), L, nullptr);
      });
      for (int m = 0; m < M; m++)
        EXPECT_NEAR(gradient[m], numeric[m], 1e-5 * (1.0 + std::fabs(numeric[m])))
            << "depth " << with_depth << " feature " << m;
      central_differences(numeric, lambda, M, 1e-5, [&](const std::vector<double> &x, std::vector<double> &v) {
        family_log_likelihood(groups, x.data(), L, v.data());
      });
      for (int e = 0; e < M * M; e++)
        EXPECT_NEAR(hessian[e], numeric[e], 1e-5 * (1.0 + std::fabs(numeric[e])))
            << "depth " << with_depth << " entry " << e;
      // in the moments: b and A at the family's (f, P)
      std::vector<double> p = family_by_hand(lambda, L), mu(M), scratch(p.size()), f(L), P(L * L);
      feature_moments(mu.data(), p.data(), scratch.data(), L);
      moments_to_fP(f.data(), P.data(), mu.data(), L);
      std::vector<double> b(M), A(M * M);
      moment_log_likelihood(groups, f.data(), P.data(), L, b.data(), A.data());
      central_differences(numeric, mu, M, 1e-6, [&](const std::vector<double> &x, std::vector<double> &v) {
        std::vector<double> fx(L), Px(L * L);
        moments_to_fP(fx.data(), Px.data(), x.data(), L);
        moment_log_likelihood(groups, fx.data(), Px.data(), L, v.data());
      });
      for (int e = 0; e < M * M; e++)
        EXPECT_NEAR(A[e], numeric[e], 1e-5 * (1.0 + std::fabs(numeric[e])))
            << "depth " << with_depth << " moment entry " << e;
    }
  }
}

// A pool alone in its group takes a shortcut (its residuals are of rank
// one). Deep reads put every pool in a group of its own, so l and
// dl/d(f, P) must match the sums of the grouped pools, both for a window
// small enough for the stack and for a larger one.
TEST(MlLikelihood, OnePoolGroupsMatchTheGroupedSums) {
  std::mt19937_64 rng(11);
  for (int L : {4, 10}) {
    pool_data plain = draw_pools(rng, family_by_hand(random_lambda(rng, L, 1.0), L), L, 30, 40);
    pool_data deep = plain;
    deep.depth.assign(plain.count.size(), 1e12);
    std::vector<ml_group> grouped = sufficient_statistics(plain);
    std::vector<ml_group> alone = sufficient_statistics(deep);
    ASSERT_EQ(grouped.size(), 1u);
    ASSERT_EQ(alone.size(), 30u);
    // Moments away from the data's, so the residuals are not small.
    std::vector<double> p = family_by_hand(random_lambda(rng, L, 1.5), L), f(L, 0.0), P(L * L, 0.0);
    for (std::size_t h = 0; h < p.size(); h++)
      for (int j = 0; j < L; j++)
        for (int k = 0; k < L; k++)
          if (((h >> j) & 1) && ((h >> k) & 1)) P[j * L + k] += p[h];
    for (int j = 0; j < L; j++) f[j] = P[j * L + j];
    int M = feature_count(L);
    std::vector<double> b_grouped(M), b_alone(M);
    double l_grouped = moment_log_likelihood(grouped, f.data(), P.data(), L, b_grouped.data());
    double l_alone = moment_log_likelihood(alone, f.data(), P.data(), L, b_alone.data());
    EXPECT_NEAR(l_alone, l_grouped, 1e-9 * std::fabs(l_grouped)) << L << " loci";
    EXPECT_EQ(moment_log_likelihood(alone, f.data(), P.data(), L, nullptr), l_alone);
    for (int m = 0; m < M; m++)
      EXPECT_NEAR(b_alone[m], b_grouped[m], 1e-8 * (1.0 + std::fabs(b_grouped[m])))
          << L << " loci, feature " << m;
  }
}

// Pools with read depths run four at a time in vector lanes; l, b and A
// must be, to the last bit, the sums of the groups taken one at a time in
// order (a missing value and unequal sizes break the blocks up), and a
// covariance that is not positive definite in one lane fails the whole.
TEST(MlLikelihood, LanesAreTheGroupsOneByOne) {
  std::mt19937_64 rng(5);
  const int L = 5, N = 11, M = feature_count(L);
  pool_data d = draw_pools(rng, family_by_hand(random_lambda(rng, L, 1.0), L), L, N, 30);
  d.pool_size[2] = 45;
  d.count[6 * L + 3] = missing;
  for (int e = 0; e < N * L; e++) d.depth.push_back(15.0 + static_cast<double>(rng() % 70));
  std::vector<ml_group> groups = sufficient_statistics(d);
  ASSERT_EQ(groups.size(), static_cast<std::size_t>(N));
  std::vector<double> p = family_by_hand(random_lambda(rng, L, 1.5), L), f(L, 0.0), P(L * L, 0.0);
  for (std::size_t h = 0; h < p.size(); h++)
    for (int j = 0; j < L; j++)
      for (int k = 0; k < L; k++)
        if (((h >> j) & 1) && ((h >> k) & 1)) P[j * L + k] += p[h];
  for (int j = 0; j < L; j++) f[j] = P[j * L + j];
  std::vector<double> b(M), A(M * M), b_sum(M, 0.0), A_sum(M * M, 0.0), b_one(M), A_one(M * M);
  double l = moment_log_likelihood(groups, f.data(), P.data(), L, b.data(), A.data()), l_sum = 0.0;
  for (const ml_group &g : groups) {
    std::vector<ml_group> one{g};
    l_sum = l_sum + moment_log_likelihood(one, f.data(), P.data(), L, b_one.data(), A_one.data());
    for (int m = 0; m < M; m++) b_sum[m] += b_one[m];
    for (int e = 0; e < M * M; e++) A_sum[e] += A_one[e];
  }
  EXPECT_EQ(l, l_sum);
  EXPECT_EQ(moment_log_likelihood(groups, f.data(), P.data(), L, nullptr), l);
  for (int m = 0; m < M; m++) EXPECT_EQ(b[m], b_sum[m]) << "feature " << m;
  for (int e = 0; e < M * M; e++) EXPECT_EQ(A[e], A_sum[e]) << "entry " << e;
  // P_01 far above both allele frequencies: no K is positive definite.
  P[1] = P[L] = 10.0;
  EXPECT_EQ(moment_log_likelihood(groups, f.data(), P.data(), L, b.data(), A.data()),
            -std::numeric_limits<double>::infinity());
}

// Reads far deeper than the pool add nothing: the depth model reduces to
// the plain one, and shallow reads widen the errors.
TEST(MlFit, DepthFarAboveThePoolIsThePlainModel) {
  std::mt19937_64 rng(8);
  int L = 4;
  std::vector<double> truth = family_by_hand(random_lambda(rng, L, 1.0), L);
  pool_data plain = draw_pools(rng, truth, L, 60, 40);
  pool_data deep = plain, shallow = plain;
  deep.depth.assign(plain.count.size(), 1e12);
  shallow.depth.assign(plain.count.size(), 40.0);
  ml_estimate a, b, c;
  fit_ml(plain, ml_options(), a);
  fit_ml(deep, ml_options(), b);
  fit_ml(shallow, ml_options(), c);
  EXPECT_NEAR(a.log_likelihood, b.log_likelihood, 1e-6 * std::fabs(a.log_likelihood));
  EXPECT_LT(total_variation(a.p, b.p), 1e-5);
  int M = feature_count(L);
  for (int j = 0; j < L; j++) EXPECT_GT(c.cov[j * M + j], 1.5 * a.cov[j * M + j]) << j;
}

// A locus fixed in every pool and two loci that always agree make C
// singular: the fit still ends with finite frequencies that put (almost) no
// weight where the data have none.
TEST(MlFit, SingularCovarianceGivesAnEstimate) {
  pool_data d;
  d.N = 5;
  d.L = 3;
  d.pool_size.assign(5, 20);
  d.count = {0, 13, 13, 0, 18, 18, 0, 11, 11, 0, 22, 22, 0, 16, 16};
  ml_estimate fit;
  fit_ml(d, ml_options(), fit);
  double total = 0.0, off = 0.0;
  for (long long h = 0; h < 8; h++) {
    ASSERT_TRUE(std::isfinite(fit.p[h]));
    total += fit.p[h];
    if ((h & 1) || ((h >> 1 & 1) != (h >> 2 & 1))) off += fit.p[h];
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_LT(off, 0.01);
  EXPECT_NEAR(fit.f[1], 80.0 / 200.0, 0.01);
  for (double se : fit.se) EXPECT_TRUE(std::isfinite(se));
}

// Recovery: a truth inside the family at 6 loci, 2,000 pools of 1,000.
// The pools' spread is all that tells the pair frequencies, so the error
// shrinks as 1/sqrt(pools) whatever their size: here the fit lands at TV
// 0.030 (0.013 with 8,000 pools, 0.007 with 32,000); the test asks for
// below 0.04, and that the fit's likelihood reaches the truth's, exceeding it
// by no more than a chi-square with M = 21 degrees of freedom does at
// 99.9 % (2 (l_fit - l_truth) <= 46.8).
TEST(MlStatistics, RecoversATruthInsideTheFamily) {
  std::mt19937_64 rng(2026);
  int L = 6, M = feature_count(L);
  std::vector<double> truth = family_by_hand(random_lambda(rng, L, 1.2), L);
  pool_data data = draw_pools(rng, truth, L, 2000, 1000);
  ml_estimate fit;
  fit_ml(data, ml_options(), fit);
  EXPECT_EQ(fit.stop, ml_converged);
  EXPECT_LT(total_variation(fit.p, truth), 0.04);
  std::vector<double> mu(M), scratch(1LL << L), f(L), P(L * L);
  feature_moments(mu.data(), truth.data(), scratch.data(), L);
  for (int j = 0; j < L; j++) f[j] = P[j * L + j] = mu[j];
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) P[j * L + k] = P[k * L + j] = mu[L + pair_feature(j, k)];
  double at_truth = moment_log_likelihood(sufficient_statistics(data), f.data(), P.data(), L, nullptr);
  EXPECT_GE(fit.log_likelihood, at_truth);
  EXPECT_LE(2.0 * (fit.log_likelihood - at_truth), 46.8);
}

// Coverage: 95 % intervals from the allele frequencies' standard errors and
// from se_D, over 120 data sets (6 loci, 100 pools of 50, a truth inside
// the family drawn per data set). Expected 95 %; with 720 allele and 1,800
// pair intervals (correlated within a data set) the accepted band is 90 to
// 98 %.
TEST(MlStatistics, IntervalsCoverTheTruth) {
  std::mt19937_64 rng(77);
  int L = 6, M = feature_count(L), sets = 120;
  long long allele_in = 0, allele_all = 0, pair_in = 0, pair_all = 0;
  for (int s = 0; s < sets; s++) {
    std::vector<double> truth = family_by_hand(random_lambda(rng, L, 1.2), L);
    std::vector<double> true_mu(M), scratch(1LL << L);
    feature_moments(true_mu.data(), truth.data(), scratch.data(), L);
    pool_data data = draw_pools(rng, truth, L, 100, 50);
    ml_estimate fit;
    fit_ml(data, ml_options(), fit);
    for (int j = 0; j < L; j++) {
      double se = std::sqrt(fit.cov[j * M + j]);
      allele_in += std::fabs(fit.f[j] - true_mu[j]) <= 1.96 * se;
      allele_all++;
    }
    for (int k = 0; k < L; k++)
      for (int j = 0; j < k; j++) {
        int at[3] = {j, k, L + pair_feature(j, k)};
        double v[3] = {-fit.f[k], -fit.f[j], 1.0}, var = 0.0;
        for (int x = 0; x < 3; x++)
          for (int y = 0; y < 3; y++) var += v[x] * v[y] * fit.cov[at[x] * M + at[y]];
        double D = fit.P[j * L + k] - fit.f[j] * fit.f[k];
        double true_D = true_mu[L + pair_feature(j, k)] - true_mu[j] * true_mu[k];
        pair_in += std::fabs(D - true_D) <= 1.96 * std::sqrt(var);
        pair_all++;
      }
  }
  double allele = static_cast<double>(allele_in) / allele_all;
  double pair = static_cast<double>(pair_in) / pair_all;
  EXPECT_GE(allele, 0.90);
  EXPECT_LE(allele, 0.98);
  EXPECT_GE(pair, 0.90);
  EXPECT_LE(pair, 0.98);
  std::printf("coverage: allele frequencies %.3f, D %.3f\n", allele, pair);
}

// Pools of very different sizes: a fit told the true sizes lands nearer the
// truth than one told they are all equal (their mean), which weighs the
// small pools' noisy counts as if they were large. 4 loci, 200 pools of
// alternately 10 and 300 individuals, a truth inside the family; with the
// true sizes the fit lands at TV 0.056 (the spread of the 100 large pools
// bounds it), with the mean size at 0.45; the test asks for below 0.08 and
// at least three times as far with the mean.
TEST(MlStatistics, PoolSizesCount) {
  std::mt19937_64 rng(41);
  int L = 4;
  std::vector<double> truth = family_by_hand(random_lambda(rng, L, 1.0), L);
  pool_data small = draw_pools(rng, truth, L, 100, 10), large = draw_pools(rng, truth, L, 100, 300);
  pool_data both;
  both.N = 200;
  both.L = L;
  for (int i = 0; i < 100; i++) {
    for (const pool_data *d : {&small, &large}) {
      both.pool_size.push_back(d->pool_size[i]);
      both.count.insert(both.count.end(), d->count.begin() + i * L, d->count.begin() + (i + 1) * L);
    }
  }
  pool_data equal = both;
  equal.pool_size.assign(200, 155);
  ml_options options;
  options.standard_errors = 0;
  ml_estimate told, untold;
  fit_ml(both, options, told);
  fit_ml(equal, options, untold);
  double near = total_variation(told.p, truth), far = total_variation(untold.p, truth);
  EXPECT_LT(near, 0.08);
  EXPECT_GT(far, 3.0 * near);
}

// The bytes of a fit do not depend on the threads.
TEST(MlFit, SameBitsForAnyThreadCount) {
  std::mt19937_64 rng(3);
  int L = 15;
  std::vector<double> truth = family_by_hand(random_lambda(rng, L, 0.6), L);
  pool_data data = draw_pools(rng, truth, L, 30, 20);
  ml_options options;
  options.max_iterations = 40;
  std::vector<ml_estimate> fits;
  for (int threads : {1, 2, 3}) {
    set_worker_threads(threads);
    set_fine_split(1);
    ml_estimate fit;
    fit_ml(data, options, fit);
    fits.push_back(fit);
    set_fine_split(0);
    stop_workers();
  }
  set_worker_threads(0);
  for (std::size_t t = 1; t < fits.size(); t++) {
    EXPECT_EQ(fits[t].iterations, fits[0].iterations);
    EXPECT_EQ(0, std::memcmp(fits[t].p.data(), fits[0].p.data(), sizeof(double) * fits[0].p.size()));
    EXPECT_EQ(0, std::memcmp(fits[t].se.data(), fits[0].se.data(), sizeof(double) * fits[0].se.size()));
  }
}

}  // namespace

namespace {

// The largest entry of the projected gradient of F = -l / N + ridge / 2
// |lambda|^2 at the fit's exponents, recomputed from the likelihood alone.
double first_order_gap(const pool_data &data, const ml_estimate &fit, double prior_sd) {
  std::vector<ml_group> groups = sufficient_statistics(data);
  int L = data.L, M = feature_count(L), pools = 0;
  for (const ml_group &g : groups) pools += g.pools;
  std::vector<double> dl(M);
  family_log_likelihood(groups, fit.lambda.data(), L, dl.data());
  double tau = std::isinf(prior_sd) ? 0.0 : 1.0 / (prior_sd * prior_sd);
  double most = 0.0;
  for (int m = 0; m < M; m++) {
    double g = -dl[m] / pools + (tau / pools + ml_settings.exponent_ridge) * fit.lambda[m];
    double x = fit.lambda[m];
    if ((x <= -lambda_bound && g > 0.0) || (x >= lambda_bound && g < 0.0)) g = 0.0;
    most = std::max(most, std::fabs(g));
  }
  return most;
}

// Seven pools of 10 at four loci whose maximum lies at the family's edge;
// a first-order fit once stopped here at -23.2835 and called it converged.
pool_data edge_fixture() {
  pool_data d;
  d.N = 7;
  d.L = 4;
  d.pool_size.assign(7, 10);
  d.count = {12, 7, 14, 15, 12, 5, 15, 16, 12, 7, 9, 17, 11, 6, 12, 17,
             10, 6, 12, 16, 10, 6, 8, 20, 8, 4, 11, 16};
  return d;
}

// Six pools of a billion at three loci: F is so large that its rounding
// hides every step long before the gradient is small.
pool_data beyond_precision() {
  std::mt19937_64 rng(0);
  int L = 3;
  pool_data d = draw_pools(rng, family_by_hand(random_lambda(rng, L, 1.0), L), L, 6, 50);
  for (int i = 0; i < d.N; i++) {
    d.pool_size[i] = 1000000000;
    for (int j = 0; j < L; j++)
      d.count[i * L + j] = std::floor(d.count[i * L + j] / 100.0 * 2e9 + 0.37 * i);
  }
  return d;
}

}  // namespace

// Each stop says what holds: converged only where the projected gradient,
// recomputed here, is within the tolerance; without the prior the fixture
// reaches the edge's maximum (-22.92430; the test asks for at least -22.93).
TEST(MlFit, EveryStopIsTold) {
  const double inf = std::numeric_limits<double>::infinity();
  struct stop_case {
    const char *name;
    pool_data data;
    long long cap;
    double prior_sd;
    ml_stop stop;
  };
  std::vector<stop_case> cases = {{"edge", edge_fixture(), 0, inf, ml_converged},
                                  {"edge, prior", edge_fixture(), 0, ml_settings.prior_sd, ml_converged},
                                  {"edge, strong prior", edge_fixture(), 0, 0.5, ml_converged},
                                  {"capped", edge_fixture(), 2, inf, ml_cap},
                                  {"precision", beyond_precision(), 0, inf, ml_stalled}};
  for (const stop_case &c : cases) {
    ml_options options;
    options.max_iterations = c.cap;
    options.prior_sd = c.prior_sd;
    ml_estimate fit;
    fit_ml(c.data, options, fit);
    EXPECT_EQ(fit.stop, c.stop) << c.name;
    double gap = first_order_gap(c.data, fit, c.prior_sd);
    EXPECT_NEAR(gap, fit.largest_gradient, 1e-6 * (1.0 + gap)) << c.name;
    if (c.stop == ml_converged) {
      EXPECT_LE(gap, ml_settings.gradient_tolerance) << c.name;
    } else {
      EXPECT_GT(fit.largest_gradient, ml_settings.gradient_tolerance) << c.name;
    }
    if (c.stop == ml_cap) {
      EXPECT_EQ(fit.iterations, 2) << c.name;
    }
  }
  ml_options plain;
  plain.prior_sd = inf;
  ml_estimate fit;
  fit_ml(edge_fixture(), plain, fit);
  EXPECT_GE(fit.log_likelihood, -22.93);
}

// The second start runs only where the first did not converge: the
// observer sees every start's iterations, the estimate those of the start
// it kept.
TEST(MlFit, SecondStartOnlyWhereTheFirstDidNotConverge) {
  struct start_case {
    const char *name;
    long long cap;
    int runs;  // starts the observer sees
  };
  for (const start_case &c : {start_case{"converged", 0, 1}, start_case{"capped", 3, 2}}) {
    long long seen = 0;
    ml_options options;
    options.max_iterations = c.cap;
    options.context = &seen;
    options.observer = [](void *context, long long iteration) {
      *static_cast<long long *>(context) = iteration;
    };
    ml_estimate fit;
    fit_ml(edge_fixture(), options, fit);
    EXPECT_EQ(seen, c.runs * fit.iterations) << c.name;
    EXPECT_EQ(fit.stop, c.cap > 0 ? ml_cap : ml_converged) << c.name;
  }
}

// The prior's point on the edge fixture, from the likelihood alone: central
// differences of l(lambda) - tau / 2 |lambda|^2 vanish there (within 1e-5 of
// l's size), it scores higher on that objective than the plain maximum, and
// it lies inside the family where the plain maximum runs towards the edge.
TEST(MlFit, PriorPointIsThePenalisedMaximum) {
  pool_data data = edge_fixture();
  std::vector<ml_group> groups = sufficient_statistics(data);
  int L = data.L, M = feature_count(L);
  for (double sd : {ml_settings.prior_sd, 2.0}) {
    double tau = 1.0 / (sd * sd);
    auto objective = [&](const std::vector<double> &lambda) {
      double sq = 0.0;
      for (double x : lambda) sq += x * x;
      return family_log_likelihood(groups, lambda.data(), L, nullptr) - 0.5 * tau * sq;
    };
    ml_options options;
    options.prior_sd = sd;
    ml_estimate at_prior, at_max;
    fit_ml(data, options, at_prior);
    options.prior_sd = std::numeric_limits<double>::infinity();
    fit_ml(data, options, at_max);
    ASSERT_EQ(at_prior.stop, ml_converged) << sd;
    const double h = 1e-5;
    for (int m = 0; m < M; m++) {
      std::vector<double> up = at_prior.lambda, down = at_prior.lambda;
      up[m] += h;
      down[m] -= h;
      EXPECT_NEAR((objective(up) - objective(down)) / (2.0 * h), 0.0, 1e-5 * 23.0) << sd << " " << m;
    }
    EXPECT_GT(objective(at_prior.lambda), objective(at_max.lambda) + 1e-3) << sd;
    EXPECT_LT(at_prior.log_likelihood, at_max.log_likelihood) << sd;
    double most_prior = 0.0, most_max = 0.0;
    for (int m = 0; m < M; m++) {
      most_prior = std::max(most_prior, std::fabs(at_prior.lambda[m]));
      most_max = std::max(most_max, std::fabs(at_max.lambda[m]));
    }
    EXPECT_LT(most_prior, 0.5 * most_max) << sd;
  }
}

// Data that say nothing (every value missing, or every locus fixed) give a
// finite table; no information at all gives unknown errors, not a fault.
TEST(MlFit, NoInformationIsNoFault) {
  pool_data none;
  none.N = 3;
  none.L = 2;
  none.pool_size = {10, 10, 10};
  none.count.assign(6, missing);
  none.depth.assign(6, 0.0);
  pool_data fixed = none;
  fixed.count.assign(6, 0.0);
  fixed.depth.assign(6, 30.0);
  for (const pool_data *d : {&none, &fixed}) {
    ml_estimate fit;
    fit_ml(*d, ml_options(), fit);
    double total = 0.0;
    for (double x : fit.p) {
      ASSERT_TRUE(std::isfinite(x));
      total += x;
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_EQ(fit.stop, ml_converged);
    if (d == &none) {
      EXPECT_NEAR(fit.p[0], 0.25, 1e-12);
      for (double se : fit.se) EXPECT_TRUE(std::isnan(se));
      EXPECT_TRUE(std::isnan(ml_se_D(fit.cov.data(), fit.f.data(), 2, 0, 1)));
    } else {
      EXPECT_GT(fit.p[0], 0.99);
    }
  }
}

// The eigen-decomposition behind the Newton step and the pseudo-inverses:
// A v = lambda v and orthonormal vectors, for random, diagonal and badly
// scaled symmetric matrices of the sizes windows and folders give.
TEST(MlLinearAlgebra, EigenDecompositionReconstructs) {
  std::mt19937_64 rng(9);
  for (int n : {1, 2, 3, 10, 36, 78, 136})
    for (int kind = 0; kind < 3; kind++) {
      std::vector<double> a(static_cast<std::size_t>(n) * n);
      for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
          double x = 2.0 * uniform(rng) - 1.0;
          if (kind == 1 && i != j) x = 0.0;
          if (kind == 2 && i < n / 2) x *= 1e-9;
          a[i * n + j] = a[j * n + i] = x;
        }
      std::vector<double> copy = a, values, vectors;
      symmetric_eigen(copy, n, values, vectors);
      double residual = 0.0, orthogonality = 0.0;
      for (int e = 0; e < n; e++)
        for (int r = 0; r < n; r++) {
          double s = 0.0, t = 0.0;
          for (int c = 0; c < n; c++) {
            s += a[r * n + c] * vectors[c * n + e];
            t += vectors[c * n + e] * vectors[c * n + r];
          }
          residual = std::max(residual, std::fabs(s - values[e] * vectors[r * n + e]));
          orthogonality = std::max(orthogonality, std::fabs(t - (e == r)));
        }
      EXPECT_LT(residual, 1e-12) << n << " kind " << kind;
      EXPECT_LT(orthogonality, 1e-12) << n << " kind " << kind;
    }
}

// Selection: 40 small studies (4 loci, 10 pools of 10) of weakly linked
// loci (pair exponents within +-0.3). The selected point keeps its
// log-likelihood within the drop (1) of the maximum, and at the drop's edge
// unless it is independence itself, and it lands nearer the truth than the
// maximum on average: measured 0.205 against 0.352 (seed 2024); the test
// asks for at least 0.05 nearer.
TEST(MlStatistics, SelectionKeepsOnlyTheLinkageTheDataSupport) {
  std::mt19937_64 rng(2024);
  int L = 4, M = feature_count(L), sets = 40;
  double tv_max = 0.0, tv_selected = 0.0;
  ml_options select;
  select.select_drop = 1.0;
  for (int s = 0; s < sets; s++) {
    std::vector<double> lambda = random_lambda(rng, L, 1.0);
    for (int m = L; m < M; m++) lambda[m] = 0.3 * lambda[m];
    std::vector<double> truth = family_by_hand(lambda, L);
    pool_data data = draw_pools(rng, truth, L, 10, 10);
    ml_estimate at_max, selected;
    fit_ml(data, ml_options(), at_max);
    fit_ml(data, select, selected);
    double drop = at_max.log_likelihood - selected.log_likelihood;
    EXPECT_GE(drop, -1e-9);
    EXPECT_LE(drop, 1.0 + 1e-9);
    double pairs = 0.0;
    for (int m = L; m < M; m++) pairs = std::max(pairs, std::fabs(selected.lambda[m]));
    if (pairs > 0.0) {
      EXPECT_GE(drop, 0.95) << "data set " << s;
    }
    tv_max += total_variation(at_max.p, truth) / sets;
    tv_selected += total_variation(selected.p, truth) / sets;
  }
  std::printf("selection: mean TV %.3f at the maximum, %.3f selected\n", tv_max, tv_selected);
  EXPECT_LE(tv_selected, tv_max - 0.05);
}
