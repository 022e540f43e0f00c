// Minimum cross-entropy refinement of the first-stage estimate.
//
// The problem. Over the H = 2^L haplotypes, with the first-stage estimate q
// (q0_hat) and weights r[g] = 1 / Rh_hat[g], find the tilted distribution
// t (the refinement's p0/p1) that solves the primal problem
//
//   minimise    D(t) = sum_g t[g] ln(t[g] / q[g])
//   subject to  A t = ks,
//
// with M = L(L+1)/2 + 2 rows a[j][g] of the constraint matrix A (below) and
// targets ks: row 0 says sum_g r[g] t[g] = 1, row 1 + j that the frequency
// of allele 1 at locus j is mu[j] / 2n, a pair row (a, b) that of both
// alleles 1 is mu[a] mu[b] / 4n^2 + sigma[a][b] / 2n, and the last row that
// t sums to 1. The refined frequencies are p_hat[g] = r[g] t[g], normalised.
//
// The dual. With multipliers lambda (M values; lambda0 and lambda1 are the
// point before and after a step), the solution has the form
//
//   e[g] = ln q[g] - 1 + sum_j a[j][g] lambda[j]       (tilted_exponents)
//   t[g] = exp(e[g]) / sum_h exp(e[h])                   (normalized_exp_with)
//
// and lambda minimises the convex dual function
//
//   G(lambda) = ln sum_g exp(e[g]) - sum_j lambda[j] ks[j],
//
// whose gradient is the constraint residual
//
//   F[j] = dG / dlambda[j] = sum_g a[j][g] t[g] - ks[j]   (dual_gradient; F0, F1).
//
// The iteration: quasi-Newton with the BFGS update of an inverse curvature
// B (H0 before the step, H1 after it; not the haplotype count H), from the
// identity. With s = lambda1 - lambda0 (x in the code) and y = F1 - F0 (dF),
//
//   B1 = B0 + s s' / (s'y) - (B0 y)(B0 y)' / (y'B0 y) + (y'B0 y) u u',
//   u  = s / (s'y) - (B0 y) / (y'B0 y)                 (bfgs_update_with),
//
// the Broyden-family member that is BFGS (HF = B0 y, xdF = s'y, dFHF =
// y'B0 y). Then the direction d = -B1 F1 (search_direction) and the unit
// step cut back so that max_j |d[j]| <= 1 (step_scale): lambda1 += alpha d
// with alpha = 1 / max_j |d[j]| when that exceeds 1, else 1 (take_step).
// There is no line search and no curvature test: every iteration updates
// B and takes the capped step. It ends when the root-mean-square change of
// t over a step is at most converged_change, by the range rule, or at the
// cap (refine_estimate_capped). See J. Nocedal and S. J. Wright, Numerical
// Optimization, 2nd ed., Springer 2006, ch. 6 (the BFGS update of the
// inverse and the Broyden class), and for the dual of an entropy problem
// S. Boyd and L. Vandenberghe, Convex Optimization, Cambridge 2004, ch. 5.
#ifndef POOLEDHAP_MAXENT_H
#define POOLEDHAP_MAXENT_H

#include "linalg.h"
#include "thresholds.h"

// The constraint matrix is held implicitly. Its entry a[j][g] (row j,
// haplotype g) is r[g] =
// 1 / Rh_hat[g] when g carries every allele of required[j] (row 0 requires
// none, row 1 + j the allele 1 at locus j, a pair row both of its loci),
// 0.0 otherwise; the last row is 1.0 throughout.
void constraint_requirements(long long *required, int **pair_index, int L);
// Fills r and the targets ks; returns 1 at the first Rh_hat entry that is
// not at least 1e-6 (a NaN included), 3 when an entry is infinite or their
// sum (in index order, from 0.0) is not finite, 0 when built.
int build_constraints(double *r, double *ks, int L, int n, const double *Rh_hat, const double *mu,
                      double **sigma);

// The tilted exponents log(q0_hat[g]) - 1 + sum_j a[j][g] * lambda[j];
// base holds log(q0_hat[g]) - 1.0.
void tilted_exponents(double *e, const double *lambda, const double *base, const double *r,
                      const long long *required, int L);
// Shifted by the maximum hi and clamped exponent_floor below it, normalised
// twice; scratch holds count doubles. Reports whether every output is finite.
int normalized_exp_with(const double *x, int count, double hi, double *out, double *scratch);
// The same; squares then receives the sum of the squares of before[i] -
// out[i] in vector lanes (squares_in_lanes).
int normalized_exp_beside(const double *x, int count, double hi, double *out, double *scratch,
                          const double *before, double &squares);
