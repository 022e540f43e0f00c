// Inputs of the window runs that cannot be right, run as a user meets them:
// each is refused with a message that names the file and escapes what it
// quotes, or handled by the rule the manual states (records sharing a
// position passed over and counted, AD "." missing), never silently.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "batch_run.h"
#include "vcf_files.h"

namespace {

// These are five lines, so record r of a file built on this header stands on line r + 5; the
// expected messages rely on that. The contig length of 1000 is what the region test runs against.
const char ad_header[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP1\tP2\tP3\n";
// The names must be the header's sample columns, since a sample without a line here is refused.
const char sizes_text[] = "P1 10\nP2 10\nP3 10\n";

// A SNP record with AD values that differ from site to site.
std::string snp(const std::string &chrom, int pos, const char *alleles = "A\tC") {
  // For pos 300, k is 3 and the three AD values are "13,5", "11,10" and "15,6". The alleles
  // argument carries REF and ALT with the tab between them.
  int k = pos / 100;
  return chrom + "\t" + std::to_string(pos) + "\t.\t" + alleles + "\t.\tPASS\t.\tAD\t" +
         std::to_string(10 + k) + "," + std::to_string(5 + k % 3) + "\t" + std::to_string(8 + k) +
         "," + std::to_string(7 + k % 4) + "\t" + std::to_string(12 + k) + "," +
         std::to_string(3 + k % 5) + "\n";
}

// Sites lie at 100, 200 and so on up to 100 * sites, in rising order.
std::string chromosome(const std::string &chrom, int sites) {
  std::string text;
  for (int s = 1; s <= sites; s++) text += snp(chrom, 100 * s);
  return text;
}

// Each run writes its own summary: a run refuses to replace the windows of
// another.
batch_run run_vcf(const temp_dir &dir, const std::string &vcf, std::vector<std::string> extra = {}) {
  std::remove((dir / "summary.tsv").c_str());
  // With --window 1 each site used becomes a window of its own, such as chr1:100-100, so the
  // summary's first column shows exactly which records were used. Paths are relative because the
  // run starts in dir.
  std::vector<std::string> args = {"--vcf", vcf, "--pool-sizes", "sizes.txt", "--window", "1",
                                   "--method", "ml", "--summary", "summary.tsv", "-q"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_batch_in(dir.path(), args);
}

// Column k of a table, a window table's counted without its chrom, start
// and end (columns 2 to 4), as a folder table's.
std::vector<std::string> column_of(const std::string &table, std::size_t k) {
  // Dropping fields 1 to 3 of a window table makes k mean the same in both kinds of table: 0 is
  // the window or folder name and 1 its status. A table without rows, or with the header alone,
  // gives an empty list, which is how the tests check that no window was written.
  std::vector<std::string> values;
  std::vector<std::vector<std::string>> rows = table_rows(table);
  if (!rows.empty() && rows[0].size() > 3 && rows[0][1] == "chrom")
    for (std::vector<std::string> &row : rows) row.erase(row.begin() + 1, row.begin() + 4);
  // Starts at 1 to leave out the header. A row too short for column k gives an empty string
  // instead of a read past its end.
  for (std::size_t r = 1; r < rows.size(); r++) values.push_back(k < rows[r].size() ? rows[r][k] : "");
  return values;
}

// An empty part is found in any text, so a case whose expected message is "" checks nothing on the
// error stream.
int has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The summary's skipped column, the one before the message.
std::vector<std::string> skipped_column(const std::string &summary) {
  // The summary must have been written, since rows[0] is read without a check. The column is
  // looked up in the header of the whole table, so its index still counts the three fields that
  // column_of takes out.
  std::vector<std::vector<std::string>> rows = table_rows(summary);
  std::size_t k = 0;
  while (k < rows[0].size() && rows[0][k] != "skipped") k++;
  return column_of(summary, k - 3);  // counted as column_of counts
}

// There is no skip for a build without htslib here, unlike in the tests below that read a VCF:
// both mistakes lie in the options and must be reported in either build.
TEST(InputRules, DuplicateSamplesAndAnEmptyRegionAreUsageErrors) {
  temp_dir dir;
  write_file(dir / "sizes.txt", sizes_text);
  write_file(dir / "p.vcf", ad_header + chromosome("chr1", 3));
  batch_run twice = run_vcf(dir, "p.vcf", {"--samples", "P1,P2,P1"});
  batch_run empty = run_vcf(dir, "p.vcf", {"--region", ""});
  EXPECT_EQ(twice.status, 2);
  EXPECT_TRUE(has(twice.err, "--samples names P1 twice")) << twice.err;
  EXPECT_EQ(empty.status, 2);
  EXPECT_TRUE(has(empty.err, "--region needs CHR, CHR:FROM or CHR:FROM-TO, separated by commas, not ''")) << empty.err;
}

// Chromosome blocks out of order would give every window twice; the run
// stops at the record that starts the second block of chr1.
TEST(InputRules, AChromosomeInTwoBlocksStopsTheRun) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  write_file(dir / "sizes.txt", sizes_text);
  write_file(dir / "p.vcf", ad_header + chromosome("chr1", 2) + chromosome("chr2", 2) +
                                snp("chr1", 500) + snp("chr1", 600));
  batch_run r = run_vcf(dir, "p.vcf");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "p.vcf: record 5 (line 10) (after chr2:200): chromosome chr1 comes again "
                         "after another; windows need each chromosome in one block"))
      << r.err;
  // Windows finished before the stop stay in the summary; chr1:500 and chr1:600 must not appear.
  EXPECT_EQ(column_of(read_file(dir / "summary.tsv"), 0),
            (std::vector<std::string>{"chr1:100-100", "chr1:200-200", "chr2:100-100",
                                      "chr2:200-200"}));
}

