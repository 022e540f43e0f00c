// Reference transcription: one quasi-Newton step, the BFGS update of the
// inverse curvature in its Broyden-family steps, then the capped move.
#include <cmath>

#include "reference.h"

namespace reference {

// Carries out one quasi-Newton step in four calls. The update turns H0 into H1 from the changes in
// multipliers and gradient, the direction is taken from H1, its scale is capped, and the
// multipliers then move. The order matters: the move overwrites both multiplier vectors that the
// update needs. H0 and the gradients are only read here, so the caller carries them forward.
void bfgs_update(const double *lambda0, const double *lambda1, double **H0, double **H1,
                 const double *F0, const double *F1, int L) {
  int M = constraint_count(L);
  double *x = new_vector(M, "x error!\n", 1);
  double *dF = new_vector(M, "dF error!\n", 1);
  double **x_outerprod = new_matrix(M, M, "x outerprod error!\n", "x_outerprod error!\n", 1);
  double **HF_outerprod = new_matrix(M, M, "HF outerprod error!\n", "HF outerprod error!\n", 1);
  double *HF = new_vector(M, "HF error!\n", 0);
  double **matrix0 = new_matrix(M, M, "matrix0 error!\n", "matrix0 error!\n", 1);
  double **matrix1 = new_matrix(M, M, "matrix1 error!\n", "matrix1 error!\n", 1);
  double *u = new_vector(M, "u error!\n", 0);
  double **u_outerprod = new_matrix(M, M, "u outerprod error!\n", "u outerprod error!\n", 1);

  scaled_difference(x, lambda1, lambda0, 1, 1, M);
  scaled_difference(dF, F1, F0, 1, 1, M);
  outer_product(x_outerprod, x, M);
  double xdF = dot_product(x, dF, M);
  // HF is H0 times the gradient change.
  for (int r = 0; r < M; r++) {
    HF[r] = 0.0;
    for (int k = 0; k < M; k++) HF[r] = dF[k] * H0[r][k] + HF[r];
  }
  double dFHF = dot_product(dF, HF, M);
  outer_product(HF_outerprod, HF, M);
  // u is x / xdF - HF / dFHF, so neither dot product may be zero.
  scaled_difference(u, x, HF, xdF, dFHF, M);
  outer_product(u_outerprod, u, M);
  matrix_scaled_difference(matrix0, x_outerprod, HF_outerprod, xdF, dFHF, M);
  // Dividing by c = -1 / dFHF inside a difference adds dFHF times the outer product of u. With
  // dFHF = 4, c is -0.25 and each entry gains 4 times its product.
  double c = -1.0 / dFHF;
  matrix_scaled_difference(matrix1, matrix0, u_outerprod, 1, c, M);
  // The divisor -1 makes this the sum H0 + matrix1.
  matrix_scaled_difference(H1, H0, matrix1, 1, -1, M);

  free_matrix(u_outerprod, M);
  free_vector(u);
  free_matrix(matrix1, M);
  free_matrix(matrix0, M);
  free_vector(HF);
  free_matrix(HF_outerprod, M);
  free_matrix(x_outerprod, M);
  free_vector(dF);
  free_vector(x);
}

// Forms minus H1 times F1, subtracting term by term from zero.
void search_direction(double *direction, double **H1, const double *F1, int L) {
  int M = constraint_count(L);
  for (int r = 0; r < M; r++) {
    direction[r] = 0.0;
    for (int k = 0; k < M; k++) direction[r] = direction[r] - F1[k] * H1[r][k];
  }
}

// Limits the move so that no multiplier changes by more than about 1: a largest component of 4
// gives scale 0.25, while 0.5 leaves the scale at 1.
void step_scale(double &step_size, const double *direction, int L) {
  int M = constraint_count(L);
  double *magnitude = new_vector(M, "magnitude error!\n", 1);
  for (int j = 0; j < M; j++) magnitude[j] = std::fabs(direction[j]);
  double m;
  max_value(m, magnitude, M);
  free_vector(magnitude);
  if (m > 1)
    step_size = 1.0 / m;
  else
    step_size = 1.0;
}

void take_step(double *lambda0, double *lambda1, const double *direction, double step_size,
               int L) {
  int M = constraint_count(L);
  for (int i = 0; i < M; i++) {
    // The old value must be saved before the next line overwrites it. Afterwards lambda0 is the
    // point at which F1 was evaluated.
    lambda0[i] = lambda1[i];
    lambda1[i] = step_size * direction[i] + lambda1[i];
  }
}

}  // namespace reference
