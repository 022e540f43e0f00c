// The haplotype ranges' linear programs against ranges worked out by hand,
// and the bootstrap's draws of pools.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ml.h"
#include "ml_bootstrap.h"
#include "ml_intervals.h"

namespace {

double uniform(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

std::vector<double> moments(const std::vector<double> &p, int L) {
  std::vector<double> mu(feature_count(L)), scratch(p.size());
  feature_moments(mu.data(), p.data(), scratch.data(), L);
  return mu;
}

// Three loci: the allele and pair frequencies leave one free direction,
// t = p_111, and p_h = a_h + s_h t with s_h = (-1)^(3 - |h|). The range of
// t is where every p_h >= 0, so each haplotype's range follows by hand.
// Rows: a distribution inside the simplex, one with zeros (the degenerate
// vertices), one with a locus fixed.
TEST(HaplotypeBounds, ThreeLociMatchTheirOneFreeDirection) {
  const std::vector<std::vector<double>> cases = {
      {0.20, 0.10, 0.05, 0.15, 0.12, 0.08, 0.18, 0.12},
      {0.40, 0.00, 0.00, 0.25, 0.00, 0.20, 0.15, 0.00},
      {0.30, 0.00, 0.25, 0.00, 0.35, 0.00, 0.10, 0.00},
  };
  for (const std::vector<double> &p : cases) {
    std::vector<double> mu = moments(p, 3), low(8), high(8);
    ASSERT_EQ(haplotype_bounds(mu.data(), mu.data(), 3, low.data(), high.data()), 0);
    double t = p[7], t_low = 0.0, t_high = 1.0;
    std::vector<double> a(8), s(8);
    for (int h = 0; h < 8; h++) {
      int ones = (h & 1) + ((h >> 1) & 1) + ((h >> 2) & 1);
      s[h] = (3 - ones) % 2 == 0 ? 1.0 : -1.0;
      a[h] = p[h] - s[h] * t;
      if (s[h] > 0) t_low = std::fmax(t_low, -a[h]);
      else t_high = std::fmin(t_high, a[h]);
    }
    for (int h = 0; h < 8; h++) {
      double lo = s[h] > 0 ? a[h] + t_low : a[h] - t_high;
      double hi = s[h] > 0 ? a[h] + t_high : a[h] - t_low;
      EXPECT_NEAR(low[h], lo, 1e-12) << h;
      EXPECT_NEAR(high[h], hi, 1e-12) << h;
    }
  }
}

// Two loci are determined by their moments; a box around them widens every
// range, and the widened ranges still hold the distribution. Four loci from
// random distributions: the pinned ranges hold p and lie within the boxed.
TEST(HaplotypeBounds, PinnedRangesHoldTheDistributionAndBoxesWidenThem) {
  std::vector<double> two = {0.5, 0.2, 0.1, 0.2}, mu = moments(two, 2), low(4), high(4);
  ASSERT_EQ(haplotype_bounds(mu.data(), mu.data(), 2, low.data(), high.data()), 0);
  for (int h = 0; h < 4; h++) {
    EXPECT_NEAR(low[h], two[h], 1e-12);
    EXPECT_NEAR(high[h], two[h], 1e-12);
  }
  // p_11 is the pair frequency itself: its range is the pair's side of the box
  std::vector<double> least = mu, most = mu;
  for (std::size_t k = 0; k < mu.size(); k++) {
    least[k] -= 0.02;
    most[k] += 0.02;
  }
  ASSERT_EQ(haplotype_bounds(least.data(), most.data(), 2, low.data(), high.data()), 0);
  EXPECT_NEAR(low[3], 0.18, 1e-12);
  EXPECT_NEAR(high[3], 0.22, 1e-12);
  std::mt19937_64 rng(8);
  for (int trial = 0; trial < 20; trial++) {
    const int L = 4, H = 16, M = feature_count(L);
    std::vector<double> p(H);
    double total = 0.0;
    for (double &x : p) total += x = uniform(rng) < 0.3 ? 0.0 : uniform(rng);
    for (double &x : p) x /= total;
    std::vector<double> m = moments(p, L), least(M), most(M), lo(H), hi(H), wide_lo(H), wide_hi(H);
    for (int k = 0; k < M; k++) {
      least[k] = m[k] - 0.02;
      most[k] = m[k] + 0.02;
    }
    ASSERT_EQ(haplotype_bounds(m.data(), m.data(), L, lo.data(), hi.data()), 0);
    ASSERT_EQ(haplotype_bounds(least.data(), most.data(), L, wide_lo.data(), wide_hi.data()), 0);
    for (int h = 0; h < H; h++) {
      EXPECT_LE(lo[h], p[h] + 1e-12);
      EXPECT_GE(hi[h], p[h] - 1e-12);
      EXPECT_LE(wide_lo[h], lo[h] + 1e-12);
      EXPECT_GE(wide_hi[h], hi[h] - 1e-12);
    }
  }
}

// A replicate's pool i is one whole pool of the data (size, counts and
// depths together); the draws depend on the seed and the replicate alone
// and reach every pool.
TEST(Bootstrap, DrawsWholePoolsFromTheSeedAndReplicate) {
  pool_data data;
  data.N = 5;
  data.L = 2;
  data.pool_size = {10, 20, 30, 40, 50};
  for (int i = 0; i < 5; i++) {
    data.count.insert(data.count.end(), {1.0 * i, 10.0 + i});
    data.depth.insert(data.depth.end(), {100.0 + i, 200.0 + i});
  }
  pool_data a, b, c;
  bootstrap_sample(data, 7, 3, a);
  bootstrap_sample(data, 7, 3, b);
  bootstrap_sample(data, 8, 3, c);
  EXPECT_EQ(a.count, b.count);
  EXPECT_NE(a.count, c.count);
  for (int i = 0; i < 5; i++) {
    int from = a.pool_size[i] / 10 - 1;
    EXPECT_EQ(a.count[2 * i], from);
    EXPECT_EQ(a.count[2 * i + 1], 10.0 + from);
    EXPECT_EQ(a.depth[2 * i], 100.0 + from);
    EXPECT_EQ(a.depth[2 * i + 1], 200.0 + from);
  }
  std::vector<int> seen(5, 0);
  for (int r = 0; r < 200; r++)
    for (int i = 0; i < 5; i++) seen[bootstrap_pool(1, r, i, 5)]++;
  for (int n : seen) EXPECT_GT(n, 150);  // 200 of 1000 expected
}

// Wilson's interval from the counts: an allele never seen still has an
// upper end, a missing value is left out, reads widen it, and a locus with
// no value has none.
TEST(AlleleIntervals, FromTheCountsTheyStandFor) {
  pool_data data;
  data.N = 3;
  data.L = 3;
  data.pool_size = {50, 50, 50};
  const double na = std::nan("");
  data.count = {0, 30, na, 0, 40, na, 0, na, na};
  std::vector<double> lower(3), upper(3);
  allele_intervals(data, lower.data(), upper.data());
  double z2 = interval_z * interval_z;
  EXPECT_EQ(lower[0], 0.0);
  EXPECT_NEAR(upper[0], z2 / (300.0 + z2), 1e-15);  // Wilson's at c = 0, n = 300
  double c = 70.0 / 200.0, n = 200.0, shrink = 1.0 + z2 / n;
  double centre = (c + z2 / (2 * n)) / shrink;
  double half = interval_z / shrink * std::sqrt(c * (1 - c) / n + z2 / (4 * n * n));
  EXPECT_NEAR(lower[1], centre - half, 1e-15);
  EXPECT_NEAR(upper[1], centre + half, 1e-15);
  EXPECT_TRUE(std::isnan(lower[2]) && std::isnan(upper[2]));
  data.depth.assign(9, 100.0);  // as many reads as copies: half the information
  std::vector<double> read_lower(3), read_upper(3);
  allele_intervals(data, read_lower.data(), read_upper.data());
  EXPECT_NEAR(read_upper[0], z2 / (150.0 + z2), 1e-15);
  EXPECT_LT(read_lower[1], lower[1]);
  EXPECT_GT(read_upper[1], upper[1]);
}

}  // namespace

namespace {

// A refit of the same data from the fit's own exponents is its one start:
// it ends where the fit ended, at once.
TEST(Bootstrap, RefitFromTheEstimateStaysThere) {
  pool_data data;
  data.N = 12;
  data.L = 3;
  data.pool_size.assign(12, 30);
  std::mt19937_64 rng(4);
  for (int i = 0; i < 12; i++) {
    double u = uniform(rng);
    for (int j = 0; j < 3; j++) data.count.push_back(std::floor(60.0 * (0.2 + 0.5 * u * (j + 1) / 3.0)));
  }
  ml_estimate fit, again;
  fit_ml(data, ml_options(), fit);
  ml_options from;
  from.start = fit.lambda.data();
  fit_ml(data, from, again);
  EXPECT_GT(fit.iterations, 3);  // so that a start left unused would show
  EXPECT_LE(again.iterations, 1);
  for (std::size_t h = 0; h < fit.p.size(); h++) EXPECT_NEAR(again.p[h], fit.p[h], 1e-9);
}

}  // namespace
