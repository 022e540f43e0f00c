// Loci whose counts add up to 2n in every pool make the pools' covariance
// singular and a first-stage weight infinite. When the refined frequencies
// then are not numbers (infinite_weight), both programs report that there is
// no estimate instead of calling NaN an estimate. When they come out finite
// (infinite_weight_finite_estimate), the console tool prints them with
// entropy= inf, as the method defines; the batch program keeps the estimate
// and says in its message that it does not rest on the data.
#include <gtest/gtest.h>

#include <string>

#include "batch_run.h"

namespace {

const std::string fixtures = std::string(POOLEDHAP_FIXTURES);
const std::string prompt =
    "Please setup the parameters in para.txt, and import the data into real_data.txt.\n";

tool_result run_console(const std::string &fixture) {
  return run_tool({{"para.txt", read_file(fixture + "/para.txt")},
                   {"real_data.txt", read_file(fixture + "/real_data.txt")}},
                  "\nq\n");
}

std::vector<std::vector<std::string>> batch_summary(const std::string &fixture, batch_run &r) {
  temp_dir scratch;
  const std::string dir = scratch.path();
  r = run_batch_in(dir, {"-q", "--summary", "s.tsv", "-o", "h.tsv", fixture});
  return table_rows(read_file(dir + "/s.tsv"));
}

TEST(NonFiniteWeights, NotANumberEstimateIsAFailureInBothPrograms) {
  const std::string fixture = fixtures + "/infinite_weight";
  tool_result c = run_console(fixture);
  EXPECT_EQ(c.out, prompt + "Quabb FALSE!\n");
  EXPECT_EQ(c.status, 1);

  batch_run r;
  std::vector<std::vector<std::string>> rows = batch_summary(fixture, r);
  EXPECT_EQ(r.status, 1);
  const char *why = "a first-stage weight is infinite, so the refined frequencies are not numbers";
  EXPECT_EQ(r.err, "pooledhap-batch: " + fixture + ": refused: " + why + "\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "refused");
  EXPECT_EQ(rows[1].back(), why);
}

TEST(NonFiniteWeights, FiniteEstimateOnAnInfiniteWeightIsPrintedAndFlagged) {
  const std::string fixture = fixtures + "/infinite_weight_finite_estimate";
  tool_result c = run_console(fixture);
  EXPECT_EQ(c.out, read_file(fixture + "/stdout.txt"));
  EXPECT_EQ(c.status, 0);

  batch_run r;
  std::vector<std::vector<std::string>> rows = batch_summary(fixture, r);
  EXPECT_EQ(r.status, 0);
  const char *why = "a first-stage weight is infinite, so the first stage holds no numbers "
                    "and this estimate does not rest on the data";
  EXPECT_EQ(r.err, "pooledhap-batch: " + fixture + ": " + why + "\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "ok");
  EXPECT_EQ(rows[1][4], "Inf");  // the divergence, as the console's entropy= inf
  EXPECT_EQ(rows[1].back(), why);
}

}  // namespace
