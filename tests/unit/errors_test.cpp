// A failure inside a parallel range reaches the calling thread as the error
// it was, and leaves the worker pool fit for the next step.
#include <gtest/gtest.h>

#include <atomic>

#include "parallel.h"
#include "run_error.h"
#include "unit_support.h"

namespace {

TEST(ParallelFailure, IsThrownAgainOnTheCallingThread) {
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    unit::use_threads(threads);
    std::atomic<long long> done{0};
    try {
      parallel_for(100000, 64, [&](long long begin, long long end) {
        if (begin <= 77777 && 77777 < end) throw run_error("item 77777 error!\n", true);
        done.fetch_add(end - begin);
      });
      ADD_FAILURE() << "nothing was thrown";
    } catch (const run_error &e) {
      EXPECT_STREQ(e.what(), "item 77777 error!\n");
      EXPECT_TRUE(e.waits_for_key());
    }
    EXPECT_LT(done.load(), 100000);
    // The pool runs the next step whole.
    std::atomic<long long> sum{0};
    parallel_for(100000, 64, [&](long long begin, long long end) {
      for (long long i = begin; i < end; i++) sum.fetch_add(i, std::memory_order_relaxed);
    });
    EXPECT_EQ(sum.load(), 100000LL * 99999 / 2);
  }
  unit::use_threads(0);
}

}  // namespace
