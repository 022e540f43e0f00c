// Small vector and matrix kernels of the quasi-Newton step.
#include "linalg.h"

#include <cmath>

#include "lanes.h"

// "Unless v >= current" tests: a NaN element becomes the minimum, and an
// element equal to the current extreme replaces neither.
static void ordered_min_max(double &minimum, double &maximum, const double *v, int n) {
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

// Without NaNs and zeros the ordered scan ends at the smallest and the
// largest value (equal values then have equal bits), which lanes find in
// any order. Returns 0, leaving the answer to the ordered scan, when an
// element is a NaN or a zero of either sign.
POOLEDHAP_WIDE_VECTORS
static int min_max_in_lanes(double &minimum, double &maximum, const double *v, int n) {
  lanes4 lo0 = load4(v), lo1 = load4(v + 4), hi0 = lo0, hi1 = lo1;
  bits4 odd = (lo0 != lo0) | (lo0 == 0.0) | (lo1 != lo1) | (lo1 == 0.0);
  int i = 8;
  for (; i + 8 <= n; i += 8) {
    lanes4 a = load4(v + i), b = load4(v + i + 4);
    lo0 = a < lo0 ? a : lo0;
    lo1 = b < lo1 ? b : lo1;
    hi0 = a > hi0 ? a : hi0;
    hi1 = b > hi1 ? b : hi1;
    odd |= (a != a) | (a == 0.0) | (b != b) | (b == 0.0);
  }
  lo0 = lo1 < lo0 ? lo1 : lo0;
  hi0 = hi1 > hi0 ? hi1 : hi0;
  double lo = lo0[0], hi = hi0[0];
  long long any = odd[0] | odd[1] | odd[2] | odd[3];
  for (int k = 1; k < 4; k++) {
    lo = lo0[k] < lo ? lo0[k] : lo;
    hi = hi0[k] > hi ? hi0[k] : hi;
  }
  for (; i < n; i++) {
    lo = v[i] < lo ? v[i] : lo;
    hi = v[i] > hi ? v[i] : hi;
    any |= (v[i] != v[i]) | (v[i] == 0.0);
  }
  if (any != 0) return 0;
  minimum = lo;
  maximum = hi;
  return 1;
}

void min_max(double &minimum, double &maximum, const double *v, int n) {
  if (n >= 8 && min_max_in_lanes(minimum, maximum, v, n)) return;
  ordered_min_max(minimum, maximum, v, n);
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
