// The likelihood fit of two SNPs: each pool's 2 x 2 term written out, and
// Newton over the three exponents of the four haplotypes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ml_pair.h"

namespace {

const ml_constants &k = ml_settings;
const double minus_infinity = -std::numeric_limits<double>::infinity();

// A pool with one value: the 1 x 1 term of locus j (theta index j), with
// K = v (1 + w) + rho and r = y - m f.
double single_term(double m, double log_m, double y, double w, double f, int j, double *b,
                   double *A) {
  double rho = 1.0 / (12.0 * m);
  double kk = f * (1.0 - f) * (1.0 + w) + rho, r = y - m * f;
  if (!(kk > 0.0)) return minus_infinity;
  double l = -0.5 * (log_m + std::log(kk)) - r * r / (2.0 * m * kk);
  if (b == nullptr) return l;
  double dk = (1.0 - 2.0 * f) * (1.0 + w);
  double l_k = -0.5 / kk + r * r / (2.0 * m * kk * kk), l_r = -r / (m * kk);
  b[j] = b[j] + l_k * dk - m * l_r;
  if (A != nullptr) {
    double l_kk = 0.5 / (kk * kk) - r * r / (m * kk * kk * kk);
    double l_kr = r / (m * kk * kk), l_rr = -1.0 / (m * kk);
    A[j * 3 + j] = A[j * 3 + j] + l_kk * dk * dk - 2.0 * m * l_kr * dk + m * m * l_rr -
                   2.0 * (1.0 + w) * l_k;
  }
  return l;
}

// A pool with both values, through S = K^-1 and z = S r: l's derivative in
// K is M = (z z^T / m - S) / 2, in r it is -z / m; along theta directions
// (E_c, e_c) = (dK, dr) the second derivative is
//   tr(S E_c S E_d) / 2 - (E_c z - e_c)^T S (E_d z - e_d) / m + M : K_cd,
// K_cd the second derivatives of K (its only curvature in theta).
double both_term(const pair_pool &q, const double *t, double *b, double *A) {
  double fa = t[0], fb = t[1], P = t[2], m = q.m, rho = q.rho;
  double k11 = fa * (1.0 - fa) * (1.0 + q.wa) + rho, k22 = fb * (1.0 - fb) * (1.0 + q.wb) + rho;
  double k12 = P - fa * fb, r1 = q.ya - m * fa, r2 = q.yb - m * fb;
  double det = k11 * k22 - k12 * k12;
  if (!(k11 > 0.0 && det > 0.0)) return minus_infinity;
  double inv = 1.0 / det;
  double s11 = k22 * inv, s12 = -k12 * inv, s22 = k11 * inv;
  double z1 = s11 * r1 + s12 * r2, z2 = s12 * r1 + s22 * r2;
  double l = -0.5 * (2.0 * q.log_m + std::log(det)) - (r1 * z1 + r2 * z2) / (2.0 * m);
  if (b == nullptr) return l;
  double im = q.inv_m;
  double M11 = 0.5 * (z1 * z1 * im - s11), M12 = 0.5 * (z1 * z2 * im - s12),
         M22 = 0.5 * (z2 * z2 * im - s22);
  double ga = (1.0 - 2.0 * fa) * (1.0 + q.wa), gb = (1.0 - 2.0 * fb) * (1.0 + q.wb);
  b[0] = b[0] + M11 * ga - 2.0 * M12 * fb + z1;
  b[1] = b[1] + M22 * gb - 2.0 * M12 * fa + z2;
  b[2] = b[2] + 2.0 * M12;
  if (A == nullptr) return l;
  // E_c = [[x, y], [y, w]] for f_a, f_b, P; e_c = (-m, 0), (0, -m), 0.
  const double E[3][3] = {{ga, -fb, 0.0}, {0.0, -fa, gb}, {0.0, 1.0, 0.0}};
  const double e[3][2] = {{-m, 0.0}, {0.0, -m}, {0.0, 0.0}};
  double SE[3][4], u[3][2], Su[3][2];
  for (int c = 0; c < 3; c++) {
    double x = E[c][0], y = E[c][1], w = E[c][2];
    SE[c][0] = s11 * x + s12 * y;
    SE[c][1] = s11 * y + s12 * w;
    SE[c][2] = s12 * x + s22 * y;
    SE[c][3] = s12 * y + s22 * w;
    u[c][0] = x * z1 + y * z2 - e[c][0];
    u[c][1] = y * z1 + w * z2 - e[c][1];
    Su[c][0] = s11 * u[c][0] + s12 * u[c][1];
    Su[c][1] = s12 * u[c][0] + s22 * u[c][1];
  }
  for (int c = 0; c < 3; c++)
    for (int d = c; d < 3; d++) {
      double tr = SE[c][0] * SE[d][0] + SE[c][1] * SE[d][2] + SE[c][2] * SE[d][1] +
                  SE[c][3] * SE[d][3];
      double x = 0.5 * tr - (u[c][0] * Su[d][0] + u[c][1] * Su[d][1]) * im;
      A[c * 3 + d] = A[c * 3 + d] + x;
      if (d != c) A[d * 3 + c] = A[d * 3 + c] + x;
    }
  A[0] = A[0] - 2.0 * (1.0 + q.wa) * M11;
  A[4] = A[4] - 2.0 * (1.0 + q.wb) * M22;
  A[1] = A[1] - 2.0 * M12;
  A[3] = A[3] - 2.0 * M12;
  return l;
}

// The haplotypes h = a + 2 b and their features (a, b, a b).
const double T[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};

struct pair_state {
  const pair_pool *pools = nullptr;
  int count = 0;
  double scale = 1.0;  // 1 / the pools with data
  double ridge = 0.0;  // rho: the prior's and the tiny ridge
  double lambda[3] = {}, p[4] = {}, theta[3] = {};
  double F = 0.0, l = 0.0;
  double gradient[3] = {}, hessian[9] = {};
  double b[3] = {}, A[9] = {};  // l's derivatives in theta at this point, when `raw`
  int raw = 0;
};

// F at lambda; with `with_raw`, l's derivatives in the same pass (a trial
// point that will most likely be kept).
double objective(pair_state &s, const double *lambda, int with_raw = 0) {
  double t[4] = {0.0, lambda[0], lambda[1], lambda[0] + lambda[1] + lambda[2]};
  double hi = std::max(std::max(t[0], t[1]), std::max(t[2], t[3])), Z = 0.0;
  for (int h = 0; h < 4; h++) Z = Z + (s.p[h] = std::exp(t[h] - hi));
  for (int h = 0; h < 4; h++) s.p[h] = s.p[h] / Z;
  for (int c = 0; c < 3; c++) s.lambda[c] = lambda[c];
  s.theta[0] = s.p[1] + s.p[3];
  s.theta[1] = s.p[2] + s.p[3];
  s.theta[2] = s.p[3];
  s.l = pair_log_likelihood(s.pools, s.count, s.theta, with_raw ? s.b : nullptr,
                            with_raw ? s.A : nullptr);
  s.raw = with_raw && std::isfinite(s.l);
  if (!std::isfinite(s.l)) return s.F = std::numeric_limits<double>::infinity();
  double ridge = 0.0;
  for (int c = 0; c < 3; c++) ridge = ridge + lambda[c] * lambda[c];
  return s.F = -s.l * s.scale + 0.5 * s.ridge * ridge;
}

// Gradient and Hessian of F at the point objective() was last called at.
void derivatives(pair_state &s) {
  if (!s.raw) pair_log_likelihood(s.pools, s.count, s.theta, s.b, s.A);
  s.raw = 1;
  const double *b = s.b, *A = s.A;
  double J[9], mu[3] = {s.theta[0], s.theta[1], s.theta[2]}, g[4], mean_g = 0.0;
  for (int m = 0; m < 3; m++)
    for (int n = 0; n < 3; n++) {
      double e = 0.0;
      for (int h = 0; h < 4; h++) e = e + s.p[h] * T[h][m] * T[h][n];
      J[m * 3 + n] = e - mu[m] * mu[n];
    }
  for (int h = 0; h < 4; h++) {
    g[h] = b[0] * T[h][0] + b[1] * T[h][1] + b[2] * T[h][2];
    mean_g = mean_g + s.p[h] * g[h];
  }
  double JA[9];
  for (int m = 0; m < 3; m++)
    for (int n = 0; n < 3; n++) {
      double x = 0.0;
      for (int c = 0; c < 3; c++) x = x + J[m * 3 + c] * A[c * 3 + n];
      JA[m * 3 + n] = x;
    }
  for (int m = 0; m < 3; m++) {
    double x = 0.0;
    for (int c = 0; c < 3; c++) x = x + J[m * 3 + c] * b[c];
    s.gradient[m] = -x * s.scale + s.ridge * s.lambda[m];
    for (int n = 0; n < 3; n++) {
      double jaj = 0.0, kappa = 0.0;
      for (int c = 0; c < 3; c++) jaj = jaj + JA[m * 3 + c] * J[c * 3 + n];
      for (int h = 0; h < 4; h++)
        kappa = kappa + s.p[h] * (g[h] - mean_g) * (T[h][m] - mu[m]) * (T[h][n] - mu[n]);
      s.hessian[m * 3 + n] = -(jaj + kappa) * s.scale + (m == n ? s.ridge : 0.0);
    }
  }
}

int at_bound_out(double lambda, double push) {
  return (lambda <= -lambda_bound && push < 0.0) || (lambda >= lambda_bound && push > 0.0);
}

// Solves (H + mu I) d = -g over the free exponents by Cholesky; 0 when the
// factor does not exist.
int damped_solve(const double *H, const double *g, const char *held, double mu, double *d) {
  int idx[3], n = 0;
  for (int c = 0; c < 3; c++)
    if (!held[c]) idx[n++] = c;
  double C[9], x[3];
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) C[i * 3 + j] = H[idx[i] * 3 + idx[j]] + (i == j ? mu : 0.0);
  for (int c = 0; c < n; c++) {
    double v = C[c * 3 + c];
    for (int e = 0; e < c; e++) v = v - C[c * 3 + e] * C[c * 3 + e];
    if (!(v > 0.0)) return 0;
    v = std::sqrt(v);
    C[c * 3 + c] = v;
    for (int r = c + 1; r < n; r++) {
      double s = C[r * 3 + c];
      for (int e = 0; e < c; e++) s = s - C[r * 3 + e] * C[c * 3 + e];
      C[r * 3 + c] = s / v;
    }
  }
  for (int r = 0; r < n; r++) {
    double s = -g[idx[r]];
    for (int e = 0; e < r; e++) s = s - C[r * 3 + e] * x[e];
    x[r] = s / C[r * 3 + r];
  }
  for (int r = n - 1; r >= 0; r--) {
    double s = x[r];
    for (int e = r + 1; e < n; e++) s = s - C[e * 3 + r] * x[e];
    x[r] = s / C[r * 3 + r];
  }
  for (int c = 0; c < 3; c++) d[c] = 0.0;
  for (int i = 0; i < n; i++) d[idx[i]] = x[i];
  return 1;
}

