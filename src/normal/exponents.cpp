// Exponents -1/2 d' S^-1 d of the pools' count vectors, without constants.
#include "linalg.h"
#include "model.h"
#include "normal.h"
#include "../linalg/lanes.h"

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

// unconditional_prob receives exponents, not probabilities: the first stage
// forms the ratios exp(conditional - unconditional) from them.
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

// A tile of the walk: the haplotypes whose alleles at loci 0..P-1 are fixed,
// taken one pool at a time. Each locus's terms d[j] * inverse[j][m] come in
// two values per pool, formed once; every running sum and quadratic form is
// still added up term by term in the order of the direct evaluation.
// Rows of running sums are padded to whole vectors; the padding holds
// zeros and feeds no result.
const int padded_loci = (max_loci + 3) / 4 * 4;
inline int padded_length(int L) { return (L + 3) / 4 * 4; }

// Lane 2c + x of a vector holds the haplotype with allele c at locus L - 3
// and x at L - 2; the allele at L - 1 is the vector's.
struct pool_terms {
  double deviation[max_loci][2];              // d[k] for allele 0 and allele 1
  double product[max_loci][2][padded_loci];   // deviation[j][a] * inverse[j][m]
  lanes4 third[max_loci], second[max_loci];   // the terms of loci L - 3, L - 2 by lane
  lanes4 last[2][max_loci];                   // those of L - 1, allele 0 and 1
};

void form_pool_terms(pool_terms &t, const int *counts, const double *mu_star, double **inverse,
                     int L) {
  for (int k = 0; k < L; k++)
    for (int a = 0; a < 2; a++) {
      t.deviation[k][a] = static_cast<double>(counts[k] - a) - mu_star[k];
      for (int m = 0; m < L; m++) t.product[k][a][m] = t.deviation[k][a] * inverse[k][m];
      for (int m = L; m < padded_length(L); m++) t.product[k][a][m] = 0;
    }
  for (int m = 0; m < L; m++) {
    const double(*c)[padded_loci] = t.product[L - 3];
    const double(*x)[padded_loci] = t.product[L - 2];
    const double(*e)[padded_loci] = t.product[L - 1];
    t.third[m] = lanes4{c[0][m], c[0][m], c[1][m], c[1][m]};
    t.second[m] = lanes4{x[0][m], x[1][m], x[0][m], x[1][m]};
    t.last[0][m] = lanes4{e[0][m], e[0][m], e[0][m], e[0][m]};
    t.last[1][m] = lanes4{e[1][m], e[1][m], e[1][m], e[1][m]};
  }
}

// A row of running sums from the one before and a locus's terms, whole
// vectors at a time (S, the padded length, is a multiple of four).
inline void add_terms(double *__restrict to, const double *__restrict from,
                      const double *__restrict terms, int S) {
  for (int m = 0; m < S; m += 4)
    store4(to + m, load4(terms + m) + load4(from + m));
}