// A split multi-allelic site (two records at 300) and a line given twice
// (500): every record at such a position is passed over and counted, so no
// window holds one place twice.
TEST(InputRules, RecordsThatShareAPositionArePassedOverAndCounted) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  write_file(dir / "sizes.txt", sizes_text);
  std::string records = snp("chr1", 100) + snp("chr1", 200) + snp("chr1", 300) +
                        snp("chr1", 300, "A\tG") + snp("chr1", 400) + snp("chr1", 500) +
                        snp("chr1", 500) + snp("chr1", 600);
  write_file(dir / "p.vcf", ad_header + records);
  // Called without run_vcf, because this test needs windows of two sites and, for the tally on the
  // error stream, a run without -q.
  batch_run r = run_batch_in(dir.path(), {"--vcf", "p.vcf", "--pool-sizes", "sizes.txt", "--window",
                                          "2", "--method", "ml", "--summary", "summary.tsv",
                                          "--windows", "windows.tsv"});
  std::string summary = read_file(dir / "summary.tsv");
  ASSERT_EQ(r.status, 0) << r.err;  // a refused run leaves no summary to read
  EXPECT_EQ(column_of(summary, 0),
            (std::vector<std::string>{"chr1:100-200", "chr1:400-600"}));
  // The count is of records, not positions: the two at 500 lie inside 400-600 and give 2. The two
  // at 300 lie between the windows and so in neither count, while the tally of the whole file
  // below has all 4.
  EXPECT_EQ(skipped_column(summary), (std::vector<std::string>{"0", "2"}));
  // The windows table has a row for each site used, so 300 and 500 must be absent from its
  // positions.
  EXPECT_EQ(column_of(read_file(dir / "windows.tsv"), 3),
            (std::vector<std::string>{"100", "200", "400", "600"}));
  EXPECT_TRUE(has(r.err, "p.vcf: 8 records, 3 pools used, 4 biallelic SNPs used,\n"
                         "pooledhap-batch:   values from FORMAT/AD, 2 windows\n"))
      << r.err;
  EXPECT_TRUE(has(r.err, "\npooledhap-batch:   4 at a position shared with another record,\n"))
      << r.err;
}