// A descent direction for the exponents not held at their bound; 0 when
// there is none.
int newton_step(const pair_state &s, double *d) {
  char held[3];
  for (int c = 0; c < 3; c++)
    held[c] = (s.lambda[c] <= -lambda_bound && s.gradient[c] > 0.0) ||
              (s.lambda[c] >= lambda_bound && s.gradient[c] < 0.0);
  double scale = 1.0;
  for (int c = 0; c < 3; c++) scale = std::max(scale, 1.0 + std::fabs(s.hessian[c * 4]));
  for (int round = 0; round < 4; round++) {
    int solved = 0;
    for (double mu = 0.0; mu < 1e12 * scale; mu = mu == 0.0 ? 1e-10 * scale : mu * 10.0)
      if (damped_solve(s.hessian, s.gradient, held, mu, d)) {
        double slope = d[0] * s.gradient[0] + d[1] * s.gradient[1] + d[2] * s.gradient[2];
        if (slope < 0.0) {
          solved = 1;
          break;
        }
      }
    if (!solved) return 0;
    int more = 0;
    for (int c = 0; c < 3; c++)
      if (!held[c] && at_bound_out(s.lambda[c], d[c])) held[c] = more = 1;
    if (!more) return 1;
  }
  return 0;
}

double largest_projected(const pair_state &s) {
  double most = 0.0;
  for (int c = 0; c < 3; c++) {
    int held = (s.lambda[c] <= -lambda_bound && s.gradient[c] > 0.0) ||
               (s.lambda[c] >= lambda_bound && s.gradient[c] < 0.0);
    if (!held) most = std::max(most, std::fabs(s.gradient[c]));
  }
  return most;
}