// The sum of the squares of before[i] - after[i] over [begin, end) in vector
// lanes, in no fixed order; and the sum the method defines, every square as
// the power function gives it, added in index order from 0.0.
double squares_in_lanes(const double *before, const double *after, long long begin,
                        long long end);
double ordered_squared_change(const double *before, const double *after, long long count);
// The sums of the squares of H changes at which the end tests turn: the
// root-mean-square change sqrt(Q / H) is above converged_change exactly when
// Q > converged_sum, above range_stop_change exactly when Q > range_sum.
struct change_limits {
  double converged_sum, range_sum;
};
change_limits limits_of_change(long long H);
// The end tests from the lanes' sum lanes_Q of the H squares of a step's
// change, when every sum within the lanes' error bound of it decides them
// alike: then converged (a change at most converged_change) and range_stop
// (range_flag and a change above range_stop_change) receive the decisions
// the method's own sum gives, and 1 is returned; else 0, and the caller
// forms the change from ordered_squared_change.
int end_tests_from_lanes(int &converged, int &range_stop, double lanes_Q, long long H,
                         const change_limits &limits, int range_flag);
// F[j] = sum_g a[j][g] * p[g] - ks[j]; p_finite tells whether every p[g]
// is finite.
void dual_gradient(double *F, const double *p, int p_finite, const double *r,
                   const long long *required, const double *ks, int L);

// Scratch of one quasi-Newton update, allocated once per refinement.
struct bfgs_scratch {
  double *x, *dF, *HF, *u;
};
enum bfgs_array { bfgs_x, bfgs_dF, bfgs_HF, bfgs_u, bfgs_arrays };
void bfgs_shapes(array_shape shapes[bfgs_arrays], int M);
void new_bfgs_scratch(bfgs_scratch &s, int M);
void free_bfgs_scratch(bfgs_scratch &s);
void bfgs_update_with(bfgs_scratch &s, const double *lambda0, const double *lambda1, double **H0,
                      double **H1, const double *F0, const double *F1, int L);
void search_direction(double *direction, double **H1, const double *F1, int L);
void step_scale(double &step_size, const double *direction, int L);
void take_step(double *lambda0, double *lambda1, const double *direction, double step_size,
               int L);

// The refinement's arrays in the order it allocates them: those it holds
// throughout, then those of the iteration (only when the constraints hold).
enum refinement_array {
  refine_lambda0,
  refine_lambda1,
  refine_F0,
  refine_F1,
  refine_ks,
  refine_r,
  refine_H0,
  refine_H1,
  refine_direction,
  refine_final_exponents,
  refine_base,
  refine_exponents,
  refine_scratch,
  refine_bfgs,  // bfgs_arrays entries
  refine_p0 = refine_bfgs + bfgs_arrays,
  refine_p1,
  refinement_arrays
};
void refinement_shapes(array_shape shapes[refinement_arrays], int L);

// How a refinement ended: by convergence, by the range rule, or at the cap.
enum refinement_stop { stop_converged, stop_range, stop_cap };
struct refinement_outcome {
  long long iterations;
  refinement_stop stop;
  double divergence;  // the value of the entropy= line
};

// Sees the state after every completed iteration: lambda0, F0 and H0 then
// describe the point before the step and lambda1 the point after it.
typedef void (*iteration_observer)(void *context, long long iteration, const double *lambda0,
                                   const double *lambda1, const double *F0, double **H0, int M);

// Why the refinement gave no estimate; it returns one of these, 0 when
// p_hat holds the estimate.
enum refinement_refusal {
  refused_weight_below_floor = 1,  // a first-stage weight below 1e-6 or not a number
  refused_estimate_not_finite = 2,  // the refined frequencies are not numbers
  refused_weight_infinite = 3       // a first-stage weight, or their sum, is infinite
};

// The refinement, ended at the latest after max_iterations. It prints
// nothing: *outcome (when not null) receives how it ended and the
// divergence, for the front end to show, and observer (when not null) sees
// every iteration.
int refine_estimate_capped(double *p_hat, int L, int n, const double *Rh_hat,
                           const double *q0_hat, int **pair_index, const double *mu,
                           double **sigma, long long max_iterations, refinement_outcome *outcome,
                           iteration_observer observer, void *context);

#endif
