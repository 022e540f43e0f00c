// First-stage estimate: averaged likelihood ratios of shrunk and plain moments.
#include <cmath>

#include "linalg.h"
#include "model.h"
#include "normal.h"
#include "parallel.h"

// s = 1 - 1/(2n); mu_star and sigma_star are the moments scaled by s, the
// upper triangle of sigma mirrored so that sigma_star is exactly symmetric.
void shrink_moments(double *mu_star, double **sigma_star, const double *mu, double **sigma, int L,
                    int n) {
  double s = 1.0 - 1.0 / static_cast<double>(2 * n);
  for (int k = 0; k < L; k++) {
    mu_star[k] = s * mu[k];
    sigma_star[k][k] = s * sigma[k][k];
    for (int i = k + 1; i < L; i++) {
      sigma_star[k][i] = s * sigma[k][i];
      sigma_star[i][k] = sigma_star[k][i];
    }
  }
}

// Pools are handled a batch at a time, one per thread; each haplotype's sum
// then takes the batch's ratios in ascending pool order, so Rh_hat[h] gets
// its terms in the order of a sum over all pools.
static void accumulate_batch(double *Rh_hat, double **pool_exponents, int first_pool, int pools,
                             const double *unconditional_prob, int **allele_counts,
                             const double *mu_star, double **inv_sigma_star, double **prefix,
                             int L, int H) {
  if (L < 6 || pools < 8) {
    parallel_for(pools, 1, [&](long long begin, long long end) {
      for (long long i = begin; i < end; i++)
        pool_shifted_exponents(pool_exponents[i], prefix[i], allele_counts[first_pool + i],
                               mu_star, inv_sigma_star, L);
    });
    parallel_for(H, 2048, [&](long long begin, long long end) {
      for (int i = 0; i < pools; i++) {
        const double *c = pool_exponents[i];
        double u = unconditional_prob[first_pool + i];
        for (long long h = begin; h < end; h++) Rh_hat[h] = Rh_hat[h] + std::exp(c[h] - u);
      }
    });
    return;
  }
  // From eight pools a batch on, the exponents stay in the walk's order,
  // and each haplotype takes the batch's ratios in one visit: its weight is
  // read and written once a batch, not once a pool, and the walk's stores
  // fall on neighbouring addresses.
  parallel_for(pools, 1, [&](long long begin, long long end) {
    for (long long i = begin; i < end; i++)
      pool_shifted_exponents_in_walk_order(pool_exponents[i], prefix[i],
                                           allele_counts[first_pool + i], mu_star,
                                           inv_sigma_star, L);
  });
  parallel_for(H, 2048, [&](long long begin, long long end) {
    for (long long pos = begin; pos < end; pos++) {
      long long h = walk_order_haplotype(pos, L);
      double sum = Rh_hat[h];
      for (int i = 0; i < pools; i++)
        sum = sum + std::exp(pool_exponents[i][pos] - unconditional_prob[first_pool + i]);
      Rh_hat[h] = sum;
    }
  });
}

static void normalise(double *Rh_hat, double *q0_hat, int H, int N) {
  parallel_for(H, 4096, [&](long long begin, long long end) {
    for (long long h = begin; h < end; h++) Rh_hat[h] = Rh_hat[h] / static_cast<double>(N);
  });
  double total = 0;
  for (int h = 0; h < H; h++) total = total + Rh_hat[h];
  parallel_for(H, 4096, [&](long long begin, long long end) {
    for (long long h = begin; h < end; h++) q0_hat[h] = Rh_hat[h] / total;
  });
}

void first_stage_shapes(array_shape shapes[first_stage_arrays], int L, int N, int threads) {
  long long batch = threads < N ? threads : N;
  shapes[first_unconditional_prob] = vector_shape(N);
  shapes[first_pool_exponents] = matrix_shape(batch, power_of_two(L));
  shapes[first_mu_star] = vector_shape(L);
  shapes[first_sigma_star] = matrix_shape(L, L);
  shapes[first_inv_sigma_star] = matrix_shape(L, L);
  shapes[first_prefix] = matrix_shape(batch, (L + 1) * L);
  shapes[first_inverse_scratch] = inverse_scratch_shape(L);
  baseline_shapes(shapes + first_baseline, L);
  shapes[first_baseline_inverse_scratch] = inverse_scratch_shape(L);
}

int first_stage_estimate(double *Rh_hat, double *q0_hat, int L, int **allele_counts, int N, int n,
                         const double *mu, double **sigma) {
  int H = power_of_two(L);
  array_shape shape[first_stage_arrays];
  first_stage_shapes(shape, L, N, worker_threads());
  int batch = static_cast<int>(shape[first_pool_exponents].rows);
  double *unconditional_prob =
      new_shaped_vector(shape[first_unconditional_prob], "unconditional prob error!\n", 1);
  double **pool_exponents = new_shaped_matrix(
      shape[first_pool_exponents], "conditional prob error!\n", "conditional prob error!\n", 1);
  double *mu_star = new_shaped_vector(shape[first_mu_star], "mu_star error!\n", 1);
  double **sigma_star =
      new_shaped_matrix(shape[first_sigma_star], "sigma error!\n", "sigma_star error!\n", 1);
  double **inv_sigma_star = new_shaped_matrix(
      shape[first_inv_sigma_star], "inv sigma star error!\n", "inv sigma star error!\n", 1);
  double **prefix = new_shaped_matrix(shape[first_prefix], "tmp error!\n", "tmp error!\n", 1);

  shrink_moments(mu_star, sigma_star, mu, sigma, L, n);
  invert_matrix(sigma_star, inv_sigma_star, L);
  // pool_moments mirrors sigma exactly, so it serves the baseline as it is.
  baseline_exponents(unconditional_prob, mu, sigma, allele_counts, L, N);
  for (int h = 0; h < H; h++) Rh_hat[h] = 0;
  for (int first = 0; first < N; first += batch) {
    int pools = N - first < batch ? N - first : batch;
    accumulate_batch(Rh_hat, pool_exponents, first, pools, unconditional_prob, allele_counts,
                     mu_star, inv_sigma_star, prefix, L, H);
  }
  normalise(Rh_hat, q0_hat, H, N);

  free_matrix(prefix, batch);
  free_matrix(inv_sigma_star, L);
  free_matrix(sigma_star, L);
  free_vector(mu_star);
  free_matrix(pool_exponents, batch);
  free_vector(unconditional_prob);
  return 0;
}
