// The run as a user meets it: the two files, the start prompt, the key wait,
// the parameter defaults and the final wait for q.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "process.h"

namespace {

// Sixteen pools of four loci (64 values): the size of data the default
// parameters describe.
const char *const sixteen_pools =
    "0.60\t0.75\t0.53\t0.27\n0.60\t0.78\t0.57\t0.23\n0.67\t0.78\t0.61\t0.23\n"
    "0.60\t0.77\t0.65\t0.23\n0.61\t0.82\t0.61\t0.18\n0.67\t0.82\t0.60\t0.19\n"
    "0.61\t0.79\t0.57\t0.22\n0.63\t0.80\t0.63\t0.22\n0.61\t0.80\t0.58\t0.22\n"
    "0.62\t0.82\t0.48\t0.18\n0.61\t0.81\t0.58\t0.20\n0.63\t0.78\t0.61\t0.25\n"
    "0.65\t0.82\t0.59\t0.19\n0.59\t0.78\t0.60\t0.23\n0.61\t0.80\t0.56\t0.22\n"
    "0.63\t0.78\t0.66\t0.23\n";


// A golden run whose refinement is short; its data do not matter here.
const char *const quick_run = "case-1030-valid";

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

TEST(RunSequence, WithoutParaTxtOnlyTheMessageAndNothingIsRead) {
  live_process run(file_set{{"real_data.txt", sixteen_pools}});
  run.type("xq\n");
  ASSERT_TRUE(run.exits_within(settle_seconds));
  EXPECT_EQ(run.output(), "Can't open para.txt\n");
  EXPECT_EQ(run.status(), 1);
  EXPECT_EQ(run.unread_input(), "xq\n");
}

TEST(RunSequence, MissingRealDataIsReportedAfterThePromptAndItsKey) {
  live_process run(file_set{{"para.txt", para_text(100, 5, 3)}});
  ASSERT_TRUE(run.shows_within(start_prompt, settle_seconds)) << run.output();
  pause(probe_seconds);
  EXPECT_TRUE(run.running()) << "the prompt must wait for a key";
  EXPECT_EQ(run.output(), start_prompt);
  run.type("x");  // the input stays open: the message itself must not wait
  ASSERT_TRUE(run.exits_within(settle_seconds));
  EXPECT_EQ(run.output(), std::string(start_prompt) + "Can not open real_data.txt!\n");
  EXPECT_EQ(run.status(), 1);
}

// A field that is not read keeps its default (n = 210, N = 16, L = 4): each
// odd para.txt must give exactly the run of the equivalent explicit one.
TEST(RunSequence, ParameterFieldsNotReadKeepTheirDefaults) {
  struct odd_para {
    const char *what;
    std::string text;
    int n, N, L;  // what the run must use
  };
  const odd_para cases[] = {
      {"only the pool size", "pool size    >>100\n", 100, 16, 4},
      {"a blank before the first label", " " + para_text(100, 5, 3), 210, 16, 4},
      {"a byte-order mark", "\xEF\xBB\xBF" + para_text(100, 5, 3), 210, 16, 4},
      {"a capital letter in the first label", "Pool size    >>100\npool number  >>5\n", 210, 16, 4},
      {"the loci line first", "loci         >>3\npool size    >>100\npool number  >>5\n", 210, 16, 3},
      {"a pool size with a fraction", "pool size    >>20.5\npool number  >>5\nloci         >>3\n",
       20, 16, 4},
  };
  std::vector<std::function<tool_result()>> jobs;
  for (const auto &c : cases) {
    jobs.push_back([&c] { return run_tool({{"para.txt", c.text}, {"real_data.txt", sixteen_pools}}, "xq"); });
    jobs.push_back([&c] {
      return run_tool({{"para.txt", para_text(c.n, c.N, c.L)}, {"real_data.txt", sixteen_pools}}, "xq");
    });
  }
  std::vector<tool_result> results = run_concurrently(jobs);
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const odd_para &c = cases[i];
    SCOPED_TRACE(c.what);
    const tool_result &odd = results[2 * i], &explicit_run = results[2 * i + 1];
    std::string header = "\nloci= " + std::to_string(c.L) + "\npool number= " +
                         std::to_string(c.N) + "\npool size= " + std::to_string(c.n) + "\n\n";
    EXPECT_NE(explicit_run.out.find(header), std::string::npos) << explicit_run.out;
    EXPECT_EQ(explicit_run.status, 0);
    EXPECT_EQ(odd.out, explicit_run.out);
    EXPECT_EQ(odd.status, 0);
  }
}

// The start key wait takes one character and no more. With the input held
// open, a wait that took a whole line, or everything typed so far, would
// leave the run blocked instead of ending it.
TEST(RunSequence, KeyWaitTakesOneCharacterAndLeavesTheRestForTheFinalWait) {
  live_process run(golden_files(quick_run));
  run.type("xq");
  ASSERT_TRUE(run.exits_within(settle_seconds)) << "the q after the key was not seen";
  EXPECT_EQ(run.output(), golden_stdout(quick_run));
  EXPECT_EQ(run.status(), 0);
}

TEST(RunSequence, FinalWaitIgnoresEverythingButLowerCaseQ) {
  live_process run(golden_files(quick_run));
  run.type("abc\nQ\nQQ x");  // the key, then letters, line ends and capital Qs
  ASSERT_TRUE(run.shows_within(golden_stdout(quick_run), settle_seconds)) << run.output();
  pause(probe_seconds);
  EXPECT_TRUE(run.running()) << "the run ended without a q";
  run.type("q");
  ASSERT_TRUE(run.exits_within(settle_seconds));
  EXPECT_EQ(run.output(), golden_stdout(quick_run));
  EXPECT_EQ(run.status(), 0);
}

TEST(RunSequence, EndOfInputCountsAsTheKeyAndEndsTheFinalWait) {
  const char *const typed[] = {"", "x", "xQ\nQ"};
  std::vector<std::unique_ptr<live_process>> runs;
  for (const char *keys : typed) {
    runs.push_back(std::make_unique<live_process>(golden_files(quick_run)));
    runs.back()->type(keys);
    runs.back()->close_input();
  }
  const auto deadline = seconds_from_now(settle_seconds);
  for (std::size_t i = 0; i < runs.size(); i++) {
    SCOPED_TRACE(std::string("typed: ") + typed[i]);
    ASSERT_TRUE(runs[i]->exits_by(deadline)) << "the run hangs at the end of input";
    EXPECT_EQ(runs[i]->output(), golden_stdout(quick_run));
    EXPECT_EQ(runs[i]->status(), 0);
  }
}

TEST(RunSequence, FailedRefinementPrintsQuabbFalseAndWaitsForOneKey) {
  const std::string expected = std::string(start_prompt) + "Quabb FALSE!\n";
  {
    live_process run(golden_files("case-1000-valid"));
    run.type("a");
    ASSERT_TRUE(run.shows_within(expected, settle_seconds)) << run.output();
    pause(probe_seconds);
    EXPECT_TRUE(run.running()) << "no key wait after the message";
    run.type("b");
    ASSERT_TRUE(run.exits_within(settle_seconds));
    EXPECT_EQ(run.output(), expected);
    EXPECT_EQ(run.status(), 1);
  }
  {
    // Both keys typed at once: the start wait must leave the second one.
    live_process run(golden_files("case-1000-valid"));
    run.type("ab");
    ASSERT_TRUE(run.exits_within(settle_seconds));
    EXPECT_EQ(run.output(), expected);
    EXPECT_EQ(run.status(), 1);
  }
}

}  // namespace
