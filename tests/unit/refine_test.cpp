// The refinement driver: convergence, the iteration cap, the refused start,
// storage failures, and step-for-step agreement with the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "../../bench/square_sample.h"
#include "linalg.h"
#include "maxent.h"
#include "reference.h"
#include "unit_support.h"

using unit::BitsEqual;
using unit::IntMatrix;
using unit::Matrix;

namespace {

// The tilted distribution at lambda for weights r = 1 / Rh_hat.
std::vector<double> tilted_distribution(const double *lambda, const std::vector<double> &q0_hat,
                                        const std::vector<double> &r, int L) {
  int H = power_of_two(L);
  std::vector<long long> required(constraint_count(L));
  constraint_requirements(required.data(), unit::pair_table(L), L);
  std::vector<double> base(H), e(H), p(H);
  for (int g = 0; g < H; g++) base[g] = std::log(q0_hat[g]) - 1.0;
  tilted_exponents(e.data(), lambda, base.data(), r.data(), required.data(), L);
  unit::product_normalized_exp(e.data(), H, p.data());
  return p;
}

// A refinement problem whose targets come from a known haplotype distribution
// p: Rh_hat is all 1, q0_hat uniform, and mu and sigma are chosen so that the
// targets are the allele and pair frequencies of p.
struct known_distribution {
  int L, n, H, M;
  std::vector<double> p, Rh_hat, q0_hat, mu;
  Matrix sigma;
  IntMatrix hap, pairs;

  known_distribution(int loci, std::vector<double> frequencies)
      : L(loci), n(50), H(power_of_two(loci)), M(constraint_count(loci)), p(frequencies),
        Rh_hat(H, 1.0), q0_hat(H, 1.0 / H), mu(loci), sigma(loci, loci),
        hap(unit::haplotype_table(loci)), pairs(unit::pair_table(loci)) {
    for (int a = 0; a < L; a++) {
      mu[a] = 2 * n * allele_frequency(p, a);
      for (int b = a + 1; b < L; b++)
        sigma[a][b] = sigma[b][a] = 2 * n * (pair_frequency(p, a, b) -
                                             allele_frequency(p, a) * allele_frequency(p, b));
      sigma[a][a] = 1.0;  // never read by the refinement
    }
  }
  double allele_frequency(const std::vector<double> &q, int a) const {
    double f = 0;
    for (int m = 0; m < H; m++) f += hap[a][m] * q[m];
    return f;
  }
  double pair_frequency(const std::vector<double> &q, int a, int b) const {
    double f = 0;
    for (int m = 0; m < H; m++) f += hap[a][m] * hap[b][m] * q[m];
    return f;
  }
  std::vector<double> weights() const {
    std::vector<double> r(H);
    for (int g = 0; g < H; g++) r[g] = 1.0 / Rh_hat[g];
    return r;
  }
};

struct refinement {
  int status = -1;
  long long iterations = -1;
  refinement_outcome outcome{};
  std::string out;  // what it printed: nothing, the front ends print
  std::vector<double> p_hat;
  std::vector<double> last_lambda0;  // as the observer saw it after the last iteration
  long long observed = 0;
};

void observe(void *context, long long iteration, const double *lambda0, const double *,
             const double *, double **, int M) {
  refinement &r = *static_cast<refinement *>(context);
  r.observed = iteration;
  r.last_lambda0.assign(lambda0, lambda0 + M);
}

refinement refine(const known_distribution &k, long long cap) {
  refinement r;
  r.p_hat.assign(k.H, -1.0);
  r.out = unit::captured_stdout([&] {
    r.status = refine_estimate_capped(r.p_hat.data(), k.L, k.n, k.Rh_hat.data(),
                                      k.q0_hat.data(), k.pairs, k.mu.data(), k.sigma, cap,
                                      &r.outcome, observe, &r);
    r.iterations = r.outcome.iterations;
  });
  return r;
}

// The divergence of p_hat from q0 over the haplotypes above 1e-6.
double divergence(const std::vector<double> &p_hat, const std::vector<double> &q0) {
  double D = 0.0;
  for (std::size_t g = 0; g < p_hat.size(); g++)
    if (p_hat[g] > 1e-6) D = D + p_hat[g] * std::log(p_hat[g] / q0[g]);
  return D;
}

const std::vector<double> three_loci = {0.30, 0.05, 0.10, 0.15, 0.08, 0.07, 0.12, 0.13};

TEST(RefineEstimate, MeetsEveryConstraintOfAKnownDistribution) {
  known_distribution k(3, three_loci);
  refinement r = refine(k, refinement_iteration_cap);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.outcome.stop, stop_converged);
  EXPECT_TRUE(BitsEqual(r.outcome.divergence, divergence(r.p_hat, k.q0_hat)));
  double total = 0;
  for (double v : r.p_hat) total += v;
  EXPECT_NEAR(total, 1.0, 1e-12);
  for (int a = 0; a < 3; a++) {
    EXPECT_NEAR(k.allele_frequency(r.p_hat, a), k.allele_frequency(k.p, a), 1e-8) << a;
    for (int b = a + 1; b < 3; b++)
      EXPECT_NEAR(k.pair_frequency(r.p_hat, a, b), k.pair_frequency(k.p, a, b), 1e-8)
          << a << "," << b;
  }
}