// Values and headers: each case is a VCF, the windows it gives, and a part
// of the error stream.
TEST(InputRules, ValuesAreReadAsWrittenOrRefused) {
  SKIP_WITHOUT_HTSLIB();
  const std::string af_header =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
      "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP1\tP2\tP3\n";
  const std::string freq_header =
      "##fileformat=VCFv4.2\n##FORMAT=<ID=FREQ,Number=1,Type=String,Description=\"f\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP1\tP2\tP3\n";
  // Only the value of P2 varies between cases; P1 and P3 stay valid, so a message has to name P2.
  auto af = [](int pos, const std::string &p2) {
    return "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t.\tPASS\t.\tAF\t0.25\t" + p2 + "\t0.5\n";
  };
  auto freq = [](int pos, const std::string &p2) {
    return "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t.\tPASS\t.\tFREQ\t25%\t" + p2 + "\t50%\n";
  };
  // The type is changed in the header alone while the records stay as they are, so the refusal
  // must come from the declaration.
  std::string ad_float = ad_header;
  ad_float.replace(ad_float.find("Type=Integer"), 12, "Type=Float");
  std::string af_integer = af_header;
  af_integer.replace(af_integer.find("Type=Float"), 10, "Type=Integer");
  std::string no_contigs = ad_header;
  // Cuts from the first contig line up to the FORMAT line, which removes both contigs and leaves
  // the rest of the header whole.
  no_contigs.erase(no_contigs.find("##contig"), no_contigs.find("##FORMAT") - no_contigs.find("##contig"));
  struct value_case {
    const char *name;
    std::string vcf;
    int status;
    std::vector<std::string> windows, statuses;
    std::string err;
  };
  // C's strtod would take nan, inf and 0x1p-1 (which is 0.5) as numbers, so these cases fail if
  // the values are merely handed to it. In the nan case the bad record costs only itself: its
  // neighbours at 100 and 300 are still estimated, yet the run ends with status 2. A wrongly
  // declared type gives no window at all.
  const value_case cases[] = {
      {"AD . in every pool: a SNP without a value to estimate, passed over and counted",
       ad_header + snp("chr1", 100) + "chr1\t200\t.\tA\tC\t.\tPASS\t.\tAD\t.\t.\t.\n" +
           snp("chr1", 300),
       0, {"chr1:100-100", "chr1:300-300"}, {"ok", "ok"}, ""},
      {"AD declared Float", ad_float + snp("chr1", 100), 2, {}, {},
       "pooledhap-batch: p.vcf: the header declares FORMAT/AD of Type=Float; read depths are "
       "Type=Integer\n"},
      {"AF declared Integer", af_integer + af(100, "0.5"), 2, {}, {},
       "p.vcf: the header declares FORMAT/AF of Type=Integer; a frequency is Type=Float or "
       "Type=String"},
      {"AF nan is no missing value", af_header + af(100, "0.5") + af(200, "nan") + af(300, "0.5"), 2,
       {"chr1:100-100", "chr1:300-300"}, {"ok", "ok"},
       "p.vcf: record 2 (line 6) at chr1:200: sample P2: FORMAT/AF 'nan' is not a decimal frequency"},
      {"AF in hexadecimal", af_header + af(100, "0x1p-1"), 2, {}, {},
       "p.vcf: record 1 (line 5) at chr1:100: sample P2: FORMAT/AF '0x1p-1' is not a decimal "
       "frequency"},
      {"AF . is missing", af_header + af(100, "."), 0, {"chr1:100-100"}, {"ok"}, ""},
      {"FREQ in hexadecimal", freq_header + freq(100, "0x1p-1"), 2, {}, {},
       "p.vcf: record 1 (line 4) at chr1:100: sample P2: FORMAT/FREQ '0x1p-1' is not a frequency"},
      {"FREQ inf", freq_header + freq(100, "inf%"), 2, {}, {},
       "FORMAT/FREQ 'inf%' is not a frequency"},
      {"contigs the header does not declare: every record is used, the first too",
       no_contigs + chromosome("chr1", 2) + chromosome("chr2", 1), 0,
       {"chr1:100-100", "chr1:200-200", "chr2:100-100"}, {"ok", "ok", "ok"}, ""},
  };
  for (const value_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the files of one from being read by the next.
    temp_dir dir;
    write_file(dir / "sizes.txt", sizes_text);
    write_file(dir / "p.vcf", c.vcf);
    batch_run r = run_vcf(dir, "p.vcf");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    std::string summary = read_file(dir / "summary.tsv");  // none when the file is refused
    EXPECT_EQ(column_of(summary, 0), c.windows);
    EXPECT_EQ(column_of(summary, 1), c.statuses);
  }
}

