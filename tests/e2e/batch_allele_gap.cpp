// The summary's max_allele_gap against a sum of its own: from the haplotype
// table's frequencies and the drawn counts, the largest difference over the
// loci between the allele frequency the estimate implies and the pools'
// mean allele frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "batch_run.h"

namespace {

// Locus j's allele is character j + 1 of the haplotype column (after its h); the counts are
// integers, so their mean over the pools is exact up to one rounding.
double gap_from_table(const std::vector<std::vector<std::string>> &rows, const std::string &folder,
                      const drawn_data_set &d) {
  double gap = 0.0;
  for (int j = 0; j < d.L; j++) {
    long long copies = 0;
    for (const std::vector<int> &pool : d.counts) copies += pool[j];
    double observed = static_cast<double>(copies) / d.N / (2.0 * d.n);
    double implied = 0.0;
    for (const std::vector<std::string> &row : rows)
      if (row.size() == 5 && row[0] == folder && row[2][j + 1] == '1')
        implied += std::strtod(row[3].c_str(), nullptr);
    gap = std::fmax(gap, std::fabs(implied - observed));
  }
  return gap;
}

TEST(BatchAlleleGap, IsTheLargestDifferenceOfImpliedAndObservedAlleleFrequencies) {
  temp_dir root;
  std::mt19937 rng(23);
  std::vector<drawn_data_set> sets;
  std::vector<std::string> args = {"-q", "--counts", "--max-iterations", "400", "--summary",
                                   "summary.tsv"};
  for (int L : {2, 3, 4}) {
    sets.push_back(draw_data_set(rng, L, 30, 60 + L, 2 * L));
    const drawn_data_set &d = sets.back();
    args.push_back("gap-" + std::to_string(L));
    root.add(args.back(), {{"para.txt", para_text(d.n, d.N, d.L)}, {"real_data.txt", count_text(d)}});
  }
  batch_run r = run_batch_in(root.path(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> haplotypes = table_rows(r.out);
  std::vector<std::vector<std::string>> summary = table_rows(read_file(root / "summary.tsv"));
  ASSERT_EQ(summary.size(), sets.size() + 1);
  ASSERT_EQ(summary[0][5], "max_allele_gap");
  for (std::size_t i = 0; i < sets.size(); i++) {
    const std::vector<std::string> &row = summary[i + 1];
    SCOPED_TRACE(row[0]);
    ASSERT_EQ(row[1], "ok");
    double expected = gap_from_table(haplotypes, row[0], sets[i]);
    EXPECT_GT(expected, 1e-6);  // the refinement leaves a gap to measure
    EXPECT_NEAR(std::strtod(row[5].c_str(), nullptr), expected, 1e-12);
  }
}

}  // namespace
