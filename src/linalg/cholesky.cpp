// The Cholesky factor of a small symmetric matrix and what it solves: one
// copy for every caller (the likelihood's covariances, the fit's Newton
// systems), each sum in ascending order of its terms.
#include <cmath>

#include "linalg.h"

int cholesky_factor(double *a, int n) {
  for (int c = 0; c < n; c++) {
    double d = a[c * n + c];
    for (int k = 0; k < c; k++) d = d - a[c * n + k] * a[c * n + k];
    if (!(d > 0.0)) return 0;
    d = std::sqrt(d);
    a[c * n + c] = d;
    for (int r = c + 1; r < n; r++) {
      double s = a[r * n + c];
      for (int k = 0; k < c; k++) s = s - a[r * n + k] * a[c * n + k];
      a[r * n + c] = s / d;
    }
  }
  return 1;
}

void cholesky_solve(double *x, const double *l, const double *b, int n) {
  for (int r = 0; r < n; r++) {  // forward: l z = b
    double v = b[r];
    for (int e = 0; e < r; e++) v = v - l[r * n + e] * x[e];
    x[r] = v / l[r * n + r];
  }
  for (int r = n - 1; r >= 0; r--) {  // back: l^T x = z
    double v = x[r];
    for (int e = r + 1; e < n; e++) v = v - l[e * n + r] * x[e];
    x[r] = v / l[r * n + r];
  }
}

void cholesky_inverse(double *inv, const double *l, int n, double *column) {
  for (int e = 0; e < n; e++) {
    for (int r = 0; r < n; r++) {  // forward: l z = e_e
      double s = r == e ? 1.0 : 0.0;
      for (int k = 0; k < r; k++) s = s - l[r * n + k] * column[k];
      column[r] = s / l[r * n + r];
    }
    for (int r = n - 1; r >= 0; r--) {  // back: l^T x = z
      double s = column[r];
      for (int k = r + 1; k < n; k++) s = s - l[k * n + r] * column[k];
      column[r] = s / l[r * n + r];
    }
    for (int r = 0; r < n; r++) inv[r * n + e] = column[r];
  }
}
