// Reference transcription: the tilted distribution and the dual gradient.
#include <cmath>

#include "reference.h"

namespace reference {

void tilted_exponents(double *e, const double *lambda, const double *q0_hat, double **bsj,
                      int L) {
  int H = power_of_two(L), M = constraint_count(L);
  for (int g = 0; g < H; g++) {
    // A zero in q0_hat gives minus infinity here, which normalized_exp later raises to its floor
    // as long as the largest exponent is finite.
    e[g] = std::log(q0_hat[g]) - 1.0;
    for (int j = 0; j < M; j++) e[g] = e[g] + bsj[j][g] * lambda[j];
  }
}

// Shifted by the largest entry, clamped at -250 below it, normalised twice.
void normalized_exp(const double *x, int count, double *out) {
  double lo, hi;
  min_max(lo, hi, x, count);
  double *y = new_vector(count, "shifted exp error!\n", 1);
  for (int i = 0; i < count; i++) {
    y[i] = x[i] - hi;
    // The negated test also catches NaN, for which every comparison is false, so a NaN entry
    // becomes -250 too.
    if (!(y[i] >= -250)) y[i] = -250.0;
  }
  double S = 0.0;
  for (int i = 0; i < count; i++) S = S + std::exp(y[i]);
  double r = 1.0 / S;
  double T = 0.0;
  for (int i = 0; i < count; i++) {
    out[i] = std::exp(y[i]) * r;
    T = T + out[i];
  }
  // Dividing by r's rounded reciprocal can leave the sum slightly off 1; the second division by
  // the actual sum T takes that out.
  for (int i = 0; i < count; i++) out[i] = out[i] / T;
  free_vector(y);
}

void dual_gradient(double *F, const double *lambda, const double *q0_hat, double **bsj,
                   const double *ks, int L) {
  int H = power_of_two(L), M = constraint_count(L);
  double *e = new_vector(H, "exponents error!\n", 1);
  double *p = new_vector(H, "p tilde error!\n", 1);
  tilted_exponents(e, lambda, q0_hat, bsj, L);
  normalized_exp(e, H, p);
  for (int j = 0; j < M; j++) {
    // F[j] ends as the mean of row j under p minus its target ks[j], so it is zero where the
    // constraint is met.
    F[j] = -ks[j];
    for (int g = 0; g < H; g++) F[j] = F[j] + bsj[j][g] * p[g];
  }
  free_vector(p);
  free_vector(e);
}

}  // namespace reference
