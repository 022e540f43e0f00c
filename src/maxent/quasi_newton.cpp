// One quasi-Newton step: BFGS update of the inverse curvature, capped step.
#include <cmath>

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "../linalg/lanes.h"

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

// out[r] for r in [r0, r0 + 4N): each a running sum over k = 0 .. M-1 in
// ascending order of the term v[k] * rows[k][r], added to it (subtracted
// with Minus), held in registers across the whole sum. By symmetry row k
// of the matrix supplies column k.
template <int N, bool Minus>
__attribute__((always_inline)) static inline void sums_in_registers(double *out, double **rows,
                                                                    const double *v, int M,
                                                                    int r0) {
  lanes4 acc[N];
  for (int n = 0; n < N; n++) acc[n] = lanes4{0.0, 0.0, 0.0, 0.0};
  for (int k = 0; k < M; k++) {
    lanes4 f = {v[k], v[k], v[k], v[k]};
    const double *row = rows[k] + r0;
    for (int n = 0; n < N; n++)
      acc[n] = Minus ? acc[n] - f * load4(row + 4 * n) : f * load4(row + 4 * n) + acc[n];
  }
  for (int n = 0; n < N; n++) store4(out + r0 + 4 * n, acc[n]);
}

// out = rows times v (or its negation, with Minus), sixteen sums at a time.
template <bool Minus>
__attribute__((always_inline)) static inline void matrix_times(double *out, double **rows,
                                                               const double *v, int M) {
  int r = 0;
  for (; r + 16 <= M; r += 16) sums_in_registers<4, Minus>(out, rows, v, M, r);
  for (; r + 4 <= M; r += 4) sums_in_registers<1, Minus>(out, rows, v, M, r);
  for (; r < M; r++) {
    double acc = 0.0;
    for (int k = 0; k < M; k++) acc = Minus ? acc - v[k] * rows[k][r] : v[k] * rows[k][r] + acc;
    out[r] = acc;
  }
}

// The lower triangle copied from the upper one, four by four rows and
// columns through registers (a transpose moves bits, it rounds nothing).
__attribute__((always_inline)) static inline void mirror_upper(double **H, int M) {
  int i0 = 0;
  for (; i0 + 4 <= M; i0 += 4) {
    for (int a = 0; a < 4; a++)
      for (int b = a + 1; b < 4; b++) H[i0 + b][i0 + a] = H[i0 + a][i0 + b];
    int j0 = i0 + 4;
    for (; j0 + 4 <= M; j0 += 4) {
      lanes4 a = load4(H[i0] + j0), b = load4(H[i0 + 1] + j0), c = load4(H[i0 + 2] + j0),
             d = load4(H[i0 + 3] + j0);
      lanes4 t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
      lanes4 t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
      lanes4 t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
      lanes4 t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
      store4(H[j0] + i0, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
      store4(H[j0 + 1] + i0, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
      store4(H[j0 + 2] + i0, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
      store4(H[j0 + 3] + i0, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
    }
    for (; j0 < M; j0++)
      for (int a = 0; a < 4; a++) H[j0][i0 + a] = H[i0 + a][j0];
  }
  for (; i0 < M; i0++)
    for (int j = i0 + 1; j < M; j++) H[j][i0] = H[i0][j];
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
  // With a fixed size the four vectors live on the stack, where no store
  // into a row of H1 can touch them, so they stay in registers.
  const int local = Fixed > 0 ? Fixed : 1;
  double lx[local], ldF[local], lHF[local], lu[local];
  double *x = Fixed > 0 ? lx : s.x, *dF = Fixed > 0 ? ldF : s.dF;
  double *HF = Fixed > 0 ? lHF : s.HF, *u = Fixed > 0 ? lu : s.u;
  // x = lambda1 / 1 - lambda0 / 1 and dF likewise: a division by 1 returns
  // its operand bit for bit, so only the differences are formed.
  for (int i = 0; i < M; i++) {
    x[i] = lambda1[i] - lambda0[i];
    dF[i] = F1[i] - F0[i];
  }
  double xdF = dot(x, dF, M);
  // HF[r] runs along row r of H0: HF[r] = dF[k] * H0[r][k] + HF[r].
  matrix_times<false>(HF, H0, dF, M);
  double dFHF = dot(dF, HF, M);
  // u = x / xdF - HF / dFHF: quotients independent of each other, in lanes.
  for (int i = 0; i < M; i++) u[i] = x[i] / xdF - HF[i] / dFHF;
  double c = -1.0 / dFHF;
  for (int i = 0; i < M; i++) {
    H1[i][i] = updated_entry(H0[i][i], exact_square(x[i]), exact_square(HF[i]),
                             exact_square(u[i]), xdF, dFHF, c);
    update_row(H1[i], H0[i], x, HF, u, i, M, xdF, dFHF, c);
  }
  mirror_upper(H1, M);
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
  switch (M) {  // the small tables' loops unrolled whole
    case 3: return matrix_times<true>(direction, H1, F1, 3);
    case 5: return matrix_times<true>(direction, H1, F1, 5);
    case 8: return matrix_times<true>(direction, H1, F1, 8);
    case 12: return matrix_times<true>(direction, H1, F1, 12);
    default: return matrix_times<true>(direction, H1, F1, M);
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
