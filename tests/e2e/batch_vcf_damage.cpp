// Damaged and unusual VCF input as users meet it: regions past what an
// index can hold, a file cut inside a record, bytes that end a name early
// or hide in a message, a readable record beside an unreadable one at the
// same position, tags the header does not declare, and pools chosen out of
// the file's order. Each runs the real program on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch_run.h"
#include "vcf_files.h"

#ifdef POOLEDHAP_HAVE_HTSLIB
namespace {

const char ad_line[] = "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n";

std::string header(const std::string &formats, const std::string &samples = "P1\tP2\tP3") {
  return "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n##contig=<ID=chr2>\n" + formats +
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + samples + "\n";
}

// Three pools' AD at the k-th record, all different, none without reads.
std::string ad_values(int k) {
  std::string text;
  for (int i = 0; i < 3; i++)
    text += "\t" + std::to_string(5 + (7 * k + 11 * i) % 31) + "," +
            std::to_string(4 + (13 * k + 5 * i) % 29);
  return text;
}

std::string ad_record(const std::string &chrom, int pos, int k) {
  return chrom + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\tPASS\t.\tAD" + ad_values(k) + "\n";
}

// Records at 100, 200, ... on chrom.
std::string ad_records(const std::string &chrom, int count) {
  std::string text;
  for (int k = 0; k < count; k++) text += ad_record(chrom, 100 * (k + 1), k);
  return text;
}

process_setup vcf_setup(const temp_dir &dir, const std::string &vcf, int L,
                        std::vector<std::string> extra = {}) {
  write_file(dir / "sizes.txt", "P1 10\nP2 10\nP3 10\n");
  std::vector<std::string> args = {"--vcf", vcf, "--pool-sizes", "sizes.txt", "--window",
                                   std::to_string(L), "--method", "ml", "--summary", "s.tsv"};
  args.insert(args.end(), extra.begin(), extra.end());
  process_setup setup = batch_setup(dir.path(), args);
  setup.cpu_seconds = 20;  // a query that never ends is a failure, not a hang of the suite
  return setup;
}

std::vector<std::string> windows_of(const temp_dir &dir) {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows = table_rows(read_file(dir / "s.tsv"));
  for (std::size_t r = 1; r < rows.size(); r++) names.push_back(rows[r][0]);
  return names;
}

TEST(BatchVcfDamage, RegionsBeyondWhatTheIndexHoldsAreRefusedAtOnce) {
  temp_dir dir;
  write_file(dir / "p.vcf", header(ad_line) + ad_records("chr1", 4) + ad_records("chr2", 4));
  convert_vcf(dir / "p.vcf", dir / "t.vcf.gz", "wz", 1);
  convert_vcf(dir / "p.vcf", dir / "c.vcf.gz", "wz", 0);
  ASSERT_EQ(tbx_index_build((dir / "c.vcf.gz").c_str(), 14, &tbx_conf_vcf), 0);
  convert_vcf(dir / "p.vcf", dir / "p.bcf", "wb", 1);
  struct region_case {
    const char *file, *region, *refusal;  // refusal: empty when it is read
  };
  const region_case cases[] = {
      {"t.vcf.gz", "chr2:35184372088832", "FROM is beyond 536870912, the last position the index "
                                          "t.vcf.gz.tbi can hold"},
      {"t.vcf.gz", "chr2:536870913-600000000", "FROM is beyond 536870912"},
      {"t.vcf.gz", "chr2:536870912", ""},
      {"c.vcf.gz", "chr2:1000000000000000", "FROM is beyond 4294967296, the last position the "
                                            "index c.vcf.gz.csi can hold"},
      {"p.bcf", "chr2:35184372088832", "the index p.bcf.csi can hold"},
      {"t.vcf.gz", "chr1:200-9000000000000000000", ""},
      {"p.bcf", "chr1:200-9000000000000000000", ""},
  };
  for (const region_case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.region);
    std::remove((dir / "s.tsv").c_str());
    batch_run r = run_process(vcf_setup(dir, c.file, 1, {"-q", "--region", c.region}));
    if (*c.refusal) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err.rfind("pooledhap-batch: --region '" + std::string(c.region) + "': ", 0), 0u)
          << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_EQ(read_file(dir / "s.tsv"), "");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  run_process(vcf_setup(dir, "p.bcf", 1, {"--region", "chr1:200-9000000000000000000"}));
  EXPECT_EQ(windows_of(dir),
            (std::vector<std::string>{"chr1:200-200", "chr1:300-300", "chr1:400-400"}));
}