TEST(RefineEstimate, RecoversATwoLocusDistributionItsConstraintsDetermine) {
  known_distribution k(2, {0.4, 0.1, 0.2, 0.3});
  refinement r = refine(k, refinement_iteration_cap);
  ASSERT_EQ(r.status, 0);
  for (int m = 0; m < 4; m++) EXPECT_NEAR(r.p_hat[m], k.p[m], 1e-8) << m;
}

TEST(RefineEstimate, CapStopsTheIterationAndReportsIt) {
  known_distribution k(3, three_loci);
  ASSERT_GT(refine(k, refinement_iteration_cap).iterations, 3);
  refinement r = refine(k, 3);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.iterations, 3);
  EXPECT_EQ(r.observed, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.outcome.stop, stop_cap);
  EXPECT_TRUE(BitsEqual(r.outcome.divergence, divergence(r.p_hat, k.q0_hat)));

  // p_hat belongs to lambda0, the multipliers before the last step.
  std::vector<double> expected = tilted_distribution(r.last_lambda0.data(), k.q0_hat, k.weights(), k.L);
  double S = 0.0;
  for (double &v : expected) {
    v = v / 1.0;
    S = S + v;
  }
  for (int g = 0; g < k.H; g++) EXPECT_TRUE(BitsEqual(r.p_hat[g], expected[g] / S)) << g;
}

TEST(RefineEstimate, WeightBelowOneMillionthFailsSilentlyAndLeavesTheEstimate) {
  for (double weight : {std::nextafter(1e-6, 0.0), std::numeric_limits<double>::quiet_NaN()}) {
    known_distribution k(2, {0.4, 0.1, 0.2, 0.3});
    k.Rh_hat[3] = weight;
    std::vector<double> p_hat(4, 7.0);
    int status = -1;
    std::string out = unit::captured_stdout([&] {
      status = unit::refine_estimate(p_hat.data(), k.L, k.n, k.Rh_hat.data(), k.q0_hat.data(),
                               k.pairs, k.mu.data(), k.sigma);
    });
    EXPECT_EQ(status, 1) << weight;
    EXPECT_EQ(out, "") << weight;
    EXPECT_TRUE(unit::same_bits(p_hat, std::vector<double>(4, 7.0))) << weight;
  }
}

TEST(RefineEstimate, WeightOfExactlyOneMillionthIsAccepted) {
  known_distribution k(1, {0.6, 0.4});
  k.Rh_hat[1] = 1e-6;
  refinement r = refine(k, 1000);
  EXPECT_EQ(r.status, 0);
}

// ---- the end tests at their thresholds -------------------------------------------

