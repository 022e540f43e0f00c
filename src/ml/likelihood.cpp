// The approximate log-likelihood as a function of the moments (f, P), from
// the data's sufficient statistics, and its gradient.
#include <cmath>
#include <limits>

#include "ml.h"

namespace {

int is_missing(double x) { return x != x; }

// The observed loci of pool i, ascending.
std::vector<int> observed_loci(const pool_data &data, int i) {
  std::vector<int> loci;
  for (int j = 0; j < data.L; j++)
    if (!is_missing(data.count[static_cast<std::size_t>(i) * data.L + j])) loci.push_back(j);
  return loci;
}

// The group a pool without depths joins: same loci, same size; -1 for a new one.
int matching_group(const std::vector<ml_group> &groups, const std::vector<int> &loci, double m) {
  for (std::size_t g = 0; g < groups.size(); g++)
    if (groups[g].depth_w.empty() && groups[g].m == m && groups[g].loci == loci)
      return static_cast<int>(g);
  return -1;
}

// Lower Cholesky factor of the q x q matrix a, in place; 0 when a is not
// positive definite.
int cholesky(double *a, int q) {
  for (int c = 0; c < q; c++) {
    double d = a[c * q + c];
    for (int k = 0; k < c; k++) d = d - a[c * q + k] * a[c * q + k];
    if (!(d > 0.0)) return 0;
    d = std::sqrt(d);
    a[c * q + c] = d;
    for (int r = c + 1; r < q; r++) {
      double s = a[r * q + c];
      for (int k = 0; k < c; k++) s = s - a[r * q + k] * a[c * q + k];
      a[r * q + c] = s / d;
    }
  }
  return 1;
}

// inv = (l l^T)^-1 from the lower factor l.
void cholesky_inverse(double *inv, const double *l, int q, double *column) {
  for (int e = 0; e < q; e++) {
    for (int r = 0; r < q; r++) {  // forward: l z = e_e
      double s = r == e ? 1.0 : 0.0;
      for (int k = 0; k < r; k++) s = s - l[r * q + k] * column[k];
      column[r] = s / l[r * q + r];
    }
    for (int r = q - 1; r >= 0; r--) {  // back: l^T x = z
      double s = column[r];
      for (int k = r + 1; k < q; k++) s = s - l[k * q + r] * column[k];
      column[r] = s / l[r * q + r];
    }
    for (int r = 0; r < q; r++) inv[r * q + e] = column[r];
  }
}

// One group's share of l, and its share of b added in when b is not null.
double group_log_likelihood(const ml_group &g, const double *f, const double *P, int L,
                            double *b, std::vector<double> &work) {
  int q = static_cast<int>(g.loci.size());
  std::size_t qq = static_cast<std::size_t>(q) * q;
  work.resize(4 * qq + 3 * q);
  double *K = work.data(), *Kinv = K + qq, *R = Kinv + qq, *T = R + qq;
  double *fo = T + qq, *column = fo + q, *u = column + q;
  double Sm = g.pools * g.m;
  for (int a = 0; a < q; a++) fo[a] = f[g.loci[a]];
  for (int a = 0; a < q; a++)
    for (int c = 0; c < q; c++) {
      int j = g.loci[a], k = g.loci[c];
      K[a * q + c] = P[j * L + k] - fo[a] * fo[c];
      R[a * q + c] = g.s2[a * q + c] - g.s1[a] * fo[c] - fo[a] * g.s1[c] + Sm * fo[a] * fo[c];
    }
  for (int a = 0; a < q; a++) {
    double extra = 1.0 / (12.0 * g.m);
    if (!g.depth_w.empty()) extra = extra + g.depth_w[a] * (fo[a] * (1.0 - fo[a]));
    K[a * q + a] = K[a * q + a] + extra;
  }
  if (!cholesky(K, q)) return -std::numeric_limits<double>::infinity();
  double log_det = 0.0;
  for (int a = 0; a < q; a++) log_det = log_det + std::log(K[a * q + a]);
  log_det = 2.0 * log_det;
  cholesky_inverse(Kinv, K, q, column);
  double trace = 0.0;
  for (int a = 0; a < q; a++)
    for (int c = 0; c < q; c++) trace = trace + Kinv[a * q + c] * R[c * q + a];
  double value = -0.5 * (g.pools * log_det + g.log_m_sum + trace);
  if (b == nullptr) return value;

  // G = dl/dK = -1/2 (n_g K^-1 - K^-1 R K^-1); T holds K^-1 R first.
  for (int a = 0; a < q; a++)
    for (int c = 0; c < q; c++) {
      double s = 0.0;
      for (int k = 0; k < q; k++) s = s + Kinv[a * q + k] * R[k * q + c];
      T[a * q + c] = s;
    }
  for (int a = 0; a < q; a++)
    for (int c = 0; c < q; c++) {
      double s = 0.0;
      for (int k = 0; k < q; k++) s = s + T[a * q + k] * Kinv[k * q + c];
      R[a * q + c] = -0.5 * (g.pools * Kinv[a * q + c] - s);  // R now holds G
    }
  const double *G = R;
  // Explicit part through the residuals: K^-1 (S1 - n_g m f).
  for (int a = 0; a < q; a++) {
    double s = 0.0;
    for (int c = 0; c < q; c++) s = s + Kinv[a * q + c] * (g.s1[c] - Sm * fo[c]);
    u[a] = s;
  }
  for (int a = 0; a < q; a++) {
    double Gf = 0.0;
    for (int c = 0; c < q; c++) Gf = Gf + G[a * q + c] * fo[c];
    double d = u[a] + G[a * q + a] - 2.0 * Gf;
    if (!g.depth_w.empty()) d = d + G[a * q + a] * g.depth_w[a] * (1.0 - 2.0 * fo[a]);
    b[g.loci[a]] += d;
    for (int c = 0; c < a; c++)
      b[L + pair_feature(g.loci[c], g.loci[a])] += 2.0 * G[a * q + c];
  }
  return value;
}

}  // namespace

