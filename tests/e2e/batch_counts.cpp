// --counts reads allele counts: the same tables as the frequencies that the
// README's recipe writes from those counts, and a message naming the pool,
// the locus and the token for anything that is not a count from 0 to 2n.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_run.h"

namespace {

// The README's awk line that turns counts.txt into real_data.txt.
std::string readme_recipe() {
  for (const std::string &line : split(read_file(POOLEDHAP_README), '\n'))
    if (line.compare(0, 9, "awk -v n=") == 0 && line.find("counts.txt") != std::string::npos)
      return line;
  return "";
}

// Replaces what stands between the first "n=" and the next space: "-v n=50 " with n 37 becomes "-v
// n=37 ". The recipe must hold an "n=", which readme_recipe's match makes sure of.
std::string with_pool_size(std::string recipe, int n) {
  std::size_t at = recipe.find("n=") + 2, end = recipe.find(' ', at);
  return recipe.replace(at, end - at, std::to_string(n));
}

// Every data set is written under the same name in two roots, as counts in one and as frequencies
// made by the recipe in the other. The folder name is part of the output, so only equal names let
// the two runs be compared byte for byte.
TEST(BatchCounts, SameTablesAsTheReadmeRecipeForCounts) {
  std::string recipe = readme_recipe();
  ASSERT_FALSE(recipe.empty()) << "no awk recipe for counts in docs/console.md";
  temp_dir counts_root_dir, frequencies_root_dir;
  const std::string counts_root = counts_root_dir.path(), frequencies_root = frequencies_root_dir.path();
  std::mt19937 rng(7);
  const int sizes[] = {37, 50, 143, 100, 29, 211};
  std::vector<std::string> names;
  for (int i = 0; i < 12; i++) {
    // For i = 7 this gives n = 50, L = 3 and N = 13. A count of 1 over 2n is 0.01 for n = 50 but
    // has no finite decimal form for n = 37, so the digits the recipe writes are tested too.
    int n = sizes[i % 6], L = 2 + i % 3, N = 6 + i;
    drawn_data_set d = draw_data_set(rng, L, N, n);
    std::string name = "window-" + std::to_string(10 + i);
    counts_root_dir.add(name, {{"para.txt", para_text(n, N, L)}, {"real_data.txt", count_text(d)}});
    std::string dir = frequencies_root_dir.add(name,
                                  {{"para.txt", para_text(n, N, L)}, {"counts.txt", count_text(d)}});
    process_setup awk_line;
    awk_line.argv = {"sh", "-c", with_pool_size(recipe, n)};
    // The shell runs in the data set's folder, where the recipe finds counts.txt and leaves
    // real_data.txt.
    awk_line.dir = dir;
    awk_line.in = stream::null;
    ASSERT_EQ(run_process(awk_line).status, 0);
    names.push_back(name);
  }
  std::vector<std::string> args = {"--max-iterations", "3000", "--summary", "summary.tsv"};
  args.insert(args.end(), names.begin(), names.end());
  batch_run from_frequencies = run_batch_in(frequencies_root, args);
  args.insert(args.begin(), "--counts");
  batch_run from_counts = run_batch_in(counts_root, args);
  std::string summary_frequencies = read_file(frequencies_root + "/summary.tsv");
  std::string summary_counts = read_file(counts_root + "/summary.tsv");

  EXPECT_EQ(from_counts.out, from_frequencies.out);
  EXPECT_EQ(without_seconds(summary_counts), without_seconds(summary_frequencies));
  EXPECT_EQ(from_counts.status, from_frequencies.status);
  // Two runs that both print nothing would also be equal; a header and one row from each of 12
  // folders already make 13.
  EXPECT_GT(table_rows(from_counts.out).size(), 12u);
}

TEST(BatchCounts, EveryTokenThatIsNotACountIsNamed) {
  struct bad_count {
    const char *data;  // pool size 100, 3 pools, 2 loci
    const char *message;
  };
  // The limit is 2 x 100 = 200, so 201 is the first value above it. 1e2 would be 100 to a
  // floating-point reader, and the twenty nines pass the range of a 64-bit integer; both must be
  // refused with the token quoted as written.
  const bad_count cases[] = {
      {"10 20\n30 12.5\n50 60\n", "real_data.txt: pool 2, locus 2: '12.5' is not an allele count from 0 to 200"},
      {"10 20\n-3 40\n50 60\n", "real_data.txt: pool 2, locus 1: '-3' is not an allele count from 0 to 200"},
      {"10 20\n30 40\n201 60\n", "real_data.txt: pool 3, locus 1: '201' is not an allele count from 0 to 200"},
      {"10 NA\n30 40\n50 60\n", "real_data.txt: pool 1, locus 2: 'NA' is not an allele count from 0 to 200"},
      {"10 20\n30 40\n1e2 60\n", "real_data.txt: pool 3, locus 1: '1e2' is not an allele count from 0 to 200"},
      {"10 20\n30 40\n50\n", "real_data.txt: ends after 5 of the 6 counts (3 pools x 2 loci)"},
      {"10 20\n30 40\n99999999999999999999 60\n",
       "real_data.txt: pool 3, locus 1: '99999999999999999999' is not an allele count from 0 to 200"},
  };
  temp_dir root_dir;
  const std::string root = root_dir.path();
  std::vector<std::string> args = {"--counts", "--summary", "summary.tsv"};
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    std::string name = "case-" + std::to_string(i);
    root_dir.add(name, {{"para.txt", para_text(100, 3, 2)}, {"real_data.txt", cases[i].data}});
    args.push_back(name);
  }
  batch_run r = run_batch_in(root, args);
  std::vector<std::vector<std::string>> rows = table_rows(read_file(root + "/summary.tsv"));
  // One run holds all the cases: a folder in error does not stop those after it, each still gets
  // its summary row, and the run ends with status 1.
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(rows.size(), sizeof cases / sizeof cases[0] + 1);
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    SCOPED_TRACE(cases[i].data);
    EXPECT_EQ(rows[i + 1][1], "error");
    EXPECT_EQ(rows[i + 1].back(), cases[i].message);
    EXPECT_NE(r.err.find("pooledhap-batch: case-" + std::to_string(i) + ": " + cases[i].message + "\n"),
              std::string::npos);
  }
}

TEST(BatchCounts, SignedZeroAndPlusAreCounts) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  root_dir.add("plain", {{"para.txt", para_text(100, 3, 2)}, {"real_data.txt", "0 20\n30 40\n50 60\n"}});
  root_dir.add("signed", {{"para.txt", para_text(100, 3, 2)}, {"real_data.txt", "-0 +20\n30 40\n+50 60\n"}});
  batch_run plain = run_batch_in(root, {"--counts", "--max-iterations", "100", "plain"});
  batch_run signed_ = run_batch_in(root, {"--counts", "--max-iterations", "100", "signed"});
  std::string expected = plain.out;
  // The folder name is the one allowed difference. The loop ends because the replacement does not
  // itself contain "plain".
  for (std::size_t at; (at = expected.find("plain")) != std::string::npos;) expected.replace(at, 5, "signed");
  EXPECT_EQ(signed_.out, expected);
  EXPECT_GT(table_rows(plain.out).size(), 2u);
}

}  // namespace
