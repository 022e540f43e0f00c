// Selection and read depths, each against a hand-written VCF whose right
// answer is known: the run with the option gives the tables of a run
// without it on the file that holds just what the option keeps (samples
// left out, records dropped, values made missing), and the same reads as
// AD, as AF or FREQ beside DP, and as a long table with a depth column give
// the same estimate.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "batch_run.h"
#include "vcf_files.h"

namespace {

// A record: where, its FILTER, and each pool's reads (ref, alt). The depths
// are 8, 16 or 32 reads, so that alt / depth is exact as a decimal and as a
// frequency: the three spellings of a value are the same double.
struct reads_record {
  std::string chrom;
  int pos;
  std::string filter;
  std::vector<std::pair<int, int>> reads;  // ref, alt; (-1, -1): no reads
};

const std::vector<reads_record> study = {
    {"chr1", 100, "PASS", {{10, 6}, {12, 4}, {4, 12}, {20, 12}}},
    {"chr1", 200, "PASS", {{4, 4}, {11, 5}, {6, 10}, {18, 14}}},
    {"chr1", 300, "LowQual", {{9, 7}, {13, 3}, {5, 11}, {16, 16}}},
    {"chr1", 400, "PASS", {{12, 4}, {15, 1}, {2, 14}, {24, 8}}},
    {"chr1", 500, "PASS", {{16, 0}, {15, 1}, {16, 0}, {32, 0}}},  // rare: MAF 1/96
    {"chr1", 600, "PASS", {{7, 9}, {10, 6}, {3, 13}, {-1, -1}}},
    {"chr2", 100, ".", {{6, 10}, {9, 7}, {12, 4}, {14, 18}}},
    {"chr2", 200, "PASS", {{6, 2}, {8, 8}, {10, 6}, {20, 12}}},
    {"chr2", 300, "PASS", {{13, 3}, {7, 9}, {9, 7}, {22, 10}}},
};
const char *const pools[] = {"P1", "P2", "P3", "P4"};
const char sizes_text[] = "P1 10\nP2 10\nP3 10\nP4 12\n";
const char bases[] = "ACGT";

enum spelling { as_ad, as_af_dp, as_freq_dp, as_af };

std::string decimal(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// The VCF of `records` for the pools `keep` (indexes into pools).
std::string study_vcf(const std::vector<reads_record> &records, spelling how,
                      const std::vector<int> &keep = {0, 1, 2, 3}) {
  std::string text =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n"
      "##FILTER=<ID=LowQual,Description=\"low quality\">\n";
  const char *field = how == as_ad ? "AD" : how == as_freq_dp ? "FREQ:DP" : how == as_af_dp ? "AF:DP" : "AF";
  if (how == as_ad) text += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"depths\">\n";
  if (how == as_af_dp || how == as_af)
    text += "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"frequency\">\n";
  if (how == as_freq_dp) text += "##FORMAT=<ID=FREQ,Number=1,Type=String,Description=\"%\">\n";
  if (how != as_ad && how != as_af)
    text += "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n";
  text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int i : keep) text += std::string("\t") + pools[i];
  text += "\n";
  for (const reads_record &r : records) {
    int k = r.pos / 100;
    text += r.chrom + "\t" + std::to_string(r.pos) + "\t.\t" + bases[k % 4] + "\t" +
            bases[(k + 1) % 4] + "\t.\t" + r.filter + "\t.\t" + field;
    for (int i : keep) {
      int ref = r.reads[i].first, alt = r.reads[i].second, depth = ref + alt;
      if (ref < 0) {
        text += how == as_ad ? "\t." : how == as_af ? "\t." : "\t.:.";
        continue;
      }
      double x = static_cast<double>(alt) / depth;
      if (how == as_ad) text += "\t" + std::to_string(ref) + "," + std::to_string(alt);
      if (how == as_af) text += "\t" + decimal(x);
      if (how == as_af_dp) text += "\t" + decimal(x) + ":" + std::to_string(depth);
      if (how == as_freq_dp) text += "\t" + decimal(100 * x) + "%:" + std::to_string(depth);
    }
    text += "\n";
  }
  return text;
}

// The same reads as a long table with a depth column, rows pool by pool.
std::string study_table(const std::vector<reads_record> &records) {
  std::string text = "pool\tmarker\tchrom\tpos\tref\talt\tfreq\tdepth\tsize\n";
  for (int i = 0; i < 4; i++)
    for (const reads_record &r : records) {
      int k = r.pos / 100, ref = r.reads[i].first, alt = r.reads[i].second;
      std::string where = r.chrom + ":" + std::to_string(r.pos);
      text += std::string(pools[i]) + "\t" + where + "\t" + r.chrom + "\t" +
              std::to_string(r.pos) + "\t" + bases[k % 4] + "\t" + bases[(k + 1) % 4] + "\t" +
              (ref < 0 ? "NA\tNA" : decimal(static_cast<double>(alt) / (ref + alt)) + "\t" +
                                        std::to_string(ref + alt)) +
              "\t" + (i == 3 ? "12" : "10") + "\n";
    }
  return text;
}

std::vector<reads_record> without(const std::vector<reads_record> &records,
                                  bool (*drop)(const reads_record &)) {
  std::vector<reads_record> kept;
  for (const reads_record &r : records)
    if (!drop(r)) kept.push_back(r);
  return kept;
}

struct run_tables {
  int status;
  std::string haplotypes, summary, err;
};

// An ml run on `input` in dir with windows of two SNPs, one at each SNP.
run_tables run_study(const temp_dir &dir, const std::vector<std::string> &input,
                     std::vector<std::string> extra = {}, const std::string &standard_input = "") {
  std::remove((dir / "summary.tsv").c_str());  // a run refuses to replace another's windows
  std::vector<std::string> args = input;
  args.insert(args.end(), {"--method", "ml", "--window", "2", "--step", "1", "--summary",
                           "summary.tsv", "-q"});
  args.insert(args.end(), extra.begin(), extra.end());
  process_setup setup = batch_setup(dir.path(), args);
  if (!standard_input.empty()) {
    setup.in = stream::file;
    setup.input = standard_input;
  }
  batch_run r = run_process(setup);
  return {r.status, r.out, without_seconds(read_file(dir / "summary.tsv")), r.err};
}

// The study's pool sizes and its reads as AD in p.vcf.
void study_files(const temp_dir &dir) {
  write_file(dir / "sizes.txt", sizes_text);
  write_file(dir / "p.vcf", study_vcf(study, as_ad));
}

run_tables on_vcf(const temp_dir &dir, const std::string &vcf, std::vector<std::string> extra = {}) {
  return run_study(dir, {"--vcf", vcf, "--pool-sizes", "sizes.txt"}, extra);
}

std::vector<std::string> first_column(const std::string &table) {
  std::vector<std::string> values;
  std::vector<std::vector<std::string>> rows = table_rows(table);
  for (std::size_t r = 1; r < rows.size(); r++) values.push_back(rows[r][0]);
  return values;
}

// The rows of a table whose first column is one of `names`, header kept.
std::string rows_of(const std::string &table, const std::vector<std::string> &names) {
  std::vector<std::string> lines = split(table, '\n');
  std::string kept = lines[0] + "\n";
  for (std::size_t k = 1; k < lines.size(); k++)
    for (const std::string &name : names)
      if (lines[k].compare(0, name.size() + 1, name + "\t") == 0) kept += lines[k] + "\n";
  return kept;
}

// The skipped column of a summary, and the rest.
std::size_t skipped_index(const std::vector<std::vector<std::string>> &rows) {
  std::size_t k = 0;
  while (!rows.empty() && k < rows[0].size() && rows[0][k] != "skipped") k++;
  return k;
}

std::vector<std::string> skipped_of(const std::string &summary) {
  std::vector<std::string> values;
  std::vector<std::vector<std::string>> rows = table_rows(summary);
  std::size_t k = skipped_index(rows);
  for (std::size_t r = 1; r < rows.size(); r++) values.push_back(rows[r][k]);
  return values;
}

std::string without_skipped(const std::string &summary) {
  std::string kept;
  std::vector<std::vector<std::string>> rows = table_rows(summary);
  std::size_t k = skipped_index(rows);
  for (std::vector<std::string> row : rows) {
    if (row.size() > k + 1) row.erase(row.begin() + static_cast<long>(k));
    for (std::size_t i = 0; i < row.size(); i++) kept += (i ? "\t" : "") + row[i];
    kept += "\n";
  }
  return kept;
}

TEST(Selection, TheSameReadsAsAdAfDpFreqDpAndADepthColumnGiveTheSameEstimate) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  write_file(dir / "sizes.txt", sizes_text);
  write_file(dir / "ad.vcf", study_vcf(study, as_ad));
  write_file(dir / "af.vcf", study_vcf(study, as_af_dp));
  write_file(dir / "freq.vcf", study_vcf(study, as_freq_dp));
  write_file(dir / "no_depth.vcf", study_vcf(study, as_af));
  write_file(dir / "long.tsv", study_table(study));
  run_tables ad = on_vcf(dir, "ad.vcf");
  ASSERT_EQ(ad.status, 0) << ad.err;
  ASSERT_EQ(first_column(ad.summary).size(), 7u);
  // Pools taken in another order than the file's: each depth stays with
  // its sample's column.
  const std::vector<std::string> reordered = {"-s", "P3,P1,P4,P2"};
  run_tables ad_reordered = on_vcf(dir, "ad.vcf", reordered);
  for (const char *vcf : {"af.vcf", "freq.vcf"}) {
    SCOPED_TRACE(vcf);
    run_tables r = on_vcf(dir, vcf);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.haplotypes, ad.haplotypes);
    EXPECT_EQ(r.summary, ad.summary);
    run_tables s = on_vcf(dir, vcf, reordered);
    EXPECT_EQ(s.haplotypes, ad_reordered.haplotypes);
    EXPECT_EQ(s.summary, ad_reordered.summary);
  }
  run_tables table = run_study(dir, {"--table", "long.tsv"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.haplotypes, ad.haplotypes);
  EXPECT_EQ(table.summary, ad.summary);
  // Without the depths the fit has no read-depth term: other standard errors.
  run_tables no_depth = on_vcf(dir, "no_depth.vcf");
  EXPECT_EQ(no_depth.status, 0) << no_depth.err;
  EXPECT_NE(no_depth.haplotypes, ad.haplotypes);
}

