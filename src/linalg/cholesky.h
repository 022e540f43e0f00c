// The Cholesky factor of a small symmetric matrix and its solves, once, over
// a lane type: Lane::type is the element (double, or a vector of doubles
// that holds side by side matrices of the same size, each lane doing the
// double code's operations in its order, so that both give the same bits),
// and Lane::root(d) sets d to its square root lane by lane and returns 0
// when some lane is not positive. Private to the library's sources; the
// double forms are declared in include/linalg.h.
#ifndef POOLEDHAP_CHOLESKY_H
#define POOLEDHAP_CHOLESKY_H

#include <cmath>

struct one_double {
  typedef double type;
  static int root(double &d) {
    if (!(d > 0.0)) return 0;
    d = std::sqrt(d);
    return 1;
  }
};

// The lower factor l of a (row-major n x n, lower half read) in place; 0
// when a is not positive definite (in some lane).
template <class Lane>
__attribute__((always_inline)) inline int cholesky_factor_of(typename Lane::type *a, int n) {
  typedef typename Lane::type T;
  for (int c = 0; c < n; c++) {
    T d = a[c * n + c];
    for (int k = 0; k < c; k++) d = d - a[c * n + k] * a[c * n + k];
    if (!Lane::root(d)) return 0;
    a[c * n + c] = d;
    for (int r = c + 1; r < n; r++) {
      T s = a[r * n + c];
      for (int k = 0; k < c; k++) s = s - a[r * n + k] * a[c * n + k];
      a[r * n + c] = s / d;
    }
  }
  return 1;
}

// z = l^-1 b, forward substitution.
template <class Lane>
__attribute__((always_inline)) inline void cholesky_forward_of(typename Lane::type *z,
                                                               const typename Lane::type *l,
                                                               const typename Lane::type *b, int n) {
  typedef typename Lane::type T;
  for (int r = 0; r < n; r++) {
    T s = b[r];
    for (int k = 0; k < r; k++) s = s - l[r * n + k] * z[k];
    z[r] = s / l[r * n + r];
  }
}

// x = l^-T z in place, back substitution.
template <class Lane>
__attribute__((always_inline)) inline void cholesky_back_of(typename Lane::type *x,
                                                            const typename Lane::type *l, int n) {
  typedef typename Lane::type T;
  for (int r = n - 1; r >= 0; r--) {
    T s = x[r];
    for (int k = r + 1; k < n; k++) s = s - l[k * n + r] * x[k];
    x[r] = s / l[r * n + r];
  }
}

// inv = (l l^T)^-1, column by column (column: n elements of scratch).
template <class Lane>
__attribute__((always_inline)) inline void cholesky_inverse_of(typename Lane::type *inv,
                                                               const typename Lane::type *l, int n,
                                                               typename Lane::type *column) {
  typedef typename Lane::type T;
  for (int e = 0; e < n; e++) {
    for (int r = 0; r < n; r++) {  // forward: l z = e_e
      T s = {};
      if (r == e) s = s + 1.0;
      for (int k = 0; k < r; k++) s = s - l[r * n + k] * column[k];
      column[r] = s / l[r * n + r];
    }
    cholesky_back_of<Lane>(column, l, n);
    for (int r = 0; r < n; r++) inv[r * n + e] = column[r];
  }
}

#endif
