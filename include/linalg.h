// Linear algebra: storage helpers, the dense inverse and the small kernels.
#ifndef POOLEDHAP_LINALG_H
#define POOLEDHAP_LINALG_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "storage.h"

// Marks a function whose loops run across independent items: it is built
// twice, for wide vectors and for any processor, and the wider one is taken
// where the machine has it. Vector arithmetic rounds each lane exactly as the
// scalar one does, so the results are the same. The build defines
// POOLEDHAP_HAVE_TARGET_CLONES where the toolchain and loader can make that
// choice. (Not under ThreadSanitizer, whose runtime is not ready when the
// choice is made at load time.)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define POOLEDHAP_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define POOLEDHAP_UNDER_TSAN 1
#endif
#if defined(POOLEDHAP_HAVE_TARGET_CLONES) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(POOLEDHAP_UNDER_TSAN)
#define POOLEDHAP_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
// The same for loops of exact_square: where the processor has a fused
// multiply-add (and with it wide vectors of doubles) its fma is an
// instruction, elsewhere the library's call.
#define POOLEDHAP_FUSED_MULTIPLY_ADD __attribute__((target_clones("fma", "default")))
#else
#define POOLEDHAP_WIDE_VECTORS
#define POOLEDHAP_FUSED_MULTIPLY_ADD
#endif

// x * x where it is certainly the value pow(x, 2.0) returns, pow otherwise.
// The fused residual x * x - r is exact for these magnitudes; when it is
// below 0.4 of the spacing of doubles at r (the same on both sides, as r is
// not a power of two), the exact square lies so deep inside r's rounding
// interval that a pow with an error under 0.6 ulp must return r. The C
// library of this platform states a worst case of about 0.54 ulp for its pow;
// elsewhere, and with POOLEDHAP_LIBRARY_SQUARES, every square is a pow.
// A power of two squares exactly to the power of two that pow returns for
// it, which the tests check for every such argument in the range (the
// quasi-Newton update meets -1 once an iteration).
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    !defined(POOLEDHAP_LIBRARY_SQUARES)
#define POOLEDHAP_FAST_SQUARES 1
#endif

inline double exact_square(double x) {
#if defined(POOLEDHAP_FAST_SQUARES)
  double a = std::fabs(x);
  // Far from underflow (the residual stays a normal double) and overflow;
  // a NaN fails the test.
  if (a >= 0x1p-480 && a <= 0x1p+510) {
    double r = x * x;
    std::uint64_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    const std::uint64_t exponent_bits = 0x7ff0000000000000ULL;
    if ((bits & ~exponent_bits) != 0) {
      std::uint64_t scale_bits = bits & exponent_bits;
      double scale;
      std::memcpy(&scale, &scale_bits, sizeof scale);
      double spacing = scale * 0x1p-52;
      double residual = std::fma(x, x, -r);
      if (std::fabs(residual) < 0.4 * spacing) return r;
    } else {  // r a power of two: exact when x is one
      std::uint64_t x_bits;
      std::memcpy(&x_bits, &x, sizeof x_bits);
      if ((x_bits & 0x000fffffffffffffULL) == 0) return r;
    }
  } else if (x == 0.0) {
    return x * x;
  }
#endif
  return std::pow(x, 2.0);
}

// invert_matrix works on a copy of its source of this shape.
array_shape inverse_scratch_shape(int size);
void invert_matrix(double **source, double **result, int size);
void pivot_rows(double **new_p, double **result, int b, int size);

void min_max(double &minimum, double &maximum, const double *v, int n);
void max_value(double &maximum, const double *v, int n);
void scaled_difference(double *out, const double *a, const double *b, double alpha,
                       double beta, int n);
double dot_product(const double *a, const double *b, int n);

// The lower Cholesky factor l of the symmetric n x n matrix a (row-major,
// lower half read), in place; 0 when a is not positive definite.
int cholesky_factor(double *a, int n);
// x = (l l^T)^-1 b from the factor.
void cholesky_solve(double *x, const double *l, const double *b, int n);
// inv = (l l^T)^-1 from the factor, column by column (column: n doubles of
// scratch).
void cholesky_inverse(double *inv, const double *l, int n, double *column);

#endif
