// The straightforward transcription of every stage, operation for operation
// and in the order of the formulas at the top of include/normal.h and
// include/maxent.h, kept to check the product's faster code bit for bit. It shares only the storage helpers with the product: every
// computation, table and threshold below is its own.
#ifndef POOLEDHAP_REFERENCE_H
#define POOLEDHAP_REFERENCE_H

#include "linalg.h"  // new_vector, new_matrix, new_int_matrix, free_*
#include "maxent.h"  // the refinement_outcome and iteration_observer types

namespace reference {

// Dimensions and tables.
int power_of_two(int k);
int pair_count(int L);        // K = L(L-1)/2
int constraint_count(int L);  // M = L(L+1)/2 + 2
int fill_haplotype_table(int **hap, int L, int H);
void build_pair_index(int **pair_index, int L);
// hap (L x 2^L) and pair_index (K x 2), freed with free_int_matrix.
int **new_haplotype_table(int L);
int **new_pair_index(int L);

int pool_moments(double *mu, double **sigma, int **allele_counts, int L, int N);

void invert_matrix(double **source, double **result, int size);
void pivot_rows(double **new_p, double **result, int b, int size);

void min_max(double &minimum, double &maximum, const double *v, int n);
void max_value(double &maximum, const double *v, int n);
void scaled_difference(double *out, const double *a, const double *b, double alpha, double beta,
                       int n);
void matrix_scaled_difference(double **C, double **A, double **B, double alpha, double beta,
                              int n);
void outer_product(double **P, const double *v, int n);
double dot_product(const double *a, const double *b, int n);

int shifted_exponents(double **conditional_prob, const double *mu_star, double **sigma_star,
                      int **allele_counts, int **hap, int L, int N);
int baseline_exponents(double *unconditional_prob, const double *mu_copy, double **sigma_copy,
                       int **allele_counts, int L, int N);
// The shrink of the first stage: the working copies and the moments times
// s = 1 - 1/(2n), each matrix exactly symmetric.
void shrink_moments(double *mu_copy, double *mu_star, double **sigma_copy, double **sigma_star,
                    const double *mu, double **sigma, int L, int n);
int first_stage_estimate(double *Rh_hat, double *q0_hat, int L, int **allele_counts, int N, int n,
                         const double *mu, double **sigma);

int build_constraints(double **bsj, double *ks, int L, int n, int **hap, const double *Rh_hat,
                      int **pair_index, const double *mu, double **sigma);
void tilted_exponents(double *e, const double *lambda, const double *q0_hat, double **bsj, int L);
void normalized_exp(const double *x, int count, double *out);
void dual_gradient(double *F, const double *lambda, const double *q0_hat, double **bsj,
                   const double *ks, int L);

void bfgs_update(const double *lambda0, const double *lambda1, double **H0, double **H1,
                 const double *F0, const double *F1, int L);
void search_direction(double *direction, double **H1, const double *F1, int L);
void step_scale(double &step_size, const double *direction, int L);
void take_step(double *lambda0, double *lambda1, const double *direction, double step_size,
               int L);

int distribution_change(double &change, const double *lambda0, const double *lambda1,
                        const double *q0_hat, double **bsj, int L);
// The refinement with a cap on its iterations (the product's safeguard):
// at the cap it prints the same line as the product and reports stop_cap.
int refine_estimate_capped(double *p_hat, int L, int n, const double *Rh_hat,
                           const double *q0_hat, int **pair_index, const double *mu,
                           double **sigma, long long max_iterations, refinement_outcome *outcome,
                           iteration_observer observer, void *context);
int refine_estimate(double *p_hat, int L, int n, const double *Rh_hat, const double *q0_hat,
                    int **pair_index, const double *mu, double **sigma);

}  // namespace reference

#endif
