// The tables as users read them: a window table's first columns name the
// window, its chromosome and positions; the pair table carries both
// positions and their distance; a fixed locus gives the same pair row
// whichever allele is fixed, and no table holds an infinity; a table named
// .gz is BGZF, which zcat reads and tabix indexes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "batch.h"
#include "batch_run.h"

namespace {

const std::string fixture = std::string(POOLEDHAP_FIXTURES) + "/window_columns";
const char *const table_names[] = {"haplotypes", "summary", "ld", "alleles", "windows"};
const char *const table_options[] = {"-o", "--summary", "--ld", "--alleles", "--windows"};

// The five tables of a run of the fixture's long table (maxent, whose
// numbers are the console tool's), named NAME.tsv plus suffix.
batch_run run_fixture(const temp_dir &root, const std::string &suffix) {
  write_file(root / "long.tsv", read_file(fixture + "/long.tsv"));
  std::vector<std::string> args = {"--table", "long.tsv", "--window", "2", "--step", "1",
                                   "--method", "maxent"};
  for (int t = 0; t < 5; t++) args.insert(args.end(), {table_options[t], table_names[t] + suffix});
  return run_batch_in(root.path(), args);
}

int on_path(const std::string &program) {
  process_setup setup;
  setup.argv = {"sh", "-c", "command -v " + program};
  return run_process(setup).status == 0;
}

process_result run_in(const std::string &dir, const std::vector<std::string> &argv) {
  process_setup setup;
  setup.argv = argv;
  setup.dir = dir;
  setup.in = stream::null;
  return run_process(setup);
}

// Every field of every table a run wrote, checked for what no table may hold.
void expect_only_finite_numbers(const std::string &table, const std::string &name) {
  for (const std::vector<std::string> &row : table_rows(table))
    for (const std::string &cell : row)
      EXPECT_TRUE(cell.find("Inf") == std::string::npos && cell.find("inf") == std::string::npos &&
                  cell.find("NaN") == std::string::npos && cell.find("nan") == std::string::npos)
          << name << ": " << cell;
}

TEST(BatchTables, WindowTablesOfAHandWrittenLongTable) {
  temp_dir root;
  batch_run r = run_fixture(root, ".tsv");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *name : table_names) {
    SCOPED_TRACE(name);
    std::string got = read_file(root / (std::string(name) + ".tsv"));
    std::string want = read_file(fixture + "/" + name + ".tsv");
    EXPECT_EQ(without_seconds(got), without_seconds(want));
  }
}

#ifdef POOLEDHAP_HAVE_HTSLIB
// tabix comes with htslib's tools (Debian: tabix); tests/ci installs it.
TEST(BatchTables, CompressedTablesReadWithZcatAndIndexWithTabix) {
  if (!on_path("tabix") || !on_path("zcat")) GTEST_SKIP() << "tabix or zcat is not installed";
  temp_dir root;
  batch_run plain = run_fixture(root, ".tsv");
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (int round = 0; round < 2; round++) {  // the second replaces the first's tables
    SCOPED_TRACE(round);
    batch_run r = run_fixture(root, ".tsv.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : table_names) {
      // The indexes of the first round's tables went with them.
      for (const char *index : {".tsv.gz.tbi", ".tsv.gz.csi"})
        EXPECT_EQ(access((root / (std::string(name) + index)).c_str(), F_OK), -1) << index;
    }
    for (const char *name : table_names) {
      SCOPED_TRACE(name);
      std::string gz = std::string(name) + ".tsv.gz";
      EXPECT_EQ(read_file(root / gz).compare(0, 4, "\x1f\x8b\x08\x04"), 0) << "a BGZF header";
      process_result text = run_in(root.path(), {"zcat", gz});
      EXPECT_EQ(text.status, 0) << text.err;
      EXPECT_EQ(without_seconds(text.out),
                without_seconds(read_file(root / (std::string(name) + ".tsv"))));
      process_result index = run_in(root.path(), {"tabix", "-f", "-S1", "-s2", "-b3", "-e4", gz});
      EXPECT_EQ(index.status, 0) << index.err;
      // The second window, chr7:250-400, alone overlaps 300-400.
      process_result query = run_in(root.path(), {"tabix", gz, "chr7:300-400"});
      EXPECT_EQ(query.status, 0) << query.err;
      std::vector<std::string> lines = split(query.out, '\n');
      EXPECT_FALSE(lines.empty());
      for (const std::string &line : lines) EXPECT_EQ(line.compare(0, 13, "chr7:250-400\t"), 0) << line;
      process_result csi = run_in(root.path(), {"tabix", "-f", "-C", "-S1", "-s2", "-b3", "-e4", gz});
      EXPECT_EQ(csi.status, 0) << csi.err;
    }
  }
}