// Names from the input reach the error stream escaped: a sample, the path,
// a pool of the sizes' file (and a chromosome, with the regions below).
TEST(InputRules, NamesInMessagesAreEscaped) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  write_file(dir / "sizes.txt", sizes_text);
  write_file(dir / "p.vcf", ad_header + chromosome("chr1", 2));
  std::string odd_header = ad_header;
  // ESC ]0; up to the BEL byte sets the title of many terminals, and ESC [2J below clears the
  // screen, so an unescaped name would act on the user's terminal. Renaming P3 also leaves this
  // sample without a line in sizes.txt, which brings its name into a message.
  odd_header.replace(odd_header.find("\tP3\n"), 4, "\tP\x1b]0;x\x07\n");
  write_file(dir / "odd.vcf", odd_header + chromosome("chr1", 2));
  write_file(dir / "line\nbreak.vcf", ad_header);
  batch_run sample = run_vcf(dir, "p.vcf", {"--samples", "P1,\x1b[2J"});
  batch_run sized = run_vcf(dir, "odd.vcf");
  batch_run path = run_vcf(dir, "no\x1b.vcf");
  EXPECT_EQ(sample.err, "pooledhap-batch: sample \\x1b[2J is not in p.vcf\n");
  EXPECT_EQ(sized.err, "pooledhap-batch: sample P\\x1b]0;x\\x07 of odd.vcf is not in sizes.txt\n");
  EXPECT_EQ(path.err, "pooledhap-batch: cannot open no\\x1b.vcf: No such file or directory\n");
  for (const batch_run *r : {&sample, &sized, &path}) {
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->err.find('\x1b'), std::string::npos) << r->err;
  }
}

TEST(InputRules, PoolSizeFiles) {
  SKIP_WITHOUT_HTSLIB();
  struct size_case {
    const char *name, *text;
    int status;
    const char *err;
  };
  // The largest size, 1073741823, doubled is 2147483646, which still fits a 32-bit int. A header
  // is accepted only before the first sample: after "P1 10" the same words are read as a sample
  // called sample. A first line such as "P1 NA" must not pass for a header either, or P1 would be
  // lost without a word.
  const size_case cases[] = {
      {"a header, comments and blank lines", "# pools of the study\nsample\tindividuals\n\n"
                                             "P1 10  # the first\nP2\t10\nP3 10\n", 0, ""},
      {"size 0 on the first line", "P1 0\nP2 10\nP3 10\n", 2,
       "sizes.txt: line 1: sample P1: '0' is not a number of individuals (a whole number from 1 "
       "to 1073741823)"},
      {"size -5", "P1 -5\nP2 10\nP3 10\n", 2, "sizes.txt: line 1: sample P1: '-5' is not"},
      {"size 50.5", "P1 50.5\nP2 10\nP3 10\n", 2, "sizes.txt: line 1: sample P1: '50.5' is not"},
      {"size NA", "P1 NA\nP2 10\nP3 10\n", 2, "sizes.txt: line 1: sample P1: 'NA' is not"},
      {"a header after the first line", "P1 10\nsample individuals\n", 2,
       "sizes.txt: line 2: sample sample: 'individuals' is not"},
      {"three fields", "P1 10 12\n", 2,
       "sizes.txt: line 1: expected a sample name and its individuals, not 3 fields"},
      {"an empty file", "", 2,
       "sizes.txt: no pool sizes (a sample name and its individuals a line)"},
      {"comments only", "# none yet\n", 2, "sizes.txt: no pool sizes"},
      {"a sample twice", "P1 10\nP1 12\n", 2, "sizes.txt: line 2: sample P1 comes twice"},
      {"an escape in a name", "P\x1b 0\n", 2, "sizes.txt: line 1: sample P\\x1b: '0' is not"},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir / "sizes.txt", c.text);
    write_file(dir / "p.vcf", ad_header + chromosome("chr1", 2));
    batch_run r = run_vcf(dir, "p.vcf");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
  }
  // A table with sizes of its own still refuses an empty --pool-sizes.
  temp_dir dir;
  write_file(dir / "sizes.txt", "");
  write_file(dir / "t.tsv", "pool\tmarker\tcount\tsize\na\tm\t4\t20\nb\tm\t5\t20\n");
  batch_run r = run_batch_in(dir.path(), {"--table", "t.tsv", "--pool-sizes", "sizes.txt",
                                          "--window", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "pooledhap-batch: sizes.txt: no pool sizes (a sample name and its individuals a line)\n");
}

