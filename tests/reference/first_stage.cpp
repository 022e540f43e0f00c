// Reference transcription. First-stage estimate: averaged likelihood ratios of shrunk and plain moments.
#include <cmath>

#include "linalg.h"
#include "model.h"
#include "normal.h"
#include "reference.h"

namespace reference {

static void average_ratios(double *Rh_hat, double *q0_hat, double **conditional_prob,
                           const double *unconditional_prob, int H, int N) {
  double total = 0;
  for (int h = 0; h < H; h++) {
    Rh_hat[h] = 0;
    for (int l = 0; l < N; l++)
      Rh_hat[h] = Rh_hat[h] + std::exp(conditional_prob[h][l] - unconditional_prob[l]);
    Rh_hat[h] = Rh_hat[h] / static_cast<double>(N);
    total = total + Rh_hat[h];
  }
  for (int h = 0; h < H; h++) q0_hat[h] = Rh_hat[h] / total;
}

int first_stage_estimate(double *Rh_hat, double *q0_hat, int L, int **allele_counts, int **hap,
                         int N, int n, const double *mu, double **sigma) {
  int H = power_of_two(L);
  double *unconditional_prob = new_vector(N, "unconditional prob error!\n", 1);
  double **conditional_prob =
      new_matrix(H, N, "conditional prob error!\n", "conditional prob error!\n", 1);
  double *mu_copy = new_vector(L, "mu error!\n", 1);
  double *mu_star = new_vector(L, "mu_star error!\n", 1);
  double **sigma_copy = new_matrix(L, L, "sigma error!\n", "sigma error!\n", 1);
  double **sigma_star = new_matrix(L, L, "sigma error!\n", "sigma_star error!\n", 1);

  shrink_moments(mu_copy, mu_star, sigma_copy, sigma_star, mu, sigma, L, n);
  shifted_exponents(conditional_prob, mu_star, sigma_star, allele_counts, hap, L, N);
  baseline_exponents(unconditional_prob, mu_copy, sigma_copy, allele_counts, L, N);
  average_ratios(Rh_hat, q0_hat, conditional_prob, unconditional_prob, H, N);

  free_matrix(sigma_star, L);
  free_matrix(sigma_copy, L);
  free_vector(mu_star);
  free_vector(mu_copy);
  free_matrix(conditional_prob, H);
  free_vector(unconditional_prob);
  return 0;
}

}  // namespace reference