// The last five loci of thirty-two haplotypes: for each choice of alleles
// at L - 5 and L - 4, two vectors (allele 0 and 1 at L - 1) of four lanes,
// so that eight chains of additions are in flight. The sums up to L - 2
// are formed in the lanes, once for both vectors. Each ratio exp(q - u)
// joins its weight in acc, in walk order.
__attribute__((always_inline)) inline void finish_thirty_two(double *acc, const double *from,
                                                             const pool_terms &t, int h, int L,
                                                             double u) {
  const int W = L - 5, S = padded_length(L);
  double after_a[2][padded_loci], after_b[4][padded_loci];
  for (int a = 0; a < 2; a++) {
    add_terms(after_a[a], from, t.product[W][a], S);
    for (int b = 0; b < 2; b++) add_terms(after_b[2 * a + b], after_a[a], t.product[W + 1][b], S);
  }
  lanes4 q[8];  // q[2n + e]: alleles a, b at L - 5, L - 4 with n = 2a + b
  for (int v = 0; v < 8; v++) q[v] = lanes4{0, 0, 0, 0};
  for (int k = 0; k < W; k++) {
    double dk = t.deviation[k][(h >> k) & 1];
    lanes4 c = t.third[k], x = t.second[k], e0 = t.last[0][k], e1 = t.last[1][k];
    for (int n = 0; n < 4; n++) {
      lanes4 z = (after_b[n][k] + c) + x;
      q[2 * n] = dk * (z + e0) + q[2 * n];
      q[2 * n + 1] = dk * (z + e1) + q[2 * n + 1];
    }
  }
  for (int i = 0; i < 2; i++) {
    int k = W + i;
    lanes4 c = t.third[k], x = t.second[k], e0 = t.last[0][k], e1 = t.last[1][k];
    for (int n = 0; n < 4; n++) {
      double dk = t.deviation[k][(n >> (1 - i)) & 1];
      lanes4 z = (after_b[n][k] + c) + x;
      q[2 * n] = dk * (z + e0) + q[2 * n];
      q[2 * n + 1] = dk * (z + e1) + q[2 * n + 1];
    }
  }
  const double(*d)[2] = t.deviation;
  lanes4 dc = {d[L - 3][0], d[L - 3][0], d[L - 3][1], d[L - 3][1]};
  lanes4 dx = {d[L - 2][0], d[L - 2][1], d[L - 2][0], d[L - 2][1]};
  for (int i = 0; i < 2; i++) {
    int k = L - 3 + i;
    lanes4 dk = i == 0 ? dc : dx;
    lanes4 c = t.third[k], x = t.second[k], e0 = t.last[0][k], e1 = t.last[1][k];
    for (int n = 0; n < 4; n++) {
      lanes4 z = (after_b[n][k] + c) + x;
      q[2 * n] = dk * (z + e0) + q[2 * n];
      q[2 * n + 1] = dk * (z + e1) + q[2 * n + 1];
    }
  }
  {
    int k = L - 1;
    lanes4 c = t.third[k], x = t.second[k], e0 = t.last[0][k], e1 = t.last[1][k];
    double d0 = d[k][0], d1 = d[k][1];
    for (int n = 0; n < 4; n++) {
      lanes4 z = (after_b[n][k] + c) + x;
      q[2 * n] = d0 * (z + e0) + q[2 * n];
      q[2 * n + 1] = d1 * (z + e1) + q[2 * n + 1];
    }
  }
  for (int v = 0; v < 8; v++) {
    lanes4 arg = q[v] * -0.5 - u;
    int n = v >> 1, e = v & 1;
    for (int lane = 0; lane < 4; lane++) {
      double &w = acc[8 * n + 2 * lane + e];
      w = w + std::exp(arg[lane]);
    }
  }
}

// The walk of walk_pool over loci P..L - 6 below the tile's fixed alleles
// (the bits of low), each leaf finishing thirty-two haplotypes.
POOLEDHAP_WIDE_VECTORS
void walk_tile(double *acc, double *prefix, const pool_terms &t, long long low, int P, int L,
               double u) {
  const int W = L - 5, S = padded_length(L);
  for (int m = 0; m < S; m++) prefix[m] = 0;
  int h = static_cast<int>(low);
  for (int j = 0; j < W; j++)
    add_terms(prefix + (j + 1) * S, prefix + j * S, t.product[j][j < P ? (h >> j) & 1 : 0], S);
  long long steps = 1LL << (W - P);
  for (long long c = 0;; c++) {
    finish_thirty_two(acc + 32 * c, prefix + W * S, t, h, L, u);
    if (c + 1 == steps) break;
    int b = __builtin_ctzll(~c);
    int j = W - 1 - b;
    h = (h & ((1 << j) - 1)) | (1 << j);
    add_terms(prefix + (j + 1) * S, prefix + j * S, t.product[j][1], S);
    for (int i = j + 1; i < W; i++)
      add_terms(prefix + (i + 1) * S, prefix + i * S, t.product[i][0], S);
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
  walk_pool(out, prefix, deviation, inv_sigma_star, L);
}

void accumulate_tile_ratios(double *acc, long long low, int tile_loci, int **allele_counts,
                            const double *unconditional_prob, int N, const double *mu_star,
                            double **inv_sigma_star, int L) {
  pool_terms t;
  double prefix[(max_loci + 1) * padded_loci];
  long long size = 1LL << tile_loci;
  for (long long pos = 0; pos < size; pos++) acc[pos] = 0;
  for (int l = 0; l < N; l++) {
    form_pool_terms(t, allele_counts[l], mu_star, inv_sigma_star, L);
    walk_tile(acc, prefix, t, low, L - tile_loci, L, unconditional_prob[l]);
  }
}
