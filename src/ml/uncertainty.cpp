// Standard errors of the fit, conditional on the fitted family: the observed
// information in the moments, carried to the frequencies by the delta method.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ml.h"
#include "parallel.h"

namespace {

// Cyclic Jacobi rotations: a (n x n, symmetric) is destroyed, values gets the
// eigenvalues and vectors the eigenvectors as columns.
void symmetric_eigen(std::vector<double> &a, int n, std::vector<double> &values,
                     std::vector<double> &vectors) {
  vectors.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; i++) vectors[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 100; sweep++) {
    double off = 0.0, diag = 0.0;
    for (int i = 0; i < n; i++) {
      diag = diag + a[i * n + i] * a[i * n + i];
      for (int j = i + 1; j < n; j++) off = off + a[i * n + j] * a[i * n + j];
    }
    if (off <= 1e-30 * diag || off == 0.0) break;
    for (int p = 0; p < n; p++)
      for (int q = p + 1; q < n; q++) {
        double apq = a[p * n + q];
        if (apq == 0.0) continue;
        double tau = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        double t = (tau >= 0.0 ? 1.0 : -1.0) / (std::fabs(tau) + std::sqrt(1.0 + tau * tau));
        double c = 1.0 / std::sqrt(1.0 + t * t), s = t * c;
        for (int k = 0; k < n; k++) {
          double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; k++) {
          double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < n; k++) {
          double vkp = vectors[k * n + p], vkq = vectors[k * n + q];
          vectors[k * n + p] = c * vkp - s * vkq;
          vectors[k * n + q] = s * vkp + c * vkq;
        }
      }
  }
  values.resize(n);
  for (int i = 0; i < n; i++) values[i] = a[i * n + i];
}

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

void features_to_fP(std::vector<double> &f, std::vector<double> &P, const double *mu, int L) {
  for (int j = 0; j < L; j++) f[j] = P[j * L + j] = mu[j];
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) P[j * L + k] = P[k * L + j] = mu[L + pair_feature(j, k)];
}

// A = -d^2 l / d mu^2 by central differences of b, made symmetric. The step
// stays far inside the ridge 1/(12 m), so every K stays positive definite.
std::vector<double> moment_information(const std::vector<ml_group> &groups, const double *mu,
                                       int L) {
  int M = feature_count(L);
  double largest_m = 2.0;
  for (const ml_group &g : groups) largest_m = std::max(largest_m, g.m);
  double step = std::min(1e-5, 0.02 / (12.0 * largest_m));
  std::vector<double> point(mu, mu + M), up(M), down(M), f(L), P(static_cast<std::size_t>(L) * L);
  std::vector<double> A(static_cast<std::size_t>(M) * M);
  for (int m = 0; m < M; m++) {
    point[m] = mu[m] + step;
    features_to_fP(f, P, point.data(), L);
    moment_log_likelihood(groups, f.data(), P.data(), L, up.data());
    point[m] = mu[m] - step;
    features_to_fP(f, P, point.data(), L);
    moment_log_likelihood(groups, f.data(), P.data(), L, down.data());
    point[m] = mu[m];
    for (int r = 0; r < M; r++) A[r * M + m] = -(up[r] - down[r]) / (2.0 * step);
  }
  for (int r = 0; r < M; r++)
    for (int c = 0; c < r; c++) A[r * M + c] = A[c * M + r] = 0.5 * (A[r * M + c] + A[c * M + r]);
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

// Blocks of at least 4096 haplotypes, at most 64 of them (each holds an
// M x M partial sum); the cut depends on H alone.
long long haplotype_block(long long H) { return std::max(4096LL, (H + 63) / 64); }

// J = Cov_p(T) = E[T T^T] - mu mu^T, from blocks of haplotypes added in
// block order.
std::vector<double> feature_covariance(const std::vector<double> &p, const double *mu, int L) {
  int M = feature_count(L);
  long long H = static_cast<long long>(p.size());
  long long block = haplotype_block(H);
  long long blocks = (H + block - 1) / block;
  std::size_t MM = static_cast<std::size_t>(M) * M;
  std::vector<double> partial(MM * blocks, 0.0);
  parallel_for(blocks, 1, [&](long long b0, long long b1) {
    std::vector<int> support(M);
    for (long long blk = b0; blk < b1; blk++) {
      double *E = &partial[MM * blk];
      long long end = std::min(H, (blk + 1) * block);
      for (long long h = blk * block; h < end; h++) {
        double w = p[h];
        if (w == 0.0) continue;
        int n = feature_support(support.data(), h, L);
        for (int a = 0; a < n; a++) {
          double *row = E + static_cast<std::size_t>(support[a]) * M;
          for (int c = 0; c <= a; c++) row[support[c]] = row[support[c]] + w;
        }
      }
    }
  });
  std::vector<double> J(MM, 0.0);
  for (long long blk = 0; blk < blocks; blk++)
    for (std::size_t i = 0; i < MM; i++) J[i] = J[i] + partial[MM * blk + i];
  for (int r = 0; r < M; r++)
    for (int c = 0; c <= r; c++) {
      // support is ascending, so each block filled the lower triangle
      double v = J[r * M + c] - mu[r] * mu[c];
      J[r * M + c] = J[c * M + r] = v;
    }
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
  std::vector<double> B = pseudo_inverse_factor(moment_information(groups, mu.data(), L), M, rank);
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
  haplotype_errors(out.se, out.p, W, rank, mu.data(), L);
  // Loci no pool observed carry no information: their errors are unknown.
  std::vector<int> seen(L, 0);
  for (const ml_group &g : groups)
    for (int j : g.loci) seen[j] = 1;
  double nan = std::numeric_limits<double>::quiet_NaN();
  int unseen = 0;
  for (int k = 0; k < L; k++)
    for (int j = 0; j <= k; j++) {
      if (seen[j] && seen[k]) continue;
      unseen = 1;
      int m = j == k ? k : L + pair_feature(j, k);
      for (int c = 0; c < M; c++) out.cov[m * M + c] = out.cov[c * M + m] = nan;
    }
  if (unseen) out.se.assign(out.se.size(), nan);
}
