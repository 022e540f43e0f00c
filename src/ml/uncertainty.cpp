// Standard errors of the fit, conditional on the fitted family: the observed
// information in the moments, carried to the frequencies by the delta method.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ml.h"
#include "ml_intervals.h"
#include "parallel.h"

// Householder reduction to tridiagonal form, then the implicit QL method
// with Wilkinson shifts (the classic tred2 / tql2 pair): about 9 n^3
// operations, where cyclic rotations take several times that. a (n x n,
// symmetric) is destroyed; values gets the eigenvalues, vectors the
// eigenvectors as columns. The work is held transposed (entry (r, c) at
// c n + r), so that the loops over a column's rows, which carry almost all
// of the work, run along memory; each entry sees the same operations.
void symmetric_eigen(std::vector<double> &a, int n, std::vector<double> &values,
                     std::vector<double> &vectors) {
  std::vector<double> V(static_cast<std::size_t>(n) * n);
  auto at = [&](int r, int c) -> double & { return V[static_cast<std::size_t>(c) * n + r]; };
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) at(r, c) = a[static_cast<std::size_t>(r) * n + c];
  std::vector<double> d(n), e(n);
  if (n == 0) {
    values.clear();
    vectors.clear();
    return;
  }
  for (int j = 0; j < n; j++) d[j] = at(n - 1, j);
  for (int i = n - 1; i > 0; i--) {
    double scale = 0.0, h = 0.0;
    for (int k = 0; k < i; k++) scale = scale + std::fabs(d[k]);
    if (scale == 0.0) {
      e[i] = d[i - 1];
      for (int j = 0; j < i; j++) {
        d[j] = at(i - 1, j);
        at(i, j) = 0.0;
        at(j, i) = 0.0;
      }
    } else {
      for (int k = 0; k < i; k++) {
        d[k] = d[k] / scale;
        h = h + d[k] * d[k];
      }
      double f = d[i - 1], g = std::sqrt(h);
      if (f > 0.0) g = -g;
      e[i] = scale * g;
      h = h - f * g;
      d[i - 1] = f - g;
      for (int j = 0; j < i; j++) e[j] = 0.0;
      for (int j = 0; j < i; j++) {
        f = d[j];
        at(j, i) = f;
        g = e[j] + at(j, j) * f;
        for (int k = j + 1; k <= i - 1; k++) {
          g = g + at(k, j) * d[k];
          e[k] = e[k] + at(k, j) * f;
        }
        e[j] = g;
      }
      f = 0.0;
      for (int j = 0; j < i; j++) {
        e[j] = e[j] / h;
        f = f + e[j] * d[j];
      }
      double hh = f / (h + h);
      for (int j = 0; j < i; j++) e[j] = e[j] - hh * d[j];
      for (int j = 0; j < i; j++) {
        f = d[j];
        g = e[j];
        for (int k = j; k <= i - 1; k++) at(k, j) = at(k, j) - (f * e[k] + g * d[k]);
        d[j] = at(i - 1, j);
        at(i, j) = 0.0;
      }
    }
    d[i] = h;
  }
  for (int i = 0; i < n - 1; i++) {  // the transformations, accumulated
    at(n - 1, i) = at(i, i);
    at(i, i) = 1.0;
    double h = d[i + 1];
    if (h != 0.0) {
      for (int k = 0; k <= i; k++) d[k] = at(k, i + 1) / h;
      for (int j = 0; j <= i; j++) {
        double g = 0.0;
        for (int k = 0; k <= i; k++) g = g + at(k, i + 1) * at(k, j);
        for (int k = 0; k <= i; k++) at(k, j) = at(k, j) - g * d[k];
      }
    }
    for (int k = 0; k <= i; k++) at(k, i + 1) = 0.0;
  }
  for (int j = 0; j < n; j++) {
    d[j] = at(n - 1, j);
    at(n - 1, j) = 0.0;
  }
  at(n - 1, n - 1) = 1.0;
  e[0] = 0.0;
  // QL on the tridiagonal (d, e)
  for (int i = 1; i < n; i++) e[i - 1] = e[i];
  e[n - 1] = 0.0;
  double f = 0.0, tst1 = 0.0, eps = 0x1.0p-52;
  for (int l = 0; l < n; l++) {
    tst1 = std::max(tst1, std::fabs(d[l]) + std::fabs(e[l]));
    int m = l;
    while (m < n - 1 && !(std::fabs(e[m]) <= eps * tst1)) m++;
    if (m > l) {
      for (int iteration = 0; iteration < 100; iteration++) {
        double g = d[l], p = (d[l + 1] - g) / (2.0 * e[l]), r = std::hypot(p, 1.0);
        if (p < 0.0) r = -r;
        d[l] = e[l] / (p + r);
        d[l + 1] = e[l] * (p + r);
        double dl1 = d[l + 1], h = g - d[l];
        for (int i = l + 2; i < n; i++) d[i] = d[i] - h;
        f = f + h;
        p = d[m];
        double c = 1.0, c2 = c, c3 = c, el1 = e[l + 1], s = 0.0, s2 = 0.0;
        for (int i = m - 1; i >= l; i--) {
          c3 = c2;
          c2 = c;
          s2 = s;
          g = c * e[i];
          h = c * p;
          r = std::hypot(p, e[i]);
          e[i + 1] = s * r;
          s = e[i] / r;
          c = p / r;
          p = c * d[i] - s * g;
          d[i + 1] = h + s * (c * g + s * d[i]);
          for (int k = 0; k < n; k++) {
            h = at(k, i + 1);
            at(k, i + 1) = s * at(k, i) + c * h;
            at(k, i) = c * at(k, i) - s * h;
          }
        }
        p = -s * s2 * c3 * el1 * e[l] / dl1;
        e[l] = s * p;
        d[l] = c * p;
        if (!(std::fabs(e[l]) > eps * tst1)) break;
      }
    }
    d[l] = d[l] + f;
    e[l] = 0.0;
  }
  values = d;
  vectors.resize(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) vectors[static_cast<std::size_t>(r) * n + c] = at(r, c);
  (void)a;
}

