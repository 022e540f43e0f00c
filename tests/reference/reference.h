// The straightforward transcription of every numeric stage, operation for
// operation, kept to check the product's faster code bit for bit.
#ifndef POOLEDHAP_REFERENCE_H
#define POOLEDHAP_REFERENCE_H

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "normal.h"

namespace reference {

// The haplotype tables, the pool moments, the inverse, the baseline exponents
// with their quadratic form, the shrunk moments, the step and the small
// kernels are the product's own: their code is the straightforward form
// already.
using ::baseline_exponents;
using ::build_pair_index;
using ::dot_product;
using ::fill_haplotype_table;
using ::invert_matrix;
using ::max_value;
using ::min_max;
using ::pivot_rows;
using ::pool_moments;
using ::power_of_two;
using ::quadratic_exponent;
using ::scaled_difference;
using ::step_scale;
using ::take_step;

void matrix_scaled_difference(double **C, double **A, double **B, double alpha, double beta,
                              int n);
void outer_product(double **P, const double *v, int n);
int shifted_exponents(double **conditional_prob, const double *mu_star, double **sigma_star,
                      int **allele_counts, int **hap, int L, int N);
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
int distribution_change(double &change, const double *lambda0, const double *lambda1,
                        const double *q0_hat, double **bsj, int L);
int refine_estimate(double *p_hat, int L, int n, const double *Rh_hat, const double *q0_hat,
                    int **pair_index, const double *mu, double **sigma);
int refine_estimate_capped(double *p_hat, int L, int n, const double *Rh_hat,
                           const double *q0_hat, int **pair_index, const double *mu,
                           double **sigma, long long max_iterations, refinement_outcome *outcome,
                           iteration_observer observer, void *context);

}  // namespace reference

#endif