TEST(Selection, SamplesLeftOutWithACaret) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  study_files(dir);
  write_file(dir / "three.vcf", study_vcf(study, as_ad, {0, 2, 3}));
  run_tables want = on_vcf(dir, "three.vcf");
  run_tables got = on_vcf(dir, "p.vcf", {"-s", "^P2"});
  run_tables unknown = on_vcf(dir, "p.vcf", {"-s", "^P9"});
  EXPECT_EQ(want.status, 0) << want.err;
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.haplotypes, want.haplotypes);
  EXPECT_EQ(got.summary, want.summary);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "pooledhap-batch: sample P9 is not in p.vcf\n");
}

// As htslib reads FILTER, PASS and "." (no filter given) are the same.
TEST(Selection, ApplyFiltersDropsTheOtherRecords) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  study_files(dir);
  write_file(dir / "pass.vcf",
             study_vcf(without(study, [](const reads_record &r) { return r.filter == "LowQual"; }),
                       as_ad));
  run_tables pass = on_vcf(dir, "pass.vcf");
  run_tables f = on_vcf(dir, "p.vcf", {"-f", "PASS"});
  run_tables dot = on_vcf(dir, "p.vcf", {"--apply-filters", "."});
  run_tables low = on_vcf(dir, "p.vcf", {"-f", "LowQual"});
  run_tables unknown = on_vcf(dir, "p.vcf", {"-f", "q10"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.haplotypes, pass.haplotypes);
  EXPECT_EQ(without_skipped(f.summary), without_skipped(pass.summary));
  EXPECT_EQ(first_column(f.summary),
            (std::vector<std::string>{"chr1:100-200", "chr1:200-400", "chr1:400-500",
                                      "chr1:500-600", "chr2:100-200", "chr2:200-300"}));
  EXPECT_EQ(skipped_of(f.summary), (std::vector<std::string>{"0", "1", "0", "0", "0", "0"}));
  EXPECT_EQ(dot.haplotypes, f.haplotypes);
  // Every name of the list counts, not only the first: all records pass.
  run_tables all = on_vcf(dir, "p.vcf");
  run_tables both = on_vcf(dir, "p.vcf", {"-f", "LowQual,PASS"});
  EXPECT_EQ(both.haplotypes, all.haplotypes);
  EXPECT_EQ(both.summary, all.summary);
  EXPECT_EQ(low.status, 0) << low.err;  // one SNP: no window of two
  EXPECT_EQ(first_column(low.summary), std::vector<std::string>{});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "pooledhap-batch: --apply-filters: q10 is not a FILTER of the header of p.vcf\n");
}