TEST(InputRules, LongTablePlacesAndPositions) {
  const std::string head = "pool\tmarker\tchrom\tpos\tcount\tsize\n";
  auto row = [](const char *pool, const char *marker, const char *chrom, const char *pos, int count) {
    return std::string(pool) + "\t" + marker + "\t" + chrom + "\t" + pos + "\t" +
           std::to_string(count) + "\t20\n";
  };
  auto rows = [&](const char *marker, const char *chrom, const char *pos) {
    return row("a", marker, chrom, pos, 10) + row("b", marker, chrom, pos, 14) +
           row("c", marker, chrom, pos, 7);
  };
  struct table_case {
    const char *name;
    std::string text;
    int status;
    std::vector<std::string> windows, skipped;
    std::string err;
  };
  // In the last case m2 and m2b share 200, so 100, 300, 400 and 500 remain and pair up as 100-300
  // and 400-500. Both dropped markers lie in the first window, hence "2" and "0".
  const table_case cases[] = {
      {"an empty pos", head + rows("m1", "chr1", "100") + rows("m2", "chr1", "") +
                           rows("m3", "chr1", "300"),
       2, {}, {}, "pooledhap-batch: t.tsv: line 5: pos of marker m2 is empty\n"},
      {"pos NA", head + rows("m1", "chr1", "NA"), 2, {}, {},
       "pooledhap-batch: t.tsv: line 2: pos of marker m1 is empty\n"},
      {"an empty chrom", head + rows("m1", "", "100"), 2, {}, {},
       "pooledhap-batch: t.tsv: line 2: chrom of marker m1 is empty\n"},
      {"two markers at one position are passed over and counted",
       head + rows("m1", "chr1", "100") + rows("m2", "chr1", "200") + rows("m2b", "chr1", "200") +
           rows("m3", "chr1", "300") + rows("m4", "chr1", "400") + rows("m5", "chr1", "500"),
       0, {"chr1:100-300", "chr1:400-500"}, {"2", "0"}, ""},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir / "t.tsv", c.text);
    batch_run r = run_batch_in(dir.path(), {"--table", "t.tsv", "--window", "2", "--method", "ml",
                                            "--summary", "summary.tsv"});
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty window list marks a case that is refused; there the whole error stream must match,
    // not just a part, and nothing may reach standard output.
    if (c.windows.empty()) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      continue;
    }
    std::string summary = read_file(dir / "summary.tsv");
    EXPECT_EQ(column_of(summary, 0), c.windows);
    EXPECT_EQ(skipped_column(summary), c.skipped);
  }
  // Without positions the markers keep their order: chr1 must be one block.
  temp_dir dir;
  // The table has no pos column, and z returns to chr1 after y on chr2. With nothing to sort by,
  // the order of the markers is all that tells which are neighbours.
  write_file(dir / "t.tsv", "pool\tmarker\tchrom\tcount\tsize\na\tx\tchr1\t1\t20\n"
                            "a\ty\tchr2\t2\t20\na\tz\tchr1\t3\t20\n");
  batch_run r = run_batch_in(dir.path(), {"--table", "t.tsv", "--window", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "pooledhap-batch: t.tsv: marker z: chromosome chr1 comes again after chr2; "
                   "without a pos column each chromosome must be one block\n");
}

