// The selection stage: from the maximum, the distribution nearest to
// independence (at the fit's allele frequencies, in Kullback-Leibler
// divergence) among those whose log-likelihood is within a stated drop of
// the maximum; the data keep only the linkage they support.
#include <algorithm>
#include <cmath>
#include <vector>

#include "ml.h"

namespace {

// KL(p_lambda || q) up to a constant, q the independence point with allele
// exponents eta: E_p[(lambda - eta) . T] - log Z, with its gradient
// J (lambda - eta) and Hessian J + kappa3((lambda - eta) . T, T, T).
struct divergence_tables {
  int L = 0, M = 0;
  long long H = 0;
  std::vector<double> theta, p, g, scratch, mu, Eg, Sp, Sg;
  std::vector<long long> mask;
};

void size_tables(divergence_tables &t, int L) {
  t.L = L;
  t.M = feature_count(L);
  t.H = 1LL << L;
  for (std::vector<double> *v : {&t.theta, &t.p, &t.g, &t.scratch, &t.Sp, &t.Sg}) v->assign(t.H, 0.0);
  t.mu.assign(t.M, 0.0);
  t.Eg.assign(t.M, 0.0);
  t.mask.resize(t.M);
  for (int j = 0; j < L; j++) t.mask[j] = 1LL << j;
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) t.mask[L + pair_feature(j, k)] = (1LL << j) | (1LL << k);
}

double family_divergence(divergence_tables &t, const double *lambda, const double *eta,
                         double *gradient, double *hessian) {
  int M = t.M;
  double hi = feature_sums(t.theta.data(), lambda, t.L);
  for (long long h = 0; h < t.H; h++) t.p[h] = std::exp(t.theta[h] - hi);
  double Z = feature_moments(t.mu.data(), t.p.data(), t.scratch.data(), t.L);
  for (long long h = 0; h < t.H; h++) t.p[h] = t.p[h] / Z;
  for (int m = 0; m < M; m++) t.mu[m] = t.mu[m] / Z;
  std::vector<double> d(M);
  double value = -(hi + std::log(Z));
  for (int m = 0; m < M; m++) {
    d[m] = lambda[m] - eta[m];
    value = value + d[m] * t.mu[m];
  }
  if (gradient == nullptr) return value;
  feature_sums(t.g.data(), d.data(), t.L);
  for (long long h = 0; h < t.H; h++) t.g[h] = t.g[h] * t.p[h];
  double mean_g = feature_moments(t.Eg.data(), t.g.data(), t.scratch.data(), t.L);
  t.Sp = t.p;
  t.Sg = t.g;
  superset_sums(t.Sp.data(), t.L);
  superset_sums(t.Sg.data(), t.L);
  for (int a = 0; a < M; a++) gradient[a] = t.Eg[a] - mean_g * t.mu[a];
  for (int a = 0; a < M; a++)
    for (int c = 0; c <= a; c++) {
      long long u = t.mask[a] | t.mask[c];
      const double *mu = t.mu.data(), *Eg = t.Eg.data();
      double J = t.Sp[u] - mu[a] * mu[c];
      double k3 = t.Sg[u] - mu[c] * Eg[a] - mu[a] * Eg[c] + 2.0 * mean_g * mu[a] * mu[c] -
                  mean_g * t.Sp[u];
      hessian[a * M + c] = hessian[c * M + a] = J + k3;
    }
  return value;
}

// G = -l + c KL at lambda; gradient and Hessian when asked.
double penalised(const std::vector<ml_group> &groups, divergence_tables &t, const double *lambda,
                 const double *eta, double c, double &l, double *gradient, double *hessian) {
  int M = t.M;
  std::vector<double> gl, hl, gk, hk;
  if (gradient != nullptr) {
    gl.resize(M);
    hl.resize(static_cast<std::size_t>(M) * M);
    gk.resize(M);
    hk.resize(static_cast<std::size_t>(M) * M);
  }
  l = family_log_likelihood(groups, lambda, t.L, gradient ? gl.data() : nullptr,
                            gradient ? hl.data() : nullptr);
  if (!std::isfinite(l)) return INFINITY;
  double kl = family_divergence(t, lambda, eta, gradient ? gk.data() : nullptr,
                                gradient ? hk.data() : nullptr);
  if (gradient != nullptr) {
    for (int m = 0; m < M; m++) gradient[m] = -gl[m] + c * gk[m];
    for (std::size_t x = 0; x < hl.size(); x++) hessian[x] = -hl[x] + c * hk[x];
  }
  return -l + c * kl;
}

