// Exponents -1/2 d' S^-1 d of the pools' count vectors, without constants.
#include "linalg.h"
#include "model.h"
#include "normal.h"

// tmp runs down the columns of the inverse (the transposed inverse times d),
// then the quadratic form is summed and halved. d lives on the stack: L
// never exceeds max_loci.
static double quadratic_exponent(const double *d, double **inverse, double *tmp, int L) {
  for (int m = 0; m < L; m++) {
    tmp[m] = 0;
    for (int k = 0; k < L; k++) tmp[m] = d[k] * inverse[k][m] + tmp[m];
  }
  double q = 0;
  for (int k = 0; k < L; k++) q = d[k] * tmp[k] + q;
  return q * (-0.5);
}

int baseline_exponents(double *unconditional_prob, const double *mu, double **sigma,
                       int **allele_counts, int L, int N) {
  double **inv_sigma = new_matrix(L, L, "inv sigma error!\n", "sqrt sigma error!\n", 1);
  double *tmp = new_vector(L, "tmp error!\n", 1);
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

struct pool_walk {
  double deviation[max_loci][2];  // d[k] for allele 0 and allele 1
  double **inverse;
  double *out;                    // H exponents of the pool
  double *prefix;                 // (L + 1) x L running sums, row j after j loci
  int L;
};

void extend_prefix(const pool_walk &w, int j, int allele) {
  const double *from = w.prefix + j * w.L;
  double *to = w.prefix + (j + 1) * w.L;
  double dj = w.deviation[j][allele];
  const double *row = w.inverse[j];
  for (int m = 0; m < w.L; m++) to[m] = dj * row[m] + from[m];
}

// The last locus: both children share every running sum but the last term,
// and their quadratic forms are summed side by side.
void finish_pair(const pool_walk &w, int h) {
  int L = w.L, j = L - 1;
  const double *from = w.prefix + j * L;
  const double *row = w.inverse[j];
  double d0 = w.deviation[j][0], d1 = w.deviation[j][1];
  double q0 = 0, q1 = 0;
  for (int k = 0; k < j; k++) {
    double dk = w.deviation[k][(h >> k) & 1];
    double t0 = d0 * row[k] + from[k];
    double t1 = d1 * row[k] + from[k];
    q0 = dk * t0 + q0;
    q1 = dk * t1 + q1;
  }
  q0 = d0 * (d0 * row[j] + from[j]) + q0;
  q1 = d1 * (d1 * row[j] + from[j]) + q1;
  w.out[h] = q0 * (-0.5);
  w.out[h | (1 << j)] = q1 * (-0.5);
}

void walk(const pool_walk &w, int j, int h) {
  if (j == w.L - 1) {
    finish_pair(w, h);
    return;
  }
  for (int allele = 0; allele < 2; allele++) {
    extend_prefix(w, j, allele);
    walk(w, j + 1, h | (allele << j));
  }
}

}  // namespace

void pool_shifted_exponents(double *out, double *prefix, const int *counts,
                            const double *mu_star, double **inv_sigma_star, int L) {
  pool_walk w;
  for (int k = 0; k < L; k++)
    for (int allele = 0; allele < 2; allele++)
      w.deviation[k][allele] = static_cast<double>(counts[k] - allele) - mu_star[k];
  w.inverse = inv_sigma_star;
  w.out = out;
  w.prefix = prefix;
  w.L = L;
  for (int m = 0; m < L; m++) prefix[m] = 0;
  walk(w, 0, 0);
}