// A folder whose values are all missing has nothing to estimate.
TEST(InputRules, AFolderWithoutValuesIsRefused) {
  temp_dir dir;
  dir.add("f", {{"para.txt", para_text(10, 3, 2)}, {"real_data.txt", "NA NA\nNA NA\nNA NA\n"}});
  batch_run r = run_batch_in(dir.path(), {"--method", "ml", "--summary", "summary.tsv", "f"});
  std::string summary = read_file(dir / "summary.tsv");
  // Status 1 means that a folder failed while the run itself went through, as opposed to 2 for
  // options or input files that stop it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(column_of(summary, 1), std::vector<std::string>{"refused"});
  EXPECT_TRUE(has(summary, "no pool has a value at any locus: there is nothing to estimate"));
}

#ifdef POOLEDHAP_HAVE_HTSLIB

// p.vcf.gz and p.bcf of `records`, each with its index.
void indexed_files(const temp_dir &dir, const std::string &records) {
  // The last argument of convert_vcf decides whether an index is written; the test of foreign
  // indexes passes 0 to rewrite the data and keep the old index.
  write_file(dir / "p.vcf", ad_header + records);
  convert_vcf(dir / "p.vcf", dir / "p.vcf.gz", "wz", 1);
  convert_vcf(dir / "p.vcf", dir / "p.bcf", "wb", 1);
}

// Regions are read by the program before htslib sees them: a number too
// long for htslib once crashed it, one too large read the whole chromosome.
TEST(InputRules, RegionsOutOfRangeAreRefused) {
  temp_dir dir;
  write_file(dir / "sizes.txt", sizes_text);
  indexed_files(dir, chromosome("chr1", 5) + chromosome("chr2", 3));
  struct region_case {
    const char *region;
    int status;
    std::vector<std::string> windows;
    const char *err;
  };
  const char *numbers = "FROM and TO must be whole numbers from 1 to 9223372034707292159";
  // 9999999999999999999 is above the signed 64-bit maximum but would fit an unsigned one, while
  // the number with twenty digits fits neither, so both ways of overflowing are covered. chr1:1001
  // is one past the 1000 bases that ad_header declares; a start has to lie on the chromosome,
  // though an end may pass it.
  const region_case cases[] = {
      {"chr1:200-300", 0, {"chr1:200-200", "chr1:300-300"}, ""},
      {"chr2", 0, {"chr2:100-100", "chr2:200-200", "chr2:300-300"}, ""},
      {"chr1:400-", 0, {"chr1:400-400", "chr1:500-500"}, ""},
      {"chr1:450-2000", 0, {"chr1:500-500"}, ""},  // TO may pass the end
      {"chr1:9999999999999999999", 2, {}, numbers},
      {"chr1:99999999999999999999", 2, {}, numbers},
      {"chr1:0-100", 2, {}, numbers},
      {"chr1:-5", 2, {}, numbers},
      {"chr1:1,000", 2, {}, "chromosome 000 is not in the header"},  // a list of two
      {"chr1:1001", 2, {}, "--region 'chr1:1001': chr1 has 1000 bases (the header of"},
      {"chr1:300-200", 2, {}, "--region 'chr1:300-200': FROM is after TO"},
      {"chr3", 2, {}, "--region 'chr3': chromosome chr3 is not in the header of"},
      {":100", 2, {}, "--region ':100': no chromosome"},
      {"chr\x1b]0;x\x07", 2, {}, "chromosome chr\\x1b]0;x\\x07 is not in the header"},
  };
  // Both files are tried because their indexes differ in kind, .tbi for the compressed VCF and
  // .csi for the BCF.
  for (const char *file : {"p.vcf.gz", "p.bcf"})
    for (const region_case &c : cases) {
      SCOPED_TRACE(std::string(file) + " " + c.region);
      // The cases share one directory; run_vcf removes the summary first, so the windows checked
      // below cannot be those of an earlier region.
      batch_run r = run_vcf(dir, file, {"--region", c.region});
      // Checked apart from the status so that a crash shows up as a crash.
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_TRUE(has(r.err, c.err)) << r.err;
      if (c.status == 0) EXPECT_EQ(column_of(read_file(dir / "summary.tsv"), 0), c.windows);
      else EXPECT_EQ(r.out, "");
    }
}