namespace {

// The pseudo-inverse of a symmetric matrix over its eigenvalues above
// 1e-12 times the largest (the directions the data do not determine are
// dropped), as a factor B (n x rank, row-major) with inverse = B B^T.
std::vector<double> pseudo_inverse_factor(std::vector<double> a, int n, int &rank) {
  std::vector<double> values, vectors;
  symmetric_eigen(a, n, values, vectors);
  double largest = 0.0;
  for (double v : values) largest = std::max(largest, v);
  std::vector<int> kept;
  for (int e = 0; e < n; e++)
    if (values[e] > 1e-12 * largest) kept.push_back(e);
  rank = static_cast<int>(kept.size());
  std::vector<double> B(static_cast<std::size_t>(n) * rank);
  for (int r = 0; r < rank; r++) {
    double w = 1.0 / std::sqrt(values[kept[r]]);
    for (int i = 0; i < n; i++) B[i * rank + r] = vectors[i * n + kept[r]] * w;
  }
  return B;
}

std::vector<double> factor_product(const std::vector<double> &B, int n, int rank) {
  std::vector<double> c(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double s = 0.0;
      for (int r = 0; r < rank; r++) s = s + B[i * rank + r] * B[j * rank + r];
      c[i * n + j] = s;
    }
  return c;
}

// I = -d^2 l / d(f, P)^2 at the fit, exact.
std::vector<double> moment_information(const std::vector<ml_group> &groups, const ml_estimate &fit,
                                       int L) {
  int M = feature_count(L);
  std::vector<double> b(M), A(static_cast<std::size_t>(M) * M);
  moment_log_likelihood(groups, fit.f.data(), fit.P.data(), L, b.data(), A.data());
  for (double &x : A) x = -x;
  return A;
}

// The features haplotype h carries, ascending.
int feature_support(int *support, long long h, int L) {
  int bits[64], count = 0, used = 0;
  for (int j = 0; j < L; j++)
    if ((h >> j) & 1) bits[count++] = j;
  for (int a = 0; a < count; a++) support[used++] = bits[a];
  for (int b = 0; b < count; b++)
    for (int a = 0; a < b; a++) support[used++] = L + pair_feature(bits[a], bits[b]);
  return used;
}

// J = Cov_p(T): E_p[T_a T_b] is the superset sum of p at the union of the
// two features' loci.
std::vector<double> feature_covariance(const std::vector<double> &p, const double *mu, int L) {
  int M = feature_count(L);
  std::vector<double> sums(p);
  superset_sums(sums.data(), L);
  std::vector<long long> mask(M);
  for (int j = 0; j < L; j++) mask[j] = 1LL << j;
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) mask[L + pair_feature(j, k)] = (1LL << j) | (1LL << k);
  std::vector<double> J(static_cast<std::size_t>(M) * M);
  for (int r = 0; r < M; r++)
    for (int c = 0; c <= r; c++)
      J[r * M + c] = J[c * M + r] = sums[mask[r] | mask[c]] - mu[r] * mu[c];
  return J;
}