void clamped(const double *from, const double *d, double alpha, double *to) {
  for (int c = 0; c < 3; c++)
    to[c] = std::min(std::max(from[c] + alpha * d[c], -lambda_bound), lambda_bound);
}

// Along d from the current point: 1 when a lower F was found (s moves
// there), else 0 with s unchanged.
int line_search(pair_state &s, const double *d, int &rounding_steps) {
  pair_state start = s;
  double F0 = s.F, trial[3];
  double predicted = 0.0;
  for (int m = 0; m < 3; m++) {
    predicted = predicted - s.gradient[m] * d[m];
    for (int n = 0; n < 3; n++) predicted = predicted - 0.5 * d[m] * s.hessian[m * 3 + n] * d[n];
  }
  double alpha = 1.0;
  int found = 0;
  for (int t = 0; t < k.line_search_trials; t++) {
    clamped(start.lambda, d, alpha, trial);
    double slope = 0.0;
    for (int c = 0; c < 3; c++) slope = slope + start.gradient[c] * (trial[c] - start.lambda[c]);
    double F = objective(s, trial, t == 0);
    double noise = k.rounding * (1.0 + std::fabs(F0));
    if (F <= F0 + k.sufficient_decrease * slope ||
        (t == 0 && predicted < noise && F <= F0 + noise)) {
      rounding_steps = F0 - F > noise ? 0 : rounding_steps + 1;
      found = 1;
      break;
    }
    alpha = alpha * 0.5;
  }
  if (!found) {
    s = start;
    return 0;
  }
  // The model undershoots (a frequency sliding towards zero): go further
  // while F keeps falling.
  if (alpha == 1.0 && F0 - s.F > k.expansion_gain * predicted) {
    pair_state best = s;
    for (int e = 0; e < k.most_expansions; e++) {
      alpha = alpha * k.expansion_factor;
      clamped(start.lambda, d, alpha, trial);
      if (!(objective(s, trial) < best.F)) break;
      best = s;
    }
    s = best;
  }
  derivatives(s);
  return 1;
}