// A pool read by fewer (more) reads than the bound is missing at that site.
TEST(Selection, DepthBoundsMakeAPoolMissing) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  study_files(dir);
  write_file(dir / "no_depth.vcf", study_vcf(study, as_af));
  // --min-depth 10: P1 is missing where it has 8 reads; --max-depth 16: P4
  // (32 reads) is missing everywhere.
  std::vector<reads_record> deep = study, shallow = study;
  for (reads_record &r : deep)
    if (r.reads[0].first + r.reads[0].second == 8) r.reads[0] = {-1, -1};
  for (reads_record &r : shallow) r.reads[3] = {-1, -1};
  write_file(dir / "deep.vcf", study_vcf(deep, as_ad));
  write_file(dir / "shallow.vcf", study_vcf(shallow, as_ad));
  run_tables min = on_vcf(dir, "p.vcf", {"--min-depth", "10"});
  run_tables max = on_vcf(dir, "p.vcf", {"--max-depth", "16"});
  run_tables want_min = on_vcf(dir, "deep.vcf");
  run_tables want_max = on_vcf(dir, "shallow.vcf");
  run_tables refused = on_vcf(dir, "no_depth.vcf", {"--min-depth", "5"});
  EXPECT_EQ(min.status, 0) << min.err;
  EXPECT_EQ(min.haplotypes, want_min.haplotypes);
  EXPECT_EQ(min.summary, want_min.summary);
  EXPECT_EQ(max.haplotypes, want_max.haplotypes);
  EXPECT_EQ(max.summary, want_max.summary);
  EXPECT_EQ(max.status, 0) << max.err;
  // A depth equal to a bound is inside it: 8 reads pass --min-depth 8, 32
  // pass --max-depth 32, and nothing is made missing.
  run_tables whole = on_vcf(dir, "p.vcf");
  for (const char *bound : {"--min-depth", "--max-depth"}) {
    run_tables at = on_vcf(dir, "p.vcf", {bound, bound[3] == 'i' ? "8" : "32"});
    EXPECT_EQ(at.haplotypes, whole.haplotypes) << bound;
    EXPECT_EQ(at.summary, whole.summary) << bound;
  }
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "pooledhap-batch: --min-depth and --max-depth need read depths, and "
                         "no_depth.vcf has none (FORMAT/AD, or FORMAT/DP beside FORMAT/AF)\n");
}

