// One quasi-Newton step: BFGS update of the inverse curvature, capped step.
#include <cmath>

#include "linalg.h"
#include "maxent.h"
#include "model.h"

void bfgs_shapes(array_shape shapes[bfgs_arrays], int M) {
  for (int i = 0; i < bfgs_arrays; i++) shapes[i] = vector_shape(M);
}

void new_bfgs_scratch(bfgs_scratch &s, int M) {
  array_shape shape[bfgs_arrays];
  bfgs_shapes(shape, M);
  s.x = new_shaped_vector(shape[bfgs_x], "x error!\n", 1);
  s.dF = new_shaped_vector(shape[bfgs_dF], "dF error!\n", 1);
  s.HF = new_shaped_vector(shape[bfgs_HF], "HF error!\n", 0);
  s.u = new_shaped_vector(shape[bfgs_u], "u error!\n", 0);
}

void free_bfgs_scratch(bfgs_scratch &s) {
  free_vector(s.u);
  free_vector(s.HF);
  free_vector(s.dF);
  free_vector(s.x);
}

// A division by -1 returns the negated operand, but a NaN operand comes back
// as it is (its sign bit untouched), which plain negation would not do.
static inline double divided_by_minus_one(double v) { return v != v ? v : -v; }

// One upper-triangle entry from the three outer-product entries (on the
// diagonal the square as the power function gives it, v[j] * v[i] above it).
static inline double updated_entry(double h0, double xo, double ho, double uo, double xdF,
                                   double dFHF, double c) {
  double matrix0 = xo / xdF - ho / dFHF;
  double matrix1 = matrix0 - uo / c;
  return h0 - divided_by_minus_one(matrix1);
}

// Row i right of the diagonal: entry by entry, so it runs across vector lanes
// (inlined into the update, which is built for wide vectors where it can).
__attribute__((always_inline)) static inline void update_row(double *h1, const double *h0,
                                                             const double *x, const double *HF,
                                                             const double *u, int i, int M,
                                                             double xdF, double dFHF, double c) {
  double xi = x[i], hi = HF[i], ui = u[i];
  for (int j = i + 1; j < M; j++)
    h1[j] = updated_entry(h0[j], x[j] * xi, HF[j] * hi, u[j] * ui, xdF, dFHF, c);
}

static inline double dot(const double *a, const double *b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s = s + a[i] * b[i];
  return s;
}

// The Broyden-family form, entry by entry:
//   matrix0 = x x' / xdF - HF HF' / dFHF
//   matrix1 = matrix0 / 1 - u u' / c          with c = -1 / dFHF
//   H1      = H0 / 1 - matrix1 / -1
// Its rounding is part of the result, so an algebraically equal formula is
// no substitute. A division by 1 returns its operand bit for bit (a NaN
// included), so those two are not carried out. Every matrix involved is
// exactly symmetric, so the upper triangle is formed and mirrored.
// Fixed is M when the caller knows it at compile time (the small tables of a
// few loci, whose loops then unroll whole), 0 otherwise.
template <int Fixed>
__attribute__((always_inline)) static inline void update_in_place(
    bfgs_scratch &s, const double *lambda0, const double *lambda1, double **H0, double **H1,
    const double *F0, const double *F1, int variable_M) {
  const int M = Fixed > 0 ? Fixed : variable_M;
  double *x = s.x, *dF = s.dF, *HF = s.HF, *u = s.u;
  // x = lambda1 / 1 - lambda0 / 1 and dF likewise: a division by 1 returns
  // its operand bit for bit, so only the differences are formed.
  for (int i = 0; i < M; i++) {
    x[i] = lambda1[i] - lambda0[i];
    dF[i] = F1[i] - F0[i];
  }
  double xdF = dot(x, dF, M);
  // HF[r] runs along row r of H0; by symmetry row k supplies column k, and
  // the M sums advance side by side across vector lanes.
  for (int r = 0; r < M; r++) HF[r] = 0.0;
  for (int k = 0; k < M; k++) {
    const double *row = H0[k];
    double d = dF[k];
    for (int r = 0; r < M; r++) HF[r] = d * row[r] + HF[r];
  }
  double dFHF = dot(dF, HF, M);
  // u = x / xdF - HF / dFHF: quotients independent of each other, in lanes.
  for (int i = 0; i < M; i++) u[i] = x[i] / xdF - HF[i] / dFHF;
  double c = -1.0 / dFHF;
  for (int i = 0; i < M; i++) {
    H1[i][i] = updated_entry(H0[i][i], exact_square(x[i]), exact_square(HF[i]),
                             exact_square(u[i]), xdF, dFHF, c);
    update_row(H1[i], H0[i], x, HF, u, i, M, xdF, dFHF, c);
    for (int j = i + 1; j < M; j++) H1[j][i] = H1[i][j];
  }
}

// (The multiversioned build is kept to functions of this file: every
// declaration of such a function must carry the marker.)
POOLEDHAP_FUSED_MULTIPLY_ADD
static void update_inverse_curvature(bfgs_scratch &s, const double *lambda0,
                                     const double *lambda1, double **H0, double **H1,
                                     const double *F0, const double *F1, int L) {
  int M = constraint_count(L);
  switch (M) {
    case 3: return update_in_place<3>(s, lambda0, lambda1, H0, H1, F0, F1, M);
    case 5: return update_in_place<5>(s, lambda0, lambda1, H0, H1, F0, F1, M);
    case 8: return update_in_place<8>(s, lambda0, lambda1, H0, H1, F0, F1, M);
    case 12: return update_in_place<12>(s, lambda0, lambda1, H0, H1, F0, F1, M);
    default: return update_in_place<0>(s, lambda0, lambda1, H0, H1, F0, F1, M);
  }
}

void bfgs_update_with(bfgs_scratch &s, const double *lambda0, const double *lambda1, double **H0,
                      double **H1, const double *F0, const double *F1, int L) {
  update_inverse_curvature(s, lambda0, lambda1, H0, H1, F0, F1, L);
}

// direction = -(H1 F1), each row a running sum; by symmetry row k of H1
// supplies column k, and the sums advance side by side.
POOLEDHAP_WIDE_VECTORS
static void curvature_times_gradient(double *direction, double **H1, const double *F1, int L) {
  int M = constraint_count(L);
  for (int r = 0; r < M; r++) direction[r] = 0.0;
  for (int k = 0; k < M; k++) {
    const double *row = H1[k];
    double f = F1[k];
    for (int r = 0; r < M; r++) direction[r] = direction[r] - f * row[r];
  }
}

void search_direction(double *direction, double **H1, const double *F1, int L) {
  curvature_times_gradient(direction, H1, F1, L);
}

// Only ever shortens: a NaN largest magnitude leaves the step at 1.
void step_scale(double &step_size, const double *direction, int L) {
  int M = constraint_count(L);
  double magnitudes[constraint_count(max_loci)];
  for (int j = 0; j < M; j++) magnitudes[j] = std::fabs(direction[j]);
  double m;
  max_value(m, magnitudes, M);
  step_size = m > 1 ? 1.0 / m : 1.0;
}

void take_step(double *lambda0, double *lambda1, const double *direction, double step_size,
               int L) {
  int M = constraint_count(L);
  for (int i = 0; i < M; i++) {
    lambda0[i] = lambda1[i];
    lambda1[i] = step_size * direction[i] + lambda1[i];
  }
}
