// Constraint rows and targets of the refinement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "maxent.h"
#include "reference.h"
#include "unit_support.h"

using unit::IntMatrix;
using unit::Matrix;

namespace {

// What one build returned, with the rows expanded to a full matrix so tests can index them by row
// and haplotype.
struct constraints {
  int status;
  Matrix bsj;  // rows as the requirements and the weights describe them
  std::vector<double> ks;
};

constraints build(int L, int n, const std::vector<double> &Rh_hat, const std::vector<double> &mu,
                  const Matrix &sigma) {
  int M = constraint_count(L), H = power_of_two(L);
  // The fill values are ones no test expects, so an entry that build_constraints leaves unwritten
  // shows up in a comparison.
  std::vector<double> r(H, -99.0), ks(M, -99.0);
  std::vector<long long> required(M, -1);
  int status = build_constraints(r.data(), ks.data(), L, n, Rh_hat.data(), mu.data(), sigma);
  // The rows are not returned directly: they are rebuilt from the per-haplotype values in r and
  // the required loci of each row.
  constraint_requirements(required.data(), unit::pair_table(L), L);
  return {status, unit::constraint_rows(r, required, L), ks};
}

void expect_row(const constraints &c, int row, std::vector<double> entries, double target) {
  for (std::size_t m = 0; m < entries.size(); m++)
    EXPECT_EQ(c.bsj[row][m], entries[m]) << "row " << row << " haplotype " << m;
  EXPECT_EQ(c.ks[row], target) << "target of row " << row;
}

// With n = 10 a locus target is mu / 20, so 6 gives 0.3 and 4 gives 0.2. The pair target is 6 * 4
// / 400 + 2 / 20 = 0.16. Row entries are reciprocal weights, 1 / 0.5 = 2 for haplotype 0, kept
// only where the haplotype carries the required loci; the last row is all ones.
TEST(BuildConstraints, TwoLoci) {
  Matrix sigma = {{5, 2}, {99, 7}};  // only the upper triangle is read
  constraints c = build(2, 10, {0.5, 0.25, 3, 4}, {6, 4}, sigma);
  ASSERT_EQ(c.status, 0);
  const double r2 = 1.0 / 3;
  expect_row(c, 0, {2, 4, r2, 0.25}, 1.0);
  expect_row(c, 1, {0, 4, 0, 0.25}, 0.3);
  expect_row(c, 2, {0, 0, r2, 0.25}, 0.2);
  expect_row(c, 3, {0, 0, 0, 0.25}, 0.16);
  expect_row(c, 4, {1, 1, 1, 1}, 1.0);
}

// Three rows remain for L = 1: all haplotypes, the single locus with target 7 / 20 = 0.35, and the
// row of ones.
TEST(BuildConstraints, OneLocusHasNoPairRows) {
  Matrix sigma = {{3}};
  constraints c = build(1, 10, {0.5, 0.125}, {7}, sigma);
  ASSERT_EQ(c.status, 0);
  ASSERT_EQ(c.ks.size(), 3u);
  expect_row(c, 0, {2, 8}, 1.0);
  expect_row(c, 1, {0, 8}, 0.35);
  expect_row(c, 2, {1, 1}, 1.0);
}

TEST(BuildConstraints, PairRowsFollowThePairTable) {
  Matrix sigma = {{0, 3, 5}, {-1, 0, 7}, {-1, -1, 0}};
  std::vector<double> mu = {20, 40, 60};
  // Unit weights make the entries plain 0 or 1, so only the choice of haplotypes is tested.
  constraints c = build(3, 10, std::vector<double>(8, 1.0), mu, sigma);
  ASSERT_EQ(c.status, 0);
  const int pair[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int t = 0; t < 3; t++) {
    int a = pair[t][0], b = pair[t][1];
    // Pair rows start at 1 + L = 4. Pair 1 is loci 0 and 2, so row 5 has ones at haplotypes 5 and
    // 7 and target 20 * 60 / 400 + 5 / 20 = 3.25.
    for (int m = 0; m < 8; m++)
      EXPECT_EQ(c.bsj[4 + t][m], ((m >> a) & 1) && ((m >> b) & 1) ? 1.0 : 0.0) << t << "," << m;
    EXPECT_EQ(c.ks[4 + t], (mu[a] * mu[b]) / 400.0 + sigma[a][b] / 20.0) << "pair " << t;
  }
}

TEST(BuildConstraints, WeightsBelowOneMillionthNaNOrInfiniteRefuseTheBuild) {
  const double inf = std::numeric_limits<double>::infinity();
  const double big = std::numeric_limits<double>::max();
  struct weight_case {
    const char *name;
    double weight, last;  // haplotype 2, and haplotype 3 after it
    int status;
  };
  // Status 1 takes precedence over 3, even when the infinite weight comes before the small one.
  // The last case has only finite weights, but their sum overflows to infinity.
  const weight_case cases[] = {
      {"exactly 1e-6", 1e-6, 1, 0},
      {"just below", std::nextafter(1e-6, 0.0), 1, 1},
      {"zero", 0.0, 1, 1},
      {"negative", -1.0, 1, 1},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 1, 1},
      {"infinite", inf, 1, 3},
      {"below 1e-6 after an infinite one", inf, 0.0, 1},
      {"the largest double", big, 1, 0},
      {"finite weights whose sum is infinite", big, big, 3},
  };
  Matrix sigma = {{1, 0}, {0, 1}};
  for (const weight_case &w : cases) {
    constraints c = build(2, 10, {1, 1, w.weight, w.last}, {6, 4}, sigma);
    EXPECT_EQ(c.status, w.status) << w.name;
    // Haplotype 2 carries locus 1 only, so its reciprocal weight appears in row 0 and in row 2.
    if (w.weight == 1e-6) {
      EXPECT_EQ(c.bsj[0][2], 1e6) << w.name;
      EXPECT_EQ(c.bsj[2][2], 1e6) << w.name;
    }
  }
}

TEST(BuildConstraints, AgreesWithTheReferenceBitForBit) {
  for (int L = 1; L <= 9; L++) {
    int M = constraint_count(L), H = power_of_two(L);
    int n = 37 + L;
    std::vector<double> Rh_hat(H), mu(L);
    Matrix sigma(L, L);
    // These weights stay between 0.1 and 0.9, far above the limit of 1e-6, so the build is not
    // refused.
    for (int g = 0; g < H; g++) Rh_hat[g] = 0.5 + 0.4 * std::sin(1.0 + g);
    for (int a = 0; a < L; a++) {
      mu[a] = 10 + 7.3 * a;
      // sigma is deliberately not symmetric, so reading the wrong triangle would change the
      // targets.
      for (int b = 0; b < L; b++) sigma[a][b] = std::cos(1.0 + a + 3 * b);
    }
    constraints c = build(L, n, Rh_hat, mu, sigma);
    ASSERT_EQ(c.status, 0);
    // L = 1 has no pairs, yet the table still gets one row so that it is not empty.
    IntMatrix hap(L, H), pairs(pair_count(L) > 0 ? pair_count(L) : 1, 2);
    reference::fill_haplotype_table(hap, L, H);
    reference::build_pair_index(pairs, L);
    Matrix bsj(M, H);
    std::vector<double> ks(M);
    reference::build_constraints(bsj, ks.data(), L, n, hap, Rh_hat.data(), pairs, mu.data(), sigma);
    EXPECT_TRUE(unit::same_bits(c.bsj, bsj)) << "L=" << L;
    EXPECT_TRUE(unit::same_bits(c.ks, ks)) << "L=" << L;
  }
}

}  // namespace
