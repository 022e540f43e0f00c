// The likelihood fit: projected Newton over the family's exponents (limited-
// memory BFGS above newton_most_loci loci), from a few fixed starts.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "linalg.h"
#include "ml.h"
#include "parallel.h"

namespace {

const ml_constants &k = ml_settings;

// The tables and results of one evaluation at lambda.
struct fit_state {
  int L = 0, M = 0;
  long long H = 0;
  const std::vector<ml_group> *groups = nullptr;
  double scale = 1.0;  // 1 / the pools with data
  double ridge = 0.0;  // F gains ridge / 2 |lambda|^2
  std::vector<double> theta, p, scratch, mu, b, weighted, f, P;
  std::vector<double> A, J, JA;  // M x M, for the Hessian
  std::vector<long long> mask;   // the loci of each feature
  std::vector<char> fixed;       // features of a locus no pool observed: kept at 0
  std::vector<double> at;        // the exponents the tables belong to
  double log_likelihood = 0.0;
  long long evaluations = 0;
};

// exp of anything below -746 is +0 (the smallest subnormal is exp(-744.4)),
// which the library reaches only by its slow underflow path.
void exp_table(double *p, const double *theta, double hi, long long H) {
  auto body = [&](long long b, long long e) {
    for (long long h = b; h < e; h++) {
      double x = theta[h] - hi;
      p[h] = x < -746.0 ? 0.0 : std::exp(x);
    }
  };
  if (H < 16384)
    body(0, H);
  else
    parallel_for(H, 8192, [&](long long b, long long e) { body(b, e); });
}

void scale_table(double *x, double s, long long H) {
  auto body = [&](long long b, long long e) {
    for (long long h = b; h < e; h++) x[h] = x[h] * s;
  };
  if (H < 65536)
    body(0, H);
  else
    parallel_for(H, 32768, [&](long long b, long long e) { body(b, e); });
}

void multiply_tables(double *out, const double *a, const double *x, long long H) {
  auto body = [&](long long b, long long e) {
    for (long long h = b; h < e; h++) out[h] = a[h] * x[h];
  };
  if (H < 65536)
    body(0, H);
  else
    parallel_for(H, 32768, [&](long long b, long long e) { body(b, e); });
}

// p(lambda), its moments and l; returns F = -l * scale (infinite where l is
// not defined).
double evaluate_value(fit_state &s, const double *lambda) {
  s.evaluations++;
  s.at.assign(lambda, lambda + s.M);
  double hi = feature_sums(s.theta.data(), lambda, s.L);
  exp_table(s.p.data(), s.theta.data(), hi, s.H);
  double Z = feature_moments(s.mu.data(), s.p.data(), s.scratch.data(), s.L);
  double inv = 1.0 / Z;
  scale_table(s.p.data(), inv, s.H);
  for (int m = 0; m < s.M; m++) s.mu[m] = s.mu[m] * inv;
  moments_to_fP(s.f.data(), s.P.data(), s.mu.data(), s.L);
  s.log_likelihood = moment_log_likelihood(*s.groups, s.f.data(), s.P.data(), s.L, nullptr);
  if (!std::isfinite(s.log_likelihood)) return std::numeric_limits<double>::infinity();
  double ridge = 0.0;
  for (int m = 0; m < s.M; m++)
    if (s.fixed.empty() || !s.fixed[m]) ridge = ridge + lambda[m] * lambda[m];
  return -s.log_likelihood * s.scale + 0.5 * s.ridge * ridge;
}

// The tables at lambda, evaluated again unless they are there already.
void evaluate_at(fit_state &s, const std::vector<double> &lambda) {
  if (s.at != lambda) evaluate_value(s, lambda.data());
}

// hessian = -scale (hessian + J A J) on the lower half, mirrored (JA:
// scratch). Row by row, each entry's sum over e in ascending order, the
// entries of a row side by side in vector lanes.
POOLEDHAP_WIDE_VECTORS
void sandwich(double *hessian, double *JA, const double *J, const double *A, int M, double scale) {
  for (int a = 0; a < M; a++) {
    double *row = JA + static_cast<std::size_t>(a) * M;
    for (int c = 0; c < M; c++) row[c] = 0.0;
    for (int e = 0; e < M; e++) {
      double x = J[a * M + e];
      const double *Ae = A + static_cast<std::size_t>(e) * M;
      for (int c = 0; c < M; c++) row[c] = row[c] + x * Ae[c];
    }
  }
  for (int a = 0; a < M; a++) {
    double *row = hessian + static_cast<std::size_t>(a) * M;
    const double *JAa = JA + static_cast<std::size_t>(a) * M;
    for (int e = 0; e < M; e++) {
      double x = JAa[e];
      const double *Je = J + static_cast<std::size_t>(e) * M;
      for (int c = 0; c <= a; c++) row[c] = row[c] + x * Je[c];
    }
    for (int c = 0; c <= a; c++) row[c] = hessian[c * M + a] = -row[c] * scale;
  }
}

// dF/dlambda = -scale Cov_p(T, g) at the point just evaluated and, when
// hessian is not null, d^2F/dlambda^2 = -scale (J A J + kappa3(g, T, T)).
void evaluate_derivatives(fit_state &s, double *gradient, double *hessian) {
  int M = s.M;
  moment_log_likelihood(*s.groups, s.f.data(), s.P.data(), s.L, s.b.data(),
                        hessian != nullptr ? s.A.data() : nullptr);
  feature_sums(s.theta.data(), s.b.data(), s.L);  // theta now holds g
  multiply_tables(s.theta.data(), s.theta.data(), s.p.data(), s.H);
  double mean_g = feature_moments(s.weighted.data(), s.theta.data(), s.scratch.data(), s.L);
  for (int m = 0; m < M; m++)
    gradient[m] = -(s.weighted[m] - mean_g * s.mu[m]) * s.scale + s.ridge * s.at[m];
  for (int m = 0; m < static_cast<int>(s.fixed.size()); m++)
    if (s.fixed[m]) gradient[m] = 0.0;
  if (hessian == nullptr) return;
  // E_p[T_a T_b] and E_p[g T_a T_b] sit at the union of the features' loci.
  std::copy(s.p.begin(), s.p.end(), s.scratch.begin());
  superset_sums(s.scratch.data(), s.L);
  superset_sums(s.theta.data(), s.L);
  const double *Sp = s.scratch.data(), *Sw = s.theta.data(), *mu = s.mu.data();
  const double *Ew = s.weighted.data();
  double *J = s.J.data(), *A = s.A.data(), *JA = s.JA.data();
  for (int a = 0; a < M; a++)
    for (int c = 0; c <= a; c++) {
      long long u = s.mask[a] | s.mask[c];
      J[a * M + c] = J[c * M + a] = Sp[u] - mu[a] * mu[c];
      hessian[a * M + c] = Sw[u] - mu[c] * Ew[a] - mu[a] * Ew[c] + 2.0 * mean_g * mu[a] * mu[c] -
                           mean_g * Sp[u];
    }
  sandwich(hessian, JA, J, A, M, s.scale);
  for (int a = 0; a < M; a++) hessian[a * M + a] = hessian[a * M + a] + s.ridge;
  for (int a = 0; a < static_cast<int>(s.fixed.size()); a++)
    if (s.fixed[a])
      for (int c = 0; c < M; c++) hessian[a * M + c] = hessian[c * M + a] = a == c ? 1.0 : 0.0;
}

double largest_magnitude(const double *x, int n) {
  double most = 0.0;
  for (int i = 0; i < n; i++) most = std::max(most, std::fabs(x[i]));
  return most;
}

double dot(const double *a, const double *b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s = s + a[i] * b[i];
  return s;
}

double logit_of_mean(double f) {
  const double floor = 1e-6;
  f = std::min(std::max(f, floor), 1.0 - floor);
  return std::log(f / (1.0 - f));
}

// Independent loci at the pools' mean allele frequencies (1/2 where no pool
// has a value).
void independence_start(double *lambda, const pool_data &data, int M) {
  std::vector<double> mean = observed_allele_means(data);
  for (int m = 0; m < M; m++) lambda[m] = 0.0;
  for (int j = 0; j < data.L; j++)
    if (mean[j] == mean[j]) lambda[j] = logit_of_mean(mean[j]);
}

}  // namespace

