// Every table of a window run, compared entire with the tables kept beside
// a small hand-written VCF and long table (tests/e2e/fixtures/window_tables):
// haplotypes, summary (seconds aside) with its skipped column, windows,
// alleles, pairs and the error stream. A change that moves one byte of any
// of them fails here. After a deliberate change of the tables, run the test
// with POOLEDHAP_REWRITE_FIXTURES=1 to write the new tables, and read the
// difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch_run.h"
#include "vcf_files.h"

namespace {

const std::string fixtures = std::string(POOLEDHAP_FIXTURES) + "/window_tables/";
const char *const table_names[] = {"haplotypes", "summary", "windows", "alleles", "ld"};

struct window_fixture {
  const char *name;  // expected tables in fixtures/window_tables/NAME/
  std::vector<std::string> args;
  int windows;  // has a window table
};

// Runs one fixture's command on copies of its inputs; returns each table
// (the summary without its seconds) and the error stream, by name.
std::vector<std::pair<std::string, std::string>> fixture_tables(const window_fixture &f,
                                                                int &status) {
  temp_dir dir;
  for (const char *input : {"pools.vcf", "sizes.txt", "long.tsv", "reads_ad.vcf", "reads_af.vcf",
                            "reads_varscan.vcf", "reads_sizes.txt"})
    write_file(dir / input, read_file(fixtures + input));
  const std::string example = std::string(POOLEDHAP_EXAMPLES_DIR) + "/five-pools/";
  dir.add("five-pools", {{"para.txt", read_file(example + "para.txt")},
                         {"real_data.txt", read_file(example + "real_data.txt")}});
  std::vector<std::string> args = f.args;
  args.insert(args.end(), {"-o", "haplotypes.tsv", "--summary", "summary.tsv", "--alleles",
                           "alleles.tsv", "--ld", "ld.tsv"});
  if (f.windows) args.insert(args.end(), {"--windows", "windows.tsv"});
  batch_run r = run_batch_in(dir.path(), args);
  status = r.status;
  std::vector<std::pair<std::string, std::string>> tables;
  for (const char *table : table_names) {
    if (!f.windows && std::string(table) == "windows") continue;
    std::string text = read_file(dir / (std::string(table) + ".tsv"));
    tables.emplace_back(std::string(table) + ".tsv",
                        std::string(table) == "summary" ? without_seconds(text) : text);
  }
  tables.emplace_back("err.txt", r.err);
  return tables;
}

std::vector<std::string> reads_args(const std::string &vcf) {
  return {"--vcf", vcf, "--pool-sizes", "reads_sizes.txt", "--window", "3", "--step", "1"};
}

TEST(WindowTables, EveryTableOfAHandWrittenVcfLongTableAndFolder) {
  SKIP_WITHOUT_HTSLIB();
  const window_fixture cases[] = {
      // maxent: one pool size, no missing value; a multi-allelic record, an
      // indel and two records at one position are passed over.
      {"vcf",
       {"--vcf", "pools.vcf", "--pool-sizes", "sizes.txt", "--method", "maxent", "--window", "2",
        "--step", "1"},
       1},
      // ml: pools of 20, 30 and 25, a missing value, two markers at one
      // position, rows in no order.
      {"table", {"--table", "long.tsv", "--method", "ml", "--window", "2", "--step", "1"}, 1},
      // The same reads as AD, as VarScan writes them (RD, AD of Number=1,
      // FREQ in per cent), and as AF beside DP; pools of 20 to 40, a
      // missing value, a SNP without a value in any pool, a multi-allelic
      // record.
      {"reads-ad", reads_args("reads_ad.vcf"), 1},
      {"reads-varscan", reads_args("reads_varscan.vcf"), 1},
      // The same tables of a folder, by either method.
      {"folder", {"five-pools"}, 0},
      {"folder-ml", {"--method", "ml", "five-pools"}, 0},
  };
  int rewrite = std::getenv("POOLEDHAP_REWRITE_FIXTURES") != nullptr;
  for (const window_fixture &f : cases) {
    SCOPED_TRACE(f.name);
    int status = -1;
    for (const auto &table : fixture_tables(f, status)) {
      std::string expected = fixtures + f.name + "/" + table.first;
      if (rewrite) write_file(expected, table.second);
      EXPECT_EQ(table.second, read_file(expected)) << table.first;
    }
    EXPECT_EQ(status, 0);
  }
}

// --min-freq X keeps a haplotype whose frequency is exactly X (the table's
// own digits read back to the same double) and drops every smaller one.
TEST(WindowTables, MinFreqKeepsAFrequencyEqualToIt) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  write_file(dir / "pools.vcf", read_file(fixtures + "pools.vcf"));
  write_file(dir / "sizes.txt", read_file(fixtures + "sizes.txt"));
  std::vector<std::string> args = {"--vcf", "pools.vcf", "--pool-sizes", "sizes.txt", "--window",
                                   "2", "-q"};
  std::string all = run_batch_in(dir.path(), args).out;
  std::vector<std::string> lines = split(all, '\n');
  ASSERT_GT(lines.size(), 4u);
  std::string x = split(lines[1], '\t')[7];  // the first window's first haplotype
  std::string expected = lines[0] + "\n";
  for (std::size_t r = 1; r < lines.size(); r++)
    if (std::strtod(split(lines[r], '\t')[7].c_str(), nullptr) >= std::strtod(x.c_str(), nullptr))
      expected += lines[r] + "\n";
  args.insert(args.end(), {"--min-freq", x});
  batch_run r = run_batch_in(dir.path(), args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.out.find("\th00\tAG\t" + x + "\t"), std::string::npos);
}

