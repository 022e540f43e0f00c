// Gauss-Jordan inverse and its row exchange rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "linalg.h"
#include "reference.h"
#include "unit_support.h"

using unit::BitsEqual;
using unit::Matrix;

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Compares bit for bit except for the sign of zero: adding 0.0 turns -0.0 into 0.0 and leaves
// other numbers and infinities as they are. Only the entries listed are looked at, so the rows
// must be given in full.
void expect_rows(const Matrix &m, std::initializer_list<std::initializer_list<double>> rows) {
  int r = 0;
  for (const auto &row : rows) {
    int c = 0;
    for (double v : row) {
      EXPECT_TRUE(BitsEqual(m[r][c] + 0.0, v + 0.0)) << "entry (" << r << "," << c << ")";
      c++;
    }
    r++;
  }
}

// Inverts a square source. The result starts at 12345, so an entry that invert_matrix fails to
// write cannot pass for a computed one.
Matrix inverse_of(const Matrix &source) {
  Matrix result(source.rows(), source.rows(), 12345.0);
  invert_matrix(source, result, source.rows());
  return result;
}

TEST(PivotRows, TheLastRowBeatingTheDiagonalIsChosen) {
  Matrix new_p = {{1, -2, 2}, {-3, 2, -2}, {2, -2, 3}};
  Matrix result = unit::identity(3);
  // Both -3 and 2 exceed the diagonal 1 in magnitude, and the later row wins although -3 is
  // larger. Comparing each row with the best so far would have put row 1 on top. The same exchange
  // is made in result, which keeps the two sides of the elimination in step.
  pivot_rows(new_p, result, 0, 3);
  expect_rows(new_p, {{2, -2, 3}, {-3, 2, -2}, {1, -2, 2}});
  expect_rows(result, {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}});
}

TEST(PivotRows, ExchangeNeedsAStrictlyGreaterMagnitude) {
  struct pivot_case {
    const char *name;
    double column[3];  // column 0 from row 0 down
    int chosen;        // row that ends up on top, 0 for no exchange
  };
  // A comparison with NaN is false, so a NaN neither displaces the diagonal nor is displaced from
  // it. Nor does size alone matter: 1e-300 stays because nothing below it is greater, and a zero
  // pivot yields even to 1e-320.
  const pivot_case cases[] = {
      {"equal magnitudes", {2, -2, 2}, 0},
      {"NaN below", {1, nan_value, 0.5}, 0},
      {"NaN on the diagonal", {nan_value, 5, 7}, 0},
      {"all smaller under a tiny pivot", {1e-300, 1e-301, -1e-302}, 0},
      {"only the middle row beats", {1, -4, 0.5}, 1},
      {"negative last row", {-5, 2, -6}, 2},
      {"zero pivot", {0, 0, 1e-320}, 2},
  };
  for (const pivot_case &c : cases) {
    Matrix new_p(3, 3), result = unit::identity(3);
    for (int r = 0; r < 3; r++) {
      new_p[r][0] = c.column[r];
      new_p[r][1] = 10 + r;  // marks the rows
    }
    pivot_rows(new_p, result, 0, 3);
    EXPECT_EQ(new_p[0][1], 10 + c.chosen) << c.name;
    // result began as the identity, so the row now on top has its 1 in the column of the row it
    // came from.
    EXPECT_EQ(result[0][c.chosen], 1.0) << c.name;
  }
}

TEST(PivotRows, LastColumnDoesNothing) {
  Matrix new_p = {{1, 2}, {3, 4}}, result = {{5, 6}, {7, 8}};
  pivot_rows(new_p, result, 1, 2);
  // Row 1 is the last of two, so there is no row below to compare it with.
  expect_rows(new_p, {{1, 2}, {3, 4}});
  expect_rows(result, {{5, 6}, {7, 8}});
}

TEST(InvertMatrix, WorkedExampleIsExact) {
  Matrix source = {{1, -2, 2}, {-3, 2, -2}, {2, -2, 3}};
  // The entries are multiples of a quarter, which binary holds exactly, so no tolerance is needed.
  // The first row times the first column gives 1 * -0.5 + -2 * -1.25 + 2 * -0.5 = 1.
  expect_rows(inverse_of(source), {{-0.5, -0.5, 0}, {-1.25, 0.25, 1}, {-0.5, 0.5, 1}});
}

TEST(InvertMatrix, SingleEntryGivesItsReciprocal) {
  Matrix source = {{-8}};
  expect_rows(inverse_of(source), {{-0.125}});
}

TEST(InvertMatrix, DiagonalGivesReciprocals) {
  Matrix source = {{2, 0, 0, 0}, {0, -4, 0, 0}, {0, 0, 0.5, 0}, {0, 0, 0, 1e-3}};
  Matrix result = inverse_of(source);
  // The last reciprocal is written as the division itself, so it carries the same rounding as a
  // computed one.
  const double reciprocal[4] = {0.5, -0.25, 2, 1 / 1e-3};
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 4; k++) EXPECT_EQ(result[i][k], i == k ? reciprocal[i] : 0.0) << i << "," << k;
}

