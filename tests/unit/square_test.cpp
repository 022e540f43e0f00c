// The tool's squares are bit for bit those of pow(x, 2.0), whichever way
// they are formed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../../bench/square_sample.h"
#include "linalg.h"

namespace {

// Compares exact_square with std::pow(x, 2.0) as 64-bit patterns, first on two million draws from
// a fixed seed, then on a list of special values. Going through bits_of makes 0.0 and -0.0 differ
// and lets equal NaNs match, neither of which == on doubles does.
std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(ExactSquare, MatchesPowOnDrawnArguments) {
  square_sampler s{20261222};
  long long differing = 0;
  for (int i = 0; i < 2000000; i++) {
    double x = s.draw();
    if (bits_of(exact_square(x)) != bits_of(std::pow(x, 2.0))) {
      // Prints the first five mismatches and goes on counting, so the final check still gives the
      // total.
      if (++differing <= 5) ADD_FAILURE() << std::hexfloat << "x = " << x;
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(ExactSquare, MatchesPowAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  // The list spans both ends of the range: 1e-300 squares to zero and 1e200 to infinity, while
  // 0x1p+510 gives 2^1020, still finite.
  const double cases[] = {0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 0x1p-480, -0x1p-480, 0x1p+510,
                          0x1.0000000000001p+510, 0x1.fffffffffffffp-481, 1e-300, 1e200,
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                          inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::quiet_NaN(), 0x1.6a09e667f3bcdp+0,
                          0x1.6a09e667f3bccp+0};
  for (double x : cases)
    EXPECT_EQ(bits_of(exact_square(x)), bits_of(std::pow(x, 2.0))) << std::hexfloat << x;
}

// Powers of two take their own shortcut: every one the shortcut covers, and
// its neighbours on both sides, against the library.
TEST(ExactSquare, MatchesPowAtEveryPowerOfTwo) {
  for (int e = -490; e <= 520; e++)
    for (double sign : {1.0, -1.0}) {
      double x = sign * std::ldexp(1.0, e);
      for (double v : {x, std::nextafter(x, 0.0), std::nextafter(x, 2 * x)})
        EXPECT_EQ(bits_of(exact_square(v)), bits_of(std::pow(v, 2.0))) << std::hexfloat << v;
    }
}

}  // namespace
