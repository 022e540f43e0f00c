// Reference transcription: means and covariances of the pooled allele counts.
#include <cmath>

#include "reference.h"

namespace reference {

// Computes the mean count per locus, then the sample covariances around those means. The counts
// are indexed pool first. The divisor N - 1 requires at least two pools.
int pool_moments(double *mu, double **sigma, int **allele_counts, int L, int N) {
  for (int i = 0; i < L; i++) {
    mu[i] = 0;
    for (int j = 0; j < N; j++) mu[i] = mu[i] + allele_counts[j][i];
    mu[i] = mu[i] / static_cast<double>(N);
  }
  // All means must be ready first, because the inner loop reads mu[b] for loci after a.
  for (int a = 0; a < L; a++) {
    sigma[a][a] = 0;
    for (int j = 0; j < N; j++)
      sigma[a][a] = std::pow(allele_counts[j][a] - mu[a], 2.0) + sigma[a][a];
    sigma[a][a] = sigma[a][a] / static_cast<double>(N - 1);
    for (int b = a + 1; b < L; b++) {
      sigma[a][b] = 0;
      for (int j = 0; j < N; j++)
        sigma[a][b] = (allele_counts[j][a] - mu[a]) * (allele_counts[j][b] - mu[b]) + sigma[a][b];
      sigma[a][b] = sigma[a][b] / static_cast<double>(N - 1);
      sigma[b][a] = sigma[a][b];
    }
  }
  return 1;
}

}  // namespace reference