// A bgzipped file cut where a block ends, at a line end: every record read
// is whole, but the end-of-file block bgzip writes is missing.
TEST(BatchVcfDamage, ACompressedFileWithoutItsEndBlockIsSaidToBeCut) {
  temp_dir dir;
  write_file(dir / "p.vcf", header(ad_line) + ad_records("chr1", 4));
  convert_vcf(dir / "p.vcf", dir / "p.vcf.gz", "wz", 0);
  std::string whole = read_file(dir / "p.vcf.gz");
  const std::size_t end_block = 28;
  ASSERT_GT(whole.size(), end_block);
  write_file(dir / "cut.vcf.gz", whole.substr(0, whole.size() - end_block));
  batch_run intact = run_process(vcf_setup(dir, "p.vcf.gz", 1, {"-q"}));
  batch_run cut = run_process(vcf_setup(dir, "cut.vcf.gz", 1, {"-q"}));
  EXPECT_EQ(intact.status, 0);
  EXPECT_EQ(intact.err, "");
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.err, "pooledhap-batch: warning: cut.vcf.gz has no end-of-file block: it may have "
                     "been cut short, and its last records may be missing\n");
  EXPECT_EQ(windows_of(dir).size(), 4u);
}

// htslib takes an xz stream for a VCF, and its line reader then ends the
// process: such a file is refused with what to do.
TEST(BatchVcfDamage, AVcfCompressedWithXzIsRefusedNotAborted) {
  temp_dir dir;
  write_file(dir / "p.vcf", header(ad_line) + ad_records("chr1", 4));
  std::string command = "cd '" + dir.path() + "' && xz -c p.vcf > p.vcf.xz 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no xz program to write the file";
  batch_run r = run_process(vcf_setup(dir, "p.vcf.xz", 1));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "pooledhap-batch: p.vcf.xz is compressed with xz, which htslib cannot read "
                   "records from; decompress it, or compress it with bgzip\n");
}

// A last record cut inside its values is unreadable whether the file or a
// pipe ends there; a NUL byte would end a line early for htslib, and a tab
// too many would move every later sample's values to the next pool.
TEST(BatchVcfDamage, ACutOrNulRecordIsUnreadableNotShortened) {
  std::string whole = header(ad_line) + ad_records("chr1", 3) +
                      "chr1\t400\t.\tA\tC\t.\tPASS\t.\tAD\t20,47\t30,12\t8,47\n";
  std::string cut = whole.substr(0, whole.size() - 2);  // the last AD read as 8,4
  std::string nul = whole, shifted = whole, short_line = whole;
  nul.insert(nul.rfind("30,12"), std::string("3\0", 2));
  shifted.replace(shifted.rfind("30,12"), 5, "30\t,12");  // every later sample moved on
  short_line.erase(short_line.rfind("\t8,47"), 5);
  struct damaged {
    const char *name;
    std::string text;
    int piped;
    std::string err;
  };
  const std::string cut_why = "cannot be read: the file ends inside it (no line end): it was cut "
                              "short, and its last value may be cut\n";
  const damaged cases[] = {
      {"cut file", cut, 0, "p.vcf: record 4 (line 9) (after chr1:300): " + cut_why},
      {"cut pipe", cut, 1, "standard input: record 4 (line 9) (after chr1:300): " + cut_why},
      {"NUL byte", nul, 0,
       "p.vcf: record 4 (line 9) (after chr1:300): cannot be read: it holds a NUL byte\n"},
      {"a tab too many", shifted, 0,
       "p.vcf: record 4 (line 9) (after chr1:300): cannot be read: it has 13 columns where the "
       "header gives 12\n"},
      {"a sample too few", short_line, 0,
       "p.vcf: record 4 (line 9) (after chr1:300): cannot be read: it has 11 columns where the "
       "header gives 12\n"},
  };
  for (const damaged &d : cases) {
    SCOPED_TRACE(d.name);
    temp_dir dir;
    write_file(dir / "p.vcf", d.text);
    process_setup setup = vcf_setup(dir, d.piped ? "-" : "p.vcf", 1);
    if (d.piped) {
      setup.in = stream::file;
      setup.input = d.text;
    }
    batch_run r = run_process(setup);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "pooledhap-batch: " + d.err);
    EXPECT_NE(r.err.find("3 biallelic SNPs used"), std::string::npos) << r.err;
    EXPECT_EQ(windows_of(dir),
              (std::vector<std::string>{"chr1:100-100", "chr1:200-200", "chr1:300-300"}));
  }
}

