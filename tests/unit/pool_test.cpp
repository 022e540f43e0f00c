// The worker pool: its allowance rule, the worker index its tasks receive,
// and the preconditions it stops on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "parallel.h"
#include "unit_support.h"

namespace {

struct allowance_case {
  const char *name;
  int threads, most;
  long long work_ns, busy_ns;  // of every measured job
  int jobs;
  int expected_threads;
};

// Jobs of one efficiency from the starting estimate of 0.7: four measured
// jobs make a decision, fewer do not, unless one job paid less than half.
TEST(ThreadAllowance, GrowsWhenTheThreadsWorkedAndShrinksToWhatPaid) {
  const allowance_case cases[] = {
      {"all work: one more", 4, 8, 1000, 1000, 4, 5},
      {"all work, but three jobs: no decision yet", 4, 8, 1000, 1000, 3, 4},
      {"all work, already at the most", 8, 8, 1000, 1000, 4, 8},
      {"eight decisions of all work", 4, 6, 1000, 1000, 32, 6},
      {"70 % work: unchanged", 4, 8, 700, 1000, 8, 4},
      {"55 % work: to what paid once the smoothed share is below 60 %", 4, 8, 550, 1000, 12, 3},
      {"55 % work, three jobs: no decision yet", 4, 8, 550, 1000, 3, 4},
      {"40 % work: at once to what paid", 8, 8, 400, 1000, 1, 4},
      {"no work to speak of: one at once", 8, 8, 1, 1000000, 1, 1},
      {"one thread stays one", 1, 8, 1, 1000000, 4, 1},
      {"jobs without a measure change nothing", 4, 8, 0, 1000, 40, 4},
  };
  for (const allowance_case &c : cases) {
    thread_allowance a{c.threads, 0.7, 0};
    for (int j = 0; j < c.jobs; j++) a = next_allowance(a, c.work_ns, c.busy_ns, c.most);
    EXPECT_EQ(a.threads, c.expected_threads) << c.name;
  }
}

// Every task learns which thread runs it, an index below the thread count,
// and two pieces running at once never share one.
TEST(WorkerPool, TasksRunWithTheIndexOfTheirThread) {
  unit::use_threads(3);
  std::mutex m;
  std::set<int> seen;
  std::vector<std::atomic<int>> busy(3);
  std::atomic<int> overlap{0};
  for (int round = 0; round < 20; round++)
    parallel_for_workers(step_other, 3000, 64, [&](int worker, long long, long long) {
      ASSERT_GE(worker, 0);
      ASSERT_LT(worker, 3);
      if (busy[worker].fetch_add(1) != 0) overlap.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(m);
        seen.insert(worker);
      }
      busy[worker].fetch_sub(1);
    });
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_TRUE(seen.count(0)) << "the calling thread takes pieces as well";
  unit::use_threads(0);
}

// A kind that runs once must still get the threads: the first job of each
// kind, the one that starts the pool and one after it, reaches a worker. The
// calling thread's pieces wait (at most ten seconds, a busy machine) until a
// worker has taken one; a job kept on the calling thread never sees one.
TEST(WorkerPool, TheFirstJobOfAKindReachesTheWorkers) {
  for (step_kind kind : {step_first_stage, step_gradient}) {
    unit::use_threads(3);
    std::atomic<bool> worker_ran{false};
    auto first_job = [&](int worker, long long, long long) {
      if (worker != 0) {
        worker_ran.store(true);
        return;
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!worker_ran.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    };
    if (kind != step_first_stage)  // the pool already started by another kind
      parallel_for_workers(step_other, 3000, 64, [](int, long long, long long) {});
    parallel_for_workers(kind, 3000, 64,
                         [&](int worker, long long b, long long e) { first_job(worker, b, e); });
    EXPECT_TRUE(worker_ran.load()) << "kind " << kind;
  }
  unit::use_threads(0);
}

// A step cut a piece a thread covers its range once, in at most as many
// pieces as there are threads, and runs whole on one thread when it is short.
TEST(WorkerPool, PiecesAThreadCoverTheRangeOnce) {
  unit::use_threads(3);
  set_fine_split(0);
  for (long long total : {1LL, 5LL, 1000LL, 100001LL}) {
    for (int round = 0; round < 10; round++) {
      std::mutex m;
      std::vector<std::pair<long long, long long>> pieces;
      parallel_pieces(step_other, total, 100, [&](long long b, long long e) {
        std::lock_guard<std::mutex> lock(m);
        pieces.emplace_back(b, e);
      });
      std::sort(pieces.begin(), pieces.end());
      ASSERT_FALSE(pieces.empty());
      EXPECT_LE(pieces.size(), 3u) << total;
      if (total <= 100) {
        EXPECT_EQ(pieces.size(), 1u) << total;
      }
      long long next = 0;
      for (auto &piece : pieces) {
        EXPECT_EQ(piece.first, next) << total;
        EXPECT_LT(piece.first, piece.second) << total;
        next = piece.second;
      }
      EXPECT_EQ(next, total);
    }
  }
  unit::use_threads(0);
}

TEST(WorkerPoolDeathTest, StopsOnAStepStartedInsideAStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        unit::use_threads(2);
        parallel_for(1000, 64, [](long long, long long) {
          parallel_for(1000, 64, [](long long, long long) {});
        });
      },
      "inside a parallel step");
}

TEST(WorkerPoolDeathTest, StopsOnTwoThreadsStartingStepsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        unit::use_threads(2);
        std::atomic<bool> second_started{false};
        std::thread first([&] {
          // Its pieces wait until the second thread is on its way into the
          // pool, and then a while longer.
          parallel_for(1000, 64, [&](long long, long long) {
            while (!second_started.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          });
        });
        while (!second_started.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          second_started.store(true);
        }
        parallel_for(1000, 64, [](long long, long long) {});
        first.join();
      },
      "two threads started parallel steps");
}

}  // namespace
