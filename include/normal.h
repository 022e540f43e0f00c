// Normal-approximation stage: pool moments, Gaussian exponents, first stage.
#ifndef POOLEDHAP_NORMAL_H
#define POOLEDHAP_NORMAL_H

int pool_moments(double *mu, double **sigma, int **allele_counts, int L, int N);
// The shifted exponents of all H haplotypes for one pool's counts; prefix
// is scratch of (L + 1) x L doubles.
void pool_shifted_exponents(double *out, double *prefix, const int *counts,
                            const double *mu_star, double **inv_sigma_star, int L);
// -1/2 d' S^-1 d with the inverse given; tmp is scratch of L doubles.
double quadratic_exponent(const double *d, double **inverse, double *tmp, int L);
// The moments scaled by s = 1 - 1/(2n).
void shrink_moments(double *mu_star, double **sigma_star, const double *mu, double **sigma, int L,
                    int n);
int baseline_exponents(double *unconditional_prob, const double *mu, double **sigma,
                       int **allele_counts, int L, int N);
int first_stage_estimate(double *Rh_hat, double *q0_hat, int L, int **allele_counts, int N, int n,
                         const double *mu, double **sigma);

#endif
