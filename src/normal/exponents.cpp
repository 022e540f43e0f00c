// Exponents -1/2 d' S^-1 d of the pools' count vectors, without constants.
#include "linalg.h"
#include "model.h"
#include "normal.h"

// The four-lane type is passed between inlined helpers only, so the note
// that its calling convention differs without AVX does not apply.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// tmp runs down the columns of the inverse (the transposed inverse times d),
// then the quadratic form is summed and halved. d lives on the stack: L
// never exceeds max_loci.
double quadratic_exponent(const double *d, double **inverse, double *tmp, int L) {
  for (int m = 0; m < L; m++) {
    tmp[m] = 0;
    for (int k = 0; k < L; k++) tmp[m] = d[k] * inverse[k][m] + tmp[m];
  }
  double q = 0;
  for (int k = 0; k < L; k++) q = d[k] * tmp[k] + q;
  return q * (-0.5);
}

void baseline_shapes(array_shape shapes[baseline_arrays], int L) {
  shapes[baseline_inv_sigma] = matrix_shape(L, L);
  shapes[baseline_tmp] = vector_shape(L);
}

int baseline_exponents(double *unconditional_prob, const double *mu, double **sigma,
                       int **allele_counts, int L, int N) {
  array_shape shape[baseline_arrays];
  baseline_shapes(shape, L);
  double **inv_sigma =
      new_shaped_matrix(shape[baseline_inv_sigma], "inv sigma error!\n", "sqrt sigma error!\n", 1);
  double *tmp = new_shaped_vector(shape[baseline_tmp], "tmp error!\n", 1);
  double d[max_loci];
  invert_matrix(sigma, inv_sigma, L);
  for (int l = 0; l < N; l++) {
    for (int k = 0; k < L; k++) d[k] = allele_counts[l][k] - mu[k];
    unconditional_prob[l] = quadratic_exponent(d, inv_sigma, tmp, L);
  }
  free_vector(tmp);
  free_matrix(inv_sigma, L);
  return 1;
}

