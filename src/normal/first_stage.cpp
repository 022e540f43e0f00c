// First-stage estimate: averaged likelihood ratios of shrunk and plain moments.
#include <atomic>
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

// Below six loci, pools are handled a batch at a time, one per thread; each
// haplotype's sum then takes the batch's ratios in ascending pool order, so
// Rh_hat[h] gets its terms in the order of a sum over all pools.
static void accumulate_batch(double *Rh_hat, double **pool_exponents, int first_pool, int pools,
                             const double *unconditional_prob, int **allele_counts,
                             const double *mu_star, double **inv_sigma_star, double **prefix,
                             int L, int H) {
  parallel_for(step_first_stage, pools, 1, [&](long long begin, long long end) {
    for (long long i = begin; i < end; i++)
      pool_shifted_exponents(pool_exponents[i], prefix[i], allele_counts[first_pool + i],
                             mu_star, inv_sigma_star, L);
  });
  parallel_for(step_first_stage, H, 2048, [&](long long begin, long long end) {
    for (int i = 0; i < pools; i++) {
      const double *c = pool_exponents[i];
      double u = unconditional_prob[first_pool + i];
      for (long long h = begin; h < end; h++) Rh_hat[h] = Rh_hat[h] + std::exp(c[h] - u);
    }
  });
}

// From six loci on, the haplotypes are cut into tiles that share their
// alleles at the first loci; a tile's weights stay in cache while they take
// every pool's ratio in ascending pool order. The weights come out tile by
// tile in walk order, into `walk`. Each thread takes the next tile left, so
// that a thread held up by other work on its core delays the end by one
// tile at the most; which thread does a tile changes nothing in it.
static int tile_loci(int L) { return L < 11 ? L : 11; }

static void accumulate_tiles(double *walk, const double *unconditional_prob, int **allele_counts,
                             int N, const double *mu_star, double **inv_sigma_star, int L) {
  int T = tile_loci(L);
  long long tiles = 1LL << (L - T);
  long long takers = worker_threads() < tiles ? worker_threads() : tiles;
  std::atomic<long long> next_tile{0};
  parallel_for(step_first_stage, takers, 1, [&](long long begin, long long end) {
    for (long long taker = begin; taker < end; taker++)
      for (long long tile = next_tile.fetch_add(1); tile < tiles; tile = next_tile.fetch_add(1))
        accumulate_tile_ratios(walk + (tile << T), tile, T, allele_counts, unconditional_prob,
                               N, mu_star, inv_sigma_star, L);
  });
}

static void normalise(double *Rh_hat, double *q0_hat, int H, int N) {
  parallel_for(step_first_stage, H, 4096, [&](long long begin, long long end) {
    for (long long h = begin; h < end; h++) Rh_hat[h] = Rh_hat[h] / static_cast<double>(N);
  });
  double total = 0;
  for (int h = 0; h < H; h++) total = total + Rh_hat[h];
  parallel_for(step_first_stage, H, 4096, [&](long long begin, long long end) {
    for (long long h = begin; h < end; h++) q0_hat[h] = Rh_hat[h] / total;
  });
}

// The same from weights in tile walk order: haplotype h sits in tile
// h mod 2^P at the position of its upper T bits reversed.
static void normalise_from_walk(double *Rh_hat, double *q0_hat, const double *walk, int L,
                                int N) {
  int H = power_of_two(L), T = tile_loci(L), P = L - T;
  long long tile_mask = (1LL << P) - 1;
  parallel_for(step_first_stage, H, 4096, [&](long long begin, long long end) {
    for (long long h = begin; h < end; h++)
      Rh_hat[h] = walk[((h & tile_mask) << T) | walk_order_haplotype(h >> P, T)] /
                  static_cast<double>(N);
  });
  double total = 0;
  for (int h = 0; h < H; h++) total = total + Rh_hat[h];
  parallel_for(step_first_stage, H, 4096, [&](long long begin, long long end) {
    for (long long h = begin; h < end; h++) q0_hat[h] = Rh_hat[h] / total;
  });
}

void first_stage_shapes(array_shape shapes[first_stage_arrays], int L, int N, int threads) {
  long long batch = threads < N ? threads : N;
  shapes[first_unconditional_prob] = vector_shape(N);
  // From six loci on the tiles need neither: their scratch is on the stack.
  bool batches = L < 6;
  shapes[first_pool_exponents] =
      batches ? matrix_shape(batch, power_of_two(L)) : vector_shape(0);
  shapes[first_mu_star] = vector_shape(L);
  shapes[first_sigma_star] = matrix_shape(L, L);
  shapes[first_inv_sigma_star] = matrix_shape(L, L);
  shapes[first_prefix] = batches ? matrix_shape(batch, (L + 1) * L) : vector_shape(0);
  shapes[first_inverse_scratch] = inverse_scratch_shape(L);
  baseline_shapes(shapes + first_baseline, L);
  shapes[first_baseline_inverse_scratch] = inverse_scratch_shape(L);
}

int first_stage_estimate(double *Rh_hat, double *q0_hat, int L, int **allele_counts, int N, int n,
                         const double *mu, double **sigma) {
  int H = power_of_two(L);
  array_shape shape[first_stage_arrays];
  first_stage_shapes(shape, L, N, worker_threads());
  int batch = static_cast<int>(shape[first_prefix].rows);
  double *unconditional_prob =
      new_shaped_vector(shape[first_unconditional_prob], "unconditional prob error!\n", 1);
  bool batches = L < 6;
  double **pool_exponents =
      batches ? new_shaped_matrix(shape[first_pool_exponents], "conditional prob error!\n",
                                  "conditional prob error!\n", 1)
              : nullptr;
  double *mu_star = new_shaped_vector(shape[first_mu_star], "mu_star error!\n", 1);
  double **sigma_star =
      new_shaped_matrix(shape[first_sigma_star], "sigma error!\n", "sigma_star error!\n", 1);
  double **inv_sigma_star = new_shaped_matrix(
      shape[first_inv_sigma_star], "inv sigma star error!\n", "inv sigma star error!\n", 1);
  double **prefix =
      batches ? new_shaped_matrix(shape[first_prefix], "tmp error!\n", "tmp error!\n", 1)
              : nullptr;

  shrink_moments(mu_star, sigma_star, mu, sigma, L, n);
  invert_matrix(sigma_star, inv_sigma_star, L);
  // pool_moments mirrors sigma exactly, so it serves the baseline as it is.
  baseline_exponents(unconditional_prob, mu, sigma, allele_counts, L, N);
  if (batches) {
    for (int h = 0; h < H; h++) Rh_hat[h] = 0;
    for (int first = 0; first < N; first += batch) {
      int pools = N - first < batch ? N - first : batch;
      accumulate_batch(Rh_hat, pool_exponents, first, pools, unconditional_prob, allele_counts,
                       mu_star, inv_sigma_star, prefix, L, H);
    }
    normalise(Rh_hat, q0_hat, H, N);
    free_matrix(prefix, batch);
    free_matrix(pool_exponents, batch);
  } else {
    // q0_hat holds the weights in walk order until the last pass.
    accumulate_tiles(q0_hat, unconditional_prob, allele_counts, N, mu_star, inv_sigma_star, L);
    normalise_from_walk(Rh_hat, q0_hat, q0_hat, L, N);
  }

  free_matrix(inv_sigma_star, L);
  free_matrix(sigma_star, L);
  free_vector(mu_star);
  free_vector(unconditional_prob);
  return 0;
}