// Half each pair's log odds ratio (within +-4) from
// P_jk = f_j f_k + Cov_i(y_ij, y_ik) / m_i (the pools' covariance over the
// pools that hold both values, kept inside the range the allele
// frequencies allow), and allele exponents that put each allele's mean log
// odds at its frequency's.
void pair_start(double *lambda, const pool_data &data, int M) {
  int L = data.L;
  std::vector<double> mean = observed_allele_means(data);
  for (int m = 0; m < M; m++) lambda[m] = 0.0;
  std::vector<double> f(L);
  for (int j = 0; j < L; j++)
    f[j] = mean[j] == mean[j] ? std::min(std::max(mean[j], 0.01), 0.99) : 0.5;
  for (int kk = 0; kk < L; kk++)
    for (int j = 0; j < kk; j++) {
      double sum = 0.0;
      int pools = 0;
      for (int i = 0; i < data.N; i++) {
        double yj = data.count[static_cast<std::size_t>(i) * L + j];
        double yk = data.count[static_cast<std::size_t>(i) * L + kk];
        if (yj != yj || yk != yk) continue;
        double m = 2.0 * data.pool_size[i];
        sum = sum + (yj - m * f[j]) * (yk - m * f[kk]) / m;
        pools++;
      }
      if (pools < 2) continue;
      double lo = std::max(0.0, f[j] + f[kk] - 1.0), hi = std::min(f[j], f[kk]);
      double margin = 0.05 * (hi - lo);
      double P = f[j] * f[kk] + sum / (pools - 1);
      P = std::min(std::max(P, lo + margin), hi - margin);
      double p11 = P, p10 = f[j] - P, p01 = f[kk] - P, p00 = 1.0 - f[j] - f[kk] + P;
      lambda[L + pair_feature(j, kk)] = std::min(std::max(0.5 * std::log((p11 * p00) / (p10 * p01)), -4.0), 4.0);
    }
  for (int j = 0; j < L; j++) {
    double pull = 0.0;
    for (int o = 0; o < L; o++)
      if (o != j) pull = pull + lambda[L + pair_feature(std::min(j, o), std::max(j, o))] * f[o];
    lambda[j] = logit_of_mean(f[j]) - pull;
  }
  for (int m = 0; m < M; m++) lambda[m] = std::min(std::max(lambda[m], -lambda_bound), lambda_bound);
}