// Two loci, every first-stage weight 1, the reference distribution q0_hat =
// (0.4, 0.3, 0.3, q3) and the targets of mu and sigma[0][1] (n = 50). A tiny
// q3 keeps the exponent of haplotype 3 more than 250 below the others, so its
// weight is the clamped one and the iteration does not depend on q3, while
// q3 sets the spread of the exponents exactly.
struct end_case {
  const char *what;
  double mu0, mu1, sigma01, q3;
  long long cap;
  int deciding;            // the iteration whose measure is given
  double spread, change;   // at that iteration, bit for bit (0: not checked)
  long long iterations;
  refinement_stop stop;
};

// The spread of the exponents and the change of the distribution over every
// observed step, measured by the reference with its stored constraint matrix.
struct step_measure {
  double spread, change;
  int range_flag;
};
std::vector<step_measure> measure_steps(const unit::trajectory &steps,
                                        const known_distribution &k) {
  IntMatrix hap(k.L, k.H), pairs(1, 2);
  reference::fill_haplotype_table(hap, k.L, k.H);
  reference::build_pair_index(pairs, k.L);
  Matrix bsj(k.M, k.H);
  std::vector<double> ks(k.M), e(k.H);
  EXPECT_EQ(reference::build_constraints(bsj, ks.data(), k.L, k.n, hap, k.Rh_hat.data(), pairs,
                                         k.mu.data(), k.sigma),
            0);
  std::vector<step_measure> out;
  for (const std::vector<double> &s : steps.states) {
    const double *lambda0 = s.data(), *lambda1 = s.data() + k.M;
    step_measure m;
    m.range_flag = reference::distribution_change(m.change, lambda0, lambda1, k.q0_hat.data(),
                                                  bsj, k.L);
    reference::tilted_exponents(e.data(), lambda1, k.q0_hat.data(), bsj, k.L);
    double lo, hi;
    reference::min_max(lo, hi, e.data(), k.H);
    m.spread = hi - lo;
    out.push_back(m);
  }
  return out;
}

TEST(RefineEstimate, EndTestsDecideRightAtTheirThresholds) {
  const double pr_below = 0x1.f65f8d8fd0eacp-3, pr_above = 0x1.f65f8d8fd0eadp-3;
  const end_case cases[] = {
      {"a spread of exactly 300 raises no flag", 50, 45, -2.5, 0x1.61d49597e6fbdp-438, 1000, 1,
       300.0, 0, 36, stop_converged},
      {"a spread just above 300 stops by the range rule", 50, 45, -2.5, 0x1.61d49597e6fbcp-438,
       1000, 1, 0x1.2c00000000001p+8, 0, 1, stop_range},
      {"the first flag with a change above 1e-4 stops", 100 * 0.3, 100 * 0.3,
       100 * (-0.0001 - 0.3 * 0.3), std::exp(-293.5), 1000, 10, 0, 0, 10, stop_range},
      {"flags with changes below 1e-4 go on", 100 * 0.3, 100 * 0.3,
       100 * (-0.0001 - 0.3 * 0.3), std::exp(-283.2), 40, 20, 0, 0, 40, stop_cap},
      {"a change just below 1e-10 has converged", 100 * 0.4, 100 * 0.5,
       100 * (pr_below - 0.4 * 0.5), std::exp(-2.0), 1000, 15, 0, 0x1.b7cdf96016a6bp-34, 15,
       stop_converged},
      {"a change just above 1e-10 goes on", 100 * 0.4, 100 * 0.5, 100 * (pr_above - 0.4 * 0.5),
       std::exp(-2.0), 1000, 15, 0, 0x1.b7ce00756b2dep-34, 16, stop_converged},
  };
  for (const end_case &c : cases) {
    SCOPED_TRACE(c.what);
    known_distribution k(2, {0.25, 0.25, 0.25, 0.25});
    k.q0_hat = {0.4, 0.3, 0.3, c.q3};
    k.mu = {c.mu0, c.mu1};
    k.sigma[0][1] = c.sigma01;
    k.sigma[1][0] = 0;  // never read
    std::vector<double> p_hat(k.H);
    unit::trajectory steps;
    refinement_outcome outcome{};
    unit::captured_stdout([&] {
      refine_estimate_capped(p_hat.data(), k.L, k.n, k.Rh_hat.data(), k.q0_hat.data(), k.pairs,
                             k.mu.data(), k.sigma, c.cap, &outcome, unit::trajectory::record,
                             &steps);
    });
    EXPECT_EQ(outcome.iterations, c.iterations);
    EXPECT_EQ(outcome.stop, c.stop);

    // The fixture sits where it claims, and the product stopped at the first
    // step that meets an end test, not before and not after.
    std::vector<step_measure> m = measure_steps(steps, k);
    ASSERT_GE(m.size(), static_cast<std::size_t>(c.deciding));
    const step_measure &d = m[c.deciding - 1];
    if (c.spread != 0) {
      EXPECT_TRUE(BitsEqual(d.spread, c.spread));
    }
    if (c.change != 0) {
      EXPECT_TRUE(BitsEqual(d.change, c.change));
    }
    for (std::size_t i = 0; i < m.size(); i++) {
      bool ends = !(m[i].change > 1e-10) || (m[i].range_flag == 1 && m[i].change > 1e-4);
      EXPECT_EQ(ends, i + 1 == m.size() && c.stop != stop_cap)
          << "step " << i + 1 << ": change " << m[i].change << ", spread " << m[i].spread;
      EXPECT_EQ(m[i].range_flag, m[i].spread > 300 ? 1 : 0) << "step " << i + 1;
    }
  }
}

