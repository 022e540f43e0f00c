// pooledhap-batch --method ml on real folders: what must give the same bytes
// (equal pool sizes, an empty pool, any thread count), what must permute
// (flipped alleles), and every message of its failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "batch_run.h"

namespace {

// Counts as text, one pool a line; "NA" where a row's entry is negative.
std::string rows_text(const std::vector<std::vector<int>> &rows, char separator = '\t') {
  std::string text;
  for (const std::vector<int> &row : rows)
    for (std::size_t j = 0; j < row.size(); j++)
      text += (row[j] < 0 ? std::string("NA") : std::to_string(row[j])) +
              (j + 1 < row.size() ? std::string(1, separator) : "\n");
  return text;
}

struct ml_tables {
  batch_run run;
  std::string haplotypes, ld, summary;
};

ml_tables run_ml(const std::string &root, std::vector<std::string> args) {
  std::vector<std::string> all = {"--quiet", "--method", "ml", "--counts", "-o", "h.tsv",
                                  "--ld", "ld.tsv", "--summary", "s.tsv"};
  all.insert(all.end(), args.begin(), args.end());
  ml_tables t;
  // Each run is a study of its own: the last run's tables (of other
  // folders) are not to be replaced.
  for (const char *table : {"/h.tsv", "/ld.tsv", "/s.tsv"}) std::remove((root + table).c_str());
  t.run = run_batch_in(root, all);
  t.haplotypes = read_file(root + "/h.tsv");
  t.ld = read_file(root + "/ld.tsv");
  t.summary = read_file(root + "/s.tsv");
  return t;
}

// The summary's columns of the estimate (iterations to divergence, the gap
// and the likelihood): seconds and folder-dependent text left out.
std::string estimate_columns(const std::string &summary) {
  std::string kept;
  for (const std::vector<std::string> &row : table_rows(summary))
    if (row.size() >= 10) kept += row[1] + " " + row[2] + " " + row[3] + " " + row[5] + " " + row[8] + "\n";
  return kept;
}

// The tables with the folder column cut off.
std::string without_folder(const std::string &table) {
  std::string kept;
  for (const std::string &line : split(table, '\n')) kept += line.substr(line.find('\t') + 1) + "\n";
  return kept;
}

drawn_data_set sample(unsigned seed, int L, int N, int n) {
  std::mt19937 rng(seed);
  return draw_data_set(rng, L, N, n);
}

TEST(BatchMl, EqualSizesInPoolSizesGiveTheSameBytesAsNone) {
  temp_dir root_dir;
  std::string root = root_dir.path();
  drawn_data_set d = sample(4, 4, 25, 40);
  std::string sizes;
  for (int i = 0; i < d.N; i++) sizes += "40\n";
  root_dir.add("a", {{"para.txt", para_text(40, d.N, 4)}, {"real_data.txt", count_text(d)}});
  root_dir.add("b", {{"para.txt", para_text(40, d.N, 4)}, {"real_data.txt", count_text(d)},
                          {"pool_sizes.txt", sizes}});
  ml_tables a = run_ml(root, {"a"}), b = run_ml(root, {"b"});
  ASSERT_EQ(a.run.status, 0) << a.run.err;
  ASSERT_EQ(b.run.status, 0) << b.run.err;
  EXPECT_EQ(without_folder(a.haplotypes), without_folder(b.haplotypes));
  EXPECT_EQ(without_folder(a.ld), without_folder(b.ld));
  EXPECT_EQ(estimate_columns(a.summary), estimate_columns(b.summary));
  // with sizes that differ the summary shows no one pool size
  std::string mixed;
  for (int i = 0; i < d.N; i++) mixed += i == 3 ? "60\n" : "40\n";
  root_dir.add("c", {{"para.txt", para_text(40, d.N, 4)}, {"real_data.txt", count_text(d)},
                     {"pool_sizes.txt", mixed}});
  ml_tables c = run_ml(root, {"a", "b", "c"});
  std::vector<std::vector<std::string>> rows = table_rows(c.summary);
  std::size_t column = std::find(rows[0].begin(), rows[0].end(), "pool_size") - rows[0].begin();
  ASSERT_LT(column, rows[0].size());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][column], "40");
  EXPECT_EQ(rows[2][column], "40");
  EXPECT_EQ(rows[3][column], "NA");
  // maxent takes them too while they equal para.txt's size
  batch_run maxent = run_batch_in(root, {"--quiet", "--counts", "--max-iterations", "200", "b"});
  EXPECT_EQ(maxent.err.find("pool_sizes.txt"), std::string::npos) << maxent.err;
}

