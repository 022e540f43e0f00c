// The likelihood fit of two SNPs alone, for the linkage of every nearby
// pair: the model, objective and stop of the likelihood fit (ml.h) at L = 2,
// with each pool's term written out for its 2 x 2 covariance, so that a
// pair costs microseconds.
//
// Pool i (m = 2 n_i copies, counts y_a, y_b, depth weights w_j = m / d_ij,
// 0 without depths) at moments theta = (f_a, f_b, P), P the frequency of
// the haplotype with allele 1 at both:
//   K = [[v_a (1 + w_a) + rho, P - f_a f_b], [P - f_a f_b, v_b (1 + w_b) + rho]],
//   v_j = f_j (1 - f_j), rho = 1 / (12 m), r = y - m f,
//   l_i = -1/2 (2 log m + log Delta) - Q / (2 m Delta),
//   Delta = K_aa K_bb - K_ab^2,  Q = K_bb r_a^2 - 2 K_ab r_a r_b + K_aa r_b^2;
// a pool with one of the two values has the 1 x 1 term of that locus, one
// with none nothing. Derivatives: l_i as a function of u = (K_aa, K_ab,
// K_bb, r_a, r_b) (gradient and Hessian from those of Delta and Q), then
// the chain rule through u(theta), whose second derivatives are
// d2 K_aa / df_a2 = -2 (1 + w_a), d2 K_bb / df_b2 = -2 (1 + w_b) and
// d2 K_ab / df_a df_b = -1.
//
// Family and optimiser: p_h proportional to
// exp(lambda_a a_h + lambda_b b_h + lambda_ab a_h b_h) over the four
// haplotypes, F = -l / N + rho / 2 |lambda|^2 (rho = prior_ridge: the
// likelihood fit's prior on the exponents and its tiny ridge) with every exponent
// within +-lambda_bound; gradient -J b / N + rho lambda and Hessian
// -(J A J + kappa3(g, T, T)) / N + rho I, J = Cov_p(T), b and A the
// gradient and Hessian of l in theta, g_h = b . T_h. Newton from the
// moments (the two means kept within [0.01, 0.99], P = f_a f_b + the pools'
// covariance of r_a, r_b / m, kept 5% inside its range, turned exactly into
// the exponents): (H + mu I) d = -g, mu from 0 up by factors
// of 10 (from 1e-10 (1 + the largest |H_ii|)) until the Cholesky factor
// exists; an exponent at its bound that the step pushes out is held;
// backtracking on the sufficient decrease, expansion by expansion_factor
// while the step falls more than expansion_gain times the model's promise.
// Stops as the likelihood fit: converged, stalled, cap (ml_iteration_cap
// by default).
//
// Uncertainty: Cov(f_a, f_b, P) = (-A)^+ over the eigenvalues above 1e-12
// times the largest; se(D)^2 = v^T Cov v, v = (-f_b, -f_a, 1).
#ifndef POOLEDHAP_ML_PAIR_H
#define POOLEDHAP_ML_PAIR_H

#include "ml.h"

// One pool of a pair: copies, the two counts (NaN: missing), the depth
// weights m / d (0: no depth term), log m, and the terms that depend on
// the pool alone: rho = 1 / (12 m), 1 / m.
struct pair_pool {
  double m, ya, yb, wa, wb, log_m, rho, inv_m;
};

// The pool of m copies with those counts and weights.
pair_pool make_pair_pool(double m, double ya, double yb, double wa, double wb);

struct pair_estimate {
  double f_a = 0.0, f_b = 0.0, P = 0.0;  // NaN when no pool has data
  double se_D = 0.0;                     // NaN without information
  double log_likelihood = 0.0;
  long long iterations = 0;
  ml_stop stop = ml_converged;
};

// l at theta = (f_a, f_b, P) over the pools and, when b is not null, its
// gradient (3) and, when A is not null, its Hessian (3 x 3) in theta;
// -infinity where some K is not positive definite.
double pair_log_likelihood(const pair_pool *pools, int count, const double *theta, double *b,
                           double *A);

// The fit of loci a and b of `data` (pools with neither value add nothing)
// with the options' prior and iteration cap. A SNP that every pool with a
// value shows fixed gives f at 0 or 1, no fit and no se.
void fit_pair(const pool_data &data, int a, int b, const ml_options &options, pair_estimate &out);

#endif
