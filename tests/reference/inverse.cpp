// Reference transcription: Gauss-Jordan inverse with the tool's row exchange.
#include <cmath>

#include "reference.h"

namespace reference {

// The last lower row whose entry in column b beats |new_p[b][b]| (taken
// before the scan) is exchanged with row b.
void pivot_rows(double **new_p, double **result, int b, int size) {
  // The last column has no lower row to exchange with.
  if (!(b + 1 < size)) return;
  double d = std::fabs(new_p[b][b]);
  int p = -1;
  // d is not updated during the scan, so the choice is not the largest entry: a column of 1, 3, 2
  // picks the row holding 2.
  for (int i = b + 1; i < size; i++)
    if (std::fabs(new_p[i][b]) > d) p = i;
  if (p == -1) return;
  // Columns left of b are already zero in both rows, so the exchange can start at b; result needs
  // its whole rows exchanged.
  for (int j = b; j < size; j++) {
    double t = new_p[b][j];
    new_p[b][j] = new_p[p][j];
    new_p[p][j] = t;
  }
  for (int j = 0; j < size; j++) {
    double t = result[b][j];
    result[b][j] = result[p][j];
    result[p][j] = t;
  }
}

// Applies the same row operations to a copy of source and to an identity matrix, which turns into
// the inverse.
void invert_matrix(double **source, double **result, int size) {
  double **new_p = new_matrix(size, size, "new p error!\n", "new p error!\n", 1);
  for (int i = 0; i < size; i++)
    for (int j = 0; j < size; j++) new_p[i][j] = source[i][j];
  for (int i = 0; i < size; i++)
    for (int j = 0; j < size; j++) result[i][j] = i == j ? 1.0 : 0.0;
  for (int b = 0; b <= size - 2; b++) {
    pivot_rows(new_p, result, b, size);
    for (int r = b + 1; r <= size - 1; r++) {
      // Column b is left out because new_p[r][b] is still the multiplier for the result row below;
      // it is cleared only after all rows are done.
      for (int j = b + 1; j <= size - 1; j++)
        new_p[r][j] = new_p[r][j] - (new_p[b][j] / new_p[b][b]) * new_p[r][b];
      for (int k = 0; k <= size - 1; k++)
        result[r][k] = result[r][k] - (result[b][k] / new_p[b][b]) * new_p[r][b];
    }
    for (int r = b + 1; r <= size - 1; r++) new_p[r][b] = 0.0;
  }
  // By the time column c is reached, row c holds only its diagonal, so just one entry per upper
  // row needs clearing.
  for (int c = size - 1; c >= 1; c--)
    for (int r = 0; r <= c - 1; r++) {
      for (int k = 0; k <= size - 1; k++)
        result[r][k] = result[r][k] - (result[c][k] / new_p[c][c]) * new_p[r][c];
      new_p[r][c] = 0.0;
    }
  // Dividing by the pivots comes last, since both eliminations use the undivided diagonal.
  for (int i = 0; i < size; i++) {
    for (int k = 0; k < size; k++) result[i][k] = result[i][k] / new_p[i][i];
    new_p[i][i] = 1.0;
  }
  free_matrix(new_p, size);
}

}  // namespace reference
