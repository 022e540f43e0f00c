// Reference transcription: the small vector and matrix kernels.
#include <cmath>

#include "reference.h"

namespace reference {

// Plain loops over caller-owned arrays that the later stages build on. The extremum searches start
// from v[0] and so need at least one element, while the other loops accept n = 0.
void min_max(double &minimum, double &maximum, const double *v, int n) {
  double lo = v[0], hi = v[0];
  for (int i = 1; i <= n - 1; i++) {
    // A new minimum cannot also be a new maximum, so the second test is skipped. The negated test
    // also lets a NaN in.
    if (!(v[i] >= lo)) {
      lo = v[i];
      continue;
    }
    if (!(hi >= v[i])) hi = v[i];
  }
  minimum = lo;
  maximum = hi;
}

void max_value(double &maximum, const double *v, int n) {
  double hi = v[0];
  for (int i = 1; i <= n - 1; i++)
    if (!(hi >= v[i])) hi = v[i];
  maximum = hi;
}

// alpha and beta are divisors, so beta = -1 turns the difference into a sum.
void scaled_difference(double *out, const double *a, const double *b, double alpha, double beta,
                       int n) {
  for (int i = 0; i < n; i++) {
    double qa = a[i] / alpha;
    double qb = b[i] / beta;
    out[i] = qa - qb;
  }
}

void matrix_scaled_difference(double **C, double **A, double **B, double alpha, double beta,
                              int n) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) C[i][j] = A[i][j] / alpha - B[i][j] / beta;
}

void outer_product(double **P, const double *v, int n) {
  for (int a = 0; a < n; a++) {
    P[a][a] = std::pow(v[a], 2.0);
    // Each product is computed once and mirrored, keeping P exactly symmetric.
    for (int j = a + 1; j < n; j++) {
      P[a][j] = v[j] * v[a];
      P[j][a] = P[a][j];
    }
  }
}

double dot_product(const double *a, const double *b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s = s + a[i] * b[i];
  return s;
}

}  // namespace reference
