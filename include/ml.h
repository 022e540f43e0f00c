// The likelihood fit: the haplotype frequencies of the maximum-entropy
// family (Family below) at the penalised maximum of the approximate
// (normal) likelihood of the pools' allele counts, under a weak normal prior
// on the family's exponents:
//
//   maximise  l(lambda) - (tau / 2) |lambda|^2,  tau = 1 / prior_sd^2
//
// (ml_options.prior_sd, by default ml_settings.prior_sd = 10; infinity:
// tau = 0, the plain maximum). Where the data push haplotypes to zero, l
// alone keeps rising as exponents run off towards the family's edge, and
// that maximum overfits; the prior keeps the point finite and inside.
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
// own group, and a group of one pool has R = r r^T / m, of rank one: its
// trace is |l^-1 r|^2 / m (l the Cholesky factor of K), and its share of
// dl/dK needs K^-1 = l^-T l^-1 and w = K^-1 r alone.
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
// Hessian. With A = d^2 l / d(f, P)^2 (features' order, exact, from each
// group's K^-1, V = K^-1 R K^-1 and u = K^-1 (S1 - n_g m f)) and
// J = Cov_p(T),
//   d^2 l / dlambda^2 = J A J + kappa3(g, T, T),
// the last term the third joint cumulant of g with two features. Both J and
// kappa3 come from superset sums of the tables p and p g (a feature's
// product with another is the product of the alleles of their loci'
// union), so they cost L 2^L additions, never M^2 2^L.
//
// Optimiser (constants: ml_settings). It minimises
//   F(lambda) = -l / N + rho / 2 |lambda|^2,  rho = tau / N + exponent_ridge
// (N the pools with data; prior_ridge) with every exponent within
// +-lambda_bound: the prior's term, plus a tiny ridge that keeps the
// minimum finite even with tau = 0 (there it stops the exponents near
// |lambda| = 20 to 35, at a cost in l far below the data's resolution).
// The gradient of F gains rho lambda, its Hessian rho I. Features of a
// locus no pool observed stay at 0; those of a locus fixed in every pool
// that observed it (observed_allele_means 0 or 1) are held, its allele
// exponent at -+lambda_bound and its pairs at 0, and left out of the
// penalty: the prior would lend it a frequency and linkage the data never
// showed. Up to newton_most_loci loci, projected Newton: an exponent at
// its bound whose gradient points outward is held, and so is one at its
// bound that the step would push outward (the step is then taken again
// without it). On the free exponents the step solves (H + mu I) d = -g,
// mu = damping (1 + the largest |H_ii|), when its Cholesky factor exists
// and no exponent moves by more than largest_step; otherwise, from the
// eigen-decomposition of H, each direction's curvature is taken by its size
// plus mu, at least curvature_floor (1 + the largest) and at least what
// keeps that direction's move within largest_step, so that the step leaves
// a saddle along its negative curvature and a flat direction does not
// swamp the others. damping starts at 0; after a step shorter than the unit
// one it becomes damping_factor times larger (at least least_damping, at
// most most_damping), after a full step damping_factor times smaller (0
// below least_damping): where the quadratic model holds only near lambda
// the steps turn towards steepest descent. Trial points
// are lambda + alpha d clamped into the box, accepted when F falls by at
// least sufficient_decrease times the slope along the clamped step; a
// refused alpha gives way to the minimum of the quadratic through F, the
// slope and the trial (kept within 0.1 to 0.5 of alpha), at most
// line_search_trials times. Where the unit step falls by more than
// expansion_gain times what the model promised (the model undershoots: a
// frequency sliding towards zero, where F falls like an exponential),
// alpha grows by expansion_factor while F keeps falling, at most
// most_expansions times. Where the model promises a fall below F's
// rounding (rounding (1 + |F|)), the unit step is taken while F does not
// rise beyond that rounding. When the Newton direction gives no point,
// steepest descent (largest move 1) is tried once. Above
// newton_most_loci: limited-memory BFGS (lbfgs_history pairs) on the same
// box with the same line search (no expansion), an exponent at its bound
// kept there when the direction points outward, steepest descent when the
// memory gives no descent.
//
// Starts: independent loci at the pools' mean allele frequencies, and (two
// loci or more, Newton) the pairs' log odds ratios from the pools'
// covariances (P_jk = f_j f_k + Cov_i(y_ij, y_ik) / m_i, kept inside its
// feasible range; half the log odds ratio, within +-4, so that the start
// stays near the data's allele frequencies), with allele exponents that
// put each allele's mean log odds at its frequency's. The second start runs
// only when the first did not converge (stalled, cap): under the prior the
// two reach the same point but in a few windows in a thousand (on the
// benchmark chromosome, W = 4, 8, 12: 3 of 1,100 windows where the second
// would reach a lower F, by at most 2e-4). Of two, the fit of lower F is
// kept (the first on a tie). Its iterations are reported; the observer
// counts those of every start. Given exponents (ml_options.start: a refit
// near a known estimate, as the bootstrap's of ml_bootstrap.h) are the only
// start.
//
// Stop. `converged` when the largest entry of the projected gradient of F
// (the gradient, with the entries of exponents held at their bound set to
// zero) is at most gradient_tolerance; `stalled` when no trial point along
// the Newton (or L-BFGS) direction nor along steepest descent lowers F
// while that entry is larger, or (Newton only) when a step would be the
// (most_rounding_steps + 1)-th in a row to fall by no more than F's
// rounding (the arithmetic's precision is reached first; that step is not
// taken nor counted); `cap` after max_iterations iterations. largest_gradient
// is that entry at the end, for every stop.
//
// Selection (ml_options.select_drop = delta > 0; off by default). The
// maximum spends the pair exponents on noise where the data say little
// about linkage. With q the independent loci at the maximum's allele
// frequencies (allele exponents eta_j = logit f_j, pairs 0), the selected
// point is the one nearest q in KL(p || q) among the family's points with
//   l >= l_max - delta
// (l_max the l of the fit's penalised point):
// q itself when l(q) is that high; else the minimum of
//   G_c(lambda) = -l(lambda) + c KL(p_lambda || q)
// (gradient -dl/dlambda + c J (lambda - eta), Hessian
// -d^2 l/dlambda^2 + c (J + kappa3((lambda - eta) . T, T, T))) by Newton,
// with log c bisected within [-12, 12] (24 rounds at most, stopping once
// l lies within delta / 20 above l_max - delta; ml_settings' selection_
// constants) to the largest c whose l stays within the drop. The stop and the iterations are the maximum's;
// l, (f, P), p and the standard errors are the selected point's.
//
// Uncertainty (conditional on the fitted family). At the maximum
// d l/d lambda = J b = 0 with J = Cov_p(T) (at the penalised point it is
// tau lambda, small beside the information, and taken as 0), so the observed information in
// lambda is J I J with I = -A, the exact Hessian above; hence
// Cov(f, P) = I^+ (its pseudo-inverse over the eigenvalues above 1e-12
// times the largest: directions the data do not determine are dropped)
// and, by the delta method with J^+ likewise,
//   se(p_h)^2 = p_h^2 (T_h - mu)^T J^+ I^+ J^+ (T_h - mu),  mu = E_p[T].
// For a pair of loci, D = P_jk - f_j f_k and
//   se(D)^2 = v^T Cov v,  v = d D / d(f_j, f_k, P_jk) = (-f_k, -f_j, 1)
// (ml_se_D). With no information at all (no pool with data) every se is
// NaN.
#ifndef POOLEDHAP_ML_H
#define POOLEDHAP_ML_H

