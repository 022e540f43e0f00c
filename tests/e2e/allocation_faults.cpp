// Allocation failures, made with the fault binary (its k-th allocation fails).
//
// Rather than hard-coding which k hits which array, the five-pool run is
// scanned from k = 1 until the refinement's workspace has been passed; the
// checks then hold on the order of the messages. Only storage that the
// run keeps however it is implemented is checked by name: the run's
// workspace, the first stage's arrays, the inverse's, and the refinement's
// workspace. Whatever lies between (the exponent terms' scratch) need only
// fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

struct segment {
  std::string message;
  std::vector<long long> ks;  // the consecutive allocations that fail with it
};

const std::vector<std::string> workspace_and_first_stage = {
    "q0 hat error!\n",      "Rh hat error!\n",          "loci error!\n",    "mu error!\n",
    "sigma error!\n",       "p hat error!\n",           "index error!\n",
    "unconditional prob error!\n", "conditional prob error!\n", "mu_star error!\n",
    "sigma error!\n",       "sigma_star error!\n"};
// Of these, only the workspace arrays after the two estimate vectors end the
// run without a key wait.
bool waits_in_first_part(std::size_t index) { return index < 2 || index > 6; }

const std::vector<std::string> refinement_workspace = {
    "lambda0 error!\n", "lambda1 error!\n", "F0 error!\n", "F1 error!\n",
    "ks error!\n",      "bsj error!\n",     "H0 error!\n", "H1 error!\n"};

std::vector<std::string> fault_args(long long k) { return {std::to_string(k)}; }

class AllocationFaults : public ::testing::Test {
 protected:
  // Failing allocations in order, equal neighbours merged, up to and
  // including the refinement's H1.
  static std::vector<segment> segments;
  static std::string scan_problem;

  static void SetUpTestSuite() {
    const long long last_k = 5000;
    bool past_h1 = false;
    for (long long k = 1; k <= last_k; k++) {
      live_process run(golden_files("five-pools"), POOLEDHAP_ALLOC_FAULT_BIN, fault_args(k));
      run.type("x");
      run.close_input();
      std::string where = "allocation " + std::to_string(k) + ": ";
      if (!run.exits_within(settle_seconds)) {
        scan_problem = where + "the run does not end";
        return;
      }
      std::string out = run.output();
      std::string prompt = start_prompt;
      std::string message = out.compare(0, prompt.size(), prompt) == 0 ? out.substr(prompt.size()) : "";
      bool one_line = message.find('\n') == message.size() - 1;
      bool names_array = message.size() > 8 && message.compare(message.size() - 8, 8, " error!\n") == 0;
      if (run.status() != 1 || !one_line || !names_array) {
        scan_problem = where + "status " + std::to_string(run.status()) + ", output:\n" + out;
        return;
      }
      if (past_h1 && message != "H1 error!\n") return;
      past_h1 = past_h1 || message == "H1 error!\n";
      if (segments.empty() || segments.back().message != message) segments.push_back({message, {}});
      segments.back().ks.push_back(k);
    }
    scan_problem = "no H1 failure within " + std::to_string(last_k) + " allocations";
  }
};

std::vector<segment> AllocationFaults::segments;
std::string AllocationFaults::scan_problem;

std::vector<std::string> messages_of(const std::vector<segment> &s) {
  std::vector<std::string> m;
  for (const segment &x : s) m.push_back(x.message);
  return m;
}

TEST_F(AllocationFaults, EachEndsWithItsMessageInTheOrderOfAllocation) {
  ASSERT_EQ(scan_problem, "");
  std::vector<std::string> seen = messages_of(segments);
  ASSERT_GE(seen.size(), workspace_and_first_stage.size() + refinement_workspace.size());
  std::vector<std::string> head(seen.begin(), seen.begin() + workspace_and_first_stage.size());
  std::vector<std::string> tail(seen.end() - refinement_workspace.size(), seen.end());
  std::vector<std::string> between(seen.begin() + workspace_and_first_stage.size(),
                                   seen.end() - refinement_workspace.size());
  EXPECT_EQ(head, workspace_and_first_stage);
  EXPECT_EQ(tail, refinement_workspace);
  EXPECT_NE(std::find(between.begin(), between.end(), "new p error!\n"), between.end())
      << "the inverse's storage never failed between the first stage and the refinement";
}

// Which messages wait for a key. Every run gets the start key and keeps its
// input open: a run that waits stays blocked, one that does not ends alone.
// The first and the last failing allocation of each checked array are run.
TEST_F(AllocationFaults, KeyWaitFollowsOnlyTheMessagesThatHaveOne) {
  ASSERT_EQ(scan_problem, "");
  ASSERT_GE(segments.size(), workspace_and_first_stage.size() + refinement_workspace.size());
  struct probe {
    long long k;
    std::string message;
    bool waits;
    std::unique_ptr<live_process> run;
  };
  std::vector<probe> probes;
  auto add = [&](const segment &s, bool waits) {
    for (long long k : {s.ks.front(), s.ks.back()}) {
      if (!probes.empty() && probes.back().k == k) continue;
      probes.push_back({k, s.message, waits,
                        std::make_unique<live_process>(golden_files("five-pools"),
                                                       POOLEDHAP_ALLOC_FAULT_BIN, fault_args(k))});
    }
  };
  for (std::size_t i = 0; i < segments.size(); i++) {
    if (i < workspace_and_first_stage.size())
      add(segments[i], waits_in_first_part(i));
    else if (i >= segments.size() - refinement_workspace.size() || segments[i].message == "new p error!\n")
      add(segments[i], true);
  }
  const auto typed_at = std::chrono::steady_clock::now();
  for (probe &p : probes) p.run->type("x");

  const auto deadline = seconds_from_now(settle_seconds);
  for (probe &p : probes)
    if (!p.waits) {
      SCOPED_TRACE("allocation " + std::to_string(p.k) + ": " + p.message);
      EXPECT_TRUE(p.run->exits_by(deadline)) << "waits for a key";
      EXPECT_EQ(p.run->output(), start_prompt + p.message);
      EXPECT_EQ(p.run->status(), 1);
    }
  // A slow machine may take long to reach the message; once it is shown,
  // the run must still be there, waiting.
  for (probe &p : probes)
    if (p.waits) {
      SCOPED_TRACE("allocation " + std::to_string(p.k) + ": " + p.message);
      EXPECT_TRUE(p.run->shows_within(start_prompt + p.message, settle_seconds))
          << "not shown before the wait: " << p.run->output();
    }
  std::this_thread::sleep_until(typed_at + std::chrono::duration<double>(probe_seconds));
  for (probe &p : probes)
    if (p.waits) {
      SCOPED_TRACE("allocation " + std::to_string(p.k) + ": " + p.message);
      EXPECT_TRUE(p.run->running()) << "ended without a key";
      EXPECT_EQ(p.run->output(), start_prompt + p.message);
      p.run->type("k");
    }
  const auto key_deadline = seconds_from_now(settle_seconds);
  for (probe &p : probes)
    if (p.waits) {
      SCOPED_TRACE("allocation " + std::to_string(p.k) + ": " + p.message);
      EXPECT_TRUE(p.run->exits_by(key_deadline)) << "the key did not end the run";
      EXPECT_EQ(p.run->status(), 1);
    }
}

}  // namespace