// Cov(f_a, f_b, P) = (-A)^+ and se(D) from it.
double se_of_D(const pair_pool *pools, int count, const double *theta) {
  double b[3] = {}, A[9] = {};
  if (!std::isfinite(pair_log_likelihood(pools, count, theta, b, A)))
    return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> info(9), values, vectors;
  for (int e = 0; e < 9; e++) info[e] = -A[e];
  symmetric_eigen(info, 3, values, vectors);
  double largest = 0.0;
  for (double v : values) largest = std::max(largest, v);
  if (!(largest > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  double v[3] = {-theta[1], -theta[0], 1.0}, var = 0.0;
  for (int e = 0; e < 3; e++) {
    if (!(values[e] > 1e-12 * largest)) continue;
    double along = 0.0;
    for (int c = 0; c < 3; c++) along = along + vectors[c * 3 + e] * v[c];
    var = var + along * along / values[e];
  }
  return std::sqrt(var);
}

// The start: the two means (kept off 0 and 1) and P from the pools'
// covariance of the counts, kept inside its range, turned exactly into
// the three exponents.
void moment_start(const pair_pool *pools, int count, double mean_a, double mean_b,
                  double *lambda) {
  double fa = std::min(std::max(mean_a, 0.01), 0.99), fb = std::min(std::max(mean_b, 0.01), 0.99);
  double sum = 0.0;
  int both = 0;
  for (int i = 0; i < count; i++) {
    const pair_pool &q = pools[i];
    if (q.ya != q.ya || q.yb != q.yb) continue;
    sum = sum + (q.ya - q.m * fa) * (q.yb - q.m * fb) * q.inv_m;
    both++;
  }
  double lo = std::max(0.0, fa + fb - 1.0), hi = std::min(fa, fb), margin = 0.05 * (hi - lo);
  double P = both < 2 ? fa * fb : fa * fb + sum / (both - 1);
  P = std::min(std::max(P, lo + margin), hi - margin);
  double p00 = 1.0 - fa - fb + P, p10 = fa - P, p01 = fb - P;
  lambda[0] = std::log(p10 / p00);
  lambda[1] = std::log(p01 / p00);
  lambda[2] = std::log(P * p00 / (p10 * p01));
  for (int c = 0; c < 3; c++) lambda[c] = std::min(std::max(lambda[c], -lambda_bound), lambda_bound);
}

}  // namespace

double pair_log_likelihood(const pair_pool *pools, int count, const double *theta, double *b,
                           double *A) {
  if (b != nullptr)
    for (int c = 0; c < 3; c++) b[c] = 0.0;
  if (A != nullptr)
    for (int e = 0; e < 9; e++) A[e] = 0.0;
  double total = 0.0;
  for (int i = 0; i < count; i++) {
    const pair_pool &q = pools[i];
    int has_a = q.ya == q.ya, has_b = q.yb == q.yb;
    double term = 0.0;
    if (has_a && has_b)
      term = both_term(q, theta, b, A);
    else if (has_a)
      term = single_term(q.m, q.log_m, q.ya, q.wa, theta[0], 0, b, A);
    else if (has_b)
      term = single_term(q.m, q.log_m, q.yb, q.wb, theta[1], 1, b, A);
    if (term == minus_infinity) return term;
    total = total + term;
  }
  return total;
}

pair_pool make_pair_pool(double m, double ya, double yb, double wa, double wb) {
  return {m, ya, yb, wa, wb, std::log(m), 1.0 / (12.0 * m), 1.0 / m};
}

void fit_pair(const pool_data &data, int a, int b, const ml_options &options, pair_estimate &out) {
  out = pair_estimate();
  thread_local std::vector<pair_pool> pools;
  pools.clear();
  int L = data.L, with_depth = !data.depth.empty(), seen_a = 0, seen_b = 0;
  double sum[2] = {0.0, 0.0}, copies[2] = {0.0, 0.0};
  for (int i = 0; i < data.N; i++) {
    std::size_t at = static_cast<std::size_t>(i) * L;
    double m = 2.0 * data.pool_size[i], ya = data.count[at + a], yb = data.count[at + b];
    if (ya != ya && yb != yb) continue;
    double wa = 0.0, wb = 0.0;
    if (with_depth) {
      double da = data.depth[at + a], db = data.depth[at + b];
      wa = ya == ya && da == da && da > 0.0 ? m / da : 0.0;
      wb = yb == yb && db == db && db > 0.0 ? m / db : 0.0;
    }
    seen_a |= ya == ya;
    seen_b |= yb == yb;
    if (ya == ya) sum[0] = sum[0] + ya, copies[0] = copies[0] + m;
    if (yb == yb) sum[1] = sum[1] + yb, copies[1] = copies[1] + m;
    pools.push_back(make_pair_pool(m, ya, yb, wa, wb));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!seen_a || !seen_b) {
    out.f_a = out.f_b = out.P = out.se_D = out.log_likelihood = nan;
    return;
  }
  // A SNP every pool shows fixed stays fixed, as in the likelihood fit: the
  // prior would lend it a frequency, and linkage, that the data never showed.
  double mean_a = sum[0] / copies[0], mean_b = sum[1] / copies[1];
  if (mean_a == 0.0 || mean_a == 1.0 || mean_b == 0.0 || mean_b == 1.0) {
    out.f_a = mean_a;
    out.f_b = mean_b;
    out.P = mean_a * mean_b;
    out.se_D = out.log_likelihood = nan;
    return;
  }
  double lambda[3];
  moment_start(pools.data(), static_cast<int>(pools.size()), mean_a, mean_b, lambda);
  pair_state s;
  s.pools = pools.data();
  s.count = static_cast<int>(pools.size());
  s.scale = 1.0 / static_cast<double>(pools.size());
  s.ridge = prior_ridge(options.prior_sd, static_cast<long long>(pools.size()));
  objective(s, lambda);
  derivatives(s);
  long long cap = options.max_iterations > 0 ? options.max_iterations : ml_iteration_cap;
  int rounding_steps = 0;
  out.stop = ml_cap;
  for (long long it = 0;; it++) {
    if (largest_projected(s) <= k.gradient_tolerance) {
      out.stop = ml_converged;
      break;
    }
    if (it >= cap) break;
    double d[3];
    int moved = newton_step(s, d) && line_search(s, d, rounding_steps);
    if (!moved) {  // steepest descent, once, with a largest move of 1
      double most = 0.0;
      for (int c = 0; c < 3; c++) most = std::max(most, std::fabs(s.gradient[c]));
      for (int c = 0; c < 3; c++) d[c] = most > 0.0 ? -s.gradient[c] / most : 0.0;
      for (int c = 0; c < 3; c++)
        if (at_bound_out(s.lambda[c], d[c])) d[c] = 0.0;
      moved = line_search(s, d, rounding_steps);
    }
    out.iterations = it + 1;
    if (!moved || rounding_steps >= k.most_rounding_steps) {
      out.stop = ml_stalled;
      break;
    }
  }
  out.f_a = s.theta[0];
  out.f_b = s.theta[1];
  out.P = s.theta[2];
  out.log_likelihood = s.l;
  out.se_D = se_of_D(s.pools, s.count, s.theta);
}
