// Long windows: haplotypes of up to 64 SNPs from candidate lists built in
// levels from shorter fitted windows, each list's frequencies fitted by the
// likelihood of the pairwise fit (ml.h) over its K candidates.
//
// Levels. A window of W SNPs is cut into children of width c, the smallest
// power of two at least W / 2 (never below base_width), starting every c/2
// SNPs and the last one ending at W. A child of base_width SNPs is fitted
// with the full pairwise family (fit_ml); a wider one is itself a long
// window. So 16 comes from 8s (step 4), 24 and 32 from 16s (step 8), 48
// and 64 from 32s (step 16).
//
// Join. Every child keeps its haplotypes of fitted frequency at least
// seed_least. Chains run left to right; a chain ending in child t-1 takes a
// haplotype h of child t that agrees with it on the SNPs they share, and its
// score becomes
//   s' = s * p_t(h) / p_t(shared part of h),
// the denominator the child's listed mass with h's alleles on the shared
// SNPs (the product of the children's frequencies over their shared parts:
// a Markov chain of the children). A chain below join_least is dropped (a
// score can only fall along the chain), and at most beam_width chains, the
// highest scores, go on at each child. The list is the most_candidates
// highest scores (ties: the lower haplotype first); listed_mass is their
// summed score, the share of the chained children's mass the list holds.
//
// Fit. With A the K x W 0/1 matrix of the candidates' alleles,
//   f = A^T p,  P = A^T diag(p) A,
// and the likelihood l(f, P) of ml.h (depths, pools of any size, missing
// values), so dl/dp_k = g_k = sum_m b_m T_mk with b = dl/d(f, P), summed
// per pool from the factor the information uses (u = Q r, V, G = -(n Q -
// V) / 2 of ml.h): g_k = sum over k's ones a of (u_a + G_aa s_a - 2 (G f)_a)
// + a_k^T G a_k. The
// maximum over the simplex, from the join scores, by Fisher scoring with an
// active set: on the free candidates (p_k > 0, and the zero one that gains
// most) the step solves (I_FF + mu diag I_FF) d - nu 1 = g_F, sum d = 0;
// p + alpha d with its negative entries set to 0 (then scaled to sum 1),
// alpha halved from 1 until l rises by 1e-4 of g . (move); mu grows
// tenfold when no alpha does, and falls tenfold after a full step.
// Converged when the optimum's conditions hold within gradient_tolerance
// (|g_k - nu| / N for p_k > 0, (g_k - nu) / N for p_k = 0, nu = sum p g, N
// the pools with data; child_tolerance for the levels below the window,
// whose frequencies only rank and score the next level's joins), stalled
// when mu passes 1e6, cap after most_iterations.
//
// Information. Per pool (m copies, observed loci, Q = K^-1, the read-depth
// slope s_a = (m / d_a)(1 - 2 f_a)), y ~ N(m f, m K) gives the expected
// information
//   I_kl = m a_k^T Q a_l + 1/2 tr(Q D_k Q D_l),
//   D_k = dK/dp_k = b_k b_k^T - f f^T + diag(s o a_k),  b_k = a_k - f,
// so with G = B^T Q B, v = B^T Q f, phi = f^T Q f, Y = Q B, z = Q f and
// E = [s o a_k]:
//   tr(Q D_k Q D_l) = G_kl^2 - v_k^2 - v_l^2 + phi^2 + R_kl + R_lk
//                     + (E^T (Q o Q) E)_kl,  R = (Y o Y - z^2 1^T)^T E,
// O(q^2 K + q K^2) a pool, never the M x M Hessian of ml.h.
//
// Observed information. Once the optimum's conditions hold within
// observed_below, the step takes minus the Hessian of l instead (Newton:
// the expected information's linear convergence becomes quadratic), when
// it is positive definite on the free candidates. Per group of n pools,
// with the residuals' sum u = S1 - n m f, R (ml.h) and V = Q R Q,
//   -H_kl = n m a_k^T Q a_l - n/2 tr(Q D_k Q D_l) + tr(D_k Q D_l V)
//           - n a_k^T Q a_l + a_k^T V a_l - sum_a (n Q_aa - V_aa) w_a a_ka a_la
//           + u^T Q D_k Q a_l + a_k^T Q D_l Q u,
// w_a = m / d_a; where R = n K and u = 0 it is the expected information.
//
// Standard errors. Cov(p) = (Z I Z)^+ with Z = I - 1 1^T / K (the
// simplex's directions), over eigenvalues above 1e-12 times the largest;
// se_k = sqrt(Cov_kk). The allele and pair se of the tables come from
// Cov(p) by the delta method (long_linear_se).
//
// Flag. max_allele_gap is the largest |f_j - pool mean_j|; above
// unexplained_gap the window is flagged: no mix of the list can give the
// pools' allele frequencies.
#ifndef POOLEDHAP_LONG_WINDOW_H
#define POOLEDHAP_LONG_WINDOW_H

