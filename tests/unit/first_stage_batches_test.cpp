// The first stage takes a batch of pools per thread; batches of eight and
// more keep each pool's exponents in the order the walk forms them. Either
// way every weight is the reference's, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model.h"
#include "normal.h"
#include "parallel.h"
#include "reference.h"
#include "unit_support.h"

using unit::BitsEqual;
using unit::IntMatrix;
using unit::Matrix;

namespace {

TEST(FirstStageBatches, WeightsMatchTheReferenceForSmallAndLargeBatches) {
  const int n = 60;
  for (int L : {6, 9}) {
    const int N = 21, H = power_of_two(L);  // batches of 8, 8, 5 with eight threads
    IntMatrix counts(N, L);
    for (int k = 0; k < N; k++)
      for (int l = 0; l < L; l++)
        counts[k][l] = static_cast<int>(2 * n * (0.45 + 0.3 * std::sin(1.3 * k + 0.7 * l * l)));
    std::vector<double> mu(L);
    Matrix sigma(L, L);
    pool_moments(mu.data(), sigma, counts, L, N);
    std::vector<double> expected_Rh(H), expected_q0(H);
    reference::first_stage_estimate(expected_Rh.data(), expected_q0.data(), L, counts, N, n,
                                    mu.data(), sigma);
    for (int threads : {1, 3, 8, 11}) {
      SCOPED_TRACE(testing::Message() << L << " loci, " << threads << " threads");
      unit::use_threads(threads);
      std::vector<double> Rh(H, -1.0), q0(H, -1.0);
      first_stage_estimate(Rh.data(), q0.data(), L, counts, N, n, mu.data(), sigma);
      int differing = 0;
      for (int h = 0; h < H; h++)
        if (!BitsEqual(Rh[h], expected_Rh[h]) || !BitsEqual(q0[h], expected_q0[h])) differing++;
      EXPECT_EQ(differing, 0);
    }
  }
  unit::use_threads(0);
}

}  // namespace
