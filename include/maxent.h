// Minimum cross-entropy refinement of the first-stage estimate.
#ifndef POOLEDHAP_MAXENT_H
#define POOLEDHAP_MAXENT_H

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

// Iterations after which the refinement gives up waiting for its end tests.
const long long refinement_iteration_cap = 100000000LL;

int refine_estimate(double *p_hat, int L, int n, int **hap, const double *Rh_hat,
                    const double *q0_hat, int **pair_index, const double *mu, double **sigma);
// Sees the state after every completed iteration: lambda0, F0 and H0 then
// describe the point before the step and lambda1 the point after it.
typedef void (*iteration_observer)(void *context, long long iteration, const double *lambda0,
                                   const double *lambda1, const double *F0, double **H0, int M);

// The same with an explicit cap on the iterations; *iterations receives the
// number of steps taken and observer (when not null) sees every iteration.
int refine_estimate_capped(double *p_hat, int L, int n, int **hap, const double *Rh_hat,
                           const double *q0_hat, int **pair_index, const double *mu,
                           double **sigma, long long max_iterations, long long *iterations,
                           iteration_observer observer, void *context);

#endif
