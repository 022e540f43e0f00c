// The likelihood fit: limited-memory BFGS over the family's exponents.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ml.h"
#include "parallel.h"

namespace {

const int history = 12;
const double gradient_tolerance = 1e-9;
const double precision_gradient = 1e-6;
const double flat_tolerance = 1e-14;
const int flat_iterations = 10;
const double sufficient_decrease = 1e-4;
const int most_halvings = 60;

// The tables and results of one evaluation at lambda.
struct fit_state {
  int L = 0, M = 0;
  long long H = 0;
  const std::vector<ml_group> *groups = nullptr;
  double scale = 1.0;  // 1 / the pools with data
  std::vector<double> theta, p, scratch, mu, b, weighted, f, P;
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

// f and the full symmetric P from the features' moments.
void moments_to_fP(double *f, double *P, const double *mu, int L) {
  for (int j = 0; j < L; j++) {
    f[j] = mu[j];
    P[j * L + j] = mu[j];
  }
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++) P[j * L + k] = P[k * L + j] = mu[L + pair_feature(j, k)];
}

// p(lambda), its moments and l; returns F = -l * scale (infinite where l is
// not defined).
double evaluate_value(fit_state &s, const double *lambda) {
  s.evaluations++;
  double hi = feature_sums(s.theta.data(), lambda, s.L);
  exp_table(s.p.data(), s.theta.data(), hi, s.H);
  double Z = feature_moments(s.mu.data(), s.p.data(), s.scratch.data(), s.L);
  double inv = 1.0 / Z;
  scale_table(s.p.data(), inv, s.H);
  for (int m = 0; m < s.M; m++) s.mu[m] = s.mu[m] * inv;
  moments_to_fP(s.f.data(), s.P.data(), s.mu.data(), s.L);
  s.log_likelihood = moment_log_likelihood(*s.groups, s.f.data(), s.P.data(), s.L, s.b.data());
  if (!std::isfinite(s.log_likelihood)) return std::numeric_limits<double>::infinity();
  return -s.log_likelihood * s.scale;
}

// dF/dlambda at the point just evaluated: -scale Cov_p(T, g).
void evaluate_gradient(fit_state &s, double *gradient) {
  feature_sums(s.theta.data(), s.b.data(), s.L);  // theta now holds g
  multiply_tables(s.theta.data(), s.theta.data(), s.p.data(), s.H);
  double mean_g = feature_moments(s.weighted.data(), s.theta.data(), s.scratch.data(), s.L);
  for (int m = 0; m < s.M; m++)
    gradient[m] = -(s.weighted[m] - mean_g * s.mu[m]) * s.scale;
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

// Independent loci at the pools' mean allele frequencies.
void starting_point(double *lambda, const pool_data &data, int M) {
  std::vector<double> mean = observed_allele_means(data);
  for (int m = 0; m < M; m++) lambda[m] = 0.0;
  double floor = 1e-6;
  for (int j = 0; j < data.L; j++) {
    double f = mean[j];
    if (!(f == f)) continue;  // never observed: 1/2
    f = std::min(std::max(f, floor), 1.0 - floor);
    lambda[j] = std::log(f / (1.0 - f));
  }
}

// Two-loop recursion: direction = -H gradient from the stored pairs.
void lbfgs_direction(double *direction, const double *gradient, const std::vector<double> &S,
                     const std::vector<double> &Y, const std::vector<double> &rho, int stored,
                     int newest, int M) {
  std::vector<double> alpha(history);
  for (int i = 0; i < M; i++) direction[i] = -gradient[i];
  for (int k = 0; k < stored; k++) {
    int slot = (newest - k + history) % history;
    alpha[slot] = rho[slot] * dot(&S[slot * M], direction, M);
    for (int i = 0; i < M; i++) direction[i] = direction[i] - alpha[slot] * Y[slot * M + i];
  }
  if (stored > 0) {
    const double *s = &S[newest * M], *y = &Y[newest * M];
    double gamma = dot(s, y, M) / dot(y, y, M);
    for (int i = 0; i < M; i++) direction[i] = direction[i] * gamma;
  }
  for (int k = stored - 1; k >= 0; k--) {
    int slot = (newest - k + history) % history;
    double beta = rho[slot] * dot(&Y[slot * M], direction, M);
    for (int i = 0; i < M; i++)
      direction[i] = direction[i] + (alpha[slot] - beta) * S[slot * M + i];
  }
}

// The gradient without the entries of exponents held at their bound that
// point outward: those directions cannot be taken.
void projected_gradient(double *pg, const double *gradient, const double *lambda, int M) {
  for (int i = 0; i < M; i++) {
    int held = (lambda[i] <= -lambda_bound && gradient[i] > 0.0) ||
               (lambda[i] >= lambda_bound && gradient[i] < 0.0);
    pg[i] = held ? 0.0 : gradient[i];
  }
}

void clamp_exponents(double *lambda, int M) {
  for (int i = 0; i < M; i++) lambda[i] = std::min(std::max(lambda[i], -lambda_bound), lambda_bound);
}

// The tables of one evaluation sized for L loci.
void size_state(fit_state &s, const std::vector<ml_group> &groups, int L, double scale) {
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
}

// The limited memory: the last `history` steps and gradient changes.
struct lbfgs_memory {
  std::vector<double> S, Y, rho;
  int stored = 0, newest = history - 1;
};

// Keeps the pair (step, change of gradient) when its curvature is positive.
void remember(lbfgs_memory &m, const double *from, const double *to, const double *g_from,
              const double *g_to, int M) {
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

// The search direction from the projected gradient pg: no step out through
// a bound; steepest descent (and a fresh memory) when the memory gives no
// descent. Returns the slope along it.
double descent_direction(double *direction, lbfgs_memory &m, const double *pg,
                         const double *lambda, int M) {
  lbfgs_direction(direction, pg, m.S, m.Y, m.rho, m.stored, m.newest, M);
  for (int i = 0; i < M; i++)
    if ((lambda[i] <= -lambda_bound && direction[i] < 0.0) ||
        (lambda[i] >= lambda_bound && direction[i] > 0.0))
      direction[i] = 0.0;
  double slope = dot(direction, pg, M);
  if (!(slope < 0.0)) {
    m.stored = 0;
    for (int i = 0; i < M; i++) direction[i] = -pg[i];
    slope = dot(direction, pg, M);
  }
  return slope;
}

// Backtracking from a unit step (or one that moves no exponent by more than
// 1, without memory) until F falls enough; 1 with trial and trial_F set.
int line_search(fit_state &s, double *trial, double &trial_F, const double *lambda, double F,
                const double *direction, double slope, int fresh, int M) {
  double step = 1.0;
  if (fresh) step = std::min(1.0, 1.0 / std::max(largest_magnitude(direction, M), 1e-300));
  for (int halving = 0; halving <= most_halvings; halving++) {
    for (int i = 0; i < M; i++) trial[i] = lambda[i] + step * direction[i];
    clamp_exponents(trial, M);
    trial_F = evaluate_value(s, trial);
    if (trial_F <= F + sufficient_decrease * step * slope) return 1;
    step = step * 0.5;
  }
  return 0;
}

void keep_fit(ml_estimate &out, const fit_state &s, const std::vector<double> &lambda,
              const std::vector<double> &pg, long long iterations, ml_stop stop) {
  out = ml_estimate();
  out.L = s.L;
  out.p = s.p;
  out.log_likelihood = s.log_likelihood;
  out.f = s.f;
  out.P = s.P;
  out.iterations = iterations;
  out.evaluations = s.evaluations;
  out.stop = stop;
  out.largest_gradient = largest_magnitude(pg.data(), s.M);
  out.lambda = lambda;
}

}  // namespace

double family_log_likelihood(const std::vector<ml_group> &groups, const double *lambda, int L,
                             double *gradient) {
  fit_state s;
  size_state(s, groups, L, -1.0);  // F = l, dF/dlambda = dl/dlambda
  double l = evaluate_value(s, lambda);
  if (gradient != nullptr) evaluate_gradient(s, gradient);
  return l;
}

// Declared in the uncertainty pass.
void fill_uncertainty(ml_estimate &out, const std::vector<ml_group> &groups, int L);

void fit_ml(const pool_data &data, const ml_options &options, ml_estimate &out) {
  int L = data.L, M = feature_count(L);
  std::vector<ml_group> groups = sufficient_statistics(data);
  long long pools = 0;
  for (const ml_group &g : groups) pools += g.pools;
  fit_state s;
  size_state(s, groups, L, 1.0 / static_cast<double>(std::max(pools, 1LL)));

  std::vector<double> lambda(M), gradient(M), direction(M), trial(M), trial_gradient(M);
  std::vector<double> pg(M), trial_pg(M);
  lbfgs_memory memory;
  memory.S.resize(history * M);
  memory.Y.resize(history * M);
  memory.rho.resize(history);
  starting_point(lambda.data(), data, M);
  double F = evaluate_value(s, lambda.data());
  evaluate_gradient(s, gradient.data());
  projected_gradient(pg.data(), gradient.data(), lambda.data(), M);
  long long cap = options.max_iterations > 0 ? options.max_iterations : ml_iteration_cap;
  long long iteration = 0;
  int flat = 0;
  ml_stop stop = ml_converged;
  while (largest_magnitude(pg.data(), M) > gradient_tolerance) {
    if (iteration >= cap) {
      stop = ml_cap;
      break;
    }
    double slope = descent_direction(direction.data(), memory, pg.data(), lambda.data(), M);
    double trial_F = 0.0;
    if (!line_search(s, trial.data(), trial_F, lambda.data(), F, direction.data(), slope,
                     memory.stored == 0, M)) {
      if (memory.stored > 0) {  // the memory misled: steepest descent once
        memory.stored = 0;
        continue;
      }
      // No decrease is left to find within the arithmetic's precision when
      // the gradient is this small: that is convergence.
      if (largest_magnitude(pg.data(), M) > precision_gradient) stop = ml_stalled;
      evaluate_value(s, lambda.data());  // back to the last accepted point
      break;
    }
    evaluate_gradient(s, trial_gradient.data());
    projected_gradient(trial_pg.data(), trial_gradient.data(), trial.data(), M);
    iteration++;
    if (options.observer != nullptr) options.observer(options.context, iteration);
    remember(memory, lambda.data(), trial.data(), pg.data(), trial_pg.data(), M);
    flat = F - trial_F <= flat_tolerance * (1.0 + std::fabs(F)) ? flat + 1 : 0;
    lambda = trial;
    pg = trial_pg;
    F = trial_F;
    if (flat >= flat_iterations) break;
  }
  keep_fit(out, s, lambda, pg, iteration, stop);
  if (options.standard_errors) fill_uncertainty(out, groups, L);
}
