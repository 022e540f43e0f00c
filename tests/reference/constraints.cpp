// Reference transcription. Moment constraints of the refinement: rows over the tilted distribution.
#include "maxent.h"
#include "model.h"
#include "reference.h"

namespace reference {

// Column m of bsj: every non-zero entry above the last row is 1 / Rh_hat[m].
// Returns 1 at the first weight that is not at least 1e-6 (a NaN included).
static int build_columns(double **bsj, int L, int **hap, const double *Rh_hat,
                         int **pair_index) {
  int H = power_of_two(L), K = pair_count(L), M = constraint_count(L);
  for (int m = 0; m < H; m++) {
    if (!(Rh_hat[m] >= 1e-6)) return 1;
    double r = 1.0 / Rh_hat[m];
    bsj[0][m] = r;
    for (int j = 0; j < L; j++) bsj[1 + j][m] = hap[j][m] == 1 ? r : 0.0;
    for (int t = 0; t < K; t++) {
      int a = pair_index[t][0], b = pair_index[t][1];
      bsj[L + 1 + t][m] = (hap[a][m] & hap[b][m]) == 1 ? r : 0.0;
    }
    bsj[M - 1][m] = 1.0;
  }
  return 0;
}

static void build_targets(double *ks, int L, int n, int **pair_index, const double *mu,
                          double **sigma) {
  int K = pair_count(L), M = constraint_count(L);
  ks[0] = 1.0;
  double C = static_cast<double>(n + n);
  for (int j = 0; j < L; j++) ks[1 + j] = mu[j] / C;
  if (K > 0) {
    double nd = static_cast<double>(n);
    double Q = 4.0 * (nd * nd);
    for (int t = 0; t < K; t++) {
      int a = pair_index[t][0], b = pair_index[t][1];
      ks[L + 1 + t] = (mu[a] * mu[b]) / Q + sigma[a][b] / C;
    }
  }
  ks[M - 1] = 1.0;
}

int build_constraints(double **bsj, double *ks, int L, int n, int **hap, const double *Rh_hat,
                      int **pair_index, const double *mu, double **sigma) {
  if (build_columns(bsj, L, hap, Rh_hat, pair_index) != 0) return 1;
  build_targets(ks, L, n, pair_index, mu, sigma);
  return 0;
}

}  // namespace reference
