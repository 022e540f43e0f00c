// Sync files of base counts (tests/e2e/fixtures/sync): the same reads as a
// VCF's FORMAT/AD give the same tables to the last byte, whatever else the
// sync's columns hold (reads of a third base, N, deletions), however the
// file arrives (plain, compressed, standard input); lines that are not
// biallelic SNPs are counted as the VCF's records are, and a damaged line
// is a note at its place, not a value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch_run.h"
#include "vcf_files.h"

namespace {

const std::string fixtures = std::string(POOLEDHAP_FIXTURES) + "/sync/";
const char *const table_names[] = {"haplotypes", "summary", "windows", "alleles", "ld"};

// Every table of one run over a copy of the fixtures, the summary without
// its seconds; "err" holds the error stream.
std::vector<std::pair<std::string, std::string>> run_tables(std::vector<std::string> args,
                                                            int &status,
                                                            const std::string &input = "") {
  temp_dir dir;
  for (const char *name : {"pools.vcf", "pools.sync", "sizes.txt"})
    write_file(dir / name, read_file(fixtures + name));
  args.insert(args.end(), {"--pool-sizes", "sizes.txt", "--window", "3", "--step", "2", "-o",
                           "haplotypes.tsv", "--summary", "summary.tsv", "--alleles",
                           "alleles.tsv", "--ld", "ld.tsv", "--windows", "windows.tsv"});
  process_setup setup = batch_setup(dir.path(), args);
  if (!input.empty()) {
    setup.in = stream::file;
    setup.input = input;
  }
  batch_run r = run_process(setup);
  status = r.status;
  std::vector<std::pair<std::string, std::string>> tables;
  for (const char *table : table_names) {
    std::string text = read_file(dir / (std::string(table) + ".tsv"));
    tables.emplace_back(table, std::string(table) == "summary" ? without_seconds(text) : text);
  }
  tables.emplace_back("err", r.err);
  return tables;
}

TEST(SyncInput, GivesEveryTableOfTheSameReadsAsFormatAd) {
  int status = -1;
  auto sync = run_tables({"--sync", "pools.sync"}, status);
  EXPECT_EQ(status, 0);
  int rewrite = std::getenv("POOLEDHAP_REWRITE_FIXTURES") != nullptr;
  for (std::size_t k = 0; k < sync.size(); k++) {
    SCOPED_TRACE(sync[k].first);
    std::string expected = fixtures + "expected/" + sync[k].first + ".txt";
    if (rewrite) write_file(expected, sync[k].second);
    EXPECT_EQ(sync[k].second, read_file(expected));
  }
  // The same reads as a VCF: what a build with htslib reads.
  SKIP_WITHOUT_HTSLIB();
  auto vcf = run_tables({"--vcf", "pools.vcf"}, status);
  EXPECT_EQ(status, 0);
  for (std::size_t k = 0; k + 1 < sync.size(); k++) {  // the error streams differ
    SCOPED_TRACE(sync[k].first);
    EXPECT_EQ(sync[k].second, vcf[k].second);
  }
  // The tally counts the sync's lines as the VCF's records: 20 read, 15
  // SNPs, one multi-allelic (two bases tie for ALT), two other (more
  // deletions than ALT reads; REF N), two at a shared position.
  EXPECT_NE(vcf.back().second.find("20 records, 5 pools used, 15 biallelic SNPs used,"),
            std::string::npos)
      << vcf.back().second;
  EXPECT_NE(vcf.back().second.find("skipped 1 multi-allelic, 0 by FILTER"), std::string::npos)
      << vcf.back().second;
  EXPECT_NE(vcf.back().second.find(" 2 other (indel"), std::string::npos)
      << vcf.back().second;
}

TEST(SyncInput, ReadsCompressedAndStandardInputAlike) {
  int status = -1;
  std::string text = read_file(fixtures + "pools.sync");
  auto plain = run_tables({"--sync", "pools.sync"}, status);
  auto piped = run_tables({"--sync", "-"}, status, text);
  EXPECT_EQ(status, 0);
  for (std::size_t k = 0; k + 1 < plain.size(); k++) EXPECT_EQ(plain[k].second, piped[k].second);
#ifdef POOLEDHAP_HAVE_HTSLIB
  temp_dir dir;
  write_file(dir / "pools.sync", text);
  process_setup zip;
  zip.argv = {"gzip", "-k", "pools.sync"};
  zip.dir = dir.path();
  if (run_process(zip).status != 0) GTEST_SKIP() << "no gzip to compress the fixture";
  auto compressed = run_tables({"--sync", "-"}, status, read_file(dir / "pools.sync.gz"));
  EXPECT_EQ(status, 0);
  for (std::size_t k = 0; k + 1 < plain.size(); k++)
    EXPECT_EQ(plain[k].second, compressed[k].second) << plain[k].first;
#endif
}

// A line that cannot be read is a note in its place (no window spans it)
// and the run ends with status 2; its neighbours are used.
TEST(SyncInput, ADamagedLineIsANoteNotAValue) {
  std::string text = read_file(fixtures + "pools.sync");
  struct damage {
    const char *what, *from, *to, *message;
  } cases[] = {
      {"a count that is not a number", "3:0:25:0:0:0", "3:x:25:0:0:0",
       "line 2 at chr1:100: pool column 1 is 3:x:25:0:0:0, not A:T:C:G:N:DEL counts"},
      {"five counts where six are due", "3:0:25:0:0:0", "3:0:25:0:0",
       "pool column 1 is 3:0:25:0:0, not A:T:C:G:N:DEL counts"},
      {"a column too few", "\t9:0:8:0:0:0\n", "\n", "line 2: 7 tab-separated columns, but the file's lines have 8"},
      {"a position that is no number", "chr1\t100\t", "chr1\t1e2\t", "1e2 is not a position"},
  };
  for (const damage &d : cases) {
    SCOPED_TRACE(d.what);
    std::string damaged = text;
    damaged.replace(damaged.find(d.from), std::string(d.from).size(), d.to);
    int status = -1;
    auto tables = run_tables({"--sync", "-"}, status, damaged);
    EXPECT_EQ(status, 2);
    EXPECT_NE(tables.back().second.find(d.message), std::string::npos) << tables.back().second;
    EXPECT_NE(tables.back().second.find("1 unreadable"), std::string::npos);
  }
  // Cut short: the last line, without its line end, is not used.
  int status = -1;
  auto cut = run_tables({"--sync", "-"}, status, text.substr(0, text.size() - 3));
  EXPECT_EQ(status, 2);
  EXPECT_NE(cut.back().second.find("line 21: has no line end; the file is cut short"),
            std::string::npos)
      << cut.back().second;
}

// A line at a position where another line cannot be read is passed over
// with it, whichever comes first, as the VCF reader does.
TEST(SyncInput, ALineBesideAnUnreadableOneAtItsPositionIsPassedOver) {
  std::string text = read_file(fixtures + "pools.sync");
  std::size_t start = text.find("chr1\t100\t"), end = text.find('\n', start) + 1;
  std::string good = text.substr(start, end - start), bad = good;
  bad.replace(bad.find("3:0:25:0:0:0"), 12, "3:x:25:0:0:0");
  for (const std::string &pair : {good + bad, bad + good}) {
    std::string damaged = text;
    damaged.replace(start, end - start, pair);
    int status = -1;
    auto tables = run_tables({"--sync", "-"}, status, damaged);
    const std::string &err = tables.back().second;
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find(" 14 biallelic SNPs used,"), std::string::npos) << err;
    EXPECT_NE(err.find(" 3 at a position shared with another record,"), std::string::npos) << err;
    EXPECT_EQ(tables[0].second.find("chr1:100-"), std::string::npos) << tables[0].second;
  }
}