TEST(InvertMatrix, SingularSourcesGiveNonFiniteEntriesWithoutAMessage) {
  Matrix dependent = {{1, 2}, {2, 4}};
  Matrix result(2, 2);
  std::string out = unit::captured_stdout([&] { invert_matrix(dependent, result, 2); });
  EXPECT_EQ(out, "");
  // By hand: after the exchange and the first step the second row is (0, 0 | 1, -0.5). Dividing by
  // its zero pivot gives inf and -inf, and clearing the row above turns these into -inf and inf.
  expect_rows(result, {{-inf, inf}, {inf, -inf}});

  Matrix zero_column = {{0, 0}, {0, 1}};
  // Here the first pivot is zero with nothing greater below it, so 0 / 0 gives NaN, which spreads
  // to every entry.
  Matrix all_nan = inverse_of(zero_column);
  for (int i = 0; i < 2; i++)
    for (int k = 0; k < 2; k++) EXPECT_TRUE(std::isnan(all_nan[i][k])) << i << "," << k;
}

TEST(InvertMatrix, SourceStaysUnchangedBitForBit) {
  // The last source holds -0.0 and NaN, for which == is no use: it misses a changed sign of zero
  // and calls a NaN different from itself.
  const Matrix sources[] = {
      {{1, -2, 2}, {-3, 2, -2}, {2, -2, 3}},
      {{1, 2}, {2, 4}},
      {{0, 0}, {0, 1}},
      {{-0.0, nan_value, 1}, {inf, 3, -0.0}, {0.1, 0.2, 0.3}},
  };
  for (const Matrix &source : sources) {
    Matrix before(source);
    inverse_of(source);
    EXPECT_TRUE(unit::same_bits(source, before));
  }
}

// Generated sources of sizes 1 to 9, dense and with entries that make the
// exchange rule pick rows a textbook rule would not: the result is an
// inverse (source times result is the identity to within rounding, relative
// to the sizes of both), and the source is left as it was. The exchange
// rule itself is pinned by the PivotRows cases.
TEST(InvertMatrix, GeneratedSourcesTimesTheirInverseGiveTheIdentity) {
  for (int size = 1; size <= 9; size++)
    for (unsigned seed = 0; seed < 4; seed++) {
      Matrix source(size, size);
      for (int i = 0; i < size; i++)
        for (int j = 0; j < size; j++)
          source[i][j] = (unit::uniform(seed, i * 16 + j) - 0.5) * (seed == 3 ? 1e6 : 4.0) +
                         (i == j && seed % 2 == 0 ? 1.0 : 0.0);
      Matrix before(source), result(size, size, 7.0);
      invert_matrix(source, result, size);
      double norm_source = 0, norm_result = 0, residual = 0;
      for (int i = 0; i < size; i++)
        for (int j = 0; j < size; j++) {
          norm_source = std::fmax(norm_source, std::fabs(source[i][j]));
          norm_result = std::fmax(norm_result, std::fabs(result[i][j]));
          // Summed in long double so that, where that type is wider, rounding in the check adds
          // little to the error of the inverse.
          long double sum = 0;
          for (int k = 0; k < size; k++) sum += static_cast<long double>(source[i][k]) * result[k][j];
          residual = std::fmax(residual, std::fabs(static_cast<double>(sum) - (i == j ? 1.0 : 0.0)));
        }
      // The bound grows with both norms: for a single entry a and its reciprocal their product is
      // about 1, which leaves 1e-12.
      EXPECT_LE(residual, 1e-12 * size * norm_source * norm_result)
          << "size " << size << " seed " << seed;
      EXPECT_TRUE(unit::same_bits(source, before)) << "size " << size << " seed " << seed;
    }
}

TEST(InvertMatrix, FailedWorkingCopyIsReported) {
  Matrix source = {{1, -2, 2}, {-3, 2, -2}, {2, -2, 3}}, result(3, 3);
  int failures = 0;
  // Fails the first allocation, then the second and so on, each in a new run. A run that ends with
  // status 0 has got past the last allocation, and 50 keeps the loop finite if that never happens.
  for (long long fail = 1; fail <= 50; fail++) {
    unit::fault_outcome run =
        unit::run_with_failing_allocation(fail, [&] { invert_matrix(source, result, 3); });
    if (run.status == 0) break;
    failures++;
    EXPECT_EQ(run.status, 1) << "allocation " << fail;
    EXPECT_EQ(run.out, "new p error!\n") << "allocation " << fail;
    EXPECT_TRUE(run.waits) << "allocation " << fail;
  }
  // Without this the test would also pass if the first run had succeeded and no failure had been
  // seen.
  EXPECT_GT(failures, 0);
}

}  // namespace
