// Small vector and matrix kernels of the quasi-Newton step.
#include "linalg.h"

#include <cmath>

// "Unless v >= current" tests: a NaN element becomes the minimum, and an
// element equal to the current extreme replaces neither.
void min_max(double &minimum, double &maximum, const double *v, int n) {
  double lo = v[0], hi = v[0];
  for (int i = 1; i < n; i++) {
    if (!(v[i] >= lo))
      lo = v[i];
    else if (!(hi >= v[i]))
      hi = v[i];
  }
  minimum = lo;
  maximum = hi;
}

void max_value(double &maximum, const double *v, int n) {
  double hi = v[0];
  for (int i = 1; i < n; i++)
    if (!(hi >= v[i])) hi = v[i];
  maximum = hi;
}

void scaled_difference(double *out, const double *a, const double *b, double alpha, double beta,
                       int n) {
  for (int i = 0; i < n; i++) out[i] = a[i] / alpha - b[i] / beta;
}

double dot_product(const double *a, const double *b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s = s + a[i] * b[i];
  return s;
}