#include <string>
#include <vector>

#include "pool_data.h"

// The optimiser's constants, in one place (their meaning: the header's
// Optimiser and Stop paragraphs), checked where they are defined.
struct ml_constants {
  double lambda_bound;         // every exponent within +-lambda_bound
  double exponent_ridge;       // F gains exponent_ridge / 2 |lambda|^2
  double gradient_tolerance;   // converged: largest projected gradient entry
  double sufficient_decrease;  // of F along the step, as a share of the slope
  int line_search_trials;      // trial points per line search
  double expansion_gain;       // actual over predicted fall that asks for more
  double expansion_factor;     // alpha grows by this factor
  int most_expansions;
  double least_damping, most_damping, damping_factor;  // of the Newton step
  double largest_step;         // of an eigen-direction of the Newton step
  double curvature_floor;      // of |eigenvalue|, times 1 + the largest, when H is indefinite
  double rounding;             // F's relative rounding, for the steps it cannot see
  int most_rounding_steps;     // steps in a row that F cannot see fall before `stalled`
  int newton_most_loci;        // above: limited-memory BFGS
  int lbfgs_history;
  long long iteration_cap;     // default for max_iterations
  double prior_sd;             // default of ml_options.prior_sd
  // The selection stage (Selection above): log c bisected within
  // +-selection_log_weight, at most selection_rounds rounds, stopping once l
  // lies within selection_near times the drop above its bound; each Newton
  // minimisation of G at most selection_iterations steps, converged at a
  // gradient of selection_tolerance (1 + |G|), eigen-curvatures at least
  // selection_curvature (1 + the largest), no exponent moved by more than
  // selection_largest_step, at most selection_halvings halvings of a step.
  double selection_log_weight;
  int selection_rounds;
  double selection_near;
  int selection_iterations;
  double selection_tolerance, selection_curvature, selection_largest_step;
  int selection_halvings;
};
constexpr ml_constants ml_settings = {40.0, 1e-9, 1e-9, 1e-4, 40, 1.05, 4.0, 6, 1e-6, 1e6, 10.0, 8.0, 1e-10, 1e-13, 30, 20, 12, 20000, 10.0,
                                     12.0, 24, 0.05, 50, 1e-9, 1e-8, 4.0, 30};
