// Normal-approximation stage: pool moments, Gaussian exponents, first stage.
//
// The pools' allele counts c_l (N pools, L loci; c_l[k] of the 2n copies of
// pool l carry allele 1 at locus k) are taken as draws of a normal vector
// with the pools' moments
//
//   mu[k]       = (1/N) sum_l c_l[k]                                (pool_moments)
//   sigma[j][k] = (1/(N-1)) sum_l (c_l[j] - mu[j]) (c_l[k] - mu[k]).
//
// A pool's count vector less one chromosome carrying haplotype h (bit k of
// h its allele at locus k) has, approximately, the moments shrunk by
// s = 1 - 1/(2n): mu* = s mu, sigma* = s sigma (shrink_moments). With the
// Gaussian exponent of a deviation d under a covariance S, without
// constants,
//
//   Q(d; S) = -1/2 d' S^-1 d                                        (quadratic_exponent),
//
// the first stage weighs each haplotype by the mean likelihood ratio
//
//   Rh_hat[h] = (1/N) sum_l exp( Q(c_l - h - mu*; sigma*) - Q(c_l - mu; sigma) ),
//   q0_hat[h] = Rh_hat[h] / sum_g Rh_hat[g]                          (first_stage_estimate).
//
// In the code, unconditional_prob[l] holds the exponent Q(c_l - mu; sigma)
// of pool l (not a probability), and the shifted exponents of the
// haplotypes (conditional_prob in the console tool's terms) hold
// Q(c_l - h - mu*; sigma*); the sums over l run in ascending pool order.
// For the normal density and its quadratic form see K. V. Mardia, J. T.
// Kent and J. M. Bibby, Multivariate Analysis, Academic Press 1979, ch. 3.
#ifndef POOLEDHAP_NORMAL_H
#define POOLEDHAP_NORMAL_H

#include "linalg.h"

int pool_moments(double *mu, double **sigma, int **allele_counts, int L, int N);
// The shifted exponents of all H haplotypes for one pool's counts; prefix
// is scratch of (L + 1) x L doubles.
void pool_shifted_exponents(double *out, double *prefix, const int *counts,
                            const double *mu_star, double **inv_sigma_star, int L);
// For the tile of 2^tile_loci haplotypes whose alleles at the first
// L - tile_loci loci are the bits of low: acc[pos] = the sum over the pools
// l = 0..N-1, in that order, of exp(c[h][l] - unconditional_prob[l]), with
// the shifted exponent c[h][l] of the haplotype h at walk position pos
// (needs tile_loci >= 5).
void accumulate_tile_ratios(double *acc, long long low, int tile_loci, int **allele_counts,
                            const double *unconditional_prob, int N, const double *mu_star,
                            double **inv_sigma_star, int L);
// The L bits of pos reversed: in a tile, the upper bits of the haplotype
// at walk position pos.
inline long long walk_order_haplotype(long long pos, int L) {
  unsigned x = static_cast<unsigned>(pos);
  x = ((x & 0x55555555u) << 1) | ((x >> 1) & 0x55555555u);
  x = ((x & 0x33333333u) << 2) | ((x >> 2) & 0x33333333u);
  x = ((x & 0x0f0f0f0fu) << 4) | ((x >> 4) & 0x0f0f0f0fu);
  x = ((x & 0x00ff00ffu) << 8) | ((x >> 8) & 0x00ff00ffu);
  x = (x << 16) | (x >> 16);
  return static_cast<long long>(x >> (32 - L));
}
// -1/2 d' S^-1 d with the inverse given; tmp is scratch of L doubles.
double quadratic_exponent(const double *d, double **inverse, double *tmp, int L);
// The moments scaled by s = 1 - 1/(2n).
void shrink_moments(double *mu_star, double **sigma_star, const double *mu, double **sigma, int L,
                    int n);
// baseline_exponents' own arrays: the inverse of sigma and one column.
enum baseline_array { baseline_inv_sigma, baseline_tmp, baseline_arrays };
void baseline_shapes(array_shape shapes[baseline_arrays], int L);
int baseline_exponents(double *unconditional_prob, const double *mu, double **sigma,
                       int **allele_counts, int L, int N);
// The first stage's arrays at their largest: its own, in the order it
// allocates them, then the scratch of the calls it makes. Below six loci
// pools are taken a batch at a time, as many as there are threads; from six
// on the pools' exponents and running sums live on each thread's stack.
enum first_stage_array {
  first_unconditional_prob,
  first_pool_exponents,
  first_mu_star,
  first_sigma_star,
  first_inv_sigma_star,
  first_prefix,
  first_inverse_scratch,
  first_baseline,  // baseline_arrays entries
  first_baseline_inverse_scratch = first_baseline + baseline_arrays,
  first_stage_arrays
};
void first_stage_shapes(array_shape shapes[first_stage_arrays], int L, int N, int threads);
int first_stage_estimate(double *Rh_hat, double *q0_hat, int L, int **allele_counts, int N, int n,
                         const double *mu, double **sigma);

#endif