// ---- the change in vector lanes --------------------------------------------------

// The end tests as the method decides them on its own sum of the squares.
struct end_decision {
  bool converged, range_stop;
  bool operator==(const end_decision &o) const {
    return converged == o.converged && range_stop == o.range_stop;
  }
};
end_decision decide(double change, int range_flag) {
  return {!(change > 1e-10), range_flag == 1 && change > 1e-4};
}

// Differences that make the two sums part most: the draws of the fast
// square's long check (differences of nearby probabilities, values across
// the whole range, subnormals), one large square beside many that each fall
// below half a unit of the running sum, and equal ones.
std::vector<std::vector<double>> adversarial_changes() {
  std::vector<std::vector<double>> out;
  square_sampler s{20261225};
  for (int n : {1, 5, 64, 1000, 4099}) {
    std::vector<double> d;
    while (static_cast<int>(d.size()) < n) {
      double x = s.draw();
      if (std::isfinite(x) && std::fabs(x) < 0x1p+400) d.push_back(x);
    }
    out.push_back(d);
    std::vector<double> drowned(n, 0x1.3p-27);
    for (int i = 0; i < n; i += 7) drowned[i] = 1.0;
    out.push_back(drowned);
    out.push_back(std::vector<double>(n, 0x1.fffffffffffffp-1));
  }
  return out;
}

// The scale of d at which the method's change, at after = 0, first exceeds
// the threshold: bisection over doubles (the change does not fall as the
// scale grows).
double crossing_scale(const std::vector<double> &d, double threshold) {
  long long H = static_cast<long long>(d.size());
  std::vector<double> before(d.size()), zero(d.size(), 0.0);
  auto above = [&](double scale) {
    for (std::size_t i = 0; i < d.size(); i++) before[i] = scale * d[i];
    double Q = ordered_squared_change(before.data(), zero.data(), H);
    return std::sqrt(Q / static_cast<double>(H)) > threshold;
  };
  double lo = 0x1p-1000, hi = 0x1p+1000;
  for (int i = 0; i < 4000 && std::nextafter(lo, hi) < hi; i++) {
    double mid = std::sqrt(lo) * std::sqrt(hi);
    if (!(mid > lo && mid < hi)) mid = lo + (hi - lo) / 2;
    (above(mid) ? hi : lo) = mid;
  }
  return hi;
}

