// The README's quick start: the pooled-sequencing example (two chromosomes,
// 30 pools of 10 to 100 individuals, depths 2 to 80, missing values,
// multi-allelic sites, indels and FILTER values) gives an estimate for
// every window, and the tally counts what was passed over.
#include <gtest/gtest.h>

#include <string>

#include "batch_run.h"
#include "vcf_files.h"

TEST(PoolSeqExample, EveryWindowOfTheQuickStartIsEstimated) {
  SKIP_WITHOUT_HTSLIB();
  const std::string example = std::string(POOLEDHAP_EXAMPLES_DIR) + "/pool-seq/";
  temp_dir dir;
  batch_run r = run_batch_in(dir.path(), {"--vcf", example + "pools.vcf", "--pool-sizes",
                                          example + "sizes.txt", "--window", "4", "-o",
                                          "haplotypes.tsv", "--summary", "summary.tsv", "--ld",
                                          "pairs.tsv"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> rows = table_rows(read_file(dir / "summary.tsv"));
  ASSERT_GT(rows.size(), 1u);
  int windows = 0;
  for (std::size_t k = 1; k < rows.size(); k++) {
    if (rows[k].size() < 5) continue;
    windows++;
    EXPECT_EQ(rows[k][4], "ok") << rows[k][0];
  }
  EXPECT_EQ(windows, 60);  // 2 x 120 SNPs, 4 a window
  EXPECT_NE(r.err.find(" 30 pools used, 240 biallelic SNPs used,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skipped 10 multi-allelic,"), std::string::npos) << r.err;
}
