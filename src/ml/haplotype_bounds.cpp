// The range of each haplotype's frequency among all distributions whose
// allele and pair frequencies lie in a box: two linear programs per
// haplotype over p >= 0, sum p = 1, least <= A p <= most, solved by the
// simplex method from one feasible tableau.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ml_bootstrap.h"

namespace {

const double pivot_tolerance = 1e-11;

// A dense simplex tableau: rows constraints of [columns | right-hand side],
// the objective's reduced costs apart; basis[r] the column basic in row r.
struct tableau {
  int rows = 0, columns = 0;
  std::vector<double> t;     // rows x (columns + 1)
  std::vector<double> cost;  // columns + 1: reduced costs, then minus the objective
  std::vector<int> basis;
  double &at(int r, int c) { return t[static_cast<std::size_t>(r) * (columns + 1) + c]; }
};

void pivot(tableau &s, int row, int column) {
  int width = s.columns + 1;
  double *pr = &s.t[static_cast<std::size_t>(row) * width];
  double inv = 1.0 / pr[column];
  for (int c = 0; c < width; c++) pr[c] = pr[c] * inv;
  pr[column] = 1.0;
  for (int r = 0; r < s.rows; r++) {
    if (r == row) continue;
    double *q = &s.t[static_cast<std::size_t>(r) * width];
    double x = q[column];
    if (x == 0.0) continue;
    for (int c = 0; c < width; c++) q[c] = q[c] - x * pr[c];
    q[column] = 0.0;
  }
  double x = s.cost[column];
  if (x != 0.0) {
    for (int c = 0; c < width; c++) s.cost[c] = s.cost[c] - x * pr[c];
    s.cost[column] = 0.0;
  }
  s.basis[row] = column;
}

// Minimises over the columns below `usable` by Bland's rule (no cycling on
// the degenerate vertices that frequencies at 0 make). 0 when it ends at
// the optimum, 1 when it runs out of steps.
int minimise(tableau &s, int usable) {
  long long most = 50LL * (s.rows + s.columns) + 1000;
  for (long long step = 0; step < most; step++) {
    int enter = -1;
    for (int c = 0; c < usable; c++)
      if (s.cost[c] < -pivot_tolerance) {
        enter = c;
        break;
      }
    if (enter < 0) return 0;
    int leave = -1;
    double best = 0.0;
    for (int r = 0; r < s.rows; r++) {
      double a = s.at(r, enter);
      if (a <= pivot_tolerance) continue;
      double ratio = s.at(r, s.columns) / a;
      if (leave < 0 || ratio < best || (ratio == best && s.basis[r] < s.basis[leave])) {
        leave = r;
        best = ratio;
      }
    }
    if (leave < 0) return 1;  // unbounded: cannot happen on a bounded polytope
    pivot(s, leave, enter);
  }
  return 1;
}

// The reduced costs of objective c (columns entries) for the current basis.
void set_objective(tableau &s, const std::vector<double> &c) {
  int width = s.columns + 1;
  s.cost.assign(width, 0.0);
  for (std::size_t k = 0; k < c.size(); k++) s.cost[k] = c[k];
  for (int r = 0; r < s.rows; r++) {
    double x = s.cost[s.basis[r]];
    if (x == 0.0) continue;
    for (int k = 0; k < width; k++) s.cost[k] = s.cost[k] - x * s.at(r, k);
  }
}

}  // namespace

int haplotype_bounds(const double *least, const double *most, int L, double *lowest,
                     double *highest) {
  int H = 1 << L, M = feature_count(L), R = 1 + 2 * M;
  tableau s;
  s.rows = R;
  s.columns = H + 2 * M + R;  // haplotypes, a slack per moment's side, an artificial per row
  s.t.assign(static_cast<std::size_t>(R) * (s.columns + 1), 0.0);
  s.basis.resize(R);
  std::vector<long long> mask(M);
  for (int j = 0; j < L; j++) mask[j] = 1LL << j;
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) mask[L + pair_feature(j, k)] = (1LL << j) | (1LL << k);
  for (int h = 0; h < H; h++) s.at(0, h) = 1.0;
  s.at(0, s.columns) = 1.0;
  for (int m = 0; m < M; m++) {
    // moment + slack = most; moment - slack = least (negated when least < 0)
    double sign = least[m] < 0.0 ? -1.0 : 1.0;
    for (int h = 0; h < H; h++)
      if ((h & mask[m]) == mask[m]) {
        s.at(1 + 2 * m, h) = 1.0;
        s.at(2 + 2 * m, h) = sign;
      }
    s.at(1 + 2 * m, H + 2 * m) = 1.0;
    s.at(2 + 2 * m, H + 2 * m + 1) = -sign;
    s.at(1 + 2 * m, s.columns) = most[m];
    s.at(2 + 2 * m, s.columns) = sign * least[m];
  }
  int real = H + 2 * M;
  for (int r = 0; r < R; r++) {
    s.at(r, real + r) = 1.0;
    s.basis[r] = real + r;
  }
  // Phase one: a vertex of the polytope, the artificials driven to 0.
  std::vector<double> c(s.columns, 0.0);
  for (int r = 0; r < R; r++) c[real + r] = 1.0;
  set_objective(s, c);
  int failed = minimise(s, s.columns);
  for (int r = 0; r < R && !failed; r++) {
    if (s.basis[r] < real) continue;
    int column = -1;  // an artificial left in the basis at 0 gives way to a real column
    for (int h = 0; h < real && column < 0; h++)
      if (std::fabs(s.at(r, h)) > pivot_tolerance) column = h;
    if (column >= 0) pivot(s, r, column);
  }
  std::vector<double> cold = s.t;
  std::vector<int> cold_basis = s.basis;
  for (int h = 0; h < H; h++) {
    double range[2] = {0.0, 1.0};
    for (int side = 0; side < 2 && !failed; side++) {
      s.t = cold;
      s.basis = cold_basis;
      c.assign(real, 0.0);
      c[h] = side == 0 ? 1.0 : -1.0;
      set_objective(s, c);
      if (minimise(s, real) != 0) {
        failed = 1;
        break;
      }
      double value = -s.cost[s.columns];
      range[side] = std::min(std::max(side == 0 ? value : -value, 0.0), 1.0);
    }
    lowest[h] = failed ? 0.0 : range[0];
    highest[h] = failed ? 1.0 : range[1];
  }
  return failed;
}
