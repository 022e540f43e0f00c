// Long windows (candidate lists) end to end: every table of a VCF run and
// of a long-table run compared entire with the tables kept in
// tests/e2e/fixtures/long_windows (the VCF's first window flagged as
// unexplained, with its tally), the same bytes at 1, 3 and 15 threads, and
// the widths refused. POOLEDHAP_REWRITE_FIXTURES=1 writes new tables after
// a deliberate change; read the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch_run.h"
#include "vcf_files.h"

namespace {

// Each test passes an option list to run_tables, which copies the kept inputs into a new temporary
// folder, runs the batch program there and returns its five tables and error text as name and text
// pairs. The tests compare those pairs with kept files or with a run at another thread count, or
// read the summary's cells. The usage-error test calls run_batch_in itself, as it needs only the
// status and the message.
const std::string fixtures = std::string(POOLEDHAP_FIXTURES) + "/long_windows/";
// The order matters: run_tables returns the tables in this order with err.txt last, and a test
// below takes the summary as tables[1].
const char *const table_names[] = {"haplotypes", "summary", "windows", "alleles", "ld"};

// A step of 8 under a width of 16 makes neighbouring windows share 8 SNPs.
const std::vector<std::string> vcf_run = {"--vcf", "pools.vcf", "--pool-sizes", "sizes.txt",
                                          "--window", "16", "--step", "8"};
const std::vector<std::string> table_run = {"--table", "long.tsv", "--pool-sizes", "sizes.txt",
                                            "--window", "13"};

// Every table of one run (the summary without its seconds) and the error
// stream, by file name.
std::vector<std::pair<std::string, std::string>> run_tables(std::vector<std::string> args,
                                                            int &status) {
  // A new folder for each call, so no table left by an earlier run can be read as this one's.
  temp_dir dir;
  for (const char *input : {"pools.vcf", "sizes.txt", "long.tsv"})
    write_file(dir / input, read_file(fixtures + input));
  args.insert(args.end(), {"-o", "haplotypes.tsv", "--summary", "summary.tsv", "--alleles",
                           "alleles.tsv", "--ld", "ld.tsv", "--windows", "windows.tsv"});
  batch_run r = run_batch_in(dir.path(), args);
  // The status is handed back unchecked; a caller that cares must test it.
  status = r.status;
  std::vector<std::pair<std::string, std::string>> tables;
  for (const char *table : table_names) {
    std::string text = read_file(dir / (std::string(table) + ".tsv"));
    // Run times differ from run to run, so they are taken out before any comparison of bytes.
    tables.emplace_back(std::string(table) + ".tsv",
                        std::string(table) == "summary" ? without_seconds(text) : text);
  }
  tables.emplace_back("err.txt", r.err);
  return tables;
}

TEST(LongWindows, EveryTableOfAVcfAndALongTable) {
  // The long table comes first, so it is compared even where the VCF case is skipped for want of
  // htslib.
  const std::pair<const char *, std::vector<std::string>> cases[] = {{"table", table_run},
                                                                     {"vcf", vcf_run}};
  int rewrite = std::getenv("POOLEDHAP_REWRITE_FIXTURES") != nullptr;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    if (c.second == vcf_run) SKIP_WITHOUT_HTSLIB();
    int status = -1;
    for (const auto &table : run_tables(c.second, status)) {
      std::string expected = fixtures + c.first + "/" + table.first;
      // When rewriting, the file is written just before it is read back, so the comparison then
      // only shows that the write worked.
      if (rewrite) write_file(expected, table.second);
      EXPECT_EQ(table.second, read_file(expected)) << table.first;
    }
    EXPECT_EQ(status, 0);
  }
}

TEST(LongWindows, TheFlaggedWindowIsSaidAndCounted) {
  SKIP_WITHOUT_HTSLIB();
  int status = -1;
  auto tables = run_tables(vcf_run, status);
  const std::string &summary = tables[1].second, &err = tables.back().second;
  std::vector<std::vector<std::string>> rows = table_rows(summary);
  ASSERT_GE(rows.size(), 3u);
  const std::vector<std::string> &head = rows[0];
  // Columns are found by their heading, so a new or moved column does no harm; -1 marks one not
  // found and must be caught before it is used as an index.
  int method = -1, message = -1, candidates = -1, mass = -1;
  for (std::size_t c = 0; c < head.size(); c++) {
    if (head[c] == "method") method = c;
    if (head[c] == "message") message = c;
    if (head[c] == "candidates") candidates = c;
    if (head[c] == "listed_mass") mass = c;
  }
  ASSERT_TRUE(method >= 0 && message >= 0 && candidates >= 0 && mass >= 0);
  int flagged = 0;
  for (std::size_t r = 1; r < rows.size(); r++) {
    EXPECT_EQ(rows[r][method], "ml-candidates");
    EXPECT_GE(std::atoi(rows[r][candidates].c_str()), 1);
    double listed = std::atof(rows[r][mass].c_str());
    // A cell that is not a number reads as 0 and fails here, as it does for the candidates above.
    EXPECT_TRUE(listed > 0.0 && listed <= 1.0) << listed;
    flagged += rows[r][message].find("the candidate list cannot explain") != std::string::npos;
  }
  ASSERT_GE(flagged, 1);
  // The count in the error text must equal the flagged rows of the summary: 1 gives "1 window
  // whose", 2 gives "2 windows whose".
  EXPECT_NE(err.find(std::to_string(flagged) + " window" + (flagged == 1 ? "" : "s") +
                     " whose candidate list cannot explain the pools' allele frequencies"),
            std::string::npos)
      << err;
}

TEST(LongWindows, SameBytesAtOneThreeAndFifteenThreads) {
  for (const auto &run : {table_run, vcf_run}) {
    if (run == vcf_run) SKIP_WITHOUT_HTSLIB();
    std::vector<std::pair<std::string, std::string>> first;
    for (const char *threads : {"1", "3", "15"}) {
      std::vector<std::string> args = run;
      args.insert(args.end(), {"--threads", threads});
      int status = -1;
      auto tables = run_tables(args, status);
      EXPECT_EQ(status, 0);
      // The run at 1 thread becomes the reference and is compared with itself; the runs at 3 and
      // 15 are the real check, error text included.
      if (first.empty()) first = tables;
      for (std::size_t t = 0; t < tables.size(); t++)
        EXPECT_EQ(tables[t].second, first[t].second) << tables[t].first << " at " << threads;
    }
  }
}

TEST(LongWindows, WidthsBeyondTheMethodsAreUsageErrors) {
  // Each width is one past its limit: 65 over 64, 31 over 30, 13 over 12. Width 13 alone is
  // accepted, as table_run shows, so the last case is refused for --select.
  const std::pair<std::vector<std::string>, const char *> cases[] = {
      {{"--window", "65"}, "--window needs a whole number from 1 to 64"},
      {{"--window", "31", "--method", "maxent"}, "--method maxent takes windows of at most 30 SNPs"},
      {{"--window", "13", "--select", "1"}, "--select is for windows of at most 12 SNPs"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    write_file(dir / "long.tsv", read_file(fixtures + "long.tsv"));
    write_file(dir / "sizes.txt", read_file(fixtures + "sizes.txt"));
    std::vector<std::string> args = {"--table", "long.tsv", "--pool-sizes", "sizes.txt"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    batch_run r = run_batch_in(dir.path(), args);
    EXPECT_EQ(r.status, 2) << c.second;
    EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
  }
}

}  // namespace
