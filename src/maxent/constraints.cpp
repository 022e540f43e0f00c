// Moment constraints of the refinement: rows over the tilted distribution.
#include <cmath>

#include "maxent.h"
#include "model.h"

// Rows in order: the sum, one per locus, one per pair in the order of the
// pair table, and the last row (which requires nothing and holds 1.0).
void constraint_requirements(long long *required, int **pair_index, int L) {
  int K = pair_count(L), M = constraint_count(L);
  required[0] = 0;
  for (int j = 0; j < L; j++) required[1 + j] = 1LL << j;
  for (int c = 0; c < K; c++)
    required[L + 1 + c] = (1LL << pair_index[c][0]) | (1LL << pair_index[c][1]);
  required[M - 1] = 0;
}

static void build_targets(double *ks, int L, int n, const double *mu, double **sigma) {
  int K = pair_count(L), M = constraint_count(L);
  ks[0] = 1.0;
  double C = static_cast<double>(n + n);
  for (int j = 0; j < L; j++) ks[1 + j] = mu[j] / C;
  if (K > 0) {
    double nd = static_cast<double>(n);
    double Q = 4.0 * (nd * nd);
    int t = 0;
    for (int a = 0; a < L; a++)
      for (int b = a + 1; b < L; b++, t++) ks[L + 1 + t] = (mu[a] * mu[b]) / Q + sigma[a][b] / C;
  }
  ks[M - 1] = 1.0;
}

// A singular pool covariance makes first-stage weights infinite; the
// normalised first stage then holds no numbers, and nothing built on it
// rests on the data.
static int weights_finite(const double *Rh_hat, int H) {
  double S = 0.0;
  for (int m = 0; m < H; m++) {
    if (std::isinf(Rh_hat[m])) return 0;
    S = S + Rh_hat[m];
  }
  return std::isfinite(S) ? 1 : 0;
}

int build_constraints(double *r, double *ks, int L, int n, const double *Rh_hat, const double *mu,
                      double **sigma) {
  int H = power_of_two(L);
  for (int m = 0; m < H; m++) {
    if (!(Rh_hat[m] >= smallest_first_stage_weight)) return refused_weight_below_floor;
    r[m] = 1.0 / Rh_hat[m];
  }
  if (!weights_finite(Rh_hat, H)) return refused_weight_infinite;
  build_targets(ks, L, n, mu, sigma);
  return 0;
}
