// The normal-approximation stage against the reference transcription: the
// shrunk moments, the baseline and shifted exponents and the first-stage
// weights, bit for bit on a table of shapes.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "normal.h"
#include "parallel.h"
#include "reference.h"
#include "unit_support.h"

using unit::BitsEqual;
using unit::IntMatrix;
using unit::Matrix;

namespace {

// One data set and the moments computed from it. counts has a row for each of the N pools and a
// column for each of the L loci, and sigma is L x L.
struct moments {
  int L, N, n;
  IntMatrix counts;
  std::vector<double> mu;
  Matrix sigma;
};

// Builds the inputs of the later stages from the reference's moments, not the product's, so a
// wrong pool_moments fails its own test and does not disturb the ones that start from here. The
// same shape and seed are meant to give the same data set.
moments moments_of(unit::shape s, unsigned seed) {
  moments m{s.L, s.N, s.n, unit::generated_counts(s.N, s.L, s.n, seed), std::vector<double>(s.L),
            Matrix(s.L, s.L)};
  reference::pool_moments(m.mu.data(), m.sigma, m.counts, s.L, s.N);
  return m;
}

TEST(PoolMoments, AgreeWithTheReference) {
  for (const unit::shape &s : unit::stage_shapes) {
    SCOPED_TRACE(testing::Message() << "L=" << s.L << " N=" << s.N);
    IntMatrix counts = unit::generated_counts(s.N, s.L, s.n, 3);
    // The product's outputs start at -1, so an entry it never writes shows up as a difference.
    std::vector<double> mu(s.L, -1), expected_mu(s.L);
    Matrix sigma(s.L, s.L, -1), expected_sigma(s.L, s.L);
    pool_moments(mu.data(), sigma, counts, s.L, s.N);
    reference::pool_moments(expected_mu.data(), expected_sigma, counts, s.L, s.N);
    EXPECT_TRUE(unit::same_bits(mu, expected_mu));
    EXPECT_TRUE(unit::same_bits(sigma, expected_sigma));
  }
}

TEST(ShrinkMoments, AgreeWithTheReferenceAndFactorTheSizeOfBothAlleleCopies) {
  for (const unit::shape &s : unit::stage_shapes) {
    SCOPED_TRACE(testing::Message() << "L=" << s.L << " n=" << s.n);
    moments m = moments_of(s, 11);
    std::vector<double> mu_star(s.L), mu_copy(s.L), expected(s.L);
    Matrix sigma_star(s.L, s.L, -1), sigma_copy(s.L, s.L), expected_sigma(s.L, s.L);
    // The two calls differ in shape: the reference also fills mu_copy and sigma_copy ahead of the
    // shrunk values. Those two are only there to be passed and are not compared.
    shrink_moments(mu_star.data(), sigma_star, m.mu.data(), m.sigma, s.L, s.n);
    reference::shrink_moments(mu_copy.data(), expected.data(), sigma_copy, expected_sigma,
                              m.mu.data(), m.sigma, s.L, s.n);
    EXPECT_TRUE(unit::same_bits(mu_star, expected));
    EXPECT_TRUE(unit::same_bits(sigma_star, expected_sigma));
  }
  // n = 1 halves (s = 1 - 1/2), n = 210 takes 1/420 off.
  struct factor_case {
    int n;
    double s;
  };
  // With s = 1 - 1/(2n), n = 1 turns a mean of 8 into 4 and a variance of 4 into 2. A factor of 1
  // - 1/n would give 0 for both, so this case tells the two apart.
  for (factor_case c : {factor_case{1, 0.5}, factor_case{210, 1.0 - 1.0 / 420}}) {
    const double mu[1] = {8};
    Matrix sigma = {{4}}, sigma_star(1, 1);
    double mu_star[1];
    shrink_moments(mu_star, sigma_star, mu, sigma, 1, c.n);
    EXPECT_TRUE(BitsEqual(mu_star[0], c.s * 8)) << "n=" << c.n;
    EXPECT_TRUE(BitsEqual(sigma_star[0][0], c.s * 4)) << "n=" << c.n;
  }
}

TEST(BaselineExponents, AgreeWithTheReference) {
  for (const unit::shape &s : unit::stage_shapes) {
    SCOPED_TRACE(testing::Message() << "L=" << s.L << " N=" << s.N);
    moments m = moments_of(s, 5);
    std::vector<double> out(s.N, -1), expected(s.N);
    // Both functions write one exponent per pool, hence vectors of length N.
    baseline_exponents(out.data(), m.mu.data(), m.sigma, m.counts, s.L, s.N);
    reference::baseline_exponents(expected.data(), m.mu.data(), m.sigma, m.counts, s.L, s.N);
    EXPECT_TRUE(unit::same_bits(out, expected));
  }
}

// One locus, worked by hand: -1/2 d^2 / S with d the count less the mean.
TEST(BaselineExponents, OneLocusIsMinusHalfTheSquaredDeviationOverTheVariance) {
  IntMatrix counts = {{3}, {7}, {5}};
  const double mu[1] = {5};
  Matrix sigma = {{4}};
  double out[3];
  baseline_exponents(out, mu, sigma, counts, 1, 3);
  EXPECT_EQ(out[0], -0.5);
  EXPECT_EQ(out[1], -0.5);
  // A count equal to the mean gives d = 0 and so -1/2 * 0 / 4 = -0.0. EXPECT_EQ would take 0.0 for
  // the same value; the comparison of bits also pins the sign.
  EXPECT_TRUE(BitsEqual(out[2], -0.0));
}

TEST(ShiftedExponents, AgreeWithTheReferenceForEveryPoolAndHaplotype) {
  for (const unit::shape &s : unit::stage_shapes) {
    SCOPED_TRACE(testing::Message() << "L=" << s.L << " N=" << s.N);
    moments m = moments_of(s, 9);
    int H = reference::power_of_two(s.L);
    std::vector<double> mu_copy(s.L), mu_star(s.L);
    Matrix sigma_copy(s.L, s.L), sigma_star(s.L, s.L), inverse(s.L, s.L), expected(H, s.N);
    reference::shrink_moments(mu_copy.data(), mu_star.data(), sigma_copy, sigma_star,
                              m.mu.data(), m.sigma, s.L, s.n);
    // pool_shifted_exponents takes the inverse of the shrunk matrix, while the reference is handed
    // sigma_star itself. The inverse can therefore be formed only after shrink_moments has filled
    // sigma_star.
    reference::invert_matrix(sigma_star, inverse, s.L);
    IntMatrix hap(s.L, H);
    reference::fill_haplotype_table(hap, s.L, H);
    reference::shifted_exponents(expected, mu_star.data(), sigma_star, m.counts, hap, s.L, s.N);
    // prefix is working space of (L + 1) * L values. It is shared by all pools of a shape, so what
    // one pool leaves there must not affect the next.
    std::vector<double> out(H), prefix((s.L + 1) * s.L);
    for (int l = 0; l < s.N; l++) {
      // One call fills the exponents of all H haplotypes for a single pool, which is one column of
      // expected, where rows are haplotypes.
      pool_shifted_exponents(out.data(), prefix.data(), m.counts[l], mu_star.data(), inverse,
                             s.L);
      for (int h = 0; h < H; h++)
        ASSERT_TRUE(BitsEqual(out[h], expected[h][l])) << "pool " << l << " haplotype " << h;
    }
  }
}

// Haplotype 0 leaves the counts as they are; haplotype 1 takes one allele
// off locus 0. With mu_star = counts the deviations are 0 and -1.
TEST(ShiftedExponents, HaplotypeAllelesComeOffTheCounts) {
  const int counts[2] = {10, 20};
  const double mu_star[2] = {10, 20};
  Matrix inverse = {{0.5, 0}, {0, 0.25}};
  double out[4], prefix[6];
  // Bit l of the haplotype index takes one allele off locus l, so index 3 changes both. Its
  // exponent is -1/2 * (0.5 * 1 + 0.25 * 1) = -0.375, the sum of those for 1 and 2 because the
  // inverse is diagonal.
  pool_shifted_exponents(out, prefix, counts, mu_star, inverse, 2);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], -0.25);   // d = (-1, 0)
  EXPECT_EQ(out[2], -0.125);  // d = (0, -1)
  EXPECT_EQ(out[3], -0.375);  // d = (-1, -1)
}

