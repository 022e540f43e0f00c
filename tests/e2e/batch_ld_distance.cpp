// --ld-distance: the pair table and summary of a hand-written VCF compared
// entire with tests/e2e/fixtures/ld_distance (two chromosomes, a
// multi-allelic record, a fixed SNP, a SNP without a partner, a missing
// value and a record that cannot be read, which no pair spans), the same
// bytes at any thread count, each pair the window fit's of the same two
// SNPs, and the runs it refuses. POOLEDHAP_REWRITE_FIXTURES=1 writes the
// tables anew.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "batch_run.h"
#include "vcf_files.h"

namespace {

const std::string fixtures = std::string(POOLEDHAP_FIXTURES) + "/ld_distance/";

batch_run run_pairs(temp_dir &dir, std::vector<std::string> args) {
  for (const char *input : {"pools.vcf", "sizes.txt"})
    write_file(dir / input, read_file(fixtures + input));
  std::vector<std::string> all = {"--vcf", "pools.vcf", "--pool-sizes", "sizes.txt"};
  all.insert(all.end(), args.begin(), args.end());
  return run_batch_in(dir.path(), all);
}

TEST(LdDistance, EveryTableOfAHandWrittenVcf) {
  SKIP_WITHOUT_HTSLIB();
  int rewrite = std::getenv("POOLEDHAP_REWRITE_FIXTURES") != nullptr;
  std::string first;
  for (const char *threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    temp_dir dir;
    batch_run r = run_pairs(dir, {"--ld-distance", "150", "--ld", "pairs.tsv", "--summary",
                                  "summary.tsv", "--threads", threads});
    EXPECT_EQ(r.status, 2);  // the record that cannot be read
    const std::pair<std::string, std::string> tables[] = {
        {"pairs.tsv", read_file(dir / "pairs.tsv")},
        {"summary.tsv", without_seconds(read_file(dir / "summary.tsv"))},
        {"err.txt", r.err}};
    for (const auto &table : tables) {
      if (rewrite) write_file(fixtures + table.first, table.second);
      EXPECT_EQ(table.second, read_file(fixtures + table.first)) << table.first;
    }
  }
}

// Adjacent SNPs: the pair fit and the window fit of two SNPs maximise the
// same likelihood (a fixed SNP's NA alike).
TEST(LdDistance, APairIsTheWindowFitOfItsTwoSnps) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  batch_run pairs = run_pairs(dir, {"--ld-distance", "100", "--ld", "pairs.tsv", "--quiet"});
  batch_run windows = run_pairs(dir, {"--window", "2", "--step", "1", "--ld", "windows.tsv",
                                      "-o", "h.tsv", "--quiet"});
  ASSERT_EQ(pairs.status, 2);
  ASSERT_EQ(windows.status, 2);
  std::vector<std::vector<std::string>> p = table_rows(read_file(dir / "pairs.tsv"));
  std::vector<std::vector<std::string>> w = table_rows(read_file(dir / "windows.tsv"));
  int compared = 0;
  for (std::size_t i = 1; i < p.size(); i++)
    for (std::size_t j = 1; j < w.size(); j++) {
      // pos_a, pos_b: columns 6, 7 of the pair table, 6, 7 of the window table
      if (p[i][6] != w[j][6] || p[i][7] != w[j][7]) continue;
      compared++;
      for (int c = 0; c < 4; c++) {  // D, D_prime, r2, se_D
        const std::string &got = p[i][c == 0 ? 9 : c == 1 ? 10 : c + 10], &want = w[j][9 + c];
        if (got == "NA" || want == "NA") {
          EXPECT_EQ(got, want) << p[i][0] << " column " << c;
          continue;
        }
        EXPECT_NEAR(std::stod(got), std::stod(want), 1e-6 * (1.0 + std::fabs(std::stod(want))))
            << p[i][0] << " column " << c;
      }
    }
  EXPECT_EQ(compared, 5);  // no pair and no window spans the unreadable record
}

TEST(LdDistance, RunsItRefuses) {
  struct refusal {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--ld-distance", "100", "--ld", "p.tsv", "--window", "2"}, "leave out --window"},
      {{"--ld-distance", "100"}, "--ld FILE"},
      {{"--ld-distance", "100", "--ld", "p.tsv", "-o", "h.tsv"}, "-o is for windows"},
      {{"--ld-distance", "100", "--ld", "p.tsv", "--method", "maxent"}, "for --method ml"},
      {{"--ld-distance", "0", "--ld", "p.tsv"}, "from 1 to"},
      {{"--ld-distance", "1e4", "--ld", "p.tsv"}, "not '1e4'"},
  };
  for (const refusal &c : cases) {
    temp_dir dir;
    batch_run r = run_pairs(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(access((dir / "p.tsv").c_str(), F_OK), 0);
  }
  // A long table without positions has no distances.
  temp_dir dir;
  write_file(dir / "long.tsv", "pool\tmarker\tfreq\tsize\na\tm1\t0.5\t10\nb\tm1\t0.25\t10\n"
                               "a\tm2\t0.5\t10\nb\tm2\t0.75\t10\n");
  batch_run r = run_batch_in(dir.path(), {"--table", "long.tsv", "--ld-distance", "100", "--ld",
                                          "p.tsv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("needs each site's position"), std::string::npos) << r.err;
  EXPECT_NE(access((dir / "p.tsv").c_str(), F_OK), 0);
}

}  // namespace