TEST(ChangeInLanes, DecidesTheEndTestsAsTheOrderedSumAroundBothThresholds) {
  for (const std::vector<double> &d : adversarial_changes()) {
    long long H = static_cast<long long>(d.size());
    std::vector<double> before(d.size()), zero(d.size(), 0.0);
    const change_limits limits = limits_of_change(H);
    for (int range_flag : {0, 1}) {
      double threshold = range_flag == 1 ? 1e-4 : 1e-10;
      double crossing = crossing_scale(d, threshold);
      int undecided = 0, compared = 0;
      // Neighbouring scales one by one, then steps as wide as the margin.
      std::vector<double> scales;
      double below = crossing, above = crossing;
      for (int k = 0; k < 8; k++) {
        scales.push_back(below = std::nextafter(below, 0.0));
        scales.push_back(above);
        above = std::nextafter(above, HUGE_VAL);
      }
      for (int k = -40; k <= 40; k++)
        scales.push_back(crossing * (1.0 + k * (2.0 * H + 8) * 0x1p-56));
      for (double scale : {crossing * 0.5, crossing * 2.0}) scales.push_back(scale);
      for (double scale : scales) {
        for (std::size_t i = 0; i < d.size(); i++) before[i] = scale * d[i];
        double lanes_Q = squares_in_lanes(before.data(), zero.data(), 0, H);
        double exact = std::sqrt(ordered_squared_change(before.data(), zero.data(), H) /
                                 static_cast<double>(H));
        end_decision lanes{false, false};
        int converged = -1, range_stop = -1;
        if (!end_tests_from_lanes(converged, range_stop, lanes_Q, H, limits, range_flag)) {
          undecided++;
          continue;
        }
        compared++;
        lanes = {converged == 1, range_stop == 1};
        EXPECT_TRUE(lanes == decide(exact, range_flag))
            << "n " << H << ", threshold " << threshold << std::hexfloat << ", scale " << scale
            << ": lanes' sum " << lanes_Q << ", ordered change " << exact;
      }
      // At the crossing itself only the ordered sum can tell; far from it
      // the lanes decide.
      EXPECT_GE(undecided, 1) << "n " << H << ", threshold " << threshold;
      EXPECT_GE(compared, 2) << "n " << H << ", threshold " << threshold;
    }
  }
}

TEST(ChangeInLanes, TheTestsTurnRightAfterTheirLimits) {
  for (long long H : {1LL, 4LL, 1024LL, 65536LL, 1LL << 30}) {
    const change_limits limits = limits_of_change(H);
    const double n = static_cast<double>(H);
    for (double sum : {limits.converged_sum, limits.range_sum}) {
      double threshold = sum == limits.converged_sum ? 1e-10 : 1e-4;
      EXPECT_FALSE(std::sqrt(sum / n) > threshold) << H;
      EXPECT_TRUE(std::sqrt(std::nextafter(sum, HUGE_VAL) / n) > threshold) << H;
    }
  }
}

TEST(ChangeInLanes, ChangesThatAreNotFiniteAreLeftToTheOrderedSum) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const change_limits limits = limits_of_change(37);
  for (double odd : {inf, -inf, nan, 0x1p+600}) {
    std::vector<double> before(37, 1e-3), after(37, 0.0);
    before[20] = odd;
    int converged = -1, range_stop = -1;
    double lanes_Q = squares_in_lanes(before.data(), after.data(), 0, 37);
    EXPECT_EQ(end_tests_from_lanes(converged, range_stop, lanes_Q, 37, limits, 0), 0) << odd;
    EXPECT_EQ(end_tests_from_lanes(converged, range_stop, lanes_Q, 37, limits, 1), 0) << odd;
    EXPECT_EQ(converged, -1);
  }
}

// ---- agreement with the reference ------------------------------------------------