// The rows with an empty line of tabs (no value at all) before row `at`.
std::string with_tab_row(const std::string &text, int at) {
  std::size_t place = 0;
  for (int line = 0; line < at; line++) place = text.find('\n', place) + 1;
  return text.substr(0, place) + "\t\t\t\n" + text.substr(place);
}

// Pool sizes 20, 21, ... with `extra` (a pool of no data) put in at `at`.
std::string sizes_text(int N, int at, int extra) {
  std::string text;
  for (int i = 0, k = 0; i < N + (at >= 0); i++)
    text += std::to_string(i == at ? extra : 20 + k++) + "\n";
  return text;
}

// A pool whose every value is missing (NA, or empty fields of a tab-split
// row) is no pool at all, whatever its size.
TEST(BatchMl, APoolWithNothingObservedIsThePoolLeftOut) {
  temp_dir root_dir;
  std::string root = root_dir.path();
  drawn_data_set d = sample(9, 4, 24, 30);
  std::vector<std::vector<int>> rows = d.counts;
  for (std::vector<int> &row : rows)
    for (int &c : row) c = c * 2 / 3;  // fits pools of 20 and more
  rows[3][1] = -1;  // one missing value, kept in all three
  std::vector<std::vector<int>> with_na = rows;
  with_na.insert(with_na.begin() + 7, std::vector<int>(4, -1));
  root_dir.add("without", {{"para.txt", para_text(30, d.N, 4)}, {"real_data.txt", rows_text(rows)},
                                {"pool_sizes.txt", sizes_text(d.N, -1, 0)}});
  root_dir.add("na", {{"para.txt", para_text(30, d.N + 1, 4)}, {"real_data.txt", rows_text(with_na)},
                           {"pool_sizes.txt", sizes_text(d.N, 7, 99)}});
  root_dir.add("tabs", {{"para.txt", para_text(30, d.N + 1, 4)},
                             {"real_data.txt", with_tab_row(rows_text(rows), 12)},
                             {"pool_sizes.txt", sizes_text(d.N, 12, 5)}});
  ml_tables a = run_ml(root, {"without"}), b = run_ml(root, {"na"}), c = run_ml(root, {"tabs"});
  ASSERT_EQ(a.run.status, 0) << a.run.err;
  ASSERT_EQ(b.run.status, 0) << b.run.err;
  ASSERT_EQ(c.run.status, 0) << c.run.err << read_file(root + "/tabs/real_data.txt");
  for (const ml_tables *other : {&b, &c}) {
    EXPECT_EQ(without_folder(a.haplotypes), without_folder(other->haplotypes));
    EXPECT_EQ(without_folder(a.ld), without_folder(other->ld));
    EXPECT_EQ(estimate_columns(a.summary), estimate_columns(other->summary));
  }
}

// 30 pools of 50 from a truth with every haplotype present, so the fit lies
// inside the family where its standard errors hold.
drawn_data_set every_haplotype_present() {
  const double p[8] = {0.3, 0.05, 0.1, 0.2, 0.1, 0.05, 0.08, 0.12};
  std::mt19937 rng(21);
  drawn_data_set d{50, 30, 3, {}};
  for (int i = 0; i < d.N; i++) {
    std::vector<int> row(3, 0);
    for (int copy = 0; copy < 2 * d.n; copy++) {
      double u = uniform01(rng), run = 0.0;
      int h = 0;
      while (h < 7 && u >= (run += p[h])) h++;
      for (int j = 0; j < 3; j++) row[j] += (h >> j) & 1;
    }
    d.counts.push_back(row);
  }
  return d;
}