static_assert(ml_settings.lambda_bound > 0.0 && ml_settings.lambda_bound < 700.0,
              "exponents must keep exp finite");
static_assert(ml_settings.exponent_ridge >= 0.0 && ml_settings.exponent_ridge < 1e-6,
              "the ridge only keeps the maximum finite");
static_assert(ml_settings.gradient_tolerance > 0.0 && ml_settings.gradient_tolerance < 1e-3, "");
static_assert(ml_settings.sufficient_decrease > 0.0 && ml_settings.sufficient_decrease < 0.5,
              "the sufficient decrease must leave the Newton step acceptable");
static_assert(ml_settings.line_search_trials >= 1 && ml_settings.most_expansions >= 0, "");
static_assert(ml_settings.expansion_gain > 1.0 && ml_settings.expansion_factor > 1.0, "");
static_assert(ml_settings.newton_most_loci >= 1 && ml_settings.newton_most_loci <= 24,
              "a Newton step solves an M x M system and sums 2^L tables");
static_assert(ml_settings.least_damping > 0.0 && ml_settings.most_damping > ml_settings.least_damping &&
                  ml_settings.damping_factor > 1.0, "");
static_assert(ml_settings.rounding > 0.0 && ml_settings.rounding < 1e-8 &&
                  ml_settings.most_rounding_steps >= 1, "");
static_assert(ml_settings.lbfgs_history >= 1 && ml_settings.iteration_cap >= 1, "");
static_assert(ml_settings.prior_sd > 0.0, "the prior's standard deviation is positive");
static_assert(ml_settings.curvature_floor > 0.0, "");
static_assert(ml_settings.selection_log_weight > 0.0 && ml_settings.selection_rounds >= 1 &&
                  ml_settings.selection_near > 0.0 && ml_settings.selection_near < 1.0 &&
                  ml_settings.selection_iterations >= 1 && ml_settings.selection_halvings >= 1 &&
                  ml_settings.selection_largest_step > 0.0, "");
const double lambda_bound = ml_settings.lambda_bound;

