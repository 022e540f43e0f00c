// Means and covariances of the pooled allele counts.
#include "normal.h"

#include <cmath>

#include "linalg.h"

// Fills mu with the L column means of an N-row count table, then the L by L matrix sigma with
// sample covariances around those means, so the means must be finished first.
static void column_means(double *mu, int **allele_counts, int L, int N) {
  for (int i = 0; i < L; i++) {
    mu[i] = 0;
    for (int j = 0; j < N; j++) mu[i] = mu[i] + allele_counts[j][i];
    mu[i] = mu[i] / static_cast<double>(N);
  }
}

// Sums of products of deviations from the means (two passes), divisor N - 1.
static void covariances(double **sigma, const double *mu, int **allele_counts, int L, int N) {
  // N must be at least 2, since one row makes this zero. Counts 1 and 3 have mean 2 and variance
  // (1 + 1) / 1 = 2.
  double divisor = static_cast<double>(N - 1);
  for (int a = 0; a < L; a++) {
    sigma[a][a] = 0;
    for (int j = 0; j < N; j++)
      sigma[a][a] = exact_square(allele_counts[j][a] - mu[a]) + sigma[a][a];
    sigma[a][a] = sigma[a][a] / divisor;
    for (int b = a + 1; b < L; b++) {
      sigma[a][b] = 0;
      for (int j = 0; j < N; j++)
        sigma[a][b] = (allele_counts[j][a] - mu[a]) * (allele_counts[j][b] - mu[b]) + sigma[a][b];
      sigma[a][b] = sigma[a][b] / divisor;
      // Only b > a is summed; this copy keeps sigma symmetric.
      sigma[b][a] = sigma[a][b];
    }
  }
}

int pool_moments(double *mu, double **sigma, int **allele_counts, int L, int N) {
  column_means(mu, allele_counts, L, N);
  covariances(sigma, mu, allele_counts, L, N);
  return 1;
}
