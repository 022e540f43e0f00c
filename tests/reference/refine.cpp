// Reference transcription: the refinement driver, its end tests, the final
// estimate and the divergence line.
#include <cmath>
#include <cstdio>

#include "reference.h"

namespace reference {

// Refines the first-stage estimate by iterating on one multiplier per constraint. The constraints
// are built first, and each pass then evaluates the gradient, updates the curvature, moves the
// multipliers and measures how far the implied distribution shifted. That shift and the spread of
// the exponents decide when to stop. The final multipliers are turned into probabilities, divided
// by Rh_hat and rescaled, and their divergence from q0_hat is reported.
int distribution_change(double &change, const double *lambda0, const double *lambda1,
                        const double *q0_hat, double **bsj, int L) {
  int H = power_of_two(L);
  double *p0 = new_vector(H, "p0 error!\n", 1);
  double *p1 = new_vector(H, "p1 error!\n", 1);
  double *e0 = new_vector(H, "e0 error!\n", 1);
  double *e1 = new_vector(H, "e1 error!\n", 1);
  tilted_exponents(e0, lambda0, q0_hat, bsj, L);
  tilted_exponents(e1, lambda1, q0_hat, bsj, L);
  double lo, hi;
  min_max(lo, hi, e1, H);
  // Only the exponents of the new multipliers are tested; a spread of exactly 300 does not raise
  // the flag.
  int range_flag = hi - lo > 300 ? 1 : 0;
  normalized_exp(e0, H, p0);
  normalized_exp(e1, H, p1);
  double Q = 0.0;
  for (int g = 0; g < H; g++) Q = Q + std::pow(p0[g] - p1[g], 2.0);
  // Root mean square difference over the H cells: for p0 = (0.5, 0.5) and p1 = (0.6, 0.4) it is
  // 0.1.
  change = std::sqrt(Q / static_cast<double>(H));
  free_vector(e1);
  free_vector(e0);
  free_vector(p1);
  free_vector(p0);
  return range_flag;
}

// Returns the status of build_constraints. On a nonzero status p_hat and outcome are left
// unwritten, but the storage is still released.
int refine_estimate_capped(double *p_hat, int L, int n, const double *Rh_hat,
                           const double *q0_hat, int **pair_index, const double *mu,
                           double **sigma, long long max_iterations, refinement_outcome *outcome,
                           iteration_observer observer, void *context) {
  int H = power_of_two(L), M = constraint_count(L);
  int **hap = new_haplotype_table(L);
  double *lambda0 = new_vector(M, "lambda0 error!\n", 1);
  double *lambda1 = new_vector(M, "lambda1 error!\n", 1);
  double *F0 = new_vector(M, "F0 error!\n", 1);
  double *F1 = new_vector(M, "F1 error!\n", 1);
  double *ks = new_vector(M, "ks error!\n", 1);
  double **bsj = new_matrix(M, H, "bsj error!\n", "bsj error!\n", 1);
  double **H0 = new_matrix(M, M, "H0 error!\n", "H0 error!\n", 1);
  double **H1 = new_matrix(M, M, "H1 error!\n", "H1 error!\n", 1);
  double *direction = new_vector(M, "direction error!\n", 1);
  double *final_exponents = new_vector(H, "final exponents error!\n", 1);

  int status = build_constraints(bsj, ks, L, n, hap, Rh_hat, pair_index, mu, sigma);
  if (status == 0) {
    // The two starting points must differ, since the first update divides by quantities built from
    // their difference. The identity stands in for the unknown inverse curvature.
    for (int j = 0; j < M; j++) {
      lambda0[j] = 0.0;
      lambda1[j] = 0.1;
      for (int k = 0; k < M; k++) H0[j][k] = j == k ? 1.0 : 0.0;
    }
    dual_gradient(F0, lambda0, q0_hat, bsj, ks, L);
    // This value stands if the loop runs out of iterations. With max_iterations = 0 the estimate
    // comes from the zero multipliers.
    refinement_stop stop = stop_cap;
    long long iterations = 0;
    while (iterations < max_iterations) {
      dual_gradient(F1, lambda1, q0_hat, bsj, ks, L);
      bfgs_update(lambda0, lambda1, H0, H1, F0, F1, L);
      search_direction(direction, H1, F1, L);
      double step_size;
      step_scale(step_size, direction, L);
      take_step(lambda0, lambda1, direction, step_size, L);
      double change;
      int range_flag = distribution_change(change, lambda0, lambda1, q0_hat, bsj, L);
      // take_step has already moved the old lambda1 into lambda0, so copying F1 to F0 keeps each
      // gradient paired with its point. H0 is carried forward likewise.
      for (int j = 0; j < M; j++) F0[j] = F1[j];
      for (int i = 0; i < M; i++)
        for (int j = 0; j < M; j++) H0[i][j] = H1[i][j];
      iterations++;
      // Called after the carry-over and before the end tests, so the observer also sees the last
      // iteration.
      if (observer != nullptr) observer(context, iterations, lambda0, lambda1, F0, H0, M);
      // The negated test makes a NaN change end the loop too, reported as converged.
      if (!(change > 1e-10)) {
        stop = stop_converged;
        break;
      }
      // A wide spread alone does not stop the run; the distribution must also still be moving by
      // more than 1e-4.
      if (range_flag == 1 && change > 1e-4) {
        stop = stop_range;
        break;
      }
    }

    // From lambda0, the multipliers before the last step.
    tilted_exponents(final_exponents, lambda0, q0_hat, bsj, L);
    normalized_exp(final_exponents, H, p_hat);
    double S = 0.0;
    for (int g = 0; g < H; g++) {
      // Dividing by Rh_hat breaks the unit sum, hence the second scaling: p = (0.5, 0.5) with
      // Rh_hat = (2, 0.5) gives (0.25, 1), then (0.2, 0.8).
      p_hat[g] = p_hat[g] / Rh_hat[g];
      S = S + p_hat[g];
    }
    for (int g = 0; g < H; g++) p_hat[g] = p_hat[g] / S;
    double D = 0.0;
    // Cells at or below 1e-6 are left out of the sum, which also keeps zero out of the logarithm.
    for (int g = 0; g < H; g++)
      if (p_hat[g] > 1e-6) D = D + p_hat[g] * std::log(p_hat[g] / q0_hat[g]);
    if (outcome != nullptr) {
      outcome->iterations = iterations;
      outcome->stop = stop;
      outcome->divergence = D;
    }
  }

  free_vector(final_exponents);
  free_vector(direction);
  free_matrix(bsj, M);
  free_matrix(H0, M);
  free_matrix(H1, M);
  free_vector(ks);
  free_vector(F0);
  free_vector(F1);
  free_vector(lambda0);
  free_vector(lambda1);
  free_int_matrix(hap, L);
  return status;
}

// Runs with a cap of 100 million iterations and without outcome or observer, so the caller cannot
// tell which end test stopped it.
int refine_estimate(double *p_hat, int L, int n, const double *Rh_hat, const double *q0_hat,
                    int **pair_index, const double *mu, double **sigma) {
  return refine_estimate_capped(p_hat, L, n, Rh_hat, q0_hat, pair_index, mu, sigma,
                                100000000LL, nullptr, nullptr, nullptr);
}

}  // namespace reference
