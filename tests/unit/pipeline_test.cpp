// The estimate from allele counts to p_hat, checked stage by stage against
// the reference transcription, with one and with several worker threads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "maxent.h"
#include "normal.h"
#include "parallel.h"
#include "reference.h"
#include "unit_support.h"

using unit::IntMatrix;
using unit::Matrix;

namespace {

struct estimate {
  std::vector<double> mu, Rh_hat, q0_hat, p_hat;
  Matrix sigma;
  int status;
  std::string out;
};

struct shape {
  int L, N, n;
};

// Allele frequencies scattered around 0.3, 0.45, 0.6, ... from pool to pool.
template <typename Moments, typename FirstStage, typename Refine>
estimate run_stages(shape s, Moments moments, FirstStage first_stage, Refine refine) {
  const int L = s.L, N = s.N, n = s.n, H = power_of_two(L);
  // The frequency factor lies between 0.22 and 0.83, so no count reaches 0 or 2n; with n = 50 they
  // stay within 11 and 83 and the sine moves them from pool to pool.
  IntMatrix counts(N, L);
  for (int k = 0; k < N; k++)
    for (int l = 0; l < L; l++)
      counts[k][l] = static_cast<int>(
          2 * n * (0.3 + 0.15 * (l % 4) + 0.08 * std::sin(1.7 * k + 2.3 * l * l + 0.5)));
  IntMatrix pairs = unit::pair_table(L);
  // p_hat is filled with -1.0 and status set to -1, so a refinement that refuses and writes
  // nothing still leaves defined values to compare.
  estimate e{std::vector<double>(L), std::vector<double>(H), std::vector<double>(H),
             std::vector<double>(H, -1.0), Matrix(L, L), -1, ""};
  moments(e.mu.data(), e.sigma, counts, L, N);
  // Each stage reads what the one before it wrote: mu and sigma go into the first stage, and its
  // Rh_hat and q0_hat into the refinement. An early difference therefore spreads, and the first
  // failing comparison points to its source.
  first_stage(e.Rh_hat.data(), e.q0_hat.data(), L, counts, N, n, e.mu.data(), e.sigma);
  e.out = unit::captured_stdout([&] {
    e.status = refine(e.p_hat.data(), L, n, e.Rh_hat.data(), e.q0_hat.data(), pairs,
                      e.mu.data(), e.sigma);
  });
  return e;
}

TEST(Estimate, AgreesWithTheReferenceStageByStageForAnyThreadCount) {
  // The third shape leaves an Rh_hat entry below 1e-6: the refinement refuses.
  for (shape s : {shape{3, 20, 60}, shape{4, 40, 50}, shape{5, 10, 50}, shape{6, 40, 60}}) {
    // The reference result is computed once per shape and serves for all three thread counts.
    estimate expected = run_stages(s, reference::pool_moments, reference::first_stage_estimate,
                                   reference::refine_estimate);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "L=" << s.L << ", " << threads << " threads");
      unit::use_threads(threads);
      estimate e = run_stages(s, pool_moments, first_stage_estimate, unit::refine_estimate);
      // Comparing bits rather than using a tolerance means that even a sum whose rounding depended
      // on how the work was divided would fail here.
      EXPECT_TRUE(unit::same_bits(e.mu, expected.mu));
      EXPECT_TRUE(unit::same_bits(e.sigma, expected.sigma));
      EXPECT_TRUE(unit::same_bits(e.Rh_hat, expected.Rh_hat));
      EXPECT_TRUE(unit::same_bits(e.q0_hat, expected.q0_hat));
      EXPECT_EQ(e.status, expected.status);
      EXPECT_TRUE(unit::same_bits(e.p_hat, expected.p_hat));
      EXPECT_EQ(e.out, expected.out);
    }
  }
  // Ends the test's own setting, so that the last count of 8 does not carry over into later tests.
  unit::use_threads(0);
}

}  // namespace
