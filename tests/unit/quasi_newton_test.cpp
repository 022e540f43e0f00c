// One quasi-Newton step: inverse curvature update, direction, cap and move.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg.h"
#include "maxent.h"
#include "reference.h"
#include "unit_support.h"

using unit::BitsEqual;
using unit::Matrix;

namespace {

// The move is (1, 0, 0) and the gradient change dF is (1, 1, 0), so their product is 1 and dF H0
// dF is 2. The update adds (1 + 2) to entry (0, 0) and subtracts the two cross terms, giving 1 + 3
// - 2 = 2 there and -1 beside it.
TEST(QuasiNewtonStep, OneLocusWorkedExample) {
  const int L = 1;
  ASSERT_EQ(constraint_count(L), 3);
  double lambda0[3] = {0, 0, 0}, lambda1[3] = {1, 0, 0};
  const double F0[3] = {0, 0, 0}, F1[3] = {1, 1, 0};
  Matrix H0 = unit::identity(3), H1(3, 3, -99.0);
  unit::bfgs_update(lambda0, lambda1, H0, H1, F0, F1, L);
  const double expected[3][3] = {{2, -1, 0}, {-1, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(H1[i][j], expected[i][j]) << "H1 " << i << "," << j;

  double direction[3];
  // The direction is -H1 F1: the first entry is -(2 - 1) = -1, and the second cancels as -1 + 1.
  search_direction(direction, H1, F1, L);
  EXPECT_EQ(direction[0], -1.0);
  EXPECT_EQ(direction[1], 0.0);
  EXPECT_EQ(direction[2], 0.0);

  double step_size = -1;
  step_scale(step_size, direction, L);
  // The largest magnitude is exactly 1, so the step is not shortened.
  EXPECT_EQ(step_size, 1.0);

  // lambda0 takes over the old lambda1, and lambda1 moves to 1 + 1.0 * (-1) = 0.
  take_step(lambda0, lambda1, direction, step_size, L);
  const double moved_from[3] = {1, 0, 0}, moved_to[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(lambda0[i], moved_from[i]) << i;
    EXPECT_EQ(lambda1[i], moved_to[i]) << i;
  }
}

// The scale is 1 divided by the largest magnitude when that exceeds 1, and 1 otherwise: -8 gives 1
// / 8 = 0.125.
TEST(StepScale, CapsTheLargestMagnitudeAtOne) {
  struct cap_case {
    double direction[3];
    double step_size;
  };
  // The NaN cases pin down the order of the scan, because comparisons with NaN are false. A NaN in
  // last place hides the 2 before it and leaves the scale at 1.0, while in {2, NaN, 0} the final 0
  // becomes the maximum and the 2 is lost as well.
  const double nan_value = std::nan("");
  const cap_case cases[] = {
      {{0.5, -2, 1}, 0.5},
      {{0.5, -1, 0.25}, 1.0},  // exactly 1 is not capped
      {{0.1, 0.2, 0}, 1.0},
      {{-8, 4, 3}, 0.125},
      {{0.5, 2, nan_value}, 1.0},    // a NaN last ends up as the maximum
      {{2, nan_value, 0}, 1.0},      // and a later element replaces it
      {{nan_value, 4, 0.5}, 0.25},
  };
  for (const cap_case &c : cases) {
    double step_size = -1;
    step_scale(step_size, c.direction, 1);
    EXPECT_EQ(step_size, c.step_size) << c.direction[0] << " " << c.direction[1] << " "
                                      << c.direction[2];
  }
}

TEST(TakeStep, KeepsTheOldPointAndMovesByTheScaledDirection) {
  // The 9s must vanish, since lambda0 is overwritten with the old lambda1. The new point is 1 +
  // 0.25 * 4 = 2, 2 - 0.5 = 1.5 and 3, all exact in binary.
  double lambda0[3] = {9, 9, 9}, lambda1[3] = {1, 2, 3};
  const double direction[3] = {4, -2, 0};
  take_step(lambda0, lambda1, direction, 0.25, 1);
  const double from[3] = {1, 2, 3}, to[3] = {2, 1.5, 3};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(lambda0[i], from[i]) << i;
    EXPECT_EQ(lambda1[i], to[i]) << i;
  }
}

// Two loci (M = 5): a symmetric H0 that is not the identity and points and
// gradients with no particular structure.
class BfgsUpdate : public ::testing::Test {
 protected:
  // bfgs_update receives only L, so M has to equal the constraint count of L or the arrays would
  // have the wrong size.
  static const int L = 2, M = 5;
  double lambda0[M], lambda1[M], F0[M], F1[M];
  Matrix H0{M, M}, H1{M, M, -99.0};

  void SetUp() override {
    for (int i = 0; i < M; i++) {
      lambda0[i] = std::sin(1.0 + i);
      lambda1[i] = lambda0[i] + 0.3 * std::cos(2.0 + 3 * i);
      F0[i] = std::sin(5.0 + 2 * i);
      // The gradient change is mainly a positive multiple of the move in each component. This
      // keeps the product of the two, by which the update divides, away from zero.
      F1[i] = F0[i] + 0.1 * (i + 1) * (lambda1[i] - lambda0[i]) + 0.01 * std::sin(7.0 * i);
      for (int j = 0; j <= i; j++) {
        // Diagonal entries near 2 outweigh off-diagonal ones of at most 0.1, so H0 is positive
        // definite as well as symmetric.
        H0[i][j] = H0[j][i] = (i == j ? 2.0 : 0.0) + 0.1 * std::cos(1.0 * i * j + i + j);
      }
    }
  }
};

TEST_F(BfgsUpdate, KeepsTheMatrixExactlySymmetric) {
  unit::bfgs_update(lambda0, lambda1, H0, H1, F0, F1, L);
  for (int i = 0; i < M; i++)
    for (int j = i + 1; j < M; j++) EXPECT_TRUE(BitsEqual(H1[j][i], H1[i][j])) << i << "," << j;
}

TEST_F(BfgsUpdate, MeetsTheSecantCondition) {
  unit::bfgs_update(lambda0, lambda1, H0, H1, F0, F1, L);
  for (int i = 0; i < M; i++) {
    double HdF = 0;
    // The updated matrix has to map the gradient change back to the move, H1 (F1 - F0) = lambda1 -
    // lambda0. This holds up to rounding only, hence the tolerance.
    for (int k = 0; k < M; k++) HdF += H1[i][k] * (F1[k] - F0[k]);
    double x = lambda1[i] - lambda0[i];
    EXPECT_NEAR(HdF, x, 1e-12 * (1 + std::fabs(x))) << i;
  }
}

// One step of the iteration, every operation against the reference, on
// generated points of 1 to 7 loci: from the identity (the first step) and
// from a symmetric H0 that is not, with a direction capped or not.
TEST(QuasiNewtonStep, AgreesWithTheReferenceOperationByOperation) {
  for (int L = 1; L <= 7; L++)
    for (unsigned seed = 0; seed < 4; seed++) {
      SCOPED_TRACE(testing::Message() << "L=" << L << " seed " << seed);
      const int M = constraint_count(L);
      std::vector<double> lambda0(M), lambda1(M), F0(M), F1(M);
      Matrix H0 = unit::identity(M);
      double scale = seed == 3 ? 40.0 : 0.5;  // seed 3: steps longer than 1
      for (int i = 0; i < M; i++) {
        // The index offsets 0, 50, 100, 150 and 200 give each array its own draws as long as M is
        // at most 50.
        lambda0[i] = unit::uniform(seed, i) - 0.5;
        lambda1[i] = lambda0[i] + 0.3 * (unit::uniform(seed, 50 + i) - 0.5);
        F0[i] = scale * (unit::uniform(seed, 100 + i) - 0.5);
        F1[i] = F0[i] + (0.2 + 0.1 * i) * (lambda1[i] - lambda0[i]) +
                0.01 * (unit::uniform(seed, 150 + i) - 0.5);
        // Odd seeds replace the identity. Only the lower triangle is drawn and then mirrored,
        // which keeps H0 symmetric.
        if (seed % 2 == 1)
          for (int j = 0; j <= i; j++)
            H0[i][j] = H0[j][i] = (i == j ? 2.0 : 0.0) + 0.1 * (unit::uniform(seed, 200 + i * M + j) - 0.5);
      }
      // The copy of H0 serves to show that the update leaves its input matrix unchanged.
      Matrix H0_before(H0), H1(M, M, -99.0), expected_H1(M, M);
      unit::bfgs_update(lambda0.data(), lambda1.data(), H0, H1, F0.data(), F1.data(), L);
      reference::bfgs_update(lambda0.data(), lambda1.data(), H0, expected_H1, F0.data(),
                             F1.data(), L);
      ASSERT_TRUE(unit::same_bits(H1, expected_H1));
      EXPECT_TRUE(unit::same_bits(H0, H0_before));

      std::vector<double> direction(M), expected_direction(M);
      search_direction(direction.data(), H1, F1.data(), L);
      // Both sides get the same H1, so this compares the direction alone and not the update before
      // it.
      reference::search_direction(expected_direction.data(), H1, F1.data(), L);
      ASSERT_TRUE(unit::same_bits(direction, expected_direction));

      // Different starting values, so a scale that neither side wrote could not pass as agreement.
      double step_size = -1, expected_step = -2;
      step_scale(step_size, direction.data(), L);
      reference::step_scale(expected_step, direction.data(), L);
      EXPECT_TRUE(BitsEqual(step_size, expected_step));

      // These copies must be made before take_step changes both points in place.
      std::vector<double> from(lambda0), to(lambda1);
      take_step(lambda0.data(), lambda1.data(), direction.data(), step_size, L);
      reference::take_step(from.data(), to.data(), direction.data(), step_size, L);
      EXPECT_TRUE(unit::same_bits(lambda0, from));
      EXPECT_TRUE(unit::same_bits(lambda1, to));
    }
}

// The NaNs keep the bits the divisions give them (a division by -1 leaves a
// NaN's sign alone, a negation would flip it).
TEST_F(BfgsUpdate, NoMoveGivesAllNaN) {
  // Passing the same point twice makes the move zero, and with it the divisor of the update.
  unit::bfgs_update(lambda0, lambda0, H0, H1, F0, F1, L);
  for (int i = 0; i < M; i++)
    for (int j = 0; j < M; j++) EXPECT_TRUE(std::isnan(H1[i][j])) << i << "," << j;
  Matrix expected(M, M);
  reference::bfgs_update(lambda0, lambda0, H0, expected, F0, F1, L);
  // isnan ignores the sign and payload of a NaN, so the exact bits are checked separately.
  EXPECT_TRUE(unit::same_bits(H1, expected));
}

}  // namespace
