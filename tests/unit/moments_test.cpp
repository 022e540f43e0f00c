// Means and covariances of the pooled allele counts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "normal.h"
#include "unit_support.h"

using unit::BitsEqual;
using unit::IntMatrix;
using unit::Matrix;

namespace {

struct moments {
  std::vector<double> mu;
  Matrix sigma;
};

// Both results start at -1.0, so an entry that pool_moments leaves unwritten fails the checks
// instead of passing as a plausible zero. The counts have one row per pool (N) and one column per
// locus (L).
moments pool_moments_of(const IntMatrix &counts, int L, int N) {
  moments m{std::vector<double>(L, -1.0), Matrix(L, L, -1.0)};
  pool_moments(m.mu.data(), m.sigma, counts, L, N);
  return m;
}

TEST(PoolMoments, SmallExampleIsExact) {
  // Pools (2, 10), (4, 6), (9, 2): means 5 and 6.
  IntMatrix counts = {{2, 10}, {4, 6}, {9, 2}};
  moments m = pool_moments_of(counts, 2, 3);
  EXPECT_EQ(m.mu[0], 5.0);
  EXPECT_EQ(m.mu[1], 6.0);
  // Deviations from the means are -3, -1, 4 at locus 0 and 4, 0, -4 at locus 1, and the divisor is
  // N - 1 = 2. That gives 13, 16 and -14. Every intermediate value is a small integer, so exact
  // comparison is justified.
  EXPECT_EQ(m.sigma[0][0], (9.0 + 1.0 + 16.0) / 2);
  EXPECT_EQ(m.sigma[1][1], (16.0 + 0.0 + 16.0) / 2);
  EXPECT_EQ(m.sigma[0][1], (-12.0 + 0.0 - 16.0) / 2);
  EXPECT_EQ(m.sigma[1][0], m.sigma[0][1]);
}

TEST(PoolMoments, CovarianceIsSymmetricToTheLastBit) {
  const int L = 5, N = 7;
  IntMatrix counts(N, L);
  // The remainder keeps each count within 0 to 200. With seven pools a mean is rarely a whole
  // number, so the products are rounded and a bitwise comparison of the two triangles has
  // something to detect.
  for (int j = 0; j < N; j++)
    for (int i = 0; i < L; i++) counts[j][i] = (37 * j * j + 11 * i * j + 5 * i + 3) % 201;
  moments m = pool_moments_of(counts, L, N);
  for (int a = 0; a < L; a++)
    for (int b = a + 1; b < L; b++) EXPECT_TRUE(BitsEqual(m.sigma[b][a], m.sigma[a][b]));
}

TEST(PoolMoments, OnePoolGivesItsCountsAndNaNCovariances) {
  IntMatrix counts = {{13, 0, 200}};
  moments m = pool_moments_of(counts, 3, 1);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(m.mu[i], counts[0][i]);
    // With one pool the deviations are 0 and so is the divisor N - 1, which makes each entry 0 /
    // 0.
    for (int b = 0; b < 3; b++) EXPECT_TRUE(std::isnan(m.sigma[i][b])) << i << "," << b;
  }
}

TEST(PoolMoments, NoPoolGivesNaNMeansAndNegativeZeroCovariances) {
  IntMatrix counts(1, 2);  // never read
  moments m = pool_moments_of(counts, 2, 0);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(std::isnan(m.mu[i]));
    // An empty sum of 0 divided by N - 1 = -1 gives -0.0. Only a bitwise comparison can tell it
    // from +0.0, since == treats them as equal.
    for (int b = 0; b < 2; b++) EXPECT_TRUE(BitsEqual(m.sigma[i][b], -0.0)) << i << "," << b;
  }
}

TEST(PoolMoments, ConstantLocusHasAZeroRowAndColumn) {
  IntMatrix counts = {{3, 77, 10}, {8, 77, 12}, {1, 77, 30}, {6, 77, 5}};
  moments m = pool_moments_of(counts, 3, 4);
  EXPECT_EQ(m.mu[1], 77.0);
  for (int k = 0; k < 3; k++) {
    // The mean 308 / 4 is exactly 77, so each deviation at this locus is 0 and so is each product
    // with it.
    EXPECT_EQ(m.sigma[1][k], 0.0) << k;
    EXPECT_EQ(m.sigma[k][1], 0.0) << k;
  }
  EXPECT_GT(m.sigma[0][0], 0.0);
}

// sigma[0][0] of the single column (0, 1, c), its squares formed by square().
template <typename Square>
double variance_of_three(int c, Square square) {
  // The mean is summed in column order and each square is added to the running sum in the same
  // order. The bitwise check at the end of the next test depends on this order of rounding.
  double mu = ((0.0 + 0) + 1 + c) / 3;
  double s = 0;
  const int column[3] = {0, 1, c};
  for (int v : column) s = square(v - mu) + s;
  return s / 2;
}

TEST(PoolMoments, SquaresComeFromThePowerFunction) {
  auto with_pow = [](double d) { return unit::library_pow(d, 2.0); };
  auto with_product = [](double d) { return d * d; };
  // Looks for the smallest count at which the two ways of squaring give different variances. With
  // a count where they agree, the final check could not tell them apart.
  int c = 1;
  while (c < 100000 && variance_of_three(c, with_pow) == variance_of_three(c, with_product)) c++;
  ASSERT_LT(c, 100000) << "no count found where pow(x, 2.0) and x * x differ";

  IntMatrix counts = {{0}, {1}, {c}};
  moments m = pool_moments_of(counts, 1, 3);
  EXPECT_TRUE(BitsEqual(m.sigma[0][0], variance_of_three(c, with_pow))) << "count " << c;
}

}  // namespace