namespace {

int held_at_bound(double lambda, double gradient) {
  return (lambda <= -lambda_bound && gradient > 0.0) || (lambda >= lambda_bound && gradient < 0.0);
}

// At its bound and pushed outward (push: the change the step or the
// descent asks for).
int pushed_out(double lambda, double push) {
  return (lambda <= -lambda_bound && push < 0.0) || (lambda >= lambda_bound && push > 0.0);
}

// The gradient without the entries of exponents held at their bound that
// point outward: those directions cannot be taken.
void projected_gradient(double *pg, const double *gradient, const double *lambda, int M) {
  for (int i = 0; i < M; i++) pg[i] = held_at_bound(lambda[i], gradient[i]) ? 0.0 : gradient[i];
}

void clamp_exponents(double *lambda, int M) {
  for (int i = 0; i < M; i++) lambda[i] = std::min(std::max(lambda[i], -lambda_bound), lambda_bound);
}

// The tables of one evaluation sized for L loci.
void size_state(fit_state &s, const std::vector<ml_group> &groups, int L, double scale,
                int with_hessian) {
  s.L = L;
  s.M = feature_count(L);
  s.H = 1LL << L;
  s.groups = &groups;
  s.scale = scale;
  s.theta.resize(s.H);
  s.p.resize(s.H);
  s.scratch.resize(s.H);
  s.mu.resize(s.M);
  s.b.resize(s.M);
  s.weighted.resize(s.M);
  s.f.resize(L);
  s.P.resize(static_cast<std::size_t>(L) * L);
  if (!with_hessian) return;
  std::size_t MM = static_cast<std::size_t>(s.M) * s.M;
  s.A.resize(MM);
  s.J.resize(MM);
  s.JA.resize(MM);
  s.mask.resize(s.M);
  for (int j = 0; j < L; j++) s.mask[j] = 1LL << j;
  for (int kk = 0; kk < L; kk++)
    for (int j = 0; j < kk; j++) s.mask[L + pair_feature(j, kk)] = (1LL << j) | (1LL << kk);
}

// One line search from lambda (value F, gradient g) along direction: trial
// points lambda + alpha direction clamped into the box. The unit step is
// tried first; a refused alpha gives way to the minimum of the quadratic
// through F, the slope and the trial's value (within 0.1 to 0.5 of alpha).
// When the unit step falls by more than expansion_gain times `predicted`
// (0: never), alpha grows while F keeps falling. Returns 1 with trial and
// trial_F set, 2 for a unit step taken within F's rounding, 0 for none;
// the tables may be left at another point.
int line_search(fit_state &s, std::vector<double> &trial, double &trial_F,
                const std::vector<double> &lambda, double F, const double *gradient,
                const double *direction, double first_alpha, double predicted,
                double *taken = nullptr) {
  int M = s.M;
  double unused;
  if (taken == nullptr) taken = &unused;
  double slope0 = dot(gradient, direction, M), alpha = first_alpha;
  std::vector<double> next(M);
  for (int t = 0; t < k.line_search_trials; t++) {
    for (int i = 0; i < M; i++) trial[i] = lambda[i] + alpha * direction[i];
    clamp_exponents(trial.data(), M);
    if (trial == lambda) return 0;  // alpha too small to move any exponent
    double slope = 0.0;
    for (int i = 0; i < M; i++) slope = slope + gradient[i] * (trial[i] - lambda[i]);
    trial_F = evaluate_value(s, trial.data());
    // Where the model promises a fall below F's rounding, F cannot tell
    // the step from none: the unit Newton step is taken on the model's word
    // while F does not rise beyond that rounding.
    double rounding = k.rounding * (1.0 + std::fabs(F));
    *taken = alpha;
    if (t == 0 && predicted > 0.0 && predicted <= rounding && trial_F <= F + rounding) return 2;
    if (trial_F <= F + k.sufficient_decrease * slope) {
      if (predicted > 0.0 && alpha == 1.0 && F - trial_F > k.expansion_gain * predicted) {
        for (int e = 0; e < k.most_expansions; e++) {
          alpha = alpha * k.expansion_factor;
          for (int i = 0; i < M; i++) next[i] = lambda[i] + alpha * direction[i];
          clamp_exponents(next.data(), M);
          if (next == trial) break;
          double next_F = evaluate_value(s, next.data());
          if (!(next_F < trial_F)) break;
          trial.swap(next);
          trial_F = next_F;
          *taken = alpha;
        }
      }
      return 1;
    }
    double curvature = (trial_F - F - alpha * slope0) / (alpha * alpha);
    double best = std::isfinite(trial_F) && curvature > 0.0 ? -slope0 / (2.0 * curvature) : 0.0;
    alpha = std::min(std::max(best, 0.1 * alpha), 0.5 * alpha);
  }
  return 0;
}

double free_newton_direction(double *direction, const double *H, const double *g, const char *held,
                             int M, double damping);

// The Newton step on the free exponents (held ones: 0): (H_ff + mu I) d =
// -g_f, mu = damping (1 + the largest |H_ii|), when that is positive
// definite and no exponent moves by more than largest_step; else each
// eigen-direction's curvature by its size plus mu, kept
// above curvature_floor (1 + the largest) and above what limits the
// direction's move to largest_step, so that the step leaves a saddle along
// its negative curvature and a flat direction does not swamp the others.
// Returns the fall the (modified) quadratic model promises, or -1 when
// there is no descent.
double newton_direction(double *direction, const double *H, const double *g, const double *lambda,
                        int M, double damping) {
  std::vector<char> held(M);
  for (int i = 0; i < M; i++) held[i] = held_at_bound(lambda[i], g[i]);
  // An exponent at its bound that the step would push outward is held too,
  // and the step taken again without it: the box would cut the step off.
  double predicted = -1.0;
  for (int round = 0; round <= M; round++) {
    predicted = free_newton_direction(direction, H, g, held.data(), M, damping);
    if (!(predicted > 0.0)) return predicted;
    int more = 0;
    for (int i = 0; i < M; i++)
      if (!held[i] && pushed_out(lambda[i], direction[i])) held[i] = more = 1;
    if (!more) break;
  }
  return predicted;
}

double free_newton_direction(double *direction, const double *H, const double *g, const char *held,
                             int M, double damping) {
  std::vector<int> free;
  for (int i = 0; i < M; i++) {
    direction[i] = 0.0;
    if (!held[i]) free.push_back(i);
  }
  int n = static_cast<int>(free.size());
  if (n == 0) return -1.0;
  std::vector<double> sub(static_cast<std::size_t>(n) * n), gf(n), x(n);
  for (int r = 0; r < n; r++) {
    gf[r] = g[free[r]];
    for (int c = 0; c < n; c++) sub[r * n + c] = H[static_cast<std::size_t>(free[r]) * M + free[c]];
  }
  double largest = 0.0;
  for (int r = 0; r < n; r++) largest = std::max(largest, std::fabs(sub[r * n + r]));
  double mu = damping * (1.0 + largest);
  double predicted = -1.0;
  std::vector<double> C(sub);
  for (int r = 0; r < n; r++) C[r * n + r] = C[r * n + r] + mu;
  if (cholesky_factor(C.data(), n)) {
    std::vector<double> minus_g(n);
    for (int r = 0; r < n; r++) minus_g[r] = -gf[r];
    cholesky_solve(x.data(), C.data(), minus_g.data(), n);
    predicted = -0.5 * dot(gf.data(), x.data(), n);
    if (largest_magnitude(x.data(), n) > k.largest_step) predicted = -1.0;  // below, limited
  }
  if (!(predicted > 0.0) || !std::isfinite(predicted)) {
    std::vector<double> values, vectors;
    symmetric_eigen(sub, n, values, vectors);
    double top = 0.0;
    for (double v : values) top = std::max(top, std::fabs(v));
    double floor = k.curvature_floor * (1.0 + top);
    predicted = 0.0;
    for (int r = 0; r < n; r++) x[r] = 0.0;
    for (int e = 0; e < n; e++) {
      double vg = 0.0;
      for (int r = 0; r < n; r++) vg = vg + vectors[r * n + e] * gf[r];
      // no eigen-direction moves by more than largest_step
      double size = std::max(std::max(std::fabs(values[e]) + mu, floor), std::fabs(vg) / k.largest_step);
      predicted = predicted + 0.5 * vg * vg / size;
      for (int r = 0; r < n; r++) x[r] = x[r] - vectors[r * n + e] * vg / size;
    }
  }
  if (!(predicted > 0.0) || !std::isfinite(predicted)) return -1.0;
  for (int r = 0; r < n; r++) direction[free[r]] = x[r];
  return predicted;
}

// Steepest descent on the free exponents, scaled so that the largest
// moves by 1.
void steepest_direction(double *direction, const double *pg, int M) {
  double most = std::max(largest_magnitude(pg, M), 1e-300);
  for (int i = 0; i < M; i++) direction[i] = -pg[i] / most;
}

// One fit from a start; out holds its result (tables, exponents, stop).
struct fit_run {
  std::vector<double> lambda, pg;
  double F = 0.0;
  long long iterations = 0;
  ml_stop stop = ml_converged;
};

void report_iteration(const ml_options &options, long long &done) {
  done++;
  if (options.observer != nullptr) options.observer(options.context, done);
}

// The stops a point decides by itself: the first-order test, then the cap.
int stopped_before_step(fit_run &run, int M, long long cap) {
  if (largest_magnitude(run.pg.data(), M) <= k.gradient_tolerance) {
    run.stop = ml_converged;
    return 1;
  }
  if (run.iterations >= cap) {
    run.stop = ml_cap;
    return 1;
  }
  return 0;
}

void newton_fit(fit_state &s, fit_run &run, long long cap, const ml_options &options,
                long long &done) {
  int M = s.M;
  std::vector<double> g(M), H(static_cast<std::size_t>(M) * M), direction(M), trial(M);
  run.pg.assign(M, 0.0);
  run.F = evaluate_value(s, run.lambda.data());
  evaluate_derivatives(s, g.data(), H.data());
  int rounding_steps = 0;
  double damping = 0.0;
  for (;;) {
    projected_gradient(run.pg.data(), g.data(), run.lambda.data(), M);
    if (stopped_before_step(run, M, cap)) break;
    double trial_F = 0.0, alpha = 0.0;
    double predicted = newton_direction(direction.data(), H.data(), g.data(), run.lambda.data(), M,
                                        damping);
    int moved = predicted > 0.0 && line_search(s, trial, trial_F, run.lambda, run.F, g.data(),
                                               direction.data(), 1.0, predicted, &alpha);
    // A short step says the quadratic model holds only near lambda: damp
    // the next steps, and undamp them while full steps succeed.
    if (moved && alpha >= 1.0)
      damping = damping * k.damping_factor <= k.least_damping ? 0.0 : damping / k.damping_factor;
    else
      damping = std::min(std::max(damping * k.damping_factor, k.least_damping), k.most_damping);
    if (!moved) {
      steepest_direction(direction.data(), run.pg.data(), M);
      moved = line_search(s, trial, trial_F, run.lambda, run.F, g.data(), direction.data(), 1.0, 0.0);
    }
    if (!moved) {
      run.stop = ml_stalled;
      break;
    }
    // Steps whose fall F cannot see must bring the gradient down within a
    // few iterations, or the fit is stuck at the arithmetic's precision.
    int unseen = moved == 2 || run.F - trial_F <= k.rounding * (1.0 + std::fabs(run.F));
    rounding_steps = unseen ? rounding_steps + 1 : 0;
    if (rounding_steps > k.most_rounding_steps) {
      run.stop = ml_stalled;
      break;
    }
    run.iterations++;
    report_iteration(options, done);
    run.lambda = trial;
    run.F = trial_F;
    evaluate_at(s, run.lambda);
    evaluate_derivatives(s, g.data(), H.data());
  }
  evaluate_at(s, run.lambda);
}

// The limited memory: the last steps and gradient changes.
struct lbfgs_memory {
  std::vector<double> S, Y, rho;
  int stored = 0, newest = 0;
};

// Two-loop recursion: direction = -H gradient from the stored pairs.
void lbfgs_direction(double *direction, const double *gradient, const lbfgs_memory &m, int M) {
  int history = k.lbfgs_history;
  std::vector<double> alpha(history);
  for (int i = 0; i < M; i++) direction[i] = -gradient[i];
  for (int j = 0; j < m.stored; j++) {
    int slot = (m.newest - j + history) % history;
    alpha[slot] = m.rho[slot] * dot(&m.S[slot * M], direction, M);
    for (int i = 0; i < M; i++) direction[i] = direction[i] - alpha[slot] * m.Y[slot * M + i];
  }
  if (m.stored > 0) {
    const double *sv = &m.S[m.newest * M], *y = &m.Y[m.newest * M];
    double gamma = dot(sv, y, M) / dot(y, y, M);
    for (int i = 0; i < M; i++) direction[i] = direction[i] * gamma;
  }
  for (int j = m.stored - 1; j >= 0; j--) {
    int slot = (m.newest - j + history) % history;
    double beta = m.rho[slot] * dot(&m.Y[slot * M], direction, M);
    for (int i = 0; i < M; i++) direction[i] = direction[i] + (alpha[slot] - beta) * m.S[slot * M + i];
  }
}

// Keeps the pair (step, change of gradient) when its curvature is positive.
void remember(lbfgs_memory &m, const double *from, const double *to, const double *g_from,
              const double *g_to, int M) {
  int history = k.lbfgs_history;
  int slot = (m.newest + 1) % history;
  for (int i = 0; i < M; i++) {
    m.S[slot * M + i] = to[i] - from[i];
    m.Y[slot * M + i] = g_to[i] - g_from[i];
  }
  double sy = dot(&m.S[slot * M], &m.Y[slot * M], M);
  if (!(sy > 1e-300)) return;  // curvature pair dropped
  m.newest = slot;
  m.rho[slot] = 1.0 / sy;
  m.stored = std::min(m.stored + 1, history);
}

void lbfgs_fit(fit_state &s, fit_run &run, long long cap, const ml_options &options,
               long long &done) {
  int M = s.M;
  std::vector<double> g(M), direction(M), trial(M), trial_g(M), trial_pg(M);
  lbfgs_memory memory;
  memory.S.resize(static_cast<std::size_t>(k.lbfgs_history) * M);
  memory.Y.resize(static_cast<std::size_t>(k.lbfgs_history) * M);
  memory.rho.resize(k.lbfgs_history);
  memory.newest = k.lbfgs_history - 1;
  run.pg.assign(M, 0.0);
  run.F = evaluate_value(s, run.lambda.data());
  evaluate_derivatives(s, g.data(), nullptr);
  projected_gradient(run.pg.data(), g.data(), run.lambda.data(), M);
  for (;;) {
    if (stopped_before_step(run, M, cap)) break;
    lbfgs_direction(direction.data(), run.pg.data(), memory, M);
    for (int i = 0; i < M; i++)
      if (pushed_out(run.lambda[i], direction[i])) direction[i] = 0.0;
    int fresh = memory.stored == 0 || !(dot(direction.data(), run.pg.data(), M) < 0.0);
    if (fresh) {
      memory.stored = 0;
      steepest_direction(direction.data(), run.pg.data(), M);
    }
    double trial_F = 0.0;
    if (!line_search(s, trial, trial_F, run.lambda, run.F, g.data(), direction.data(), 1.0, 0.0)) {
      if (!fresh) {  // the memory misled: steepest descent next
        memory.stored = 0;
        continue;
      }
      run.stop = ml_stalled;
      break;
    }
    evaluate_at(s, trial);
    evaluate_derivatives(s, trial_g.data(), nullptr);
    projected_gradient(trial_pg.data(), trial_g.data(), trial.data(), M);
    run.iterations++;
    report_iteration(options, done);
    remember(memory, run.lambda.data(), trial.data(), run.pg.data(), trial_pg.data(), M);
    run.lambda = trial;
    run.pg = trial_pg;
    g = trial_g;
    run.F = trial_F;
  }
  evaluate_at(s, run.lambda);
}

void keep_fit(ml_estimate &out, const fit_state &s, const fit_run &run) {
  out = ml_estimate();
  out.L = s.L;
  out.p = s.p;
  out.log_likelihood = s.log_likelihood;
  out.f = s.f;
  out.P = s.P;
  out.iterations = run.iterations;
  out.evaluations = s.evaluations;
  out.stop = run.stop;
  out.largest_gradient = largest_magnitude(run.pg.data(), s.M);
  out.lambda = run.lambda;
}

}  // namespace