// The records at a position that one record cannot be read or used at are
// all passed over, whichever comes first.
TEST(BatchVcfDamage, ARecordBesideAnUnreadableOneAtItsPositionIsPassedOver) {
  std::string bad = ad_record("chr1", 200, 9);
  bad.replace(bad.find(','), 1, ",x");  // not a number
  std::string no_ad = "chr1\t200\t.\tA\tG\t.\tPASS\t.\t.\n";
  std::string good = ad_record("chr1", 200, 1);
  struct shared {
    const char *name;
    std::string first, second;
  };
  const shared cases[] = {
      {"unreadable after", good, bad},
      {"unreadable before", bad, good},
      {"without AD before", no_ad, good},
  };
  for (const shared &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir / "p.vcf", header(ad_line) + ad_record("chr1", 100, 0) + c.first + c.second +
                                  ad_record("chr1", 300, 2) + ad_record("chr1", 400, 3));
    batch_run r = run_process(vcf_setup(dir, "p.vcf", 1));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("3 biallelic SNPs used"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" 1 at a position shared with another record"), std::string::npos);
    EXPECT_NE(r.err.find(" 1 unreadable,"), std::string::npos);
    EXPECT_EQ(windows_of(dir),
              (std::vector<std::string>{"chr1:100-100", "chr1:300-300", "chr1:400-400"}));
  }
}

// A FILTER, INFO or FORMAT tag the header does not declare: every record
// that uses it is taken, and one warning names each tag.
TEST(BatchVcfDamage, UndeclaredTagsAreTakenOnEveryRecordWithOneWarningEach) {
  temp_dir dir;
  std::string text = header(ad_line);
  for (int k = 0; k < 4; k++) {
    std::string values;
    for (const std::string &v : split(ad_values(k).substr(1), '\t')) values += "\t" + v + ":7";
    text += "chr1\t" + std::to_string(100 * (k + 1)) + "\t.\tA\tC\t.\tq10\tXX=1\tAD:ZZ" + values +
            "\n";
  }
  write_file(dir / "p.vcf", text);
  batch_run r = run_process(vcf_setup(dir, "p.vcf", 1));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string warning = "pooledhap-batch: warning: p.vcf: record 1 (line 6): ";
  EXPECT_EQ(r.err.substr(0, r.err.rfind("pooledhap-batch: p.vcf: 4 records")),
            warning + "FILTER q10 is not declared in the header; it is taken, here and in every "
                      "later record\n" +
                warning + "INFO XX is not declared in the header; it is taken as one String, "
                          "here and in every later record\n" +
                warning + "FORMAT ZZ is not declared in the header; it is taken as one String, "
                          "here and in every later record\n");
  EXPECT_EQ(windows_of(dir).size(), 4u);
}

