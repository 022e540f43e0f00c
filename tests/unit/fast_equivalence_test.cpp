// The product's fast estimate against the straightforward transcription, bit
// for bit at every step: first-stage weights, then the multipliers, gradient
// and inverse curvature after each iteration, the final estimate and what it
// prints; on generated data sets of 1 to 12 loci and on crafted inputs with
// values that are not finite, with several thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "driver.h"
#include "maxent.h"
#include "normal.h"
#include "parallel.h"
#include "reference.h"
#include "process.h"
#include "unit_support.h"

using unit::IntMatrix;
using unit::Matrix;

namespace {

struct refinement_run {
  unit::trajectory steps;
  std::vector<double> p_hat;
  long long iterations = 0;
  int status = -1;
  double divergence = 0.0;
};

struct problem {
  int L, n;
  std::vector<double> mu, Rh_hat, q0_hat;
  Matrix sigma;
};

template <typename Refine>
refinement_run refine_with(Refine refine, const problem &pr, long long cap) {
  int H = power_of_two(pr.L);
  IntMatrix pairs = unit::pair_table(pr.L);
  refinement_run r;
  r.p_hat.assign(H, -1.0);
  refinement_outcome outcome{};
  r.status = refine(r.p_hat.data(), pr.L, pr.n, pr.Rh_hat.data(), pr.q0_hat.data(), pairs,
                    pr.mu.data(), pr.sigma, cap, &outcome, unit::trajectory::record, &r.steps);
  r.iterations = outcome.iterations;
  if (r.status == 0) r.divergence = outcome.divergence;
  return r;
}

void expect_same_refinement(const problem &pr, long long cap) {
  unit::use_threads(1);
  refinement_run expected = refine_with(reference::refine_estimate_capped, pr, cap);
  // Frequencies that are not numbers are the same bits, but refused rather
  // than printed as an estimate.
  bool not_finite = false;
  for (double p : expected.p_hat) not_finite = not_finite || !std::isfinite(p);
  not_finite = not_finite && expected.status == 0;
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    unit::use_threads(threads);
    refinement_run r = refine_with(refine_estimate_capped, pr, cap);
    EXPECT_EQ(r.status, not_finite ? refused_estimate_not_finite : expected.status);
    EXPECT_EQ(r.iterations, expected.iterations);
    ASSERT_EQ(r.steps.states.size(), expected.steps.states.size());
    for (std::size_t i = 0; i < r.steps.states.size(); i++)
      ASSERT_TRUE(unit::same_bits(r.steps.states[i], expected.steps.states[i]))
          << "state after iteration " << i + 1;
    EXPECT_TRUE(unit::same_bits(r.p_hat, expected.p_hat));
    if (r.status == 0) {
      EXPECT_TRUE(unit::BitsEqual(r.divergence, expected.divergence));
    }
  }
  unit::use_threads(0);
}

// A data set from the project's generator, read as the tool reads it, with
// its moments and both first stages compared.
problem generated_problem(int seed, int L, int N, int n, int common) {
  temp_dir d;
  generate_data_set(d.path(), {"--seed", std::to_string(seed), "--loci", std::to_string(L),
                               "--pools", std::to_string(N), "--size", std::to_string(n),
                               "--common", std::to_string(common), "--rare",
                               std::to_string(common)});
  unit::TextFile data(read_file(d / "real_data.txt"));
  IntMatrix counts(N, L);
  EXPECT_EQ(unit::error_of([&] { read_pool_values(data.get(), counts, N, L, n); }), "");

  int H = power_of_two(L);
  problem pr{L, n, std::vector<double>(L), std::vector<double>(H), std::vector<double>(H),
             Matrix(L, L)};
  pool_moments(pr.mu.data(), pr.sigma, counts, L, N);
  IntMatrix hap = unit::haplotype_table(L);
  std::vector<double> Rh(H), q0(H);
  unit::use_threads(1);
  reference::first_stage_estimate(Rh.data(), q0.data(), L, counts, N, n, pr.mu.data(),
                                  pr.sigma);
  for (int threads : {1, 2, 3}) {
    unit::use_threads(threads);
    first_stage_estimate(pr.Rh_hat.data(), pr.q0_hat.data(), L, counts, N, n, pr.mu.data(),
                         pr.sigma);
    EXPECT_TRUE(unit::same_bits(pr.Rh_hat, Rh)) << threads << " threads";
    EXPECT_TRUE(unit::same_bits(pr.q0_hat, q0)) << threads << " threads";
  }
  unit::use_threads(0);
  return pr;
}

struct generated_case {
  int seed, L, N, n, common;
  long long cap;
};

TEST(FastEstimate, MatchesTheReferenceOnGeneratedDataSets) {
  const generated_case cases[] = {
      {1, 1, 10, 50, 2, 2000},   {2, 2, 12, 40, 4, 2000},  {3, 3, 20, 60, 6, 2000},
      {4, 4, 15, 30, 10, 1000},  {5, 5, 25, 80, 20, 1000}, {6, 6, 30, 100, 30, 500},
      {7, 7, 20, 50, 40, 300},   {8, 8, 30, 100, 40, 200}, {9, 9, 25, 60, 60, 100},
      {10, 10, 30, 100, 40, 60}, {11, 11, 30, 100, 80, 30}, {12, 12, 30, 100, 100, 15},
  };
  for (const generated_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "L=" << c.L << ", seed " << c.seed);
    problem pr = generated_problem(c.seed, c.L, c.N, c.n, c.common);
    expect_same_refinement(pr, c.cap);
  }
}

// A refinement that can start (every weight 1), around a uniform reference.
problem crafted_problem(int L) {
  int H = power_of_two(L);
  problem pr{L, 50, std::vector<double>(L), std::vector<double>(H, 1.0),
             std::vector<double>(H, 1.0 / H), Matrix(L, L)};
  for (int a = 0; a < L; a++) {
    pr.mu[a] = 20.0 + 13.0 * a;
    for (int b = 0; b < L; b++) pr.sigma[a][b] = a == b ? 30.0 : 4.0 - a - b;
  }
  return pr;
}

TEST(FastEstimate, MatchesTheReferenceWhenValuesAreNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct change {
    int g;
    double Rh_hat, q0_hat;
  };
  struct crafted {
    const char *what;
    int L;
    std::vector<change> changes;
  };
  // A not-a-number exponent hides the next one from the maximum, so an
  // infinite one right after it makes the whole distribution, then the
  // gradient and the multipliers, not finite.
  const crafted cases[] = {
      {"a reference weight that is not a number", 4, {{5, 1.0, nan}}},
      {"a reference weight of zero", 4, {{3, 1.0, 0.0}}},
      {"an infinite first-stage weight", 5, {{9, inf, nan}}},
      {"an infinite reference weight", 3, {{2, 1.0, inf}}},
      {"a huge first-stage weight", 4, {{0, 1e300, 1.0 / 16}}},
      {"multipliers that are not finite", 4, {{4, 1.0, nan}, {5, 1.0, inf}}},
  };
  for (const crafted &c : cases) {
    SCOPED_TRACE(c.what);
    problem pr = crafted_problem(c.L);
    for (const change &ch : c.changes) {
      pr.Rh_hat[ch.g] = ch.Rh_hat;
      pr.q0_hat[ch.g] = ch.q0_hat;
    }
    expect_same_refinement(pr, 300);
  }
}

}  // namespace