// A file under an index's name beside a .gz table is an input of the run
// (pool sizes, a VCF): replacing the table leaves it, and so does a first
// run; only a real index goes with the table it belonged to.
TEST(BatchTables, AReplacedCompressedTableLeavesAnInputUnderAnIndexName) {
  const std::string vcf =
      "##fileformat=VCFv4.2\n##contig=<ID=chr7,length=1000>\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP1\tP2\tP3\tP4\tP5\n"
      "chr7\t100\trs1\tA\tG\t.\tPASS\t.\tAD\t17,3\t15,5\t18,2\t14,6\t16,4\n"
      "chr7\t250\trs2\tC\tT\t.\tPASS\t.\tAD\t8,12\t6,14\t11,9\t5,15\t9,11\n"
      "chr7\t400\trs3\tG\tA\t.\tPASS\t.\tAD\t13,7\t11,9\t16,4\t10,10\t12,8\n";
  const std::string sizes = "P1\t10\nP2\t10\nP3\t10\nP4\t10\nP5\t10\n";
  struct input_case {
    const char *index;    // the input's name
    std::string content;  // as written
    std::vector<std::string> args;
  };
  const std::vector<input_case> cases = {
      {"out.tsv.gz.tbi", sizes,
       {"--table", "long.tsv", "--window", "2", "--pool-sizes", "out.tsv.gz.tbi", "-o", "out.tsv.gz"}},
      {"out.tsv.gz.csi", vcf,
       {"--vcf", "out.tsv.gz.csi", "--pool-sizes", "sizes.txt", "--window", "2", "-o", "out.tsv.gz"}},
  };
  for (const input_case &c : cases) {
    SCOPED_TRACE(c.index);
    temp_dir root;
    write_file(root / "long.tsv", read_file(fixture + "/long.tsv"));
    write_file(root / "sizes.txt", sizes);
    write_file(root / c.index, c.content);
    for (int round = 0; round < 2; round++) {  // the second replaces the first's table
      batch_run r = run_batch_in(root.path(), c.args);
      EXPECT_EQ(r.status, 0) << round << ": " << r.err;
      EXPECT_EQ(read_file(root / c.index), c.content) << round;
    }
  }
}

