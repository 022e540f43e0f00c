// Tilted distribution, its guarded normalisation, and the dual gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "maxent.h"
#include "reference.h"
#include "unit_support.h"

using unit::BitsEqual;
using unit::IntMatrix;
using unit::Matrix;

namespace {

std::vector<double> normalized(const std::vector<double> &x) {
  std::vector<double> out(x.size(), -1.0);
  unit::product_normalized_exp(x.data(), static_cast<int>(x.size()), out.data());
  return out;
}

TEST(NormalizedExp, EqualEntriesShareTheMassEvenly) {
  for (int count : {1, 2, 3, 4, 5, 8}) {
    std::vector<double> out = normalized(std::vector<double>(count, 123.25));
    for (int i = 0; i < count; i++) EXPECT_EQ(out[i], 1.0 / count) << count << " entries";
  }
}

TEST(NormalizedExp, LogThreeGivesOneQuarterAndThreeQuarters) {
  std::vector<double> out = normalized({0, std::log(3.0)});
  EXPECT_EQ(out[0], 0.25);
  EXPECT_EQ(out[1], 0.75);
}

TEST(NormalizedExp, EntriesFarBelowTheLargestAreClampedAt250) {
  std::vector<double> out = normalized({-400, 0});
  // The first entry is shifted to -250, never to -400, and weighs exp(-250).
  const double w = unit::library_exp(-250.0);
  double S = (0.0 + w) + 1.0, r = 1.0 / S;
  double T = (0.0 + w * r) + 1.0 * r;
  EXPECT_TRUE(BitsEqual(out[0], w * r / T));
  EXPECT_TRUE(BitsEqual(out[1], 1.0 * r / T));
  EXPECT_GT(out[0], 2.6e-109);

  // The clamp acts below -250 only, on the shifted values.
  out = normalized({49.5, 300, 50, 299.5});
  EXPECT_TRUE(BitsEqual(out[0], out[2])) << "-250.5 is raised to -250";
  EXPECT_NE(out[3], out[0]);
}

// Generated exponents with a wide spread (many entries clamped), ties, a
// single entry, and values that are not finite.
TEST(NormalizedExp, AgreesWithTheReferenceOnGeneratedExponents) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int count : {1, 2, 7, 8, 64, 1000, 5000}) {
    for (unsigned seed = 0; seed < 5; seed++) {
      std::vector<double> x(count);
      double spread = seed == 0 ? 1.0 : seed == 1 ? 600.0 : 40.0;
      for (int i = 0; i < count; i++) x[i] = (unit::uniform(seed, i) - 0.5) * spread;
      if (seed == 3) x[count / 2] = nan;
      if (seed == 4) x[count - 1] = inf;
      std::vector<double> out(count), expected(count);
      unit::product_normalized_exp(x.data(), count, out.data());
      reference::normalized_exp(x.data(), count, expected.data());
      EXPECT_TRUE(unit::same_bits(out, expected)) << count << " entries, seed " << seed;
    }
  }
}

TEST(NormalizedExp, HugeExponentsDoNotOverflow) {
  std::vector<double> out = normalized({1000, 1000 + std::log(3.0)});
  // 1000 + ln 3 carries ln 3 only to about 1e-13
  EXPECT_NEAR(out[0], 0.25, 1e-12);
  EXPECT_NEAR(out[1], 0.75, 1e-12);
}

// The pieces of one refinement problem in the product's form (weights r and
// row requirements) and in the reference's (a stored constraint matrix),
// each built by its own code from the same first-stage weights.
struct tilt_problem {
  int L, H, M;
  std::vector<double> Rh_hat, q0_hat, base, r, ks, lambda;
  std::vector<long long> required;
  Matrix bsj;

  tilt_problem(int loci, std::vector<double> weights)
      : L(loci), H(power_of_two(loci)), M(constraint_count(loci)), Rh_hat(std::move(weights)),
        q0_hat(H), base(H), r(H), ks(M), lambda(M), required(M), bsj(M, H) {
    std::vector<double> mu(L);
    Matrix sigma(L, L);
    for (int a = 0; a < L; a++) {
      mu[a] = 10 + 7.3 * a;
      for (int b = 0; b < L; b++) sigma[a][b] = std::cos(1.0 + a + 3 * b);
    }
    EXPECT_EQ(build_constraints(r.data(), ks.data(), L, 40, Rh_hat.data(), mu.data(), sigma), 0);
    constraint_requirements(required.data(), unit::pair_table(L), L);
    IntMatrix hap(L, H), pairs(L > 1 ? pair_count(L) : 1, 2);
    reference::fill_haplotype_table(hap, L, H);
    reference::build_pair_index(pairs, L);
    std::vector<double> expected_ks(M);
    EXPECT_EQ(reference::build_constraints(bsj, expected_ks.data(), L, 40, hap, Rh_hat.data(),
                                           pairs, mu.data(), sigma),
              0);
    for (int g = 0; g < H; g++) {
      q0_hat[g] = (1.0 + (g % 5)) / (3.0 * H);
      base[g] = std::log(q0_hat[g]) - 1.0;
    }
    for (int j = 0; j < M; j++) lambda[j] = std::sin(2.0 + 3 * j);
  }
};

