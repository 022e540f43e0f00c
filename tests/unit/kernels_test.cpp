// Vector and matrix kernels of the quasi-Newton step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "linalg.h"
#include "reference.h"
#include "unit_support.h"

using unit::BitsEqual;
using unit::Matrix;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

struct extremes_case {
  const char *name;
  std::vector<double> v;
  double minimum, maximum;  // compared bit for bit
};

TEST(MinMax, ScansWithGreaterOrEqualTests) {
  const extremes_case cases[] = {
      {"mixed", {3, 1, 4, 1, 5}, 1, 5},
      {"equal", {2, 2}, 2, 2},
      {"negative", {-1, -7, -3}, -7, -1},
      {"single", {42}, 42, 42},
      // equal elements replace neither: the first zero's sign survives
      {"zero then negative zero", {0.0, -0.0}, 0.0, 0.0},
      {"negative zero then zero", {-0.0, 0.0}, -0.0, -0.0},
      // a NaN becomes the minimum and the next element replaces it again
      {"NaN in the middle", {1, nan_value, 3}, 3, 1},
      {"NaN last", {1, 3, nan_value}, nan_value, 3},
      {"NaN first", {nan_value, 1, 2}, 1, 2},
  };
  for (const extremes_case &c : cases) {
    double lo = -99, hi = -99;
    min_max(lo, hi, c.v.data(), static_cast<int>(c.v.size()));
    EXPECT_TRUE(BitsEqual(lo, c.minimum)) << c.name << ": minimum";
    EXPECT_TRUE(BitsEqual(hi, c.maximum)) << c.name << ": maximum";
  }
}

TEST(MaxValue, ScansWithGreaterOrEqualTests) {
  const extremes_case cases[] = {
      {"mixed", {3, 1, 4, 1, 5}, 0, 5},
      {"single", {-2}, 0, -2},
      {"zero then negative zero", {0.0, -0.0}, 0, 0.0},
      {"NaN first is replaced", {nan_value, 1}, 0, 1},
      {"NaN later is taken", {1, nan_value}, 0, nan_value},
  };
  for (const extremes_case &c : cases) {
    double hi = -99;
    max_value(hi, c.v.data(), static_cast<int>(c.v.size()));
    EXPECT_TRUE(BitsEqual(hi, c.maximum)) << c.name;
  }
}

TEST(ScaledDifference, UnitDivisorsGiveTheExactDifferenceAndSum) {
  const double a[3] = {0.1, 1e300, -3.5}, b[3] = {0.2, 1e300, 1e-20};
  double out[3];
  scaled_difference(out, a, b, 1, 1, 3);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(BitsEqual(out[i], a[i] - b[i])) << i;
  scaled_difference(out, a, b, 1, -1, 3);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(BitsEqual(out[i], a[i] + b[i])) << i;
}

TEST(ScaledDifference, DividesRatherThanMultipliesByReciprocals) {
  volatile double alpha = 3, beta = 49;
  const double a[1] = {5}, b[1] = {1};
  double expected = a[0] / alpha - b[0] / beta;
  ASSERT_NE(expected, a[0] * (1 / alpha) - b[0] * (1 / beta));  // the case tells them apart
  double out[1];
  scaled_difference(out, a, b, alpha, beta, 1);
  EXPECT_TRUE(BitsEqual(out[0], expected));

  Matrix A = {{5, 0}, {0, 5}}, B = {{1, 0}, {1, 0}}, C(2, 2);
  reference::matrix_scaled_difference(C, A, B, alpha, beta, 2);
  EXPECT_TRUE(BitsEqual(C[0][0], expected));
  EXPECT_TRUE(BitsEqual(C[1][0], 0 / alpha - 1 / beta));
  EXPECT_TRUE(BitsEqual(C[0][1], 0.0));
  EXPECT_TRUE(BitsEqual(C[1][1], 5 / alpha));
}

TEST(OuterProduct, SmallVector) {
  const double v[3] = {1, -2, 3};
  Matrix P(3, 3, nan_value);
  reference::outer_product(P, v, 3);
  const double expected[3][3] = {{1, -2, 3}, {-2, 4, -6}, {3, -6, 9}};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(P[i][j], expected[i][j]) << i << "," << j;
}

TEST(OuterProduct, DiagonalUsesThePowerFunction) {
  double x = 0;
  for (int i = 1; i < 1000000; i++) {
    x = i / 10.0;
    if (unit::library_pow(x, 2.0) != x * x) break;
  }
  ASSERT_NE(unit::library_pow(x, 2.0), x * x) << "no value found where pow(x, 2.0) and x * x differ";
  const double v[2] = {3, x};
  Matrix P(2, 2);
  reference::outer_product(P, v, 2);
  EXPECT_TRUE(BitsEqual(P[1][1], unit::library_pow(x, 2.0))) << "x = " << x;
  EXPECT_TRUE(BitsEqual(P[0][1], x * 3));
  EXPECT_TRUE(BitsEqual(P[1][0], P[0][1]));
}

