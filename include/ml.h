// The likelihood fit: haplotype frequencies that maximise the approximate
// (normal) likelihood of the pools' allele counts, the one of maximum entropy
// among all that share that maximum.
//
// Model. Pool i holds m_i = 2 n_i haplotype copies drawn from p (over all
// H = 2^L haplotypes h, a_jh = bit j of h). With the allele frequencies
// f_j = sum_h p_h a_jh and the pair frequencies P_jk = sum_h p_h a_jh a_kh
// (P_jj = f_j), the covariance of one copy's alleles is C = P - f f^T. The
// counts y_i of pool i at its observed loci O_i are taken as normal:
//
//   y_i ~ N(m_i f_O, m_i K_i),
//   K_i = C_OO + diag_j( m_i f_j (1 - f_j) / d_ij ) + I / (12 m_i).
//
// The middle term is the read-depth model: a pool's frequency read from d
// reads varies by about f(1-f)/d beyond the pool's own sampling, so the
// count covariance gains m_i^2 f(1-f)/d; it is left out when the data carry
// no depths (and vanishes as d grows far beyond m_i). The last term is the
// ridge: a count is a whole number, and its rounding adds a variance of 1/12,
// which keeps K_i positive definite when C is singular (a fixed locus, two
// loci that always go together); no direction is refused or dropped.
//
// Log-likelihood (no 2 pi terms):
//
//   l = sum_i [ -1/2 log det(m_i K_i) - 1/(2 m_i) r_i^T K_i^-1 r_i ],
//   r_i = y_i - m_i f_O.
//
// Sufficient statistics. Without depths, pools that share their observed
// loci O and their size m share K, and their terms add up to
//   -1/2 [ n_g log det K + sum_i |O| log m_i + tr(K^-1 R) ],
//   R = S2 - S1 f^T - f S1^T + n_g m f f^T,
// with S1 = sum_i y_i and S2 = sum_i y_i y_i^T / m over the group's n_g
// pools; the data are reduced to these once. With depths every pool is its
// own group.
//
// Family. l depends on p only through (f, P), so the maximum is taken over
//   p_h(lambda) = exp(theta_h) / Z,
//   theta_h = sum_j lambda_j a_jh + sum_{j<k} lambda_jk a_jh a_kh,
// the distribution of maximum entropy with those moments. The features T_h
// (a_jh, then a_jh a_kh) number M = L (L + 1) / 2.
//
// Gradient. With b = dl/d(f, P) from the groups,
//   dl/dlambda_m = Cov_p(T_m, g),  g_h = sum_m b_m T_mh,
// so an evaluation is two passes over the haplotypes: theta, p and the
// moments, then g, p g and its moments. Moments of all pairs come from
// folding the table in half locus by locus (about four additions per
// haplotype), never from M^2 2^L work.
//
// Optimiser. Limited-memory BFGS (12 pairs) on F(lambda) = -l / N (N the
// pools with data) from independent loci at the pools' mean allele
// frequencies (lambda_jk = 0), with a backtracking line search (sufficient
// decrease 1e-4, step halved, at most 60 halvings). Each exponent is kept
// within +-lambda_bound; an exponent held at its bound with the gradient
// pointing outward leaves the gradient and the search direction (projected
// gradient). When the line search fails the memory is dropped and steepest
// descent tried once. It stops as `converged` when the largest projected
// gradient entry is at most 1e-9, when F has not fallen by more than
// 1e-14 (1 + |F|) over 10 iterations, or when even steepest descent finds
// no decrease while that entry is at most 1e-6 (the arithmetic's
// precision); `stalled` when it finds none with a larger gradient; `cap`
// after max_iterations.
//
// Uncertainty (conditional on the fitted family). At the maximum
// d l/d lambda = J b = 0 with J = Cov_p(T), so the observed information in
// lambda is J A J with A = -d^2 l/d(f,P)^2 (from central differences of b);
// hence Cov(f, P) = A^+ (its pseudo-inverse over the eigenvalues above
// 1e-12 times the largest) and, by the delta method,
//   se(p_h)^2 = p_h^2 (T_h - mu)^T J^-1 A^+ J^-1 (T_h - mu),  mu = E_p[T].
// For a pair of loci, D = P_jk - f_j f_k and
//   se(D)^2 = v^T Cov v,  v = d D / d(f_j, f_k, P_jk) = (-f_k, -f_j, 1).
#ifndef POOLEDHAP_ML_H
#define POOLEDHAP_ML_H