// A locus without a single value is said so, and the rest is estimated.
TEST(BatchMl, ALocusWithNoValueIsNamed) {
  temp_dir root_dir;
  std::string root = root_dir.path();
  drawn_data_set d = sample(12, 3, 20, 25);
  std::vector<std::vector<int>> rows = d.counts;
  for (std::vector<int> &row : rows) row[1] = -1;
  root_dir.add("gap", {{"para.txt", para_text(25, d.N, 3)}, {"real_data.txt", rows_text(rows)}});
  ml_tables t = run_ml(root, {"gap"});
  EXPECT_EQ(t.run.status, 0) << t.run.err;
  std::string message = "no pool has a value at locus 2: its allele is taken as 1/2, independent of the others";
  EXPECT_NE(t.run.err.find("gap: " + message + "\n"), std::string::npos) << t.run.err;
  std::vector<std::vector<std::string>> summary = table_rows(t.summary);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[1][1], "ok");
  EXPECT_EQ(summary[1].back(), message);
}

// Writing the other allele of locus 2 as allele 1 maps haplotype h to
// h ^ 2 and D of its pairs to -D: exactly for the plain maximum; with the
// prior, which is on the exponents of allele 1 as written, within a small
// share of each standard error (the prior's pull is far below the noise).
TEST(BatchMl, FlippingALocusPermutesTheEstimate) {
  temp_dir root_dir;
  std::string root = root_dir.path();
  drawn_data_set d = every_haplotype_present();
  drawn_data_set flipped = d;
  for (std::vector<int> &row : flipped.counts) row[1] = 2 * d.n - row[1];
  root_dir.add("a", {{"para.txt", para_text(50, d.N, 3)}, {"real_data.txt", count_text(d)}});
  root_dir.add("b", {{"para.txt", para_text(50, d.N, 3)}, {"real_data.txt", count_text(flipped)}});
  struct prior_case {
    std::vector<std::string> option;
    double share;  // of the se, beyond 1e-6
  };
  for (const prior_case &c : {prior_case{{"--prior-sd", "inf"}, 0.0}, prior_case{{}, 0.05}}) {
    SCOPED_TRACE(c.option.empty() ? "default prior" : "no prior");
    std::vector<std::string> args_a = c.option, args_b = c.option;
    args_a.push_back("a");
    args_b.push_back("b");
    ml_tables a = run_ml(root, args_a), b = run_ml(root, args_b);
    ASSERT_EQ(a.run.status, 0) << a.run.err;
    ASSERT_EQ(b.run.status, 0) << b.run.err;
    std::vector<std::vector<std::string>> ha = table_rows(a.haplotypes), hb = table_rows(b.haplotypes);
    ASSERT_EQ(ha.size(), 9u);
    ASSERT_EQ(hb.size(), 9u);
    for (int h = 0; h < 8; h++) {
      double pa = std::strtod(ha[1 + h][3].c_str(), nullptr);
      double pb = std::strtod(hb[1 + (h ^ 2)][3].c_str(), nullptr);
      double sa = std::strtod(ha[1 + h][4].c_str(), nullptr);
      double sb = std::strtod(hb[1 + (h ^ 2)][4].c_str(), nullptr);
      EXPECT_NEAR(pa, pb, 1e-6 + c.share * sa) << h;
      EXPECT_NEAR(sa, sb, 1e-5 + (1e-3 + c.share) * sa) << h;
    }
    std::vector<std::vector<std::string>> la = table_rows(a.ld), lb = table_rows(b.ld);
    ASSERT_EQ(la.size(), 4u);
    for (int r = 1; r < 4; r++) {
      double sign = la[r][1] == "2" || la[r][2] == "2" ? -1.0 : 1.0;
      double se = std::strtod(la[r][6].c_str(), nullptr);
      for (int c3 : {3, 4}) {
        EXPECT_NEAR(std::strtod(la[r][c3].c_str(), nullptr),
                    sign * std::strtod(lb[r][c3].c_str(), nullptr), 1e-6 + c.share * se);
      }
      EXPECT_NEAR(std::strtod(la[r][5].c_str(), nullptr), std::strtod(lb[r][5].c_str(), nullptr),
                  1e-6 + c.share * se);
      EXPECT_NEAR(se, std::strtod(lb[r][6].c_str(), nullptr), 1e-6 + c.share * se);
    }
  }
}