// The shifted exponent of haplotype h takes d[k] = (count[k] - bit k of h) -
// mu_star[k]. The running sums tmp[m] over k = 0..j depend only on bits 0..j
// of h, so a depth-first walk over the bits forms each prefix once and
// shares it between all haplotypes below it. Every tmp[m] and every quadratic
// form still gets exactly the terms, in the order, of the direct evaluation.
namespace {

// Row j + 1 of the running sums from row j and the allele of locus j.
inline void extend_prefix(double *__restrict to, const double *__restrict from,
                          const double *__restrict inverse_row, double dj, int L) {
  for (int m = 0; m < L; m++) to[m] = dj * inverse_row[m] + from[m];
}

// The last locus: both children share every running sum but the last term,
// and their quadratic forms are summed side by side.
inline void finish_pair(double *out, const double *from, const double *row,
                        const double (*deviation)[2], int h, int L) {
  int j = L - 1;
  double d0 = deviation[j][0], d1 = deviation[j][1];
  double q0 = 0, q1 = 0;
  for (int k = 0; k < j; k++) {
    double dk = deviation[k][(h >> k) & 1];
    double t0 = d0 * row[k] + from[k];
    double t1 = d1 * row[k] + from[k];
    q0 = dk * t0 + q0;
    q1 = dk * t1 + q1;
  }
  q0 = d0 * (d0 * row[j] + from[j]) + q0;
  q1 = d1 * (d1 * row[j] + from[j]) + q1;
  out[h] = q0 * (-0.5);
  out[h | (1 << j)] = q1 * (-0.5);
}

// The walk in the order of a counter c over the first L - 1 loci, locus j
// being bit L - 2 - j of c: each step changes the alleles of the loci below
// the counter's lowest zero bit, and only their rows of sums are formed anew.
POOLEDHAP_WIDE_VECTORS
void walk_pool(double *out, double *prefix, const double (*deviation)[2], double **inverse, int L) {
  for (int m = 0; m < L; m++) prefix[m] = 0;
  int h = 0;
  for (int j = 0; j + 1 < L; j++)
    extend_prefix(prefix + (j + 1) * L, prefix + j * L, inverse[j], deviation[j][0], L);
  long long steps = 1LL << (L - 1);
  for (long long c = 0;; c++) {
    finish_pair(out, prefix + (L - 1) * L, inverse[L - 1], deviation, h, L);
    if (c + 1 == steps) break;
    int t = __builtin_ctzll(~c);  // the counter bit that turns to 1
    int j = L - 2 - t;            // its locus; the loci after it return to 0
    h = (h & ((1 << j) - 1)) | (1 << j);
    extend_prefix(prefix + (j + 1) * L, prefix + j * L, inverse[j], deviation[j][1], L);
    for (int i = j + 1; i + 1 < L; i++)
      extend_prefix(prefix + (i + 1) * L, prefix + i * L, inverse[i], deviation[i][0], L);
  }
}

// The last four loci of sixteen haplotypes at once. From the running sums
// after the first L - 4 loci (`from`), the sums after each choice of
// alleles at loci L - 4, L - 3 and L - 2 are formed as the walk would form
// them; then four vectors, one per choice at L - 4 and L - 3, carry four
// haplotypes each (the choices at L - 2 and L - 1) through the quadratic
// form, term by term in the order of finish_pair.
typedef double lanes4 __attribute__((vector_size(32)));

// Four doubles anywhere in an array of doubles, as one vector. (A macro:
// some compilers refuse a vector passed to or returned from a helper in a
// function built for two processors.)
typedef double unaligned4 __attribute__((vector_size(32), aligned(8), may_alias));
#define load4(v) (*reinterpret_cast<const unaligned4 *>(v))

// In walk order the sixteen go to out[16 * leaf ...] in the order of their
// alleles at L - 4, L - 3, L - 2, L - 1 (the highest bit first), else to
// out[h].
__attribute__((always_inline)) inline void finish_sixteen(double *out, const double *from,
                                                          double **inverse,
                                                          const double (*deviation)[2], int h,
                                                          int L, bool walk_order,
                                                          long long leaf) {
  const int a_locus = L - 4, b_locus = L - 3, c_locus = L - 2, j = L - 1;
  double after_a[2][max_loci], after_b[2][2][max_loci], after_c[2][2][2][max_loci];
  for (int a = 0; a < 2; a++) {
    extend_prefix(after_a[a], from, inverse[a_locus], deviation[a_locus][a], L);
    for (int b = 0; b < 2; b++) {
      extend_prefix(after_b[a][b], after_a[a], inverse[b_locus], deviation[b_locus][b], L);
      for (int c = 0; c < 2; c++)
        extend_prefix(after_c[a][b][c], after_b[a][b], inverse[c_locus], deviation[c_locus][c],
                      L);
    }
  }
  const double *row = inverse[j];
  double d0 = deviation[j][0], d1 = deviation[j][1];
  lanes4 last = {d0, d1, d0, d1};  // lane 2c + e: allele c at L - 2, e at L - 1
  // The running sums of each vector's four lanes side by side; vector
  // 2a + b for the alleles a at L - 4 and b at L - 3. The four vectors'
  // sums are independent and advance together.
  double sums[4][max_loci][4];
  for (int v = 0; v < 4; v++)
    for (int k = 0; k < L; k++) {
      sums[v][k][0] = sums[v][k][1] = after_c[v >> 1][v & 1][0][k];
      sums[v][k][2] = sums[v][k][3] = after_c[v >> 1][v & 1][1][k];
    }
  lanes4 q[4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  for (int k = 0; k < a_locus; k++) {
    double dk = deviation[k][(h >> k) & 1];
    lanes4 lr = last * row[k];
    for (int v = 0; v < 4; v++) q[v] = dk * (lr + load4(sums[v][k])) + q[v];
  }
  lanes4 dc = {deviation[c_locus][0], deviation[c_locus][0], deviation[c_locus][1],
               deviation[c_locus][1]};
  lanes4 la = last * row[a_locus], lb = last * row[b_locus], lc = last * row[c_locus],
         lj = last * row[j];
  for (int v = 0; v < 4; v++) {
    int a = v >> 1, b = v & 1;
    lanes4 qv = deviation[a_locus][a] * (la + load4(sums[v][a_locus])) + q[v];
    qv = deviation[b_locus][b] * (lb + load4(sums[v][b_locus])) + qv;
    qv = dc * (lc + load4(sums[v][c_locus])) + qv;
    qv = last * (lj + load4(sums[v][j])) + qv;
    qv = qv * -0.5;
    for (int lane = 0; lane < 4; lane++) {
      int c = lane >> 1, e = lane & 1;
      if (walk_order)
        out[16 * leaf + 4 * v + lane] = qv[lane];
      else
        out[h | (a << a_locus) | (b << b_locus) | (c << c_locus) | (e << j)] = qv[lane];
    }
  }
}

// The walk of walk_pool over the first L - 4 loci only, each of its leaves
// finishing sixteen haplotypes.
POOLEDHAP_WIDE_VECTORS
void walk_pool_by_sixteen(double *out, double *prefix, const double (*deviation)[2],
                          double **inverse, int L, bool walk_order) {
  const int W = L - 4;
  for (int m = 0; m < L; m++) prefix[m] = 0;
  int h = 0;
  for (int j = 0; j < W; j++)
    extend_prefix(prefix + (j + 1) * L, prefix + j * L, inverse[j], deviation[j][0], L);
  long long steps = 1LL << W;
  for (long long c = 0;; c++) {
    finish_sixteen(out, prefix + W * L, inverse, deviation, h, L, walk_order, c);
    if (c + 1 == steps) break;
    int t = __builtin_ctzll(~c);
    int j = W - 1 - t;
    h = (h & ((1 << j) - 1)) | (1 << j);
    extend_prefix(prefix + (j + 1) * L, prefix + j * L, inverse[j], deviation[j][1], L);
    for (int i = j + 1; i < W; i++)
      extend_prefix(prefix + (i + 1) * L, prefix + i * L, inverse[i], deviation[i][0], L);
  }
}

}  // namespace

static void pool_deviations(double (*deviation)[2], const int *counts, const double *mu_star,
                            int L) {
  for (int k = 0; k < L; k++)
    for (int allele = 0; allele < 2; allele++)
      deviation[k][allele] = static_cast<double>(counts[k] - allele) - mu_star[k];
}

void pool_shifted_exponents(double *out, double *prefix, const int *counts,
                            const double *mu_star, double **inv_sigma_star, int L) {
  double deviation[max_loci][2];  // d[k] for allele 0 and allele 1
  pool_deviations(deviation, counts, mu_star, L);
  if (L >= 6)
    walk_pool_by_sixteen(out, prefix, deviation, inv_sigma_star, L, false);
  else
    walk_pool(out, prefix, deviation, inv_sigma_star, L);
}

void pool_shifted_exponents_in_walk_order(double *out, double *prefix, const int *counts,
                                          const double *mu_star, double **inv_sigma_star,
                                          int L) {
  double deviation[max_loci][2];
  pool_deviations(deviation, counts, mu_star, L);
  walk_pool_by_sixteen(out, prefix, deviation, inv_sigma_star, L, true);
}
