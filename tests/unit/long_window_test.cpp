// Long windows: the candidate join on small lists with known chains, the
// candidate likelihood's gradient and information against differences, and
// the fit's recovery of a known truth (fixed seeds; thresholds stated).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "long_window.h"

namespace {

const double missing = std::numeric_limits<double>::quiet_NaN();

// Five candidates over 6 loci, and pools of three sizes, one value missing.
const std::vector<std::uint64_t> six_loci = {0x00, 0x3f, 0x07, 0x38, 0x15};
const std::vector<double> six_freq = {0.3, 0.25, 0.2, 0.15, 0.1};

pool_data six_pools(int with_depth) {
  pool_data d;
  d.N = 4;
  d.L = 6;
  d.pool_size = {10, 25, 40, 10};
  d.count = {5, 6, 7, 12, 11, 9, 20, 18, 22, 15, missing, 14,
             30, 35, 33, 25, 28, 31, 8, 4, 6, 7, 9, 5};
  if (with_depth)
    for (int e = 0; e < 24; e++) d.depth.push_back(20 + 7 * (e % 9));
  return d;
}

TEST(LongFit, GradientMatchesCentralDifferences) {
  for (int with_depth : {0, 1}) {
    pool_data d = six_pools(with_depth);
    std::vector<ml_group> groups = sufficient_statistics(d);
    std::vector<double> g(5), p = six_freq;
    candidate_group_log_likelihood(groups, d.L, six_loci, p.data(), g.data());
    for (int k = 0; k < 5; k++) {
      double h = 1e-6, keep = p[k];
      p[k] = keep + h;
      double up = candidate_group_log_likelihood(groups, d.L, six_loci, p.data(), nullptr);
      p[k] = keep - h;
      double down = candidate_group_log_likelihood(groups, d.L, six_loci, p.data(), nullptr);
      p[k] = keep;
      EXPECT_NEAR(g[k], (up - down) / (2 * h), 1e-5 * (1 + std::fabs(g[k]))) << with_depth << " " << k;
    }
  }
}

// Where the pools' sums equal their expectations (S1 = n m f, R = n K),
// the observed information in p is the expected one: the information
// must match minus the Hessian from differences of the gradient.
TEST(LongFit, InformationIsMinusTheHessianAtExpectedData) {
  const int L = 6, K = 5;
  for (int with_depth : {0, 1}) {
    ml_group g;
    g.loci = {0, 1, 2, 3, 4, 5};
    g.m = 60;
    g.pools = 7;
    g.log_m_sum = g.pools * L * std::log(g.m);
    std::vector<double> f(L, 0.0), P(L * L, 0.0);
    for (int k = 0; k < K; k++)
      for (int a = 0; a < L; a++) {
        int xa = (six_loci[k] >> a) & 1;
        f[a] += six_freq[k] * xa;
        for (int c = 0; c < L; c++) P[a * L + c] += six_freq[k] * xa * ((six_loci[k] >> c) & 1);
      }
    if (with_depth) g.depth_w = {0.5, 1.2, 2.0, 0.8, 1.5, 0.3};
    g.s1.resize(L);
    g.s2.resize(L * L);
    for (int a = 0; a < L; a++) {
      g.s1[a] = g.pools * g.m * f[a];
      for (int c = 0; c < L; c++) {
        double Kac = P[a * L + c] - f[a] * f[c];
        if (a == c) Kac += 1.0 / (12 * g.m) + (with_depth ? g.depth_w[a] * f[a] * (1 - f[a]) : 0.0);
        g.s2[a * L + c] = g.pools * Kac + g.pools * g.m * f[a] * f[c];
      }
    }
    std::vector<ml_group> groups = {g};
    std::vector<double> I, p = six_freq, up(K), down(K);
    candidate_information(groups, L, six_loci, p.data(), I);
    for (int k = 0; k < K; k++) {
      double h = 1e-6, keep = p[k];
      p[k] = keep + h;
      candidate_group_log_likelihood(groups, L, six_loci, p.data(), up.data());
      p[k] = keep - h;
      candidate_group_log_likelihood(groups, L, six_loci, p.data(), down.data());
      p[k] = keep;
      for (int c = 0; c < K; c++) {
        double hessian = (up[c] - down[c]) / (2 * h);
        EXPECT_NEAR(I[c * K + k], -hessian, 1e-4 * (1 + std::fabs(hessian))) << with_depth << " " << c << " " << k;
      }
    }
  }
}

// The observed information, on data of any residuals (pools of three sizes
// with a missing value, with and without read depths), must be minus the
// Hessian from differences of the gradient.
TEST(LongFit, ObservedInformationIsMinusTheHessian) {
  for (int with_depth : {0, 1}) {
    pool_data d = six_pools(with_depth);
    std::vector<ml_group> groups = sufficient_statistics(d);
    std::vector<double> I, p = six_freq, up(5), down(5);
    candidate_information(groups, d.L, six_loci, p.data(), I, 1);
    for (int k = 0; k < 5; k++) {
      double h = 1e-6, keep = p[k];
      p[k] = keep + h;
      candidate_group_log_likelihood(groups, d.L, six_loci, p.data(), up.data());
      p[k] = keep - h;
      candidate_group_log_likelihood(groups, d.L, six_loci, p.data(), down.data());
      p[k] = keep;
      for (int c = 0; c < 5; c++) {
        double hessian = (up[c] - down[c]) / (2 * h);
        EXPECT_NEAR(I[c * 5 + k], -hessian, 1e-4 * (1 + std::fabs(hessian))) << with_depth << " " << c << " " << k;
      }
    }
  }
}

candidate_list child(int start, int width, std::vector<std::uint64_t> h, std::vector<double> f) {
  candidate_list c;
  c.start = start;
  c.width = width;
  c.haplotypes = std::move(h);
  c.frequency = std::move(f);
  return c;
}

// Two children sharing SNPs 2 and 3: each chain takes the second child's
// haplotypes that agree there, scored by the first's frequency times the
// second's conditional one; a haplotype below the seeds' threshold enters
// no chain, and an extension below the join's is dropped.
TEST(LongJoin, ChainsAgreeOnTheSharedSnps) {
  struct join_case {
    const char *what;
    std::vector<candidate_list> children;
    std::vector<std::uint64_t> haplotypes;
    std::vector<double> score;
  };
  const join_case cases[] = {
      {"overlap of two",
       {child(0, 4, {0x3, 0xc}, {0.6, 0.4}),
        child(2, 4, {0x0, 0x3, 0xf, 0x1}, {0.3, 0.4, 0.2, 0.1})},
       {0x03, 0x0c, 0x3c},
       {0.6, 0.4 * 0.4 / 0.6, 0.4 * 0.2 / 0.6}},
      {"a rare seed and a rare join",
       {child(0, 4, {0x3, 0xc, 0x5}, {0.595, 0.4, 0.005}),
        child(2, 4, {0x0, 0x3, 0xf}, {0.3, 0.699, 0.001 + 0.0})},
       {0x03, 0x0c},
       {0.595, 0.4 * 0.699 / 0.699}},
  };
  for (const join_case &c : cases) {
    std::vector<std::uint64_t> h;
    std::vector<double> score;
    join_candidates(c.children, h, score);
    ASSERT_EQ(h.size(), c.haplotypes.size()) << c.what;
    for (std::size_t k = 0; k < h.size(); k++) {
      EXPECT_EQ(h[k], c.haplotypes[k]) << c.what << " " << k;
      EXPECT_NEAR(score[k], c.score[k], 1e-15) << c.what << " " << k;
    }
  }
}

// Pools drawn from six haplotypes over 20 SNPs (sizes 20 to 100, read
// depths 30 to 90, some values missing); the fit from equal frequencies on
// the true list must land within TV 0.05 of the truth (measured: see the
// assertion's message), and its log-likelihood must be that of every pool.
TEST(LongFit, RecoversATruthFromItsOwnList) {
  const int L = 20, N = 60;
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> truth_h;
  for (int k = 0; k < 6; k++) truth_h.push_back(rng() & ((1ULL << L) - 1));
  std::vector<double> truth = {0.35, 0.25, 0.15, 0.12, 0.08, 0.05};
  pool_data d;
  d.N = N;
  d.L = L;
  std::discrete_distribution<int> pick(truth.begin(), truth.end());
  for (int i = 0; i < N; i++) {
    int n = 20 + 40 * (i % 3);
    d.pool_size.push_back(n);
    std::vector<int> alt(L, 0);
    for (int c = 0; c < 2 * n; c++) {
      std::uint64_t h = truth_h[pick(rng)];
      for (int j = 0; j < L; j++) alt[j] += (h >> j) & 1;
    }
    for (int j = 0; j < L; j++) {
      int depth = 30 + static_cast<int>(rng() % 61);
      std::binomial_distribution<int> reads(depth, alt[j] / (2.0 * n));
      int a = reads(rng);
      int gone = (i * L + j) % 37 == 0;
      d.count.push_back(gone ? missing : 2.0 * n * a / depth);
      d.depth.push_back(gone ? missing : depth);
    }
  }
  long_fit fit;
  fit_candidates(d, truth_h, nullptr, 1, fit);
  double tv = 0.0;
  for (int k = 0; k < 6; k++) tv += 0.5 * std::fabs(fit.p[k] - truth[k]);
  EXPECT_LT(tv, 0.05) << "TV " << tv;
  EXPECT_EQ(fit.stop, ml_converged);
  for (double se : fit.se) EXPECT_TRUE(se > 0.0 && se < 0.1) << se;
  std::vector<ml_group> all = sufficient_statistics(d);
  EXPECT_EQ(fit.log_likelihood, moment_log_likelihood(all, fit.f.data(), fit.P.data(), L, nullptr));
}

}  // namespace