TEST(BatchMl, SameBytesForAnyThreadCount) {
  temp_dir root_dir;
  std::string root = root_dir.path();
  std::vector<std::string> names;
  for (int k = 0; k < 3; k++) {
    drawn_data_set d = sample(30 + k, 3 + 4 * k, 40, 60);
    names.push_back("set" + std::to_string(k));
    root_dir.add(names.back(), {{"para.txt", para_text(60, d.N, d.L)}, {"real_data.txt", count_text(d)}});
  }
  std::vector<ml_tables> runs;
  for (const char *threads : {"1", "2", "3"}) {
    std::vector<std::string> args = {"--threads", threads};
    args.insert(args.end(), names.begin(), names.end());
    runs.push_back(run_ml(root, args));
    ASSERT_EQ(runs.back().run.status, 0) << runs.back().run.err;
  }
  runs.push_back(run_ml(root, {"--threads", "4", "set2"}));  // threads inside one fit
  ml_tables alone = run_ml(root, {"--threads", "1", "set2"});
  for (std::size_t r = 1; r < 3; r++) {
    EXPECT_EQ(runs[r].haplotypes, runs[0].haplotypes);
    EXPECT_EQ(runs[r].ld, runs[0].ld);
    EXPECT_EQ(without_seconds(runs[r].summary), without_seconds(runs[0].summary));
  }
  EXPECT_EQ(runs[3].haplotypes, alone.haplotypes);
}

// Every way the folder can fail gives its own message, in the summary and on
// the error stream, and the other folders still run.
TEST(BatchMl, FailurePathsGiveTheirMessages) {
  temp_dir root_dir;
  std::string root = root_dir.path();
  drawn_data_set d = sample(2, 3, 6, 10);
  std::string counts = count_text(d), para = para_text(10, 6, 3);
  std::vector<std::vector<int>> rows = d.counts;
  rows[1][2] = -1;
  std::string with_na = rows_text(rows);
  rows[1][2] = 21;
  std::string too_big = rows_text(rows);
  struct failing_folder {
    const char *name;
    std::vector<std::string> method;
    file_set files;
    const char *message;
  };
  std::vector<failing_folder> cases = {
      {"sizes-word", {"ml"}, {{"real_data.txt", counts}, {"pool_sizes.txt", "10\n10\nten\n10\n10\n10\n"}},
       "pool_sizes.txt: pool 3: 'ten' is not a pool size from 1 to 1073741823"},
      {"sizes-zero", {"ml"}, {{"real_data.txt", counts}, {"pool_sizes.txt", "10 10 0 10 10 10\n"}},
       "pool_sizes.txt: pool 3: '0' is not a pool size from 1 to 1073741823"},
      {"sizes-short", {"ml"}, {{"real_data.txt", counts}, {"pool_sizes.txt", "10\n10\n"}},
       "pool_sizes.txt: ends after 2 of the 6 pool sizes"},
      {"sizes-long", {"ml"}, {{"real_data.txt", counts}, {"pool_sizes.txt", "10 10 10 10 10 10 10\n"}},
       "pool_sizes.txt: holds more than the 6 pool sizes of para.txt"},
      {"count-above", {"ml"}, {{"real_data.txt", too_big}},
       "real_data.txt: pool 2, locus 3: '21' is not an allele count from 0 to 20"},
      {"count-short", {"ml"}, {{"real_data.txt", "1 2 3\n"}},
       "real_data.txt: ends after 3 of the 18 counts (6 pools x 3 loci)"},
      {"unequal", {"maxent"}, {{"real_data.txt", counts}, {"pool_sizes.txt", "10 10 10 12 10 10\n"}},
       "pool_sizes.txt: pool 4 has 12 individuals, not the 10 of para.txt; --method maxent takes "
       "one pool size for all pools: use --method ml"},
      {"missing", {"maxent"}, {{"real_data.txt", with_na}},
       "real_data.txt: pool 2, locus 3: 'NA' is not an allele count from 0 to 20"},
  };
  for (const failing_folder &c : cases) {
    SCOPED_TRACE(c.name);
    file_set files = c.files;
    files["para.txt"] = para;
    root_dir.add(c.name, files);
    std::remove((root + "/s.tsv").c_str());  // the last case's, of another folder
    batch_run r = run_batch_in(root, {"--quiet", "--counts", "--method", c.method[0], "--summary",
                                      "s.tsv", c.name});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(c.name) + ": " + c.message + "\n"), std::string::npos) << r.err;
    std::vector<std::vector<std::string>> summary = table_rows(read_file(root + "/s.tsv"));
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[1][1], "error");
    EXPECT_EQ(summary[1].back(), c.message);
    EXPECT_EQ(summary[1][7], c.method[0]);
  }
  root_dir.add("dir-sizes", {{"para.txt", para}, {"real_data.txt", counts}});
  mkdir((root + "/dir-sizes/pool_sizes.txt").c_str(), 0755);
  batch_run r = run_batch_in(root, {"--quiet", "--counts", "--method", "ml", "dir-sizes"});
  EXPECT_NE(r.err.find("dir-sizes: pool_sizes.txt is a directory, not a file\n"), std::string::npos) << r.err;
  batch_run usage = run_batch_in(root, {"--method", "em", "dir-sizes"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--method needs ml or maxent, not 'em'"), std::string::npos) << usage.err;
}

}  // namespace