TEST(RefineEstimate, FollowsTheReferenceStepForStep) {
  struct refine_case {
    const char *name;
    int L;
    std::vector<double> p;
    double small_weight;  // put on the last haplotype when not 0
    long long cap;
  };
  const refine_case cases[] = {
      {"one locus", 1, {0.7, 0.3}, 0, 100000},
      {"two loci", 2, {0.4, 0.1, 0.2, 0.3}, 0, 100000},
      {"three loci", 3, three_loci, 0, 100000},
      {"three loci, capped", 3, three_loci, 0, 2},
      {"spread stop", 2, {0.4, 0.1, 0.2, 0.3}, 1e-6, 100000},
  };
  for (const refine_case &c : cases) {
    known_distribution k(c.L, c.p);
    if (c.small_weight != 0) k.Rh_hat[k.H - 1] = c.small_weight;
    std::vector<double> p_hat(k.H), expected_p_hat(k.H);
    long long steps = -1, expected_steps = -2;
    unit::trajectory seen, expected_seen;
    int status = -1, expected_status = -2;
    refinement_outcome outcome{}, expected_outcome{};
    status = refine_estimate_capped(p_hat.data(), k.L, k.n, k.Rh_hat.data(), k.q0_hat.data(),
                                    k.pairs, k.mu.data(), k.sigma, c.cap, &outcome,
                                    unit::trajectory::record, &seen);
    steps = outcome.iterations;
    expected_status = reference::refine_estimate_capped(
        expected_p_hat.data(), k.L, k.n, k.Rh_hat.data(), k.q0_hat.data(), k.pairs, k.mu.data(),
        k.sigma, c.cap, &expected_outcome, unit::trajectory::record, &expected_seen);
    expected_steps = expected_outcome.iterations;
    EXPECT_EQ(status, expected_status) << c.name;
    EXPECT_EQ(steps, expected_steps) << c.name;
    if (status == 0) {
      EXPECT_EQ(outcome.stop, expected_outcome.stop) << c.name;
      EXPECT_TRUE(BitsEqual(outcome.divergence, expected_outcome.divergence)) << c.name;
    }
    EXPECT_TRUE(unit::same_bits(p_hat, expected_p_hat)) << c.name;
    ASSERT_EQ(seen.states.size(), expected_seen.states.size()) << c.name;
    for (std::size_t i = 0; i < seen.states.size(); i++)
      ASSERT_TRUE(unit::same_bits(seen.states[i], expected_seen.states[i]))
          << c.name << ": iteration " << i + 1;
  }
}

// ---- storage failures ----------------------------------------------------------

TEST(RefineEstimate, FailedWorkspaceAllocationsNameTheirArraysInOrder) {
  // Scans the allocations from the first; equal neighbouring messages merge,
  // since how many allocations one array takes is the implementation's affair.
  known_distribution k(2, {0.4, 0.1, 0.2, 0.3});
  std::vector<double> p_hat(k.H);
  auto refine_call = [&] {
    unit::refine_estimate(p_hat.data(), k.L, k.n, k.Rh_hat.data(), k.q0_hat.data(), k.pairs,
                    k.mu.data(), k.sigma);
  };
  const std::vector<std::string> workspace = {"lambda0 error!\n", "lambda1 error!\n",
                                              "F0 error!\n",      "F1 error!\n",
                                              "ks error!\n",      "bsj error!\n",
                                              "H0 error!\n",      "H1 error!\n"};
  std::vector<std::string> messages;
  for (long long fail = 1; fail <= 200 && messages.size() <= workspace.size(); fail++) {
    unit::fault_outcome run = unit::run_with_failing_allocation(fail, refine_call);
    if (run.status == 0) break;  // past every allocation
    ASSERT_EQ(run.status, 1) << "allocation " << fail << ": " << run.out;
    ASSERT_EQ(run.out.find('\n'), run.out.size() - 1) << "allocation " << fail << ": " << run.out;
    EXPECT_TRUE(run.waits) << run.out;  // every array of the refinement waits for a key
    if (messages.empty() || messages.back() != run.out) messages.push_back(run.out);
  }
  ASSERT_GE(messages.size(), workspace.size());
  messages.resize(workspace.size());
  EXPECT_EQ(messages, workspace);
}

}  // namespace