// A NUL byte in a region file would end the chromosome's name for htslib
// (the whole chromosome read); a byte-order mark is shown, not hidden.
TEST(BatchVcfDamage, RegionFileBytesThatWouldHideAreNamed) {
  struct region_file {
    std::string text, err;
  };
  const region_file cases[] = {
      {std::string("chr1\0:100-300\n", 14),
       "pooledhap-batch: --regions-file: reg.txt: line 1: a NUL byte in the region\n"},
      {"\xEF\xBB\xBF" "chr1:100-300\n",
       "pooledhap-batch: --region '\\xef\\xbb\\xbfchr1:100-300': chromosome "
       "\\xef\\xbb\\xbfchr1 is not in the header of t.vcf.gz\n"},
  };
  for (const region_file &c : cases) {
    SCOPED_TRACE(c.err);
    temp_dir dir;
    write_file(dir / "p.vcf", header(ad_line) + ad_records("chr1", 4));
    convert_vcf(dir / "p.vcf", dir / "t.vcf.gz", "wz", 1);
    write_file(dir / "reg.txt", c.text);
    batch_run r = run_process(vcf_setup(dir, "t.vcf.gz", 1, {"--regions-file", "reg.txt"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
    EXPECT_EQ(read_file(dir / "s.tsv"), "");
  }
}

// Pools chosen with --samples in another order read every field, the
// depths beside a frequency included, from the sample's own column: the
// same tables as a file whose columns come in that order.
TEST(BatchVcfDamage, SamplesOutOfFileOrderReadEachFieldFromTheirColumn) {
  struct field_case {
    const char *name, *format, *key;
    std::vector<std::string> values;  // P1, P2, P3 at a record, before the record's shift
  };
  const char af_dp[] = "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
                       "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n";
  const char freq_dp[] = "##FORMAT=<ID=FREQ,Number=1,Type=String,Description=\"f\">\n"
                         "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n";
  const field_case cases[] = {
      {"AD", ad_line, "AD", {"17,5", "3,40", "9,9"}},
      {"AF and DP", af_dp, "AF:DP", {"0.231:13", "0.85:60", "0.5:8"}},
      {"FREQ and DP", freq_dp, "FREQ:DP", {"23.1%:13", "85%:60", "50%:8"}},
  };
  for (const field_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    std::string chosen = header(c.format), ordered = header(c.format, "P2\tP1\tP3");
    for (int k = 0; k < 6; k++) {
      std::string start = "chr1\t" + std::to_string(100 * (k + 1)) + "\t.\tA\tC\t.\tPASS\t.\t" +
                          c.key;
      const std::string &p1 = c.values[k % 3], &p2 = c.values[(k + 1) % 3],
                        &p3 = c.values[(k + 2) % 3];
      chosen += start + "\t" + p1 + "\t" + p2 + "\t" + p3 + "\n";
      ordered += start + "\t" + p2 + "\t" + p1 + "\t" + p3 + "\n";
    }
    write_file(dir / "chosen.vcf", chosen);
    write_file(dir / "ordered.vcf", ordered);
    std::vector<std::string> tables = {"-o", "h.tsv", "--ld", "ld.tsv", "--min-depth", "10"};
    std::vector<std::string> pick = tables;
    pick.insert(pick.end(), {"-s", "P2,P1,P3"});
    batch_run a = run_process(vcf_setup(dir, "ordered.vcf", 2, tables));
    std::string h = read_file(dir / "h.tsv"), ld = read_file(dir / "ld.tsv"),
                s = without_seconds(read_file(dir / "s.tsv"));
    batch_run b = run_process(vcf_setup(dir, "chosen.vcf", 2, pick));
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(read_file(dir / "h.tsv"), h);
    EXPECT_EQ(read_file(dir / "ld.tsv"), ld);
    EXPECT_EQ(without_seconds(read_file(dir / "s.tsv")), s);
    EXPECT_EQ(windows_of(dir).size(), 3u);
  }
}

// A header too large for the memory the process may have: said so, not
// taken for a damaged header. The address space the program itself takes
// differs between builds, so the limit is raised until the run gets through.
TEST(BatchVcfDamage, AHeaderBeyondTheMemoryIsOutOfMemory) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime does not start under an address-space cap";
#endif
  temp_dir dir;
  std::string text = header(ad_line) + ad_records("chr1", 4);
  text.insert(text.find("##FORMAT"), "##note=" + std::string(20 << 20, 'a') + "\n");
  write_file(dir / "p.vcf", text);
  int said = 0, read = 0;
  for (rlim_t megabytes = 24; megabytes <= 256 && !read; megabytes += 8) {
    process_setup setup = vcf_setup(dir, "p.vcf", 1, {"-q"});
    setup.address_space = megabytes << 20;
    batch_run r = run_process(setup);
    SCOPED_TRACE(std::to_string(megabytes) + " MB: " + r.err);
    EXPECT_EQ(r.signal, 0);
    read = r.status == 0;
    said += r.err == "pooledhap-batch: p.vcf: out of memory reading the header\n";
    if (r.status != 0) {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("out of memory"), std::string::npos);
    }
  }
  EXPECT_TRUE(read);
  EXPECT_GT(said, 0);
}

}  // namespace
#endif