#include <string>
#include <vector>

#include "pool_data.h"

// Exponents stay within this bound: a frequency of exp(-40) is zero for
// every purpose, and the bound keeps the table finite.
const double lambda_bound = 40.0;

// The number of features, L (L + 1) / 2, and where a pair's sits: after the
// L allele features, pairs ordered by their higher locus k, then j < k.
inline int feature_count(int L) { return L * (L + 1) / 2; }
inline int pair_feature(int j, int k) { return k * (k - 1) / 2 + j; }  // plus L

struct ml_options {
  long long max_iterations = 0;  // 0: ml_iteration_cap
  int standard_errors = 1;       // 0: leave se and the covariance empty
  // When set, sees the iteration count after every iteration (a progress line).
  void (*observer)(void *context, long long iteration) = nullptr;
  void *context = nullptr;
};
const long long ml_iteration_cap = 20000;

enum ml_stop { ml_converged, ml_stalled, ml_cap };

struct ml_estimate {
  int L = 0;
  std::vector<double> p;   // H frequencies
  std::vector<double> se;  // H standard errors (empty when not asked)
  double log_likelihood = 0.0;
  std::vector<double> f;    // L allele frequencies
  std::vector<double> P;    // L x L pair frequencies, P[j * L + j] = f[j]
  std::vector<double> cov;  // M x M covariance of the moments, features' order
  std::vector<double> lambda;  // M exponents of the family
  long long iterations = 0;
  long long evaluations = 0;
  double largest_gradient = 0.0;  // of -l / N at the end
  ml_stop stop = ml_converged;
};

// Observed loci of one group of pools and their sufficient statistics.
struct ml_group {
  std::vector<int> loci;  // q observed loci, ascending
  double m = 0.0;         // allele copies per pool, 2 n
  int pools = 0;
  double log_m_sum = 0.0;        // sum over the pools of q log m
  std::vector<double> s1, s2;    // q, q x q
  std::vector<double> depth_w;   // q entries m / d, or empty: no depth term
};

// The groups of data, in the order their first pool appears; a pool with no
// observed locus adds nothing.
std::vector<ml_group> sufficient_statistics(const pool_data &data);

// l at moments (f, P) and, when b is not null, b = dl/d(f, P) in the
// features' order (M entries). Returns -infinity when some K_i is not
// positive definite.
double moment_log_likelihood(const std::vector<ml_group> &groups, const double *f,
                             const double *P, int L, double *b);

// The passes over the haplotypes (H = 2^L entries each).
// theta_h for coefficients c (features' order); returns the largest.
double feature_sums(double *theta, const double *c, int L);
// mu[m] = sum_h x_h T_mh for every feature, and the total sum of x; x is
// left untouched, scratch holds H doubles.
double feature_moments(double *mu, const double *x, double *scratch, int L);

// l at p(lambda) and, when gradient is not null, dl/dlambda (M entries).
double family_log_likelihood(const std::vector<ml_group> &groups, const double *lambda, int L,
                             double *gradient);

// The fit. Throws std::bad_alloc when the tables do not fit.
void fit_ml(const pool_data &data, const ml_options &options, ml_estimate &out);

// Mean allele frequency of each locus over its observed values,
// sum_i y_ij / sum_i m_i.
std::vector<double> observed_allele_means(const pool_data &data);

#endif
