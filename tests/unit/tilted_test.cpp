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

TEST(NormalizedExp, HugeExponentsDoNotOverflow) {
  std::vector<double> out = normalized({1000, 1000 + std::log(3.0)});
  // 1000 + ln 3 carries ln 3 only to about 1e-13
  EXPECT_NEAR(out[0], 0.25, 1e-12);
  EXPECT_NEAR(out[1], 0.75, 1e-12);
}

// The pieces of one refinement problem in the product's form and as the
// reference holds it (a stored constraint matrix).
struct tilt_problem {
  int L, H, M;
  std::vector<double> q0_hat, base, r, ks, lambda;
  std::vector<long long> required;

  tilt_problem(int loci, std::vector<double> weights)
      : L(loci), H(power_of_two(loci)), M(constraint_count(loci)), q0_hat(H), base(H),
        r(std::move(weights)), ks(M), lambda(M), required(M) {
    constraint_requirements(required.data(), unit::pair_table(L), L);
    for (int g = 0; g < H; g++) {
      q0_hat[g] = (1.0 + (g % 5)) / (3.0 * H);
      base[g] = std::log(q0_hat[g]) - 1.0;
    }
    for (int j = 0; j < M; j++) {
      ks[j] = 0.1 + 0.05 * j;
      lambda[j] = std::sin(2.0 + 3 * j);
    }
  }
  Matrix stored_rows() const { return unit::constraint_rows(r, required, L); }
};

std::vector<double> varied_weights(int H) {
  std::vector<double> r(H);
  for (int g = 0; g < H; g++) r[g] = 1.0 / (0.5 + 0.4 * std::sin(1.0 + g));
  return r;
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
  for (int L : {1, 2, 3, 4, 6, 10}) {
    for (bool infinite : {false, true}) {
      tilt_problem t(L, varied_weights(power_of_two(L)));
      // the row of the last locus, absent from half the haplotypes: there
      // 0 * inf makes the exponent NaN
      if (infinite) t.lambda[L] = inf;
      std::vector<double> e(t.H), expected(t.H);
      tilted_exponents(e.data(), t.lambda.data(), t.base.data(), t.r.data(), t.required.data(), L);
      reference::tilted_exponents(expected.data(), t.lambda.data(), t.q0_hat.data(),
                                  t.stored_rows(), L);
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
  for (int L : {1, 2, 3, 5, 8}) {
    tilt_problem t(L, varied_weights(power_of_two(L)));
    std::vector<double> e(t.H), p(t.H), F(t.M), expected(t.M);
    tilted_exponents(e.data(), t.lambda.data(), t.base.data(), t.r.data(), t.required.data(), L);
    unit::product_normalized_exp(e.data(), t.H, p.data());
    dual_gradient(F.data(), p.data(), 1, t.r.data(), t.required.data(), t.ks.data(), L);
    reference::dual_gradient(expected.data(), t.lambda.data(), t.q0_hat.data(), t.stored_rows(),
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
