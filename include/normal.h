// Normal-approximation stage: pool moments, Gaussian exponents, first stage.
#ifndef POOLEDHAP_NORMAL_H
#define POOLEDHAP_NORMAL_H

int pool_moments(double *mu, double **sigma, int **allele_counts, int L, int N);
int shifted_exponents(double **conditional_prob, const double *mu_star, double **sigma_star,
                      int **allele_counts, int **hap, int L, int N);
int baseline_exponents(double *unconditional_prob, const double *mu, double **sigma,
                       int **allele_counts, int L, int N);
int first_stage_estimate(double *Rh_hat, double *q0_hat, int L, int **allele_counts, int **hap,
                         int N, int n, const double *mu, double **sigma);

#endif
