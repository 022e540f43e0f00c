// Reference transcription. Exponents -1/2 d' S^-1 d of the pools' count vectors, without constants.
#include "linalg.h"
#include "model.h"
#include "normal.h"
#include "reference.h"

namespace reference {

int shifted_exponents(double **conditional_prob, const double *mu_star, double **sigma_star,
                      int **allele_counts, int **hap, int L, int N) {
  int H = power_of_two(L);
  double **inv_sigma_star =
      new_matrix(L, L, "inv sigma star error!\n", "inv sigma star error!\n", 1);
  double *tmp = new_vector(L, "tmp error!\n", 1);
  double d[max_loci];
  invert_matrix(sigma_star, inv_sigma_star, L);
  for (int l = 0; l < N; l++)
    for (int h = 0; h < H; h++) {
      for (int k = 0; k < L; k++)
        d[k] = static_cast<double>(allele_counts[l][k] - hap[k][h]) - mu_star[k];
      conditional_prob[h][l] = quadratic_exponent(d, inv_sigma_star, tmp, L);
    }
  free_vector(tmp);
  free_matrix(inv_sigma_star, L);
  return 1;
}

}  // namespace reference
