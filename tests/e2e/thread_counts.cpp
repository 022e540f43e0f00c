// The worker thread count never shows in the output: every golden run gives
// the same bytes with 1, 2, 3 and 15 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"

namespace {

TEST(ThreadCounts, OutputIsTheSameForOneTwoThreeAndFifteenThreads) {
  const std::vector<std::string> names = subdirectories(POOLEDHAP_GOLDEN_DIR);
  ASSERT_FALSE(names.empty());
  const std::vector<std::string> counts = {"1", "2", "3", "15"};
  // The jobs hold references into names and counts, so both vectors must stay unchanged until
  // run_concurrently has returned.
  std::vector<std::function<tool_result()>> jobs;
  for (const std::string &name : names)
    for (const std::string &threads : counts)
      jobs.push_back([&name, &threads] {
        return run_tool(golden_files(name), golden_stdin(name), POOLEDHAP_THREADS_BIN, {threads});
      });
  std::vector<tool_result> results = run_concurrently(jobs);
  for (std::size_t i = 0; i < names.size(); i++) {
    const std::string expected = golden_stdout(names[i]);
    // The expected exit status follows from the golden text itself: 1 when it holds the failure
    // line, otherwise 0.
    const int status = expected.find("Quabb FALSE!") != std::string::npos ? 1 : 0;
    for (std::size_t t = 0; t < counts.size(); t++) {
      SCOPED_TRACE(names[i] + " with " + counts[t] + " threads");
      // Jobs were queued with the thread count varying fastest, so name i = 2 with counts[3] (15
      // threads) is result 2 * 4 + 3 = 11.
      const tool_result &r = results[i * counts.size() + t];
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.status, status);
    }
  }
}

}  // namespace
