// Loci whose counts add up to 2n in every pool make the pools' covariance
// singular and first-stage weights infinite. Whatever the refined
// frequencies then come out as (numbers under entropy= inf in
// singular_report, not numbers in singular_not_a_number), they do not rest
// on the data: the console tool ends with Quabb FALSE! and the batch
// program refuses the folder, naming the cause and the way out.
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

TEST(NonFiniteWeights, SingularCovarianceIsRefusedByBothPrograms) {
  const char *why =
      "the pools' covariance is singular, so a first-stage weight is infinite and the "
      "refinement cannot start; --method ml fits such data";
  for (const char *name : {"singular_report", "singular_not_a_number"}) {
    SCOPED_TRACE(name);
    const std::string fixture = fixtures + "/" + name;
    tool_result c = run_console(fixture);
    EXPECT_EQ(c.out, prompt + "Quabb FALSE!\n");
    EXPECT_EQ(c.status, 1);

    temp_dir scratch;
    const std::string dir = scratch.path();
    batch_run r = run_batch_in(dir, {"-q", "--summary", "s.tsv", "-o", "h.tsv", fixture});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pooledhap-batch: " + fixture + ": refused: " + why + "\n");
    std::vector<std::vector<std::string>> rows = table_rows(read_file(dir + "/s.tsv"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][1], "refused");
    EXPECT_EQ(rows[1].back(), why);
    EXPECT_EQ(table_rows(read_file(dir + "/h.tsv")).size(), 1u);  // the header alone
  }
}

}  // namespace