// Depths of powers of two make every frequency exact in each form, so the
// three files hold the same numbers: every table but the error stream
// (which names the file and its fields) is the same to the byte.
TEST(WindowTables, TheSameReadsAsAdVarScanOrAfWithDepthGiveTheSameTables) {
  int status = -1;
  std::vector<std::pair<std::string, std::string>> ad =
      fixture_tables({"reads-ad", reads_args("reads_ad.vcf"), 1}, status);
  for (const char *vcf : {"reads_varscan.vcf", "reads_af.vcf"}) {
    SCOPED_TRACE(vcf);
    std::vector<std::pair<std::string, std::string>> other =
        fixture_tables({vcf, reads_args(vcf), 1}, status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(other.size(), ad.size());
    for (std::size_t k = 0; k + 1 < ad.size(); k++) EXPECT_EQ(other[k], ad[k]);
  }
}

}  // namespace

namespace {

// An AF written to four places beside its DP fixes the whole number of
// reads behind it (5 of 12 is the only share of 12 reads that rounds to
// 0.4167), so the likelihood fit takes the value FORMAT/AD gives for those
// reads, to the last bit, at any depth; "0.4" beside 12 reads fixes none,
// and is taken as the frequency it is.
TEST(WindowTables, AFrequencyBesideItsDepthIsReadAsTheReadsItsDigitsFix) {
  const std::string top = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10000>\n";
  const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP1\tP2\tP3\n";
  const std::string ad = top +
                         "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n" +
                         columns +
                         "chr1\t100\t.\tA\tG\t.\tPASS\t.\tAD\t7,5\t20,13\t3,30\n"
                         "chr1\t200\t.\tC\tT\t.\tPASS\t.\tAD\t40,17\t9,2\t11,11\n";
  const std::string af = top +
                         "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"ALT frequency\">\n"
                         "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n" +
                         columns +
                         "chr1\t100\t.\tA\tG\t.\tPASS\t.\tAF:DP\t0.4167:12\t0.3939:33\t0.9091:33\n"
                         "chr1\t200\t.\tC\tT\t.\tPASS\t.\tAF:DP\t0.2982:57\t0.1818:11\t0.5000:22\n";
  std::string coarse = af;
  coarse.replace(coarse.find("0.4167:12"), 9, "0.4:12");
  temp_dir dir;
  write_file(dir / "ad.vcf", ad);
  write_file(dir / "af.vcf", af);
  write_file(dir / "coarse.vcf", coarse);
  write_file(dir / "sizes.txt", "P1\t10\nP2\t20\nP3\t15\n");
  auto haplotypes = [&dir](const char *vcf) {
    batch_run r = run_batch_in(dir.path(), {"--vcf", vcf, "--pool-sizes", "sizes.txt", "--window",
                                            "2", "--alleles", std::string(vcf) + ".alleles"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out + read_file(dir / (std::string(vcf) + ".alleles"));
  };
  std::string from_reads = haplotypes("ad.vcf");
  EXPECT_EQ(haplotypes("af.vcf"), from_reads);
  EXPECT_NE(haplotypes("coarse.vcf"), from_reads);
}

}  // namespace