double prior_ridge(double prior_sd, long long pools) {
  double tau = std::isinf(prior_sd) ? 0.0 : 1.0 / (prior_sd * prior_sd);
  return tau / static_cast<double>(std::max(pools, 1LL)) + k.exponent_ridge;
}

double family_log_likelihood(const std::vector<ml_group> &groups, const double *lambda, int L,
                             double *gradient, double *hessian) {
  fit_state s;
  size_state(s, groups, L, -1.0, hessian != nullptr);  // F = l, its derivatives those of l
  double l = evaluate_value(s, lambda);
  if (gradient != nullptr) evaluate_derivatives(s, gradient, hessian);
  return l;
}

// Declared in the uncertainty pass.
void fill_uncertainty(ml_estimate &out, const std::vector<ml_group> &groups, int L);

void fit_ml(const pool_data &data, const ml_options &options, ml_estimate &out) {
  int L = data.L, M = feature_count(L);
  std::vector<ml_group> groups = sufficient_statistics(data);
  long long pools = 0;
  for (const ml_group &g : groups) pools += g.pools;
  int newton = L <= k.newton_most_loci;
  fit_state s;
  size_state(s, groups, L, 1.0 / static_cast<double>(std::max(pools, 1LL)), newton);
  s.ridge = prior_ridge(options.prior_sd, pools);
  // The likelihood does not see a locus no pool observed: its features stay
  // at 0 (allele 1/2, independent of the others) instead of drifting. A
  // locus every pool shows fixed sits at the family's edge, its allele
  // exponent at the bound and its pairs at 0, out of the prior's reach: the
  // prior would otherwise lend it a frequency the data never showed, and
  // linkage with it.
  std::vector<double> start_fixed(M, 0.0);
  std::vector<double> mean = observed_allele_means(data);
  std::vector<char> seen(L, 0), held(L, 0);
  for (const ml_group &g : groups)
    for (int j : g.loci) seen[j] = 1;
  for (int j = 0; j < L; j++) {
    held[j] = !seen[j] || mean[j] == 0.0 || mean[j] == 1.0;
    if (seen[j] && held[j]) start_fixed[j] = mean[j] == 0.0 ? -lambda_bound : lambda_bound;
  }
  s.fixed.assign(M, 0);
  for (int j = 0; j < L; j++) s.fixed[j] = held[j];
  for (int kk = 0; kk < L; kk++)
    for (int j = 0; j < kk; j++) s.fixed[L + pair_feature(j, kk)] = held[j] || held[kk];
  long long cap = options.max_iterations > 0 ? options.max_iterations : ml_iteration_cap;
  long long done = 0, evaluations = 0;
  fit_run best;
  // The second start runs only where the first did not converge: under the
  // prior the two reach the same point in all but a few windows in a
  // thousand, and there within 2e-4 of F. Given exponents are the only start.
  int starts = options.start == nullptr && newton && L >= 2 ? 2 : 1;
  for (int start = 0; start < starts; start++) {
    if (start == 1 && best.stop == ml_converged) break;
    fit_run run;
    run.lambda.assign(M, 0.0);
    if (options.start != nullptr)
      run.lambda.assign(options.start, options.start + M);
    else if (start == 0)
      independence_start(run.lambda.data(), data, M);
    else
      pair_start(run.lambda.data(), data, M);
    for (int m = 0; m < M; m++)
      if (s.fixed[m]) run.lambda[m] = start_fixed[m];
    if (newton)
      newton_fit(s, run, cap, options, done);
    else
      lbfgs_fit(s, run, cap, options, done);
    if (start == 0 || run.F < best.F) {
      best = run;
      keep_fit(out, s, best);
    }
    evaluations = s.evaluations;
  }
  out.evaluations = evaluations;
  select_linkage(out, groups, L, options.select_drop);
  if (options.standard_errors) fill_uncertainty(out, groups, L);
}