// chr1:500 has one alternate read, in P2: a count of 20 x 1/16 = 1.25 of the
// pools' 84 copies, a minor allele frequency of about 0.015.
TEST(Selection, MinMafPassesOverRareSites) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  study_files(dir);
  write_file(dir / "common.vcf",
             study_vcf(without(study, [](const reads_record &r) { return r.pos == 500 && r.chrom == "chr1"; }),
                       as_ad));
  write_file(dir / "long.tsv", study_table(study));
  run_tables want = on_vcf(dir, "common.vcf");
  run_tables got = on_vcf(dir, "p.vcf", {"--min-maf", "0.05"});
  run_tables table = run_study(dir, {"--table", "long.tsv", "--min-maf", "0.05"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.haplotypes, want.haplotypes);
  EXPECT_EQ(without_skipped(got.summary), without_skipped(want.summary));
  EXPECT_NE(got.summary.find("chr1:400-600\tchr1\t400\t600\tok"), std::string::npos);
  EXPECT_EQ(table.haplotypes, want.haplotypes);
  // A minor allele frequency equal to the bound passes: chr1:500's is the
  // double 1.25 / 84, which 0.01488095238095238 reads back to.
  run_tables whole = on_vcf(dir, "p.vcf");
  run_tables at = on_vcf(dir, "p.vcf", {"--min-maf", "0.01488095238095238"});
  EXPECT_EQ(at.haplotypes, whole.haplotypes);
  EXPECT_EQ(at.summary, whole.summary);
}