namespace {

// Seven pools of 10 at four loci whose maximum lies at the family's edge.
const std::vector<std::vector<int>> edge_rows = {{12, 7, 14, 15}, {12, 5, 15, 16}, {12, 7, 9, 17},
                                                 {11, 6, 12, 17}, {10, 6, 12, 16}, {10, 6, 8, 20},
                                                 {8, 4, 11, 16}};

}  // namespace

// The summary tells how the fit stopped: converged at the edge's maximum
// with --prior-sd inf, and at the prior's point (a lower log-likelihood,
// -23.84) by default; a capped fit says so with its gradient in the message
// and on the error stream.
TEST(BatchMl, TheStopIsTold) {
  temp_dir root_dir;
  std::string root = root_dir.path();
  root_dir.add("edge", {{"para.txt", para_text(10, 7, 4)}, {"real_data.txt", rows_text(edge_rows)}});
  ml_tables plain = run_ml(root, {"--prior-sd", "inf", "edge"});
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;
  std::vector<std::vector<std::string>> rows = table_rows(plain.summary);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "ok");
  EXPECT_EQ(rows[1][3], "converged");
  EXPECT_GE(std::stod(rows[1][8]), -22.93);
  ml_tables prior = run_ml(root, {"edge"});
  rows = table_rows(prior.summary);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][3], "converged");
  EXPECT_NEAR(std::stod(rows[1][8]), -23.84, 0.01);
  // --select reaches the fit: the selected point gives up likelihood, at most D.
  double at_prior = std::stod(rows[1][8]);
  ml_tables selected = run_ml(root, {"--select", "1", "edge"});
  rows = table_rows(selected.summary);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(std::stod(rows[1][8]), at_prior - 0.05);
  EXPECT_GE(std::stod(rows[1][8]), at_prior - 1.0);
  ml_tables capped = run_ml(root, {"--max-iterations", "2", "edge"});
  rows = table_rows(capped.summary);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][3], "cap");
  std::string told = "likelihood fit stopped without converging after 2 iterations (largest "
                     "projected gradient ";
  EXPECT_EQ(rows[1].back().substr(0, told.size()), told);
  EXPECT_NE(capped.run.err.find("edge: " + told), std::string::npos) << capped.run.err;
}

namespace {

// Two loci in full repulsion (f1 + f2 = 1 in every pool): the plain maximum lies
// where h00 and h11 vanish, with exponents at their bound of -40 and +40.
// Held there, the fit ends converged in a few steps; an exponent at -40
// left free stalls it instead.
TEST(BatchMl, ExponentsAtTheirBoundAreHeldAndTheFitConverges) {
  temp_dir root;
  root.add("repulsion", {{"para.txt", para_text(10, 6, 2)},
                         {"real_data.txt", "0.3 0.7\n0.6 0.4\n0.45 0.55\n0.2 0.8\n0.5 0.5\n0.65 0.35\n"}});
  // The plain maximum: a prior would keep the exponents off their bound.
  batch_run r = run_batch_in(root.path(), {"-q", "--method", "ml", "--prior-sd", "inf", "--summary",
                                          "s.tsv", "repulsion"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> summary = table_rows(read_file(root / "s.tsv"));
  ASSERT_GE(summary.size(), 2u);
  EXPECT_EQ(summary[1][3], "converged") << summary[1][2] << " iterations";
  EXPECT_LE(std::atoi(summary[1][2].c_str()), 20);
  for (const std::vector<std::string> &row : table_rows(r.out))
    if (row.size() > 3 && (row[2] == "h00" || row[2] == "h11")) {
      EXPECT_LT(std::strtod(row[3].c_str(), nullptr), 1e-8) << row[2];
    }
}

}  // namespace