// Newton on G from lambda (in place): each eigen-direction's curvature is
// taken by its size, at least selection_curvature times the largest, and
// halved steps until G falls. Features marked fixed stay where they are.
void minimise_penalised(const std::vector<ml_group> &groups, divergence_tables &t,
                        std::vector<double> &lambda, const double *eta, double c,
                        const std::vector<char> &fixed, double &l) {
  int M = t.M;
  std::vector<double> g(M), Hm(static_cast<std::size_t>(M) * M), step(M), trial(M);
  std::vector<double> values, vectors;
  double G = penalised(groups, t, lambda.data(), eta, c, l, g.data(), Hm.data());
  for (int iteration = 0; iteration < ml_settings.selection_iterations; iteration++) {
    for (int a = 0; a < M; a++)
      if (fixed[a]) {
        g[a] = 0.0;
        for (int b = 0; b < M; b++) Hm[a * M + b] = Hm[b * M + a] = a == b ? 1.0 : 0.0;
      }
    double most = 0.0;
    for (int a = 0; a < M; a++) most = std::max(most, std::fabs(g[a]));
    if (most <= ml_settings.selection_tolerance * (1.0 + std::fabs(G))) break;
    symmetric_eigen(Hm, M, values, vectors);
    double top = 0.0;
    for (double v : values) top = std::max(top, std::fabs(v));
    std::fill(step.begin(), step.end(), 0.0);
    for (int e = 0; e < M; e++) {
      double vg = 0.0;
      for (int r = 0; r < M; r++) vg = vg + vectors[r * M + e] * g[r];
      double size = std::max(std::fabs(values[e]), ml_settings.selection_curvature * (1.0 + top));
      for (int r = 0; r < M; r++) step[r] = step[r] - vectors[r * M + e] * vg / size;
    }
    double largest = 0.0;
    for (int a = 0; a < M; a++) largest = std::max(largest, std::fabs(step[a]));
    double most_step = ml_settings.selection_largest_step;
    double alpha = largest > most_step ? most_step / largest : 1.0, trial_G = G, trial_l = l;
    int moved = 0;
    for (int halving = 0; halving < ml_settings.selection_halvings; halving++, alpha = alpha * 0.5) {
      for (int a = 0; a < M; a++)
        trial[a] = std::min(std::max(lambda[a] + alpha * step[a], -lambda_bound), lambda_bound);
      trial_G = penalised(groups, t, trial.data(), eta, c, trial_l, nullptr, nullptr);
      if (trial_G < G) {
        moved = 1;
        break;
      }
    }
    if (!moved) break;
    lambda = trial;
    G = penalised(groups, t, lambda.data(), eta, c, l, g.data(), Hm.data());
  }
}

}  // namespace

void select_linkage(ml_estimate &out, const std::vector<ml_group> &groups, int L, double drop) {
  if (!(drop > 0.0) || L < 2 || groups.empty() || out.lambda.empty()) return;
  int M = feature_count(L);
  std::vector<char> seen(L, 0), fixed(M, 0);
  for (const ml_group &g : groups)
    for (int j : g.loci) seen[j] = 1;
  for (int j = 0; j < L; j++) fixed[j] = !seen[j];
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) fixed[L + pair_feature(j, k)] = !seen[j] || !seen[k];
  std::vector<double> eta(M, 0.0);
  for (int j = 0; j < L; j++) {
    double f = std::min(std::max(out.f[j], 1e-12), 1.0 - 1e-12);
    eta[j] = fixed[j] ? out.lambda[j] : std::min(std::max(std::log(f / (1.0 - f)), -lambda_bound), lambda_bound);
  }
  double target = out.log_likelihood - drop, l = 0.0;
  divergence_tables t;
  size_tables(t, L);
  std::vector<double> chosen = out.lambda;
  double chosen_l = out.log_likelihood;
  // Independence itself, when it is within the drop.
  double at_eta = family_log_likelihood(groups, eta.data(), L, nullptr);
  if (at_eta >= target) {
    chosen = eta;
    chosen_l = at_eta;
  } else {
    // The drop grows with the weight c of the divergence: bisect log c.
    double lo = -ml_settings.selection_log_weight, hi = ml_settings.selection_log_weight;
    std::vector<double> lambda = out.lambda, start = out.lambda;
    for (int round = 0; round < ml_settings.selection_rounds; round++) {
      double mid = 0.5 * (lo + hi);
      lambda = start;
      minimise_penalised(groups, t, lambda, eta.data(), std::exp(mid), fixed, l);
      if (l >= target) {
        lo = mid;
        chosen = lambda;
        chosen_l = l;
        start = lambda;
        if (l <= target + ml_settings.selection_near * drop) break;
      } else {
        hi = mid;
      }
    }
  }
  if (chosen == out.lambda) return;
  // The tables at the chosen exponents.
  family_divergence(t, chosen.data(), eta.data(), nullptr, nullptr);
  out.lambda = chosen;
  out.p = t.p;
  out.log_likelihood = chosen_l;
  moments_to_fP(out.f.data(), out.P.data(), t.mu.data(), L);
}