void set_modified(const std::string &path, long long seconds) {
  // Sets the access and the modification time alike, to whole seconds. A failed ASSERT leaves only
  // this helper, and the calling test goes on.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// An index older than its file describes another version of it (the file
// was written again after indexing: 5 of 8 records would be read); an
// index copied from another file counts other records.
TEST(InputRules, AnIndexThatIsNotTheFilesOwnIsRefused) {
  temp_dir dir;
  write_file(dir / "sizes.txt", sizes_text);
  indexed_files(dir, chromosome("chr1", 5));
  // The data grows from 5 to 8 records while both indexes still describe the first 5.
  write_file(dir / "p.vcf", ad_header + chromosome("chr1", 8));
  convert_vcf(dir / "p.vcf", dir / "p.vcf.gz", "wz", 0);
  convert_vcf(dir / "p.vcf", dir / "p.bcf", "wb", 0);
  for (const char *file : {"p.vcf.gz", "p.bcf"}) {
    SCOPED_TRACE(file);
    // The third character tells the two apart: b in p.bcf, v in p.vcf.gz.
    std::string index = std::string(file) + (file[2] == 'b' ? ".csi" : ".tbi");
    // The times are set outright, one second apart, since files written in quick succession could
    // carry the same time and leave the comparison to chance.
    set_modified(dir / file, 2000000000);
    set_modified(dir / index, 1999999999);
    batch_run stale = run_vcf(dir, file, {"--region", "chr1:100-800"});
    EXPECT_EQ(stale.status, 2);
    EXPECT_EQ(stale.err, "pooledhap-batch: --region: the index " + index + " is older than " + file +
                             ", so it may describe another file: index it again\n");
    // The same index made to look newer: the whole chromosome's count tells.
    set_modified(dir / index, 2000000001);
    // The region is the whole chromosome because the index holds a total for each chromosome: its
    // 5 can be set against the 8 records read. A part of chr1 would have no such total to compare.
    batch_run foreign = run_vcf(dir, file, {"--region", "chr1"});
    EXPECT_EQ(foreign.status, 2);
    EXPECT_TRUE(has(foreign.err, "pooledhap-batch: " + std::string(file) + ": the index " + index +
                                     " counts 5 records on chr1, but "))
        << foreign.err;
    EXPECT_TRUE(has(foreign.err, "it is the index of another file; index it again")) << foreign.err;
  }
}

#endif

}  // namespace