std::vector<double> varied_weights(int H) {
  std::vector<double> Rh(H);
  for (int g = 0; g < H; g++) Rh[g] = 0.5 + 0.4 * std::sin(1.0 + g);
  return Rh;
}

TEST(TiltedExponents, LogOfTheReferenceLessOnePlusTheWeightedRows) {
  // One locus, weights 1: rows (1, 1), (0, 1), (1, 1); q0_hat = 1.
  tilt_problem t(1, {1, 1});
  t.base = {-1, -1};
  t.lambda = {0.5, 2, 0.25};
  double e[2];
  tilted_exponents(e, t.lambda.data(), t.base.data(), t.r.data(), t.required.data(), 1);
  EXPECT_EQ(e[0], -0.25);
  EXPECT_EQ(e[1], 1.75);
}

TEST(TiltedExponents, AgreeWithTheStoredMatrixFormBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  // 5 loci is one tile of the register walk, 6 two, 12 many with high loci
  for (int L : {1, 2, 3, 4, 5, 6, 10, 12}) {
    for (bool infinite : {false, true}) {
      tilt_problem t(L, varied_weights(power_of_two(L)));
      // the row of the last locus, absent from half the haplotypes: there
      // 0 * inf makes the exponent NaN
      if (infinite) t.lambda[L] = inf;
      std::vector<double> e(t.H), expected(t.H);
      tilted_exponents(e.data(), t.lambda.data(), t.base.data(), t.r.data(), t.required.data(), L);
      reference::tilted_exponents(expected.data(), t.lambda.data(), t.q0_hat.data(), t.bsj, L);
      EXPECT_TRUE(unit::same_bits(e, expected)) << "L=" << L << (infinite ? " with inf" : "");
    }
  }
}

TEST(DualGradient, MeasuresTheDistributionAgainstTheTargets) {
  tilt_problem t(1, {1, 1});
  t.ks = {1, 0.5, 1};
  const double p[2] = {0.25, 0.75};
  double F[3];
  dual_gradient(F, p, 1, t.r.data(), t.required.data(), t.ks.data(), 1);
  EXPECT_TRUE(BitsEqual(F[0], 0.0));
  EXPECT_TRUE(BitsEqual(F[1], 0.25));
  EXPECT_TRUE(BitsEqual(F[2], 0.0));
}

TEST(DualGradient, AgreesWithTheStoredMatrixFormBitForBit) {
  // from 5 loci on the sums run over tiles of 32; 12 reaches many high loci
  for (int L : {1, 2, 3, 4, 5, 6, 8, 12}) {
    tilt_problem t(L, varied_weights(power_of_two(L)));
    std::vector<double> e(t.H), p(t.H), F(t.M), expected(t.M);
    tilted_exponents(e.data(), t.lambda.data(), t.base.data(), t.r.data(), t.required.data(), L);
    unit::product_normalized_exp(e.data(), t.H, p.data());
    dual_gradient(F.data(), p.data(), 1, t.r.data(), t.required.data(), t.ks.data(), L);
    reference::dual_gradient(expected.data(), t.lambda.data(), t.q0_hat.data(), t.bsj,
                             t.ks.data(), L);
    EXPECT_TRUE(unit::same_bits(F, expected)) << "L=" << L;
  }
}

TEST(DualGradient, LastEntryIsTheDistributionsSumLessItsTarget) {
  tilt_problem t(3, varied_weights(8));
  std::vector<double> e(t.H), p(t.H), F(t.M);
  tilted_exponents(e.data(), t.lambda.data(), t.base.data(), t.r.data(), t.required.data(), 3);
  unit::product_normalized_exp(e.data(), t.H, p.data());
  t.ks[t.M - 1] = 1.0;
  dual_gradient(F.data(), p.data(), 1, t.r.data(), t.required.data(), t.ks.data(), 3);
  EXPECT_NEAR(F[t.M - 1], 0.0, 1e-15);
}

}  // namespace
