// Reference transcription. One quasi-Newton step: BFGS update of the inverse curvature, capped step.
#include <cmath>

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "reference.h"

namespace reference {

void matrix_scaled_difference(double **C, double **A, double **B, double alpha, double beta,
                              int n) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) C[i][j] = A[i][j] / alpha - B[i][j] / beta;
}

void outer_product(double **P, const double *v, int n) {
  for (int a = 0; a < n; a++) {
    P[a][a] = std::pow(v[a], 2.0);
    for (int j = a + 1; j < n; j++) {
      P[a][j] = v[j] * v[a];
      P[j][a] = P[a][j];
    }
  }
}

// The Broyden-family form, step by step: its rounding is part of the result,
// so an algebraically equal formula is not a substitute.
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
  for (int r = 0; r < M; r++) {
    HF[r] = 0.0;
    for (int k = 0; k < M; k++) HF[r] = dF[k] * H0[r][k] + HF[r];
  }
  double dFHF = dot_product(dF, HF, M);
  outer_product(HF_outerprod, HF, M);
  scaled_difference(u, x, HF, xdF, dFHF, M);
  outer_product(u_outerprod, u, M);
  matrix_scaled_difference(matrix0, x_outerprod, HF_outerprod, xdF, dFHF, M);
  double c = -1.0 / dFHF;
  matrix_scaled_difference(matrix1, matrix0, u_outerprod, 1, c, M);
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

void search_direction(double *direction, double **H1, const double *F1, int L) {
  int M = constraint_count(L);
  for (int r = 0; r < M; r++) {
    direction[r] = 0.0;
    for (int k = 0; k < M; k++) direction[r] = direction[r] - F1[k] * H1[r][k];
  }
}

}  // namespace reference
