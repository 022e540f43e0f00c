// Reference transcription: the stored constraint matrix bsj and targets ks.
#include <cmath>

#include "reference.h"

namespace reference {

// Fills one matrix row and one target per constraint, in the same row order. For L = 3 the 8 rows
// are 0 for the total, 1 to 3 for loci, 4 to 6 for pairs and 7 for a constant row. A nonzero
// return leaves ks untouched, though bsj may be partly or fully written.
int build_constraints(double **bsj, double *ks, int L, int n, int **hap, const double *Rh_hat,
                      int **pair_index, const double *mu, double **sigma) {
  int H = power_of_two(L), K = pair_count(L), M = constraint_count(L);
  for (int m = 0; m < H; m++) {
    // Written as a negation so that NaN is rejected along with values that are too small.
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
  // Infinity passes the lower bound above, so it is caught here; the test on S catches finite
  // values whose sum overflows.
  double S = 0.0;
  for (int m = 0; m < H; m++) {
    if (std::isinf(Rh_hat[m])) return 3;
    S = S + Rh_hat[m];
  }
  if (!std::isfinite(S)) return 3;
  ks[0] = 1.0;
  double C = static_cast<double>(n + n);
  for (int j = 0; j < L; j++) ks[1 + j] = mu[j] / C;
  if (K > 0) {
    double Q = 4.0 * (static_cast<double>(n) * static_cast<double>(n));
    for (int t = 0; t < K; t++) {
      int a = pair_index[t][0], b = pair_index[t][1];
      double first = (mu[a] * mu[b]) / Q;
      double second = sigma[a][b] / C;
      ks[L + 1 + t] = first + second;
    }
  }
  ks[M - 1] = 1.0;
  return 0;
}

}  // namespace reference
