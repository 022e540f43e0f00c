// The Cholesky factor and its solves for one matrix of doubles (the
// likelihood's covariances, the fit's Newton systems); the lanes of the
// likelihood take the same source (cholesky.h).
#include "cholesky.h"

#include "linalg.h"

int cholesky_factor(double *a, int n) { return cholesky_factor_of<one_double>(a, n); }

void cholesky_solve(double *x, const double *l, const double *b, int n) {
  cholesky_forward_of<one_double>(x, l, b, n);
  cholesky_back_of<one_double>(x, l, n);
}

void cholesky_inverse(double *inv, const double *l, int n, double *column) {
  cholesky_inverse_of<one_double>(inv, l, n, column);
}
