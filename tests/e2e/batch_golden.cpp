// The batch program gives the console tool's estimate: for every golden run
// and example, its refined frequencies rounded to three decimals are the
// report's lines and its divergence is the entropy= line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "batch_run.h"

namespace {

struct console_run {
  std::string folder;
  std::string output;  // the console tool's standard output
};

std::vector<console_run> golden_and_examples() {
  std::vector<console_run> runs;
  for (const std::string &name : subdirectories(POOLEDHAP_GOLDEN_DIR)) {
    std::string dir = std::string(POOLEDHAP_GOLDEN_DIR) + "/" + name;
    runs.push_back({dir, read_file(dir + "/stdout.txt")});
  }
  for (const std::string &name : console_examples()) {
    std::string dir = std::string(POOLEDHAP_EXAMPLES_DIR) + "/" + name;
    tool_result r = run_tool({{"para.txt", read_file(dir + "/para.txt")},
                              {"real_data.txt", read_file(dir + "/real_data.txt")}},
                             read_file(dir + "/keys"));
    runs.push_back({dir, r.out});
  }
  return runs;
}

TEST(BatchGolden, EveryGoldenRunAndExampleGivesTheConsoleReport) {
  std::vector<console_run> runs = golden_and_examples();
  std::vector<std::string> args = {"--quiet", "--summary", "summary.tsv"};
  for (const console_run &run : runs) args.push_back(run.folder);
  temp_dir scratch;
  const std::string dir = scratch.path();
  batch_run r = run_batch_in(dir, args);
  std::vector<std::vector<std::string>> haplotypes = table_rows(r.out);
  std::map<std::string, std::vector<std::string>> summary;
  for (const std::vector<std::string> &row : table_rows(read_file(dir + "/summary.tsv")))
    summary[row[0]] = row;

  int refused = 0;
  for (const console_run &run : runs) {
    SCOPED_TRACE(run.folder);
    ASSERT_EQ(summary.count(run.folder), 1u);
    const std::vector<std::string> &row = summary[run.folder];
    if (run.output.find("Quabb FALSE!") != std::string::npos) {
      EXPECT_EQ(row[1], "refused");
      refused++;
      continue;
    }
    ASSERT_EQ(row[1], "ok");
    EXPECT_EQ(batch_lines(haplotypes, row, run.folder), console_lines(run.output));
  }
  EXPECT_GE(refused, 2);  // case-1000-valid and examples/refused
  EXPECT_EQ(r.status, 1);  // the refused ones make the run fail
}

}  // namespace