// A folder table under a .gz name is read back through the compression
// when the next run checks which folders it holds.
TEST(BatchTables, CompressedFolderTableIsReplacedByTheSameRunAndGuardedAgainstOthers) {
  temp_dir root;
  std::mt19937 rng(5);
  drawn_data_set d = draw_data_set(rng, 2, 20, 30);
  for (const char *name : {"a", "b"})
    root.add(name, {{"para.txt", para_text(d.n, d.N, d.L)}, {"real_data.txt", count_text(d)}});
  std::vector<std::string> both = {"--counts", "-q", "-o", "h.tsv.gz", "a", "b"};
  batch_run first = run_batch_in(root.path(), both);
  batch_run again = run_batch_in(root.path(), both);
  batch_run fewer = run_batch_in(root.path(), {"--counts", "-q", "-o", "h.tsv.gz", "a"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(fewer.status, 2);
  EXPECT_NE(fewer.err.find("h.tsv.gz holds rows of folder b"), std::string::npos) << fewer.err;
}
#endif

// A number that is no measurement is written NA in every table; a finite
// one with the digits that read back to it.
TEST(BatchTables, NumbersThatAreNotFiniteAreWrittenNa) {
  const std::pair<double, const char *> cases[] = {
      {INFINITY, "NA"}, {-INFINITY, "NA"}, {NAN, "NA"}, {0.1, "0.10000000000000001"},
      {-1e308, "-1e+308"}};
  for (const auto &c : cases) {
    char text[64];
    format_number(text, sizeof text, c.first);
    EXPECT_STREQ(text, c.second) << c.first;
  }
}

// Data in which locus 2 is fixed, at 0 in one copy and at 1 in the other:
// its pairs give D 0 and D', r2 and se_D NA in both, for folders and for
// windows; the other pair's D' lies within [-1, 1].
TEST(BatchTables, FixedLocusAtZeroAndAtOneGiveTheSameLdRow) {
  const double values[6][3] = {{0.2, 0, 0.5},  {0.3, 0, 0.4},  {0.25, 0, 0.6},
                               {0.1, 0, 0.3},  {0.35, 0, 0.55}, {0.2, 0, 0.45}};
  temp_dir root;
  std::string table = "pool\tmarker\tchrom\tpos\tfreq\n";
  for (int fixed = 0; fixed < 2; fixed++) {
    std::string data;
    for (int i = 0; i < 6; i++)
      for (int j = 0; j < 3; j++) {
        double x = j == 1 ? fixed : values[i][j];
        data += std::to_string(x) + (j < 2 ? "\t" : "\n");
        table += "P" + std::to_string(i + 1) + "\tm" + std::to_string(3 * fixed + j + 1) + "\tchr" +
                 std::to_string(fixed + 1) + "\t" + std::to_string(100 * (j + 1)) + "\t" +
                 std::to_string(x) + "\n";
      }
    root.add("fixed" + std::to_string(fixed), {{"para.txt", para_text(50, 6, 3)}, {"real_data.txt", data}});
  }
  std::string sizes;
  for (int i = 0; i < 6; i++) sizes += "P" + std::to_string(i + 1) + "\t50\n";
  write_file(root / "long.tsv", table);
  write_file(root / "sizes.txt", sizes);
  batch_run folders = run_batch_in(root.path(), {"--method", "ml", "-q", "--ld", "ld.tsv",
                                                 "--alleles", "a.tsv", "fixed0", "fixed1"});
  std::string folder_ld = read_file(root / "ld.tsv"), folder_alleles = read_file(root / "a.tsv");
  batch_run windows = run_batch_in(root.path(), {"--table", "long.tsv", "--pool-sizes", "sizes.txt",
                                                 "--window", "3", "-q", "--ld", "ldw.tsv",
                                                 "--alleles", "aw.tsv", "--summary", "s.tsv"});
  std::string window_ld = read_file(root / "ldw.tsv");
  ASSERT_EQ(folders.status, 0) << folders.err;
  ASSERT_EQ(windows.status, 0) << windows.err;
  std::vector<std::vector<std::string>> rows = table_rows(folder_ld);
  ASSERT_EQ(rows.size(), 7u);
  for (int fixed = 0; fixed < 2; fixed++) {
    SCOPED_TRACE(fixed);
    const std::vector<std::string> *pair[3] = {&rows[1 + 3 * fixed], &rows[2 + 3 * fixed],
                                               &rows[3 + 3 * fixed]};
    for (int p : {0, 2})
      EXPECT_EQ(std::vector<std::string>(pair[p]->begin() + 3, pair[p]->end()),
                (std::vector<std::string>{"0", "NA", "NA", "NA"}));
    double d_prime = std::strtod((*pair[1])[4].c_str(), nullptr);
    EXPECT_TRUE(d_prime >= -1 && d_prime <= 1) << (*pair[1])[4];
  }
  std::vector<std::vector<std::string>> window_rows = table_rows(window_ld);
  ASSERT_EQ(window_rows.size(), 7u);
  EXPECT_EQ(window_rows[1], (std::vector<std::string>{"chr1:100-300", "chr1", "100", "300", "1",
                                                      "2", "100", "200", "100", "0", "NA", "NA",
                                                      "NA"}));
  EXPECT_EQ(std::vector<std::string>(window_rows[4].begin() + 4, window_rows[4].end()),
            std::vector<std::string>(window_rows[1].begin() + 4, window_rows[1].end()));
  for (const std::string &t : {folders.out, folder_ld, folder_alleles, windows.out, window_ld,
                               read_file(root / "aw.tsv"), read_file(root / "s.tsv")})
    expect_only_finite_numbers(t, t.substr(0, t.find('\n')));
}

#ifdef POOLEDHAP_HAVE_HTSLIB
// The same from read depths in a VCF (AD), with pools of different sizes:
// a SNP whose reads all carry REF in every pool, and one whose reads all
// carry ALT.
TEST(BatchTables, FixedLocusFromReadDepthsGivesTheFixedRow) {
  const int alt[6][3] = {{12, 0, 30}, {20, 0, 21}, {15, 0, 36}, {7, 0, 18}, {25, 0, 33}, {11, 0, 27}};
  std::string vcf =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n##contig=<ID=chr2>\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP1\tP2\tP3\tP4\tP5\tP6\n";
  for (int fixed = 0; fixed < 2; fixed++)
    for (int j = 0; j < 3; j++) {
      vcf += "chr" + std::to_string(fixed + 1) + "\t" + std::to_string(100 * (j + 1)) +
             "\t.\tA\tG\t.\tPASS\t.\tAD";
      for (int i = 0; i < 6; i++) {
        int depth = 60, a = j == 1 && fixed ? depth : alt[i][j];
        vcf += "\t" + std::to_string(depth - a) + "," + std::to_string(a);
      }
      vcf += "\n";
    }
  std::string sizes;
  for (int i = 0; i < 6; i++) sizes += "P" + std::to_string(i + 1) + "\t" + std::to_string(30 + 10 * i) + "\n";
  temp_dir root;
  write_file(root / "p.vcf", vcf);
  write_file(root / "sizes.txt", sizes);
  batch_run r = run_batch_in(root.path(), {"--vcf", "p.vcf", "--pool-sizes", "sizes.txt",
                                           "--window", "3", "-q", "--ld", "ld.tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> rows = table_rows(read_file(root / "ld.tsv"));
  ASSERT_EQ(rows.size(), 7u);
  for (int row : {1, 3, 4, 6})
    EXPECT_EQ(std::vector<std::string>(rows[row].begin() + 9, rows[row].end()),
              (std::vector<std::string>{"0", "NA", "NA", "NA"}))
        << rows[row][0] << " pair " << rows[row][4] << "-" << rows[row][5];
}
#endif

// The rule itself, at the edges the fitted frequencies reach.
TEST(BatchTables, LinkageFromFrequencies) {
  struct ld_case {
    const char *name;
    double pab, fa, fb;
    double D, d_prime, r2;  // NaN: not a number expected
  };
  const double nan = NAN, m = fixed_allele_margin;
  const ld_case cases[] = {
      {"independent", 0.12, 0.3, 0.4, 0.0, 0.0, 0.0},
      {"complete, D' 1", 0.3, 0.3, 0.3, 0.21, 1.0, 1.0},
      {"fixed at 0", 0.0, 0.0, 0.4, 0.0, nan, nan},
      {"fixed at 1", 0.4, 1.0, 0.4, 0.0, nan, nan},
      {"within the margin of 0", m / 4, m / 2, 0.4, 0.0, nan, nan},
      {"within the margin of 1", 0.4 - m / 4, 1 - m / 2, 0.4, 0.0, nan, nan},
      {"the second locus fixed", 0.2, 0.3, 1.0, 0.0, nan, nan},
      {"no value (NaN) stays NaN", nan, nan, 0.4, nan, nan, nan},
  };
  for (const ld_case &c : cases) {
    SCOPED_TRACE(c.name);
    ld_values v = ld_from_frequencies(c.pab, c.fa, c.fb);
    for (auto [got, want] : {std::pair<double, double>{v.D, c.D}, {v.d_prime, c.d_prime}, {v.r2, c.r2}}) {
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << got;
      else
        EXPECT_NEAR(got, want, 1e-12);
    }
  }
  // D' and r2 stay within their ranges when rounding carries D past its
  // largest value: P_ab = f_a = f_b, the loci always together.
  for (double f = 0.01; f < 1; f += 0.0137) {
    ld_values v = ld_from_frequencies(f, f, f);
    EXPECT_LE(v.d_prime, 1.0) << f;
    EXPECT_LE(v.r2, 1.0) << f;
  }
}

}  // namespace
