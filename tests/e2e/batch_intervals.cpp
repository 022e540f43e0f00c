// The likelihood fit's intervals through the real program: how often they
// hold a known truth off the fitted family (fixed seeds, thresholds stated
// with each test), and the bootstrap's bytes at any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "batch_run.h"

namespace {

double uniform(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Frequencies proportional to the cube of exponential draws: a few common
// haplotypes, many rare ones, and three- and four-locus terms that no
// distribution of the family (allele and pair terms only) has.
std::vector<double> off_family_truth(std::mt19937_64 &rng, int L) {
  std::vector<double> p(1u << L);
  double total = 0.0;
  for (double &x : p) {
    double e = -std::log(1.0 - uniform(rng));
    x = e * e * e;
    total += x;
  }
  for (double &x : p) x /= total;
  return p;
}

// A folder of N pools of n individuals drawn from p, as allele counts.
std::string counts_folder(const temp_dir &root, const std::string &name, std::mt19937_64 &rng,
                          const std::vector<double> &p, int L, int N, int n) {
  std::string data;
  for (int i = 0; i < N; i++) {
    std::vector<int> count(L, 0);
    for (int c = 0; c < 2 * n; c++) {
      double u = uniform(rng), run = 0.0;
      std::size_t h = 0;
      while (h + 1 < p.size() && (run += p[h]) <= u) h++;
      for (int j = 0; j < L; j++) count[j] += (h >> j) & 1;
    }
    for (int j = 0; j < L; j++) data += std::to_string(count[j]) + (j + 1 < L ? "\t" : "\n");
  }
  std::string para = "pool size    >>" + std::to_string(n) + "\npool number  >>" +
                     std::to_string(N) + "\nloci         >>" + std::to_string(L) + "\n";
  return root.add(name, {{"para.txt", para}, {"real_data.txt", data}});
}

// Rows of a table by folder, each a map from column to cell.
std::map<std::string, std::vector<std::map<std::string, std::string>>> rows_by_folder(
    const std::string &table) {
  std::vector<std::vector<std::string>> rows = table_rows(table);
  std::map<std::string, std::vector<std::map<std::string, std::string>>> out;
  for (std::size_t r = 1; r < rows.size(); r++) {
    std::map<std::string, std::string> row;
    for (std::size_t c = 0; c < rows[r].size() && c < rows[0].size(); c++)
      row[rows[0][c]] = rows[r][c];
    out[row["folder"]].push_back(row);
  }
  return out;
}

double cell(const std::map<std::string, std::string> &row, const char *column) {
  return std::strtod(row.at(column).c_str(), nullptr);
}

double allele_frequency(const std::vector<double> &p, int j) {
  double f = 0.0;
  for (std::size_t h = 0; h < p.size(); h++)
    if ((h >> j) & 1) f += p[h];
  return f;
}

// 40 data sets of 4 loci, 30 pools of 100, each from its own truth off the
// family; --bootstrap 100. The haplotype intervals, conservative by
// construction, hold the truth in 99.0 % of 3,200 cases on 200 such sets
// (tools/coverage.py) and in 99.5 % of the test's 640; it asks for at least
// 97 % (a box of the moments cut at their median gives 90 %). The allele
// intervals (Wilson's, 95 %) must hold 90 to 99 % of 160. Bounded by 60 s of
// CPU time (about 3 s here).
TEST(BatchIntervals, HoldTruthsOffTheFamily) {
  temp_dir root;
  std::mt19937_64 rng(2027);
  const int L = 4, sets = 40;
  std::map<std::string, std::vector<double>> truth;
  std::vector<std::string> args = {"--method", "ml", "--counts", "--bootstrap", "100",
                                   "--seed", "3", "-q", "-o", "h.tsv", "--alleles", "a.tsv"};
  for (int s = 0; s < sets; s++) {
    std::string name = "s" + std::to_string(100 + s);
    truth[name] = off_family_truth(rng, L);
    counts_folder(root, name, rng, truth[name], L, 30, 100);
    args.push_back(name);
  }
  process_setup setup = batch_setup(root.path(), args);
  setup.cpu_seconds = 60;
  batch_run r = run_process(setup);
  ASSERT_EQ(r.status, 0) << r.err;
  int held = 0, all = 0, allele_held = 0, allele_all = 0;
  for (const auto &folder : rows_by_folder(read_file(root / "h.tsv")))
    for (const auto &row : folder.second) {
      double x = truth.at(folder.first)[std::stoi(row.at("index"))];
      held += cell(row, "lower") <= x && x <= cell(row, "upper");
      all++;
    }
  for (const auto &folder : rows_by_folder(read_file(root / "a.tsv")))
    for (const auto &row : folder.second) {
      double x = allele_frequency(truth.at(folder.first), std::stoi(row.at("locus")) - 1);
      allele_held += cell(row, "lower") <= x && x <= cell(row, "upper");
      allele_all++;
    }
  ASSERT_EQ(all, sets << L);
  ASSERT_EQ(allele_all, sets * L);
  double haplotypes = static_cast<double>(held) / all;
  double alleles = static_cast<double>(allele_held) / allele_all;
  EXPECT_GE(haplotypes, 0.97);
  EXPECT_GE(alleles, 0.90);
  EXPECT_LE(alleles, 0.99);
  std::printf("coverage: haplotypes %.3f, alleles %.3f\n", haplotypes, alleles);
}

// A rare allele: 2 loci, the first at frequency 0.006, 20 pools of 25
// individuals (about 6 copies of it in all), 200 data sets. Wilson's 95 %
// interval holds it in about 95 %; a symmetric one around an estimate
// near 0 does not. The test asks for at least 90 %.
TEST(BatchIntervals, RareAllelesHold) {
  temp_dir root;
  std::mt19937_64 rng(11);
  const std::vector<double> truth = {0.594, 0.004, 0.4, 0.002};
  std::vector<std::string> args = {"--method", "ml", "--counts", "-q", "--alleles", "a.tsv",
                                   "-o", "h.tsv"};
  for (int s = 0; s < 200; s++) {
    std::string name = "r" + std::to_string(1000 + s);
    counts_folder(root, name, rng, truth, 2, 20, 25);
    args.push_back(name);
  }
  batch_run r = run_batch_in(root.path(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  int held = 0, all = 0;
  double f = allele_frequency(truth, 0);
  for (const auto &folder : rows_by_folder(read_file(root / "a.tsv")))
    for (const auto &row : folder.second) {
      if (row.at("locus") != "1") continue;
      held += cell(row, "lower") <= f && f <= cell(row, "upper");
      all++;
    }
  ASSERT_EQ(all, 200);
  EXPECT_GE(held, 180) << held << " of 200";
}

// The bootstrap's tables are the same bytes at 1 and 3 threads, for folders
// and for windows, and another seed draws other pools.
TEST(BatchIntervals, BootstrapIsTheSameBytesAtAnyThreadCount) {
  temp_dir root;
  std::mt19937_64 rng(5);
  std::vector<std::string> folders;
  for (int s = 0; s < 6; s++) {
    std::string name = "b" + std::to_string(s);
    counts_folder(root, name, rng, off_family_truth(rng, 3 + s % 3), 3 + s % 3, 12 + s, 40);
    folders.push_back(name);
  }
  write_file(root / "long.tsv",
             read_file(std::string(POOLEDHAP_FIXTURES) + "/window_tables/long.tsv"));
  auto tables = [&](const std::string &threads, const std::string &seed, int windows) {
    std::vector<std::string> args = {"--method", "ml", "--counts", "--bootstrap", "25", "--seed",
                                     seed, "--threads", threads, "-q"};
    if (windows)
      args = {"--table", "long.tsv", "--window", "2", "--step", "1", "--bootstrap", "25",
              "--seed", seed, "--threads", threads, "-q"};
    else
      args.insert(args.end(), folders.begin(), folders.end());
    batch_run r = run_batch_in(root.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  for (int windows : {0, 1}) {
    SCOPED_TRACE(windows ? "windows" : "folders");
    std::string one = tables("1", "7", windows);
    EXPECT_NE(one.find("\tlower\tupper\n"), std::string::npos);
    EXPECT_EQ(tables("3", "7", windows), one);
    EXPECT_NE(tables("3", "8", windows), one);
  }
}

// Above 8 loci the linear programs grow too large: the intervals are NA
// and the summary says why; the estimate is the same as without them.
TEST(BatchIntervals, NoBootstrapAboveEightLoci) {
  temp_dir root;
  std::mt19937_64 rng(9);
  counts_folder(root, "wide", rng, off_family_truth(rng, 9), 9, 20, 30);
  batch_run with = run_batch_in(root.path(), {"--method", "ml", "--counts", "--bootstrap", "3",
                                              "-q", "--summary", "s.tsv", "wide"});
  batch_run without = run_batch_in(root.path(), {"--method", "ml", "--counts", "-q", "wide"});
  ASSERT_EQ(with.status, 0) << with.err;
  std::vector<std::string> lines = split(with.out, '\n');
  ASSERT_EQ(lines.size(), 513u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "\tNA\tNA");
  EXPECT_NE(read_file(root / "s.tsv").find("no bootstrap intervals above 8 loci"),
            std::string::npos);
  std::vector<std::string> plain = split(without.out, '\n');
  EXPECT_EQ(lines[1].substr(0, lines[1].size() - 6), plain[1]);
}

}  // namespace