TEST(FirstStageEstimate, AgreesWithTheReferenceForAnyThreadCount) {
  // Beyond the table, 12 to 14 loci: the first stage cuts the haplotypes into
  // tiles of 11 loci, so these take two, four and eight tiles, and a weight
  // put back from the wrong tile shows only with more than two.
  std::vector<unit::shape> shapes(std::begin(unit::stage_shapes), std::end(unit::stage_shapes));
  // These shapes have 4096, 8192 and 16384 haplotypes.
  shapes.insert(shapes.end(), {{12, 16, 40}, {13, 16, 40}, {14, 16, 30}});
  for (const unit::shape &s : shapes) {
    moments m = moments_of(s, 13);
    int H = reference::power_of_two(s.L);
    std::vector<double> expected_Rh(H), expected_q0(H);
    // The reference runs once per shape, outside the loop over thread counts, so each count is
    // held to the same expected arrays.
    reference::first_stage_estimate(expected_Rh.data(), expected_q0.data(), s.L, m.counts, s.N,
                                    s.n, m.mu.data(), m.sigma);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "L=" << s.L << " N=" << s.N << " n=" << s.n << ", "
                                      << threads << " threads");
      unit::use_threads(threads);
      // Fresh arrays for each thread count keep the weights of the first run from passing for
      // those of the second.
      std::vector<double> Rh(H, -1), q0(H, -1);
      first_stage_estimate(Rh.data(), q0.data(), s.L, m.counts, s.N, s.n, m.mu.data(), m.sigma);
      EXPECT_TRUE(unit::same_bits(Rh, expected_Rh));
      EXPECT_TRUE(unit::same_bits(q0, expected_q0));
    }
  }
  unit::use_threads(0);
}

}  // namespace
