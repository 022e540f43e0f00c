// Reference transcription: the first-stage estimate, averaged likelihood
// ratios of shrunk and plain moments.
#include <cmath>

#include "reference.h"

namespace reference {

// Estimates a weight for each of the 2^L haplotypes by averaging a likelihood ratio over the
// pools. The moments are copied and shrunk first, because both exponent routines read those
// results. The shifted exponents use the shrunk moments and the baseline ones the plain copies.
// Their difference is exponentiated, averaged into Rh_hat and scaled into q0_hat.
void shrink_moments(double *mu_copy, double *mu_star, double **sigma_copy, double **sigma_star,
                    const double *mu, double **sigma, int L, int n) {
  // For n = 5 the factor is 1 - 1/10 = 0.9; n must not be zero.
  double s = 1.0 - 1.0 / static_cast<double>(2 * n);
  for (int k = 0; k < L; k++) {
    mu_copy[k] = mu[k];
    mu_star[k] = s * mu[k];
    sigma_copy[k][k] = sigma[k][k];
    sigma_star[k][k] = s * sigma_copy[k][k];
    // Only the upper triangle of sigma is read; the lower one is mirrored from it, so both outputs
    // are exactly symmetric.
    for (int i = k + 1; i < L; i++) {
      sigma_copy[k][i] = sigma[k][i];
      sigma_copy[i][k] = sigma_copy[k][i];
      sigma_star[k][i] = s * sigma_copy[k][i];
      sigma_star[i][k] = sigma_star[k][i];
    }
  }
}

// The caller supplies Rh_hat and q0_hat with 2^L entries each; all working storage is allocated
// and released here.
int first_stage_estimate(double *Rh_hat, double *q0_hat, int L, int **allele_counts, int N, int n,
                         const double *mu, double **sigma) {
  int H = power_of_two(L);
  int **hap = new_haplotype_table(L);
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
  double total = 0;
  for (int h = 0; h < H; h++) {
    Rh_hat[h] = 0;
    // Subtracting the exponents before exp avoids dividing two values that may each have
    // underflowed to zero.
    for (int l = 0; l < N; l++)
      Rh_hat[h] = Rh_hat[h] + std::exp(conditional_prob[h][l] - unconditional_prob[l]);
    Rh_hat[h] = Rh_hat[h] / static_cast<double>(N);
    total = total + Rh_hat[h];
  }
  // Rh_hat keeps the unscaled averages, which the refinement needs as well; averages 1.5 and 0.5
  // give q0_hat 0.75 and 0.25.
  for (int h = 0; h < H; h++) q0_hat[h] = Rh_hat[h] / total;

  free_matrix(sigma_star, L);
  free_matrix(sigma_copy, L);
  free_vector(mu_star);
  free_vector(mu_copy);
  free_matrix(conditional_prob, H);
  free_vector(unconditional_prob);
  free_int_matrix(hap, L);
  return 0;
}

}  // namespace reference
