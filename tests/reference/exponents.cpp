// Reference transcription: exponents -1/2 d' S^-1 d of the pools' counts.
#include "reference.h"

namespace reference {

// tmp[m] runs down column m of the inverse; d is formed where it is used.
int shifted_exponents(double **conditional_prob, const double *mu_star, double **sigma_star,
                      int **allele_counts, int **hap, int L, int N) {
  int H = power_of_two(L);
  double **inv_sigma_star =
      new_matrix(L, L, "inv sigma star error!\n", "inv sigma star error!\n", 1);
  double *tmp = new_vector(L, "tmp error!\n", 1);
  // One inverse serves every pool and haplotype, so it is taken before the loops. invert_matrix
  // works on its own copy and leaves sigma_star unchanged.
  invert_matrix(sigma_star, inv_sigma_star, L);
  for (int l = 0; l < N; l++)
    for (int h = 0; h < H; h++) {
      // First half of the quadratic form: tmp becomes d' S^-1. The haplotype's own allele is taken
      // off the pool's count before the mean, so count 5, allele 1 and mean 3.5 give d = 0.5.
      for (int m = 0; m < L; m++) {
        tmp[m] = 0;
        for (int k = 0; k < L; k++)
          tmp[m] = (static_cast<double>(allele_counts[l][k] - hap[k][h]) - mu_star[k]) *
                       inv_sigma_star[k][m] +
                   tmp[m];
      }
      // The result is indexed haplotype first, while allele_counts is indexed pool first.
      conditional_prob[h][l] = 0;
      for (int k = 0; k < L; k++)
        conditional_prob[h][l] =
            (static_cast<double>(allele_counts[l][k] - hap[k][h]) - mu_star[k]) * tmp[k] +
            conditional_prob[h][l];
      conditional_prob[h][l] = conditional_prob[h][l] * (-0.5);
    }
  free_vector(tmp);
  free_matrix(inv_sigma_star, L);
  return 1;
}

// The same quadratic form without removing a haplotype, so one value per pool is enough.
// first_stage_estimate subtracts it from each shifted exponent of that pool.
int baseline_exponents(double *unconditional_prob, const double *mu_copy, double **sigma_copy,
                       int **allele_counts, int L, int N) {
  double **inv_sigma = new_matrix(L, L, "inv sigma error!\n", "sqrt sigma error!\n", 1);
  double *tmp = new_vector(L, "tmp error!\n", 1);
  invert_matrix(sigma_copy, inv_sigma, L);
  for (int l = 0; l < N; l++) {
    for (int m = 0; m < L; m++) {
      // tmp is reused for each pool and must be cleared before each sum.
      tmp[m] = 0;
      for (int k = 0; k < L; k++)
        tmp[m] = (static_cast<double>(allele_counts[l][k]) - mu_copy[k]) * inv_sigma[k][m] +
                 tmp[m];
    }
    unconditional_prob[l] = 0;
    for (int k = 0; k < L; k++)
      unconditional_prob[l] =
          (static_cast<double>(allele_counts[l][k]) - mu_copy[k]) * tmp[k] + unconditional_prob[l];
    // The factor is applied once to the finished sum; moving it into the terms could change the
    // rounding that the bit-for-bit comparison relies on.
    unconditional_prob[l] = unconditional_prob[l] * (-0.5);
  }
  free_vector(tmp);
  free_matrix(inv_sigma, L);
  return 1;
}

}  // namespace reference