TEST(DotProduct, RunningSumInIndexOrder) {
  const double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  EXPECT_EQ(dot_product(a, b, 3), 32.0);
  // (2^53 + 1) + 1 loses both ones; summing the ones first would keep them
  const double c[3] = {9007199254740992.0, 1, 1}, ones[3] = {1, 1, 1};
  EXPECT_EQ(dot_product(c, ones, 3), 9007199254740992.0);
}

// The kernels on generated vectors of the refinement's lengths, with
// infinities and signed zeros mixed in: the extremes against the standard
// library's (the first of equal elements, as the scans keep it; the NaN
// cases are the table above), the dot product of whole numbers against
// their exact integer sum, the scaled difference against the reference.
TEST(Kernels, AgreeWithIndependentValuesOnGeneratedVectors) {
  const double specials[] = {std::numeric_limits<double>::infinity(), -0.0, 0.0,
                             -std::numeric_limits<double>::infinity()};
  for (int n : {1, 2, 3, 5, 12, 57}) {
    for (unsigned seed = 0; seed < 6; seed++) {
      std::vector<double> a(n), b(n);
      for (int i = 0; i < n; i++) {
        a[i] = (unit::uniform(seed, i) - 0.5) * 10;
        b[i] = (unit::uniform(seed, 100 + i) - 0.5) * 10;
      }
      if (seed >= 2) a[seed % n] = specials[seed - 2];
      SCOPED_TRACE(testing::Message() << "n=" << n << " seed " << seed);
      double lo, hi;
      min_max(lo, hi, a.data(), n);
      EXPECT_TRUE(BitsEqual(lo, *std::min_element(a.begin(), a.end())));
      EXPECT_TRUE(BitsEqual(hi, *std::max_element(a.begin(), a.end())));
      max_value(hi, a.data(), n);
      EXPECT_TRUE(BitsEqual(hi, *std::max_element(a.begin(), a.end())));

      std::vector<double> whole_a(n), whole_b(n);
      long long exact = 0;
      for (int i = 0; i < n; i++) {
        long long x = std::isfinite(a[i]) ? static_cast<long long>(a[i] * 1000) : 7;
        long long y = static_cast<long long>(b[i] * 1000);
        whole_a[i] = static_cast<double>(x);
        whole_b[i] = static_cast<double>(y);
        exact += x * y;
      }
      EXPECT_TRUE(BitsEqual(dot_product(whole_a.data(), whole_b.data(), n),
                            static_cast<double>(exact)));

      std::vector<double> out(n), expected(n);
      double alpha = 0.3 + unit::uniform(seed, 999), beta = -1.7 * alpha;
      scaled_difference(out.data(), a.data(), b.data(), alpha, beta, n);
      reference::scaled_difference(expected.data(), a.data(), b.data(), alpha, beta, n);
      EXPECT_TRUE(unit::same_bits(out, expected));
    }
  }
}

// Long vectors are scanned in lanes: the extremes, and every NaN or zero
// (which send the scan back to the ordered tests), may sit in the first
// vectors, in a later one or in the tail past the last whole block.
TEST(MinMax, LongVectorsAgreeWithTheOrderedScanWherever) {
  const double specials[] = {nan_value, -0.0, 0.0, -1e300, 1e300,
                             std::numeric_limits<double>::infinity()};
  for (int n : {8, 9, 15, 16, 17, 64, 67}) {
    for (int at : {0, 3, 7, 8, 12, n - 1}) {
      if (at >= n) continue;
      for (double special : specials) {
        std::vector<double> v(n);
        for (int i = 0; i < n; i++) v[i] = 1.0 + unit::uniform(5, i);
        v[at] = special;
        double lo, hi, expected_lo, expected_hi;
        min_max(lo, hi, v.data(), n);
        reference::min_max(expected_lo, expected_hi, v.data(), n);
        EXPECT_TRUE(BitsEqual(lo, expected_lo)) << "n=" << n << " at " << at << " " << special;
        EXPECT_TRUE(BitsEqual(hi, expected_hi)) << "n=" << n << " at " << at << " " << special;
      }
    }
  }
}

TEST(Kernels, EmptyLengthWritesNothing) {
  for (int n : {0, -2}) {
    const double a[1] = {1}, b[1] = {2};
    double out[1] = {-7};
    scaled_difference(out, a, b, 1, 1, n);
    EXPECT_EQ(out[0], -7);
    Matrix A = {{1}}, B = {{2}}, C = {{-7}};
    reference::matrix_scaled_difference(C, A, B, 1, 1, n);
    EXPECT_EQ(C[0][0], -7);
    reference::outer_product(C, a, n);
    EXPECT_EQ(C[0][0], -7);
    EXPECT_TRUE(BitsEqual(dot_product(a, b, n), 0.0));
  }
}

}  // namespace
