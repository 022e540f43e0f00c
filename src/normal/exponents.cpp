// Exponents -1/2 d' S^-1 d of the pools' count vectors, without constants.
#include "linalg.h"
#include "model.h"
#include "normal.h"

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

}  // namespace

void pool_shifted_exponents(double *out, double *prefix, const int *counts,
                            const double *mu_star, double **inv_sigma_star, int L) {
  double deviation[max_loci][2];  // d[k] for allele 0 and allele 1
  for (int k = 0; k < L; k++)
    for (int allele = 0; allele < 2; allele++)
      deviation[k][allele] = static_cast<double>(counts[k] - allele) - mu_star[k];
  walk_pool(out, prefix, deviation, inv_sigma_star, L);
}