// The number of features, L (L + 1) / 2, and where a pair's sits: after the
// L allele features, pairs ordered by their higher locus k, then j < k.
inline int feature_count(int L) { return L * (L + 1) / 2; }
inline int pair_feature(int j, int k) { return k * (k - 1) / 2 + j; }  // plus L

struct ml_options {
  long long max_iterations = 0;  // 0: ml_iteration_cap
  int standard_errors = 1;       // 0: leave se and the covariance empty
  double select_drop = 0.0;      // > 0: select_linkage with this drop; 0: the maximum
  // The normal prior's standard deviation on each exponent, tau = 1 / sd^2;
  // infinity: tau = 0, the plain maximum.
  double prior_sd = ml_settings.prior_sd;
  // When set, M exponents to start from, the only start (a refit near a
  // known estimate, as the bootstrap's); features held fixed keep theirs.
  const double *start = nullptr;
  // When set, sees the iteration count after every iteration (a progress line).
  void (*observer)(void *context, long long iteration) = nullptr;
  void *context = nullptr;
};
const long long ml_iteration_cap = ml_settings.iteration_cap;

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
  double largest_gradient = 0.0;  // of the projected gradient of F at the end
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
// features' order (M entries); when hessian is not null (b must not be
// either), A = d^2 l / d(f, P)^2 (M x M). Returns -infinity when some K_i is
// not positive definite.
double moment_log_likelihood(const std::vector<ml_group> &groups, const double *f,
                             const double *P, int L, double *b, double *hessian = nullptr);

// The moments (f, P) of the features' moments mu: f_j = mu_j, P_jj = f_j,
// P_jk = P_kj = mu of the pair (j, k). f holds L entries, P L x L.
void moments_to_fP(double *f, double *P, const double *mu, int L);

// se of D = P_ab - f_a f_b from the M x M covariance of the moments; NaN
// when the covariance is NaN there.
double ml_se_D(const double *cov, const double *f, int L, int a, int b);

// The passes over the haplotypes (H = 2^L entries each).
// theta_h for coefficients c (features' order); returns the largest.
double feature_sums(double *theta, const double *c, int L);
// mu[m] = sum_h x_h T_mh for every feature, and the total sum of x; x is
// left untouched, scratch holds H doubles.
double feature_moments(double *mu, const double *x, double *scratch, int L);

// x[S] becomes the sum of x[h] over every haplotype h that holds all the
// alleles of S (the loci of S set to 1): for a table of probabilities,
// E[prod_{j in S} a_j].
void superset_sums(double *x, int L);

// l at p(lambda) and, when gradient is not null, dl/dlambda (M entries);
// when hessian is not null (gradient must not be either),
// d^2 l / dlambda^2 (M x M).
double family_log_likelihood(const std::vector<ml_group> &groups, const double *lambda, int L,
                             double *gradient, double *hessian = nullptr);

// The eigen-decomposition of the symmetric n x n matrix a (destroyed):
// values gets the eigenvalues, vectors the eigenvectors as columns.
void symmetric_eigen(std::vector<double> &a, int n, std::vector<double> &values,
                     std::vector<double> &vectors);

// The fit. Throws std::bad_alloc when the tables do not fit.
void fit_ml(const pool_data &data, const ml_options &options, ml_estimate &out);

// rho of F for the prior's standard deviation and the pools with data:
// tau / pools + exponent_ridge, tau = 1 / prior_sd^2 (0 for infinity).
double prior_ridge(double prior_sd, long long pools);

// The selection stage: replaces the fit's maximum by the point nearest
// independence within drop of its log-likelihood (see Selection above);
// nothing when drop is 0.
void select_linkage(ml_estimate &out, const std::vector<ml_group> &groups, int L, double drop);

// The fit's second start (see Starts above): M exponents from the pools'
// covariances of every pair of loci.
void pair_start(double *lambda, const pool_data &data, int M);

// Mean allele frequency of each locus over its observed values,
// sum_i y_ij / sum_i m_i.
std::vector<double> observed_allele_means(const pool_data &data);

#endif