namespace {

// The same reads as a VCF, a sync file and a long table: the tally names the
// pools used and the values the depth bounds removed, on lines that fit an
// 80-column terminal.
TEST(InputRules, TheTallyCountsTheValuesTheDepthBoundsRemoveOnShortLines) {
  // Indexed by site, pool, and then reference or alternative reads. The depths by site are 3, 15,
  // 50; 8, 18, 50; 2, 12, 70; and 8, 18, 30.
  const int reads[4][3][2] = {{{2, 1}, {10, 5}, {30, 20}},
                              {{4, 4}, {12, 6}, {25, 25}},
                              {{1, 1}, {9, 3}, {40, 30}},
                              {{6, 2}, {14, 4}, {20, 10}}};
  std::string vcf = ad_header, sync, table = "pool\tmarker\tchrom\tpos\tref\talt\tfreq\tdepth\n";
  for (int s = 0; s < 4; s++) {
    std::string pos = std::to_string(100 * (s + 1));
    vcf += "chr1\t" + pos + "\t.\tA\tC\t.\tPASS\t.\tAD";
    sync += "chr1\t" + pos + "\tA";
    for (int p = 0; p < 3; p++) {
      int ref = reads[s][p][0], alt = reads[s][p][1];
      vcf += "\t" + std::to_string(ref) + "," + std::to_string(alt);
      // A sync column counts A:T:C:G:N:deletions, so reads of the reference A go first and those
      // of the alternative C third.
      sync += "\t" + std::to_string(ref) + ":0:" + std::to_string(alt) + ":0:0:0";
      // The table carries a frequency and a depth instead of two counts. std::to_string keeps six
      // decimals, so 1 of 3 reads becomes 0.333333, but the depth is exact and the bounds remove
      // the same values as in the other formats.
      table += "P" + std::to_string(p + 1) + "\tm" + pos + "\tchr1\t" + pos + "\tA\tC\t" +
               std::to_string(static_cast<double>(alt) / (ref + alt)) + "\t" +
               std::to_string(ref + alt) + "\n";
    }
    vcf += "\n";
    sync += "\n";
  }
  temp_dir dir;
  write_file(dir / "p.vcf", vcf);
  write_file(dir / "p.sync", sync);
  write_file(dir / "p.tsv", table);
  write_file(dir / "sizes.txt", sizes_text);
  write_file(dir / "numbered.txt", "1 10\n2 10\n3 10\n");  // a sync file's pools have numbers
  struct input_case {
    std::vector<std::string> input;
    const char *first_line;
  };
  const input_case cases[] = {
      {{"--sync", "p.sync", "--pool-sizes", "numbered.txt"},
       "pooledhap-batch: p.sync: 4 lines, 3 pools used, 4 biallelic SNPs used,"},
      {{"--table", "p.tsv", "--pool-sizes", "sizes.txt"},
       "pooledhap-batch: p.tsv: 3 pools used, 4 sites used, 2 windows"},
      // last: a build without htslib skips the rest of the test here
      {{"--vcf", "p.vcf", "--pool-sizes", "sizes.txt"},
       "pooledhap-batch: p.vcf: 4 records, 3 pools used, 4 biallelic SNPs used,"},
  };
  // Depths 3 and 2 are below 5, 70 above 60.
  const std::string removed =
      "pooledhap-batch: values removed: 2 by --min-depth, 1 by --max-depth,\n"
      "pooledhap-batch:   0 without a read depth\n";
  for (const input_case &c : cases) {
    SCOPED_TRACE(c.input[1]);
    if (c.input[0] == "--vcf") {
      SKIP_WITHOUT_HTSLIB();
    }
    std::vector<std::string> args = c.input;
    for (const char *a : {"--window", "2", "--min-depth", "5", "--max-depth", "60", "-o", "h.tsv"})
      args.push_back(a);
    // The program refuses to replace a table when rows would be lost, so the table of the previous
    // input must be gone before the next run.
    std::remove((dir / "h.tsv").c_str());
    batch_run r = run_batch_in(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split(r.err, '\n');
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first_line) << r.err;
    for (const std::string &line : lines) {
      // The text ends in a newline, so splitting it can leave an empty last piece, which has no
      // prefix to check.
      if (line.empty()) continue;
      EXPECT_LE(line.size(), 80u) << line;
      EXPECT_EQ(line.compare(0, 17, "pooledhap-batch: "), 0) << line;
    }
    // Compares the end of the stream, as other lines come before it. The min keeps the start from
    // wrapping below zero when the output is shorter than the expected text.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), removed.size())), removed);
  }
}

}  // namespace