std::vector<ml_group> sufficient_statistics(const pool_data &data) {
  std::vector<ml_group> groups;
  int L = data.L;
  for (int i = 0; i < data.N; i++) {
    std::vector<int> loci = observed_loci(data, i);
    if (loci.empty()) continue;
    int q = static_cast<int>(loci.size());
    double m = 2.0 * data.pool_size[i];
    const double *y = &data.count[static_cast<std::size_t>(i) * L];
    int has_depth = !data.depth.empty();
    int g = has_depth ? -1 : matching_group(groups, loci, m);
    if (g < 0) {
      ml_group fresh;
      fresh.loci = loci;
      fresh.m = m;
      fresh.s1.assign(q, 0.0);
      fresh.s2.assign(static_cast<std::size_t>(q) * q, 0.0);
      if (has_depth) {
        const double *d = &data.depth[static_cast<std::size_t>(i) * L];
        for (int a = 0; a < q; a++) fresh.depth_w.push_back(d[loci[a]] > 0.0 ? m / d[loci[a]] : 0.0);
      }
      groups.push_back(fresh);
      g = static_cast<int>(groups.size()) - 1;
    }
    ml_group &group = groups[g];
    group.pools++;
    group.log_m_sum = group.log_m_sum + q * std::log(m);
    for (int a = 0; a < q; a++) {
      group.s1[a] = group.s1[a] + y[loci[a]];
      for (int c = 0; c < q; c++)
        group.s2[a * q + c] = group.s2[a * q + c] + y[loci[a]] * y[loci[c]] / m;
    }
  }
  return groups;
}

double moment_log_likelihood(const std::vector<ml_group> &groups, const double *f,
                             const double *P, int L, double *b) {
  if (b != nullptr)
    for (int m = 0; m < feature_count(L); m++) b[m] = 0.0;
  std::vector<double> work;
  double total = 0.0;
  for (const ml_group &g : groups) {
    double value = group_log_likelihood(g, f, P, L, b, work);
    if (value == -std::numeric_limits<double>::infinity()) return value;
    total = total + value;
  }
  return total;
}

std::vector<double> observed_allele_means(const pool_data &data) {
  std::vector<double> sum(data.L, 0.0), copies(data.L, 0.0);
  for (int i = 0; i < data.N; i++)
    for (int j = 0; j < data.L; j++) {
      double y = data.count[static_cast<std::size_t>(i) * data.L + j];
      if (is_missing(y)) continue;
      sum[j] = sum[j] + y;
      copies[j] = copies[j] + 2.0 * data.pool_size[i];
    }
  std::vector<double> mean(data.L);
  for (int j = 0; j < data.L; j++)
    mean[j] = copies[j] > 0.0 ? sum[j] / copies[j] : std::numeric_limits<double>::quiet_NaN();
  return mean;
}