TEST(SyncInput, PoolsByHeaderNameOrByColumn) {
  struct usage {
    std::vector<std::string> args;
    std::string input;
    const char *message;
  } cases[] = {
      {{"--sync", "-", "-s", "P9"}, read_file(fixtures + "pools.sync"),
       "pool P9 is not in standard input"},
      // Without a header the pools are 1 to N, which sizes.txt does not name.
      {{"--sync", "-"}, "chr1\t5\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\n",
       "pool 1 of standard input is not in sizes.txt"},
      {{"--sync", "-"},
       "#chr\tpos\tref\tP1\tP2\n" "chr1\t5\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\t3:1:0:0:0:0\n",
       "standard input: line 2: 6 tab-separated columns, but the file's lines have 5"},
      {{"--sync", "pools.sync", "-r", "chr1"}, "", "--region is for --vcf"},
      {{"--sync", "pools.sync", "--vcf", "pools.vcf"}, "", "--sync and --vcf exclude each other"},
  };
  for (const usage &u : cases) {
    SCOPED_TRACE(u.message);
    int status = -1;
    auto tables = run_tables(u.args, status, u.input);
    EXPECT_NE(status, 0);
    EXPECT_NE(tables.back().second.find(u.message), std::string::npos) << tables.back().second;
  }
}

}  // namespace