#include <cstdint>
#include <vector>

#include "ml.h"
#include "pool_data.h"

struct long_constants {
  int full_family_most_loci;  // windows up to this width: the full pairwise family
  int most_loci;              // widest window
  int base_width;             // the narrowest level, fitted by the full family
  double seed_least;          // a child's haplotypes that enter the join
  double join_least;          // a chain's least score
  int beam_width;             // chains kept at each child
  int most_candidates;        // the list's bound
  double gradient_tolerance;
  double child_tolerance;     // the same for the levels below the window's own
  double observed_below;      // the Newton step's information: observed below this, else expected
  int most_iterations;
  double unexplained_gap;     // a larger max_allele_gap flags the window
};
constexpr long_constants long_settings = {12, 64, 4, 0.01, 0.002, 256, 64, 1e-3, 1e-2, 0.1, 500, 0.05};
static_assert(long_settings.most_loci <= 64, "a haplotype is one 64-bit word");
static_assert(long_settings.base_width <= long_settings.full_family_most_loci, "");
static_assert(long_settings.beam_width >= long_settings.most_candidates, "");

// One fitted list: haplotypes as bits (bit j: SNP j of the window) and
// their frequencies.
struct candidate_list {
  int start = 0, width = 0;  // SNPs of the window
  std::vector<std::uint64_t> haplotypes;
  std::vector<double> frequency;
};

// The chained list of consecutive overlapping children (each child's start
// beyond the one before, and no child ending before the one before), over
// [children.front().start, children.back() end); score gets the join scores.
void join_candidates(const std::vector<candidate_list> &children, std::vector<std::uint64_t> &out,
                     std::vector<double> &score);

struct long_fit {
  std::vector<double> p, se;  // K each; se empty when not asked
  std::vector<double> cov;    // K x K, Cov(p)
  std::vector<double> f, P;   // W, W x W
  double log_likelihood = 0.0;
  long long iterations = 0;
  double largest_gradient = 0.0;
  ml_stop stop = ml_converged;
};

// The fit of the frequencies of K candidates over the data's L SNPs, from
// start (K frequencies summing to 1; null: equal), converged at tolerance.
void fit_candidates(const pool_data &data, const std::vector<std::uint64_t> &haplotypes,
                    const double *start, int standard_errors, long_fit &out,
                    double tolerance = long_settings.gradient_tolerance);

struct long_estimate {
  std::vector<std::uint64_t> haplotypes;
  long_fit fit;
  double listed_mass = 0.0;
};

// A long window: the levels, the join and the fit; prior_sd is that of the
// narrowest level's full-family fits (ml_options; 0: their default). The
// candidates' fit has no exponents for a prior to act on: it is the
// maximum over the list.
void estimate_long_window(const pool_data &data, double prior_sd, long_estimate &out);

// l and g = dl/dp (when not null) of candidates with frequencies p over
// the groups of L loci; the information at p (K x K).
double candidate_group_log_likelihood(const std::vector<ml_group> &groups, int L,
                                      const std::vector<std::uint64_t> &haplotypes,
                                      const double *p, double *g);
void candidate_information(const std::vector<ml_group> &groups, int L,
                           const std::vector<std::uint64_t> &haplotypes, const double *p,
                           std::vector<double> &I, int observed = 0);

// se of sum_k g_k p_k from Cov(p): g is K entries.
double long_linear_se(const std::vector<double> &cov, const double *g, int K);

#endif