// --select D reaches the fit: each window's point lies within D of the
// maximum's log-likelihood, below it where the maximum is not already the
// point nearest independence, and the estimates move with it.
TEST(Selection, SelectGivesAPointWithinDOfTheMaximum) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  study_files(dir);
  run_tables best = on_vcf(dir, "p.vcf");
  run_tables near = on_vcf(dir, "p.vcf", {"--select", "2"});
  ASSERT_EQ(near.status, 0) << near.err;
  EXPECT_NE(near.haplotypes, best.haplotypes);
  std::vector<std::vector<std::string>> a = table_rows(best.summary), b = table_rows(near.summary);
  ASSERT_EQ(a.size(), b.size());
  std::size_t column = 0;
  while (column < a[0].size() && a[0][column] != "log_likelihood") column++;
  ASSERT_LT(column, a[0].size());
  int lower = 0;
  for (std::size_t r = 1; r < a.size(); r++) {
    if (a[r].size() <= column) continue;
    double top = std::strtod(a[r][column].c_str(), nullptr);
    double got = std::strtod(b[r][column].c_str(), nullptr);
    EXPECT_LE(got, top + 1e-9) << a[r][0];
    EXPECT_GE(got, top - 2.0 - 1e-9) << a[r][0];
    lower += got < top - 1e-6;
  }
  EXPECT_GT(lower, 0);
}

#ifdef POOLEDHAP_HAVE_HTSLIB

TEST(Selection, RegionListsAndFilesKeepEachWindowInsideARegion) {
  temp_dir dir;
  study_files(dir);
  convert_vcf(dir / "p.vcf", dir / "p.vcf.gz", "wz", 1);
  run_tables whole = on_vcf(dir, "p.vcf.gz");
  // Given out of order; read in the header's order. No window spans the
  // gap between the two regions of chr1.
  run_tables listed = on_vcf(dir, "p.vcf.gz", {"-r",
                                      "chr2,chr1:400-600,chr1:100-250"});
  write_file(dir / "regions.txt", "# the study's regions\nchr1\t100\t250\nchr1:400-600\nchr2\n");
  run_tables filed = on_vcf(dir, "p.vcf.gz", {"-R",
                                     "regions.txt"});
  run_tables overlapping = on_vcf(dir, "p.vcf.gz", {"-r",
                                           "chr1:100-300,chr1:300-400"});
  std::vector<std::string> inside = {"chr1:100-200", "chr1:400-500", "chr1:500-600",
                                     "chr2:100-200", "chr2:200-300"};
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(first_column(listed.summary), inside);
  EXPECT_EQ(listed.haplotypes, rows_of(whole.haplotypes, inside));
  EXPECT_EQ(filed.haplotypes, listed.haplotypes);
  EXPECT_EQ(filed.summary, listed.summary);
  EXPECT_EQ(overlapping.status, 2);
  EXPECT_EQ(overlapping.err, "pooledhap-batch: --region: chr1:100-300 and chr1:300-400 overlap; "
                             "each record is read once\n");
}

#endif

TEST(Selection, StandardInputAsTheVcfOrTheTable) {
  SKIP_WITHOUT_HTSLIB();
  temp_dir dir;
  study_files(dir);
  write_file(dir / "long.tsv", study_table(study));
  run_tables file = on_vcf(dir, "p.vcf");
  run_tables piped = run_study(dir, {"--vcf", "-", "--pool-sizes", "sizes.txt"}, {},
                               study_vcf(study, as_ad));
  run_tables table = run_study(dir, {"--table", "-"}, {}, study_table(study));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.haplotypes, file.haplotypes);
  EXPECT_EQ(piped.summary, file.summary);
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.haplotypes, file.haplotypes);
}

TEST(Selection, ALongTableColumnThatIsNotKnownIsRefused) {
  temp_dir dir;
  write_file(dir / "t.tsv", "pool\tmarker\tfreq\tDP\tsize\na\tm\t0.5\t20\t10\n");
  run_tables r = run_study(dir, {"--table", "t.tsv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "pooledhap-batch: t.tsv: line 1: unknown column 'DP' (the columns are pool, "
                   "marker, count, size, freq, depth, chrom, pos, ref, alt)\n");
}

}  // namespace