// se(p_h) = p_h |W^T (T_h - mu)| with W = J^-1 B, B B^T = Cov(f, P): the
// features of h pick rows of W, so no square of a large number is formed.
void haplotype_errors(std::vector<double> &se, const std::vector<double> &p,
                      const std::vector<double> &W, int rank, const double *mu, int L) {
  int M = feature_count(L);
  long long H = static_cast<long long>(p.size());
  std::vector<double> Wmu(rank, 0.0);
  for (int m = 0; m < M; m++)
    for (int r = 0; r < rank; r++) Wmu[r] = Wmu[r] + mu[m] * W[m * rank + r];
  se.assign(H, 0.0);
  parallel_for(H, 256, [&](long long b, long long e) {
    std::vector<int> support(M);
    std::vector<double> v(rank);
    for (long long h = b; h < e; h++) {
      if (p[h] == 0.0) continue;
      int n = feature_support(support.data(), h, L);
      for (int r = 0; r < rank; r++) v[r] = -Wmu[r];
      for (int a = 0; a < n; a++) {
        const double *row = &W[static_cast<std::size_t>(support[a]) * rank];
        for (int r = 0; r < rank; r++) v[r] = v[r] + row[r];
      }
      double z = 0.0;
      for (int r = 0; r < rank; r++) z = z + v[r] * v[r];
      se[h] = p[h] * std::sqrt(z);
    }
  });
}

}  // namespace

void fill_uncertainty(ml_estimate &out, const std::vector<ml_group> &groups, int L) {
  int M = feature_count(L);
  std::vector<double> mu(M);
  for (int j = 0; j < L; j++) mu[j] = out.f[j];
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) mu[L + pair_feature(j, k)] = out.P[j * L + k];
  int rank = 0, j_rank = 0;
  std::vector<double> B = pseudo_inverse_factor(moment_information(groups, out, L), M, rank);
  out.cov = factor_product(B, M, rank);
  std::vector<double> Jf = pseudo_inverse_factor(feature_covariance(out.p, mu.data(), L), M, j_rank);
  std::vector<double> Jinv = factor_product(Jf, M, j_rank);
  std::vector<double> W(static_cast<std::size_t>(M) * rank, 0.0);
  for (int i = 0; i < M; i++)
    for (int k = 0; k < M; k++) {
      double x = Jinv[i * M + k];
      if (x == 0.0) continue;
      for (int r = 0; r < rank; r++) W[i * rank + r] = W[i * rank + r] + x * B[k * rank + r];
    }
  if (rank > 0)
    haplotype_errors(out.se, out.p, W, rank, mu.data(), L);
  else
    out.se.assign(out.p.size(), 0.0);  // replaced by NaN below: no information
  // Loci no pool observed carry no information: their errors are unknown.
  std::vector<int> seen(L, 0);
  for (const ml_group &g : groups)
    for (int j : g.loci) seen[j] = 1;
  double nan = std::numeric_limits<double>::quiet_NaN();
  int unseen = rank == 0;
  if (rank == 0) out.cov.assign(out.cov.size(), nan);
  for (int k = 0; k < L; k++)
    for (int j = 0; j <= k; j++) {
      if (seen[j] && seen[k]) continue;
      unseen = 1;
      int m = j == k ? k : L + pair_feature(j, k);
      for (int c = 0; c < M; c++) out.cov[m * M + c] = out.cov[c * M + m] = nan;
    }
  if (unseen) out.se.assign(out.se.size(), nan);
}

void allele_intervals(const pool_data &data, double *lower, double *upper) {
  int L = data.L;
  for (int j = 0; j < L; j++) {
    double copies = 0.0, alleles = 0.0;
    for (int i = 0; i < data.N; i++) {
      double y = data.count[static_cast<std::size_t>(i) * L + j];
      if (y != y) continue;
      copies = copies + 2.0 * data.pool_size[i];
      alleles = alleles + y;
    }
    if (!(copies > 0.0)) {
      lower[j] = upper[j] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    double spread = 0.0;  // sum_i w_i^2 (1 / m_i + 1 / d_ij)
    for (int i = 0; i < data.N; i++) {
      std::size_t at = static_cast<std::size_t>(i) * L + j;
      if (data.count[at] != data.count[at]) continue;
      double m = 2.0 * data.pool_size[i], w = m / copies;
      double v = 1.0 / m;
      if (!data.depth.empty() && data.depth[at] > 0.0) v = v + 1.0 / data.depth[at];
      spread = spread + w * w * v;
    }
    double c = std::min(std::max(alleles / copies, 0.0), 1.0), n = 1.0 / spread;
    double z2 = interval_z * interval_z, shrink = 1.0 + z2 / n;
    double centre = (c + z2 / (2.0 * n)) / shrink;
    double half = interval_z / shrink * std::sqrt(c * (1.0 - c) / n + z2 / (4.0 * n * n));
    // exactly 0 (1) where no copy (every copy) carries the allele, not rounding's leftover
    lower[j] = c == 0.0 ? 0.0 : std::max(centre - half, 0.0);
    upper[j] = c == 1.0 ? 1.0 : std::min(centre + half, 1.0);
  }
}
