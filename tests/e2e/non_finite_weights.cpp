// Loci whose counts add up to 2n in every pool make the pools' covariance
// singular and a first-stage weight infinite: both programs report that the
// refinement cannot start instead of calling NaN frequencies an estimate.
#include <gtest/gtest.h>

#include <string>

#include "batch_run.h"

namespace {

const std::string fixture = std::string(POOLEDHAP_FIXTURES) + "/infinite_weight";

TEST(NonFiniteWeights, TheConsoleToolFailsAsForAWeightBelowTheFloor) {
  tool_result r = run_tool({{"para.txt", read_file(fixture + "/para.txt")},
                            {"real_data.txt", read_file(fixture + "/real_data.txt")}},
                           "\nq\n");
  EXPECT_EQ(r.out,
            "Please setup the parameters in para.txt, and import the data into real_data.txt.\n"
            "Quabb FALSE!\n");
  EXPECT_EQ(r.status, 1);
}

TEST(NonFiniteWeights, TheBatchSummarySaysWhy) {
  temp_dir scratch;
  const std::string dir = scratch.path();
  batch_run r = run_batch_in(dir, {"-q", "--summary", "s.tsv", fixture});
  std::vector<std::vector<std::string>> rows = table_rows(read_file(dir + "/s.tsv"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "folder\tindex\thaplotype\tfrequency\tfirst_stage\n");
  const char *why = "a first-stage weight is infinite, so the refined frequencies are not numbers";
  EXPECT_EQ(r.err, "pooledhap-batch: " + fixture + ": refused: " + why + "\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "refused");
  EXPECT_EQ(rows[1].back(), why);
}

}  // namespace
