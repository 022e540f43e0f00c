// Windows along the genome: a VCF, VCF.gz or BCF (written here through
// htslib) or a long table gives, window by window, the same estimate as the
// folders holding the same numbers; records that are not biallelic SNPs are
// passed over and counted, and every broken input is named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "batch_run.h"
#include "vcf_files.h"

namespace {

// A chromosome of `sites` loci from one drawn data set, positions 100, 200, ...
struct chromosome {
  // Counts are indexed by pool first and site second. d.n is the number of individuals in a pool,
  // so a count is out of 2n chromosomes, and d.N is the number of pools.
  drawn_data_set d;
  int sites() const { return d.L; }
  int count(int pool, int site) const { return d.counts[pool][site]; }
};

// The generator is local and seeded by the caller, so a test's data do not depend on which tests
// ran before it.
chromosome draw_chromosome(unsigned seed, int sites, int pools, int n) {
  std::mt19937 rng(seed);
  return chromosome{draw_data_set(rng, sites, pools, n, 4)};
}

// The folders, the long table and the VCF all take their frequencies from this one function, so
// both sides of a comparison read the same rounded text. With n = 40 a count of 7 is 7/80, written
// 0.087500.
std::string frequency_of(const chromosome &c, int pool, int site) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", c.count(pool, site) / (2.0 * c.d.n));
  return text;
}

// Indexed by site % 4 for REF and (site + 1) % 4 for ALT, so the two letters differ at every site;
// site 3 wraps round to T and A.
const char bases[] = "ACGT";

std::string vcf_header(int pools, const std::string &format) {
  std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
                     "##contig=<ID=chr2,length=100000>\n" + format +
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  // Sample names count from 1 while pool indices count from 0: pool 4 is P5.
  for (int i = 0; i < pools; i++) text += "\tP" + std::to_string(i + 1);
  return text + "\n";
}

// Number=R means one value for each allele with the reference first, so a biallelic record carries
// "ref,alt". Number=A below means one value for each alternate allele, here a single frequency.
const char ad_format[] = "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n";
const char af_format[] = "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Alt frequency\">\n";
const char freq_format[] =
    "##FORMAT=<ID=FREQ,Number=1,Type=String,Description=\"Alt frequency, as text\">\n";
// This array and value_formats are read with the same field number, so an entry added to one needs
// its partner at the same index in the other.
const char *const value_fields[] = {"AD", "AF", "FREQ"};
const char *const value_formats[] = {ad_format, af_format, freq_format};

// One record per site: AD with depth 2n (ref 2n - c, alt c), or AF or FREQ
// c/(2n) (field 0, 1, 2).
std::string site_record(const chromosome &c, int site, int field) {
  // Site 3 becomes chr1, 400, m4, T, A: the position and the marker name are both derived from the
  // site's index, and the expected window names in the tests rest on that spacing of 100.
  std::string text = "chr1\t" + std::to_string(100 * (site + 1)) + "\tm" + std::to_string(site + 1) +
                     "\t" + bases[site % 4] + "\t" + bases[(site + 1) % 4] + "\t.\tPASS\t.\t" +
                     value_fields[field];
  // Field 0 is the only one that writes two numbers. With n = 50 and a count of 37 the AD is
  // 63,37, a depth of exactly 2n, so that the reads give back the folder's count out of 2n.
  for (int i = 0; i < c.d.N; i++)
    text += "\t" + (field ? frequency_of(c, i, site)
                            : std::to_string(2 * c.d.n - c.count(i, site)) + "," +
                                  std::to_string(c.count(i, site)));
  return text + "\n";
}

// The header declares only the field that its records carry, so the program has no other field to
// choose.
std::string chromosome_vcf(const chromosome &c, int field) {
  std::string text = vcf_header(c.d.N, value_formats[field]);
  for (int s = 0; s < c.sites(); s++) text += site_record(c, s, field);
  return text;
}

// Sizes are individuals, not chromosomes: the same n that goes into para.txt, not 2n.
std::string pool_sizes_text(int pools, int n) {
  std::string text = "sample\tindividuals\n";
  for (int i = 0; i < pools; i++) text += "P" + std::to_string(i + 1) + "\t" + std::to_string(n) + "\n";
  return text;
}

// Folders w0, w1, ... with the windows' numbers, as counts or as frequencies.
std::vector<std::string> window_folders(const temp_dir &root, const chromosome &c, int L,
                                        int step, int counts, const std::vector<int> &pools) {
  std::vector<std::string> names;
  // A window must be full, so sites left over at the end belong to no folder. With 8 sites, L = 3
  // and step = 2 the starts are 0, 2 and 4; a start at 6 would need a ninth site.
  for (int start = 0, w = 0; start + L <= c.sites(); start += step, w++) {
    std::string data;
    // One row for each pool and one column for each site of the window. The rows follow the order
    // of pools, not the index order, so a caller can ask for a subset or another order.
    for (int i : pools)
      for (int j = start; j < start + L; j++)
        data += (counts ? std::to_string(c.count(i, j)) : frequency_of(c, i, j)) +
                (j + 1 < start + L ? "\t" : "\n");
    names.push_back("w" + std::to_string(w));
    // The pool count written is that of the chosen pools, not c.d.N; it has to agree with the
    // number of rows in real_data.txt.
    root.add(names.back(),
                {{"para.txt", para_text(c.d.n, static_cast<int>(pools.size()), L)},
                 {"real_data.txt", data}});
  }
  return names;
}

// Index order, which is also the order of the sample columns that vcf_header writes.
std::vector<int> all_pools(int N) {
  std::vector<int> pools;
  for (int i = 0; i < N; i++) pools.push_back(i);
  return pools;
}

// The rows of a table; a window table's without its chrom, start and end
// (columns 2 to 4), so that its columns line up with a folder table's.
std::vector<std::vector<std::string>> rows_as_folders(const std::string &table) {
  std::vector<std::vector<std::string>> rows = table_rows(table);
  // The kind of table is told by the second header cell alone. A folder table comes back
  // unchanged, and an empty one stays empty, so callers can pass either kind.
  if (rows.empty() || rows[0].size() < 4 || rows[0][1] != "chrom") return rows;
  // Removes cells 1, 2 and 3 from the header and from each row, so every row must have at least
  // four cells. What was column 4 of a window table is column 1 afterwards.
  for (std::vector<std::string> &row : rows) row.erase(row.begin() + 1, row.begin() + 4);
  return rows;
}

// The estimate's columns of a haplotype table (index, haplotype, frequency,
// first stage), one line per row, without the folder's or window's name
// (and a window's allele letters).
std::string estimate_lines(const std::string &table, int windows) {
  std::string lines;
  std::vector<std::vector<std::string>> rows = rows_as_folders(table);
  for (std::size_t r = 1; r < rows.size(); r++) {
    const std::vector<std::string> &row = rows[r];
    // After the three cells are dropped, a window row still has its alleles at index 3, which a
    // folder row lacks. Hence the flag, and the jump from row[2] to row[4]. The cells are compared
    // as text, so estimates must agree in every printed digit.
    if (windows)
      lines += row[1] + "\t" + row[2] + "\t" + row[4] + "\t" + row[5] + "\n";
    else
      lines += row[1] + "\t" + row[2] + "\t" + row[3] + "\t" + row[4] + "\n";
  }
  return lines;
}

// status, iterations, stop, divergence and max_allele_gap of each row.
std::string summary_lines(const std::string &summary) {
  std::string lines;
  std::vector<std::vector<std::string>> rows = rows_as_folders(summary);
  // Starts at 1 to pass over the header. The name in cell 0 is left out because one side says w0
  // where the other says chr1:100-300. Including the iterations means that both fits must have
  // taken the same number of steps, not merely ended close together.
  for (std::size_t r = 1; r < rows.size(); r++)
    lines += rows[r][1] + "\t" + rows[r][2] + "\t" + rows[r][3] + "\t" + rows[r][4] + "\t" +
             rows[r][5] + "\n";
  return lines;
}

// k counts columns after rows_as_folders: in a window summary 0 is the window, 1 the status and 7
// the method. The header is left out, and a table without rows gives an empty list. Each row must
// have more than k cells.
std::vector<std::string> column(const std::string &table, int k) {
  std::vector<std::string> values;
  std::vector<std::vector<std::string>> rows = rows_as_folders(table);
  for (std::size_t r = 1; r < rows.size(); r++) values.push_back(rows[r][k]);
  return values;
}

// The folder path's tables for the windows of c.
struct folder_tables {
  // Both tables are held as text, haplotypes from standard output and summary from the file,
  // because the directory they came from is local to run_folders.
  std::string haplotypes, summary;
  int status;
};

folder_tables run_folders(const chromosome &c, int L, int step, int counts,
                          const std::vector<int> &pools, const std::vector<std::string> &extra = {}) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  // No --method is set here; a caller passes one in extra. The cap of 4000 iterations is the one
  // the window runs use too, so a fit that reaches it stops at the same point on both sides.
  std::vector<std::string> args = {"--max-iterations", "4000", "--summary", "summary.tsv"};
  if (counts) args.push_back("--counts");
  args.insert(args.end(), extra.begin(), extra.end());
  // Folders are named on the command line in genome order, so the rows come out in the order of
  // the windows and can be compared line by line.
  for (const std::string &name : window_folders(root_dir, c, L, step, counts, pools))
    args.push_back(name);
  batch_run r = run_batch_in(root, args);
  folder_tables t{r.out, read_file(root + "/summary.tsv"), r.status};
  return t;
}

std::string table_text(const chromosome &c, int counts) {
  // Pool-major and with the markers' rows shuffled within a pool: the
  // positions put them back in order.
  std::string text = counts ? "pool\tmarker\tchrom\tpos\tref\talt\tcount\tsize\n"
                            : "pool\tmarker\tchrom\tpos\tref\talt\tfreq\n";
  for (int i = 0; i < c.d.N; i++)
    for (int k = 0; k < c.sites(); k++) {
      // Visits each site once as long as the number of sites is no multiple of 5. For 8 sites the
      // order is 3, 0, 5, 2, 7, 4, 1, 6; for 10 it would only alternate between 3 and 8, and the
      // table would repeat its markers.
      int s = (k * 5 + 3) % c.sites();
      // Name, position and letters all come from s, so a shuffled row still describes its own
      // site. The size column is in individuals, and a count may reach twice that size.
      text += "P" + std::to_string(i + 1) + "\tm" + std::to_string(s + 1) + "\tchr1\t" +
              std::to_string(100 * (s + 1)) + "\t" + bases[s % 4] + "\t" + bases[(s + 1) % 4] + "\t" +
              (counts ? std::to_string(c.count(i, s)) + "\t" + std::to_string(c.d.n)
                      : frequency_of(c, i, s)) +
              "\n";
    }
  return text;
}

TEST(BatchWindows, LongTableGivesTheFoldersEstimates) {
  chromosome c = draw_chromosome(11, 8, 6, 50);
  // A count row brings its own size; a freq row does not, so only the second pass needs the sizes
  // file.
  for (int counts : {1, 0}) {
    SCOPED_TRACE(counts ? "count and size" : "freq with --pool-sizes");
    folder_tables want = run_folders(c, 3, 2, counts, all_pools(6));
    temp_dir root_dir;
    const std::string root = root_dir.path();
    write_file(root + "/long.tsv", table_text(c, counts));
    write_file(root + "/sizes.txt", pool_sizes_text(6, 50));
    // Window and step repeat the 3 and 2 given to run_folders. maxent has to be named because a
    // table is fitted by likelihood unless told otherwise.
    std::vector<std::string> args = {"--table", "long.tsv", "--window", "3", "--step", "2",
                                     "--method", "maxent", "--max-iterations", "4000",
                                     "--summary", "summary.tsv", "--windows", "windows.tsv"};
    if (!counts) args.insert(args.end(), {"--pool-sizes", "sizes.txt"});
    batch_run r = run_batch_in(root, args);
    std::string summary = read_file(root + "/summary.tsv"), windows = read_file(root + "/windows.tsv");
    // Compared with the folder run's status rather than with 0: the two paths must agree on the
    // outcome, whatever it is.
    EXPECT_EQ(r.status, want.status) << r.err;
    EXPECT_EQ(estimate_lines(r.out, 1), estimate_lines(want.haplotypes, 0));
    EXPECT_EQ(summary_lines(summary), summary_lines(want.summary));
    // With a step one shorter than the window, neighbours share a site: 300 ends the first window
    // and starts the second. Position 800 is in none, since a fourth window would need a ninth
    // site.
    EXPECT_EQ(column(summary, 0),
              (std::vector<std::string>{"chr1:100-300", "chr1:300-500", "chr1:500-700"}));
    // The inner find gives the end of the header and the outer one the end of the first row, so
    // just those two lines are compared. With fewer than two lines the outer find gives npos, npos
    // + 1 wraps to 0, and the comparison is with an empty string, which fails.
    EXPECT_EQ(windows.substr(0, windows.find('\n', windows.find('\n') + 1) + 1),
              "window\tchrom\tstart\tend\tposition\tmarker\tpos\tref\talt\n"
              "chr1:100-300\tchr1\t100\t300\t1\tm1\t100\tA\tC\n");
  }
}

// Counts without read depths: the likelihood fit of a window is the fit of
// the folder with the same counts.
TEST(BatchWindows, LongTableLikelihoodFitIsTheFoldersFit) {
  chromosome c = draw_chromosome(11, 8, 6, 50);
  // Here the method goes to the folder run as well, so that both sides fit by likelihood.
  folder_tables want = run_folders(c, 3, 2, 1, all_pools(6), {"--method", "ml"});
  temp_dir root_dir;
  write_file(root_dir / "long.tsv", table_text(c, 1));
  batch_run r = run_batch_in(root_dir.path(), {"--table", "long.tsv", "--window", "3", "--step",
                                               "2", "--max-iterations", "4000", "--method", "ml",
                                               "--summary", "summary.tsv"});
  EXPECT_EQ(r.status, want.status) << r.err;
  EXPECT_EQ(estimate_lines(r.out, 1), estimate_lines(want.haplotypes, 0));
  EXPECT_EQ(summary_lines(read_file(root_dir / "summary.tsv")), summary_lines(want.summary));
  // Checks that the three windows report the method asked for; equal estimates alone would not
  // show which fit was run.
  EXPECT_EQ(column(read_file(root_dir / "summary.tsv"), 7), std::vector<std::string>(3, "ml"));
}

TEST(BatchWindows, LongTableWithoutPositionsNamesWindowsByMarkers) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  // Sizes are individuals, so counts above 20 are valid up to 40. Three markers in windows of 2
  // with a step of 1 give two windows, and with no positions to name them by they take the names
  // of their first and last markers.
  write_file(root + "/t.tsv",
             "pool\tmarker\tcount\tsize\n"
             "a\tx1\t10\t20\na\tx2\t15\t20\na\tx3\t30\t20\n"
             "b\tx1\t12\t20\nb\tx2\t20\t20\nb\tx3\t25\t20\n"
             "c\tx1\t8\t20\nc\tx2\t17\t20\nc\tx3\t33\t20\n");
  batch_run r = run_batch_in(root, {"--table", "t.tsv", "--window", "2", "--step", "1",
                                    "--max-iterations", "2000", "--summary", "s.tsv"});
  std::string summary = read_file(root + "/s.tsv");
  EXPECT_EQ(column(summary, 0), (std::vector<std::string>{"x1-x2", "x2-x3"}));
  std::vector<std::string> alleles = column(r.out, 3);
  EXPECT_EQ(alleles.front(), "NA");  // no ref or alt columns
  // Split by hand rather than through column(), which would drop the chrom, start and end cells
  // that are to be checked for NA.
  std::vector<std::string> first = split(split(summary, '\n')[1], '\t');
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 5),
            (std::vector<std::string>{"x1-x2", "NA", "NA", "NA", "ok"}))
      << "no chromosome, no positions";
}

TEST(BatchWindows, LongTableErrorsNameFileAndLine) {
  struct bad_table {
    const char *text, *message;
  };
  // The expected text is exact. 41 is the smallest count that 20 individuals, with 40 chromosomes,
  // cannot have. For the repeated pair the line named is that of the second row, not of the first.
  const bad_table cases[] = {
      {"pool\tcount\tsize\n", "t.tsv: line 1: the header has no column marker"},
      {"pool\tmarker\tcount\n", "t.tsv: line 1: the header has no column size (for count)"},
      {"pool\tmarker\tcount\tsize\na\tm\t41\t20\n",
       "t.tsv: line 2: count '41' is not an allele count from 0 to 40"},
      {"pool\tmarker\tfreq\na\tm\t0.5\n",
       "t.tsv: line 2: pool a has no size (a size column, or --pool-sizes)"},
      {"pool\tmarker\tcount\tsize\na\tm\t4\t20\na\tm\t5\t20\n",
       "t.tsv: line 3: pool a and marker m come twice"},
  };
  for (const bad_table &c : cases) {
    SCOPED_TRACE(c.text);
    temp_dir root_dir;
    const std::string root = root_dir.path();
    write_file(root + "/t.tsv", c.text);
    // A window of one marker, so that these one-marker tables are not too short for a window and
    // the only thing wrong is what each case is about.
    batch_run r = run_batch_in(root, {"--table", "t.tsv", "--window", "1"});
    EXPECT_EQ(r.status, 2);  // the input cannot be read
    // Equality, not a search: the error stream must hold this one line and nothing more, and
    // standard output below must lack even a header.
    EXPECT_EQ(r.err, std::string("pooledhap-batch: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Windows are estimated by the likelihood fit unless maxent is asked for;
// maxent refuses a study of unequal pools once, before any window, and
// leaves no table.
TEST(BatchWindows, MaxentRefusesUnequalPoolSizesOnceAndTheDefaultTakesThem) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  // Two markers in windows of 1 make two windows. That is what gives "once" its meaning below: a
  // refusal made for each window would print the message twice.
  write_file(root + "/t.tsv", "pool\tmarker\tcount\tsize\na\tm\t4\t20\nb\tm\t5\t21\n"
                              "a\tn\t7\t20\nb\tn\t9\t21\n");
  batch_run fit = run_batch_in(root, {"--table", "t.tsv", "--window", "1", "--summary", "s.tsv"});
  EXPECT_EQ(fit.status, 0) << fit.err;
  EXPECT_EQ(column(read_file(root + "/s.tsv"), 1), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(column(read_file(root + "/s.tsv"), 7), (std::vector<std::string>{"ml", "ml"}));
  // New names for both outputs: s.tsv is left from the first run, and -o makes the haplotype table
  // a file too, so that its absence can be tested.
  batch_run r = run_batch_in(root, {"--table", "t.tsv", "--window", "1", "--method", "maxent",
                                    "--summary", "m.tsv", "-o", "h.tsv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "pooledhap-batch: --method maxent needs one pool size, but pools differ (a: 20, "
                   "b: 21 individuals); leave out --method maxent: the likelihood fit, the default "
                   "for --vcf and --table, takes them\n");
  // access returns -1 when the path does not exist, so the refusal must come before either file is
  // created.
  EXPECT_EQ(access((root + "/m.tsv").c_str(), F_OK), -1);
  EXPECT_EQ(access((root + "/h.tsv").c_str(), F_OK), -1);
}

#ifdef POOLEDHAP_HAVE_HTSLIB

// suffix and mode go together: htslib writes a bgzip-compressed VCF for "wz" and a BCF for "wb".
// suffix is not read when mode is null.
struct vcf_case {
  const char *name;
  int field;  // of value_fields
  const char *suffix, *mode;  // mode null: the text file itself
};

// Runs --vcf on root/name with the pool sizes of c.
batch_run run_vcf(const std::string &root, const std::string &name, int L, int step,
                  std::vector<std::string> extra = {}) {
  // The caller must have written sizes.txt into root. Each call writes the same summary.tsv, so a
  // test that makes several runs must read it before the next one.
  std::vector<std::string> args = {"--vcf", name, "--pool-sizes", "sizes.txt", "--window",
                                   std::to_string(L), "--step", std::to_string(step),
                                   "--max-iterations", "4000", "--summary", "summary.tsv"};
  // extra comes last on purpose: some callers repeat --max-iterations with a smaller number and
  // rely on the later one counting.
  args.insert(args.end(), extra.begin(), extra.end());
  return run_batch_in(root, args);
}

TEST(BatchWindows, VcfGivesTheFoldersEstimates) {
  const vcf_case cases[] = {
      {"AD in a VCF", 0, ".vcf", nullptr},
      {"AD in a VCF.gz", 0, ".vcf.gz", "wz"},
      {"AD in a BCF", 0, ".bcf", "wb"},
      {"AF in a VCF", 1, ".vcf", nullptr},
      {"AF in a BCF", 1, ".bcf", "wb"},
      {"FREQ in a VCF.gz", 2, ".vcf.gz", "wz"},
  };
  chromosome c = draw_chromosome(5, 9, 7, 40);
  // One reference run for each kind of input, made before the loop as the data are the same for
  // every case. AD is held against the counts, AF and FREQ against the frequencies.
  folder_tables counts = run_folders(c, 3, 2, 1, all_pools(7));
  folder_tables frequencies = run_folders(c, 3, 2, 0, all_pools(7));
  // Nine sites in windows of 3 with a step of 2 give four windows. They must all be ok before
  // anything is compared, or two runs that fail alike would pass as equal.
  ASSERT_EQ(column(counts.summary, 1), std::vector<std::string>(4, "ok"));
  for (const vcf_case &v : cases) {
    SCOPED_TRACE(v.name);
    temp_dir root_dir;
    const std::string root = root_dir.path();
    write_file(root + "/sizes.txt", pool_sizes_text(7, 40));
    write_file(root + "/text.vcf", chromosome_vcf(c, v.field));
    std::string name = "text.vcf";
    if (v.mode != nullptr) {
      name = std::string("pools") + v.suffix;
      // Each compressed file is made from the text VCF just written, so the cases differ in
      // encoding and field but not in data. The last argument, 0, asks for no index, as these runs
      // read the whole file.
      convert_vcf(root + "/text.vcf", root + "/" + name, v.mode, 0);
    }
    batch_run r = run_vcf(root, name, 3, 2, {"--method", "maxent"});
    std::string summary = read_file(root + "/summary.tsv");
    const folder_tables &want = v.field ? frequencies : counts;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(estimate_lines(r.out, 1), estimate_lines(want.haplotypes, 0));
    EXPECT_EQ(summary_lines(summary), summary_lines(want.summary));
    // The comma closes the field's name, so the match is with the whole name. It shows that the
    // program took its values from the field that the case is about.
    EXPECT_NE(r.err.find(std::string("values from FORMAT/") + value_fields[v.field] + ","),
              std::string::npos);
  }
}

// Windows of one text VCF: each case adds records or options, and says which
// windows come out and what the error stream holds.
TEST(BatchWindows, VcfRecordsAndOptions) {
  chromosome c = draw_chromosome(9, 8, 5, 30);
  auto record = [&](int s) { return site_record(c, s, 0); };
  std::string header = vcf_header(5, ad_format);
  std::string sites;
  for (int s = 0; s < 8; s++) sites += record(s);
  // A record has nine fixed columns, 0 to 8, so P1 is at index 9 and P2 at 10. Site 4 lies at
  // position 500, the place named in the maxent refusal.
  std::vector<std::string> fields = split(record(4), '\t');
  fields[10] = ".";  // P2 without reads
  std::string missing_p2;
  for (std::size_t k = 0; k < fields.size(); k++) missing_p2 += (k ? "\t" : "") + fields[k];
  // The two extra records lie at 250 and 260, between the second and third SNP. If either were
  // used, a window ending or starting there would appear; as they are passed over, 200 and 300
  // stay neighbours.
  std::string with_others = record(0) + record(1) +
                            "chr1\t250\tmulti\tA\tC,G\t.\t.\t.\tAD\t1,2,3\t1,2,3\t1,2,3\t1,2,3\t1,2,3\n" +
                            "chr1\t260\tindel\tAT\tA\t.\t.\t.\tAD\t1,2\t1,2\t1,2\t1,2\t1,2\n" + record(2) +
                            record(3);
  std::string no_reads;  // AD 0,0 in every pool at every site
  for (int s = 0; s < 4; s++) {
    std::vector<std::string> f = split(record(s), '\t');
    for (std::size_t k = 9; k < f.size(); k++) f[k] = "0,0";
    for (std::size_t k = 0; k < f.size(); k++) no_reads += (k ? "\t" : "") + f[k];
    // Overwriting the last pool's field also removes the line end that may be attached to it, so
    // it is put back when absent.
    if (no_reads.back() != '\n') no_reads += "\n";
  }
  std::string two_chromosomes = record(0) + record(1) + record(2);
  std::string chr2 = record(3) + record(4);
  // Ends because the replacement no longer matches the search. The two records keep their
  // positions 400 and 500, so positions go on rising across the change of chromosome and only the
  // name can part 300 from 400.
  for (std::size_t at; (at = chr2.find("chr1")) != std::string::npos;) chr2.replace(at, 4, "chr2");
  two_chromosomes += chr2;
  // Empty windows and status mean that no summary row may come out. err is searched for as a part
  // of the stream, so an empty one accepts anything; when exit_status is 2 it must be the whole
  // stream.
  struct option_case {
    const char *name;
    std::string records;
    int L, step;
    std::vector<std::string> extra;
    std::vector<std::string> windows, status;
    std::string err;  // a line the error stream must hold
    int exit_status;
  };
  // A step larger than the window leaves gaps: starts 0, 3 and 6 pass over positions 300 and 600.
  // A fit that stops at its cap still has the status ok and exit status 0, and shows only in the
  // count of unconverged windows. A study without any reads also ends with 0.
  const option_case cases[] = {
      {"a step of 3", sites, 2, 3, {}, {"chr1:100-200", "chr1:400-500", "chr1:700-800"},
       {"ok", "ok", "ok"}, " 8 biallelic SNPs used", 0},
      {"multi-allelic and indel records are passed over", with_others, 2, 1, {},
       {"chr1:100-200", "chr1:200-300", "chr1:300-400"}, {"ok", "ok", "ok"},
       "skipped 1 multi-allelic, 0 by FILTER, 0 below --min-maf,\npooledhap-batch:   0 unreadable, "
       "1 other (indel", 0},
      {"no window spans two chromosomes", two_chromosomes, 2, 1, {},
       {"chr1:100-200", "chr1:200-300", "chr2:400-500"}, {"ok", "ok", "ok"}, "", 0},
      {"a pool without reads: the default, the likelihood fit, takes it", sites, 2, 2, {},
       {"chr1:100-200", "chr1:300-400", "chr1:500-600", "chr1:700-800"},
       {"ok", "ok", "ok", "ok"}, "", 0},
      {"a capped fit is counted as not converged", sites, 2, 3,
       {"--method", "ml", "--max-iterations", "1"},
       {"chr1:100-200", "chr1:400-500", "chr1:700-800"}, {"ok", "ok", "ok"},
       "3 windows fitted without converging", 0},
      {"no reads at all: no SNP has a value to estimate, each is passed over", no_reads, 2, 2,
       {"--method", "ml"}, {}, {},
       "0 biallelic SNPs used,\npooledhap-batch:   values from FORMAT/AD, 0 windows\n"
       "pooledhap-batch: skipped 0 multi-allelic, 0 by FILTER, 0 below --min-maf,\n"
       "pooledhap-batch:   0 unreadable, 0 other (indel, symbolic, no alternate),\n"
       "pooledhap-batch:   0 at a position shared with another record,\n"
       "pooledhap-batch:   4 without a value in any pool\n", 0},
      {"a pool without reads: maxent refuses the study once, and writes no table", sites, 2, 2,
       {"--method", "maxent"}, {}, {},
       "pooledhap-batch: --method maxent needs a value in every pool at every site, but pool P2 "
       "has none at chr1:500 (no reads, or a missing value); leave out --method maxent: the "
       "likelihood fit, the default for --vcf and --table, takes them\n",
       2},
  };
  for (const option_case &oc : cases) {
    SCOPED_TRACE(oc.name);
    std::string records = oc.records;
    // The case's name chooses its input here: both cases that begin with these words get P2's
    // missing value at site 4 in place of their records member. Renaming such a case changes what
    // it tests.
    if (std::string(oc.name).find("a pool without reads") == 0)
      records = record(0) + record(1) + record(2) + record(3) + missing_p2 + record(5) + record(6) +
                record(7);
    temp_dir root_dir;
    const std::string root = root_dir.path();
    write_file(root + "/sizes.txt", pool_sizes_text(5, 30));
    write_file(root + "/p.vcf", header + records);
    batch_run r = run_vcf(root, "p.vcf", oc.L, oc.step, oc.extra);
    std::string summary = read_file(root + "/summary.tsv");
    EXPECT_EQ(r.status, oc.exit_status) << r.err;
    EXPECT_EQ(column(summary, 0), oc.windows);
    EXPECT_EQ(column(summary, 1), oc.status);
    EXPECT_NE(r.err.find(oc.err), std::string::npos) << r.err;
    if (oc.exit_status == 2) {
      EXPECT_EQ(r.err, oc.err);
    }
  }
}

TEST(BatchWindows, SampleListChoosesAndOrdersThePools) {
  chromosome c = draw_chromosome(3, 4, 6, 25);
  // Indices 4, 0, 2 are P5, P1, P3, in the order that --samples gives them below. The folder's
  // rows are written in that order, so the reference has the same pools in the same places.
  folder_tables want = run_folders(c, 2, 2, 1, {4, 0, 2});
  temp_dir root_dir;
  const std::string root = root_dir.path();
  // This sizes file has no header line and uses spaces, unlike the one pool_sizes_text makes; the
  // run with --samples must still read it.
  write_file(root + "/sizes.txt", "P1 25\nP3 25\nP5 25\n");  // the others need no size
  write_file(root + "/p.vcf", chromosome_vcf(c, 0));
  batch_run r = run_vcf(root, "p.vcf", 2, 2, {"--samples", "P5,P1,P3", "--method", "maxent"});
  batch_run unknown = run_vcf(root, "p.vcf", 2, 2, {"--samples", "P1,P9"});
  // Without --samples all six pools are taken, and P2 is the first of them without a size.
  batch_run unsized = run_vcf(root, "p.vcf", 2, 2);
  std::string summary = read_file(root + "/summary.tsv");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(estimate_lines(r.out, 1), estimate_lines(want.haplotypes, 0));
  EXPECT_EQ(unknown.status, 2);  // the input cannot be read
  EXPECT_EQ(unknown.err, "pooledhap-batch: sample P9 is not in p.vcf\n");
  EXPECT_EQ(unsized.status, 2);  // the input cannot be read
  EXPECT_EQ(unsized.err, "pooledhap-batch: sample P2 of p.vcf is not in sizes.txt\n");
}

TEST(BatchWindows, RegionThroughTheIndex) {
  chromosome c = draw_chromosome(21, 10, 5, 30);
  temp_dir root_dir;
  const std::string root = root_dir.path();
  write_file(root + "/sizes.txt", pool_sizes_text(5, 30));
  write_file(root + "/p.vcf", chromosome_vcf(c, 0));
  // A last argument of 1 writes an index next to the file. plain.vcf.gz gets 0, to be the
  // compressed file on which --region has nothing to look up.
  convert_vcf(root + "/p.vcf", root + "/p.vcf.gz", "wz", 1);
  convert_vcf(root + "/p.vcf", root + "/p.bcf", "wb", 1);
  convert_vcf(root + "/p.vcf", root + "/plain.vcf.gz", "wz", 0);
  // The order matters: the summary of the whole file is read before the region runs replace it.
  std::string whole = run_vcf(root, "p.vcf", 2, 2).out;
  std::string whole_summary = summary_lines(read_file(root + "/summary.tsv"));
  std::vector<std::string> summaries;
  for (const char *name : {"p.vcf.gz", "p.bcf"}) {
    std::remove((root + "/summary.tsv").c_str());  // the whole file's rows are not the region's
    // The region holds the sites 300, 400, 500 and 600, hence two windows. It starts where a
    // window of the whole file starts; from 200 the windows would be 200-300 and 400-500, which
    // the whole run does not have.
    batch_run r = run_vcf(root, name, 2, 2, {"--region", "chr1:300-600"});
    summaries.push_back(read_file(root + "/summary.tsv"));
    // The region's windows are the whole file's rows of the same windows.
    std::string expected;
    // 13 characters take in the tab after the name, so the whole first cell is matched.
    for (const std::string &line : split(whole, '\n'))
      if (line.compare(0, 13, "chr1:300-400\t") == 0 || line.compare(0, 13, "chr1:500-600\t") == 0)
        expected += line + "\n";
    EXPECT_EQ(r.out, "window\tchrom\tstart\tend\tindex\thaplotype\talleles\tfrequency\tse\n" +
                         expected);
  }
  batch_run no_index = run_vcf(root, "plain.vcf.gz", 2, 2, {"--region", "chr1:300-600"});
  batch_run text = run_vcf(root, "p.vcf", 2, 2, {"--region", "chr1"});
  EXPECT_EQ(column(summaries[0], 0), (std::vector<std::string>{"chr1:300-400", "chr1:500-600"}));
  EXPECT_EQ(column(summaries[1], 0), column(summaries[0], 0));
  std::vector<std::string> whole_rows = split(whole_summary, '\n');
  // summary_lines has dropped the header, so index 0 is chr1:100-200, and 1 and 2 are the two
  // windows inside the region.
  EXPECT_EQ(summary_lines(summaries[0]), whole_rows[1] + "\n" + whole_rows[2] + "\n");
  EXPECT_EQ(no_index.status, 2);  // the input cannot be read
  EXPECT_EQ(no_index.err,
            "pooledhap-batch: --region needs an index of plain.vcf.gz (plain.vcf.gz.csi or "
            "plain.vcf.gz.tbi), and there is none\n");
  EXPECT_EQ(text.status, 2);  // the input cannot be read
  EXPECT_NE(text.err.find("it is not compressed with bgzip"), std::string::npos);
}

TEST(BatchWindows, FilesThatAreNoVcfAreNamed) {
  struct bad_file {
    std::string text, message;
  };
  std::string header = vcf_header(5, ad_format);
  // Sixty characters end inside the second contig line, before any column names. The repeated
  // sample is made by putting P1 in P2's place. The last header also declares FREQ, yet the run
  // must stop at AD rather than turn to the other field.
  const bad_file cases[] = {
      {"hello\tworld\n", "p.vcf is not a VCF or BCF file"},
      {"\xef\xbb\xbf" + header, "p.vcf is not a VCF or BCF file: it starts with a byte-order mark "
                                "(\\xef\\xbb\\xbf); save it as UTF-8 without one"},
      {header.substr(0, 60),
       "p.vcf: the header cannot be read: it ends before the #CHROM line of column names"},
      {header.substr(0, header.rfind("\tP2")) + "\tP1" + header.substr(header.rfind("\tP3")),
       "p.vcf: the header cannot be read: sample P1 is named twice in its #CHROM line"},
      {vcf_header(5, ""), "p.vcf: the header declares none of FORMAT/AD, FORMAT/AF and FORMAT/FREQ"},
      {vcf_header(5, "##FORMAT=<ID=AD,Number=1,Type=Integer,Description=\"Alt reads\">\n"
                     "##FORMAT=<ID=FREQ,Number=1,Type=String,Description=\"Alt frequency\">\n"),
       "p.vcf: the header declares FORMAT/AD with Number=1, the alternate reads alone (as VarScan "
       "writes them), and no FORMAT/RD for the reference reads; declare FORMAT/RD, or write AD as "
       "Number=R (reference and alternate reads)"},
  };
  for (const bad_file &b : cases) {
    SCOPED_TRACE(b.message);
    temp_dir root_dir;
    write_file(root_dir / "sizes.txt", pool_sizes_text(5, 30));
    write_file(root_dir / "p.vcf", b.text);
    batch_run r = run_vcf(root_dir.path(), "p.vcf", 2, 1);
    EXPECT_EQ(r.status, 2);  // the input cannot be read
    // The whole stream is compared, so a bad header gives one message and no summary of records or
    // windows after it.
    EXPECT_EQ(r.err, "pooledhap-batch: " + b.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(BatchWindows, BrokenVcfNamesFileAndRecordAndKeepsTheOtherWindows) {
  chromosome c = draw_chromosome(4, 6, 5, 30);
  std::string header = vcf_header(5, ad_format);
  auto record = [&](int s) { return site_record(c, s, 0); };
  std::string no_ad = record(3);
  no_ad.replace(no_ad.find("\tAD\t"), std::string::npos, "\t.\n");
  // The text searched for is 10 characters long; keeping 9 drops its last tab, so the line ends
  // after INFO with eight columns.
  no_ad = no_ad.substr(0, no_ad.find("\t.\tPASS\t.\t") + 9) + "\n";  // no FORMAT column at all
  std::string bad_line = record(3), bad_pos = record(3);
  // The last comma is the one inside P5's AD, so the fault is at the very end of an otherwise good
  // line.
  bad_line.replace(bad_line.rfind(','), 1, ",x");  // an AD that is no number
  // The first "400" in the line is the position. The message expected below shows it being read as
  // 4, which is less than the 300 before it.
  bad_pos.replace(bad_pos.find("400"), 3, "4x0");
  struct broken {
    const char *name;
    std::string bad_record, err;
  };
  // The first message can name chr1:400 because that record was read and only lacks a value. The
  // other two give the last good position, 300, since the record's own cannot be relied on.
  const broken cases[] = {
      {"a record without AD", no_ad,
       "pooledhap-batch: p.vcf: record 4 (line 9) at chr1:400: no FORMAT/AD\n"},
      {"a malformed line", bad_line,
       "pooledhap-batch: p.vcf: record 4 (line 9) (after chr1:300): cannot be read: it holds a "
       "character a VCF does not allow there\n"},
      {"a position out of order", bad_pos,
       "pooledhap-batch: p.vcf: record 4 (line 9) (after chr1:300): position 4 is out of order; "
       "windows need a sorted file\n"},
  };
  for (const broken &b : cases) {
    SCOPED_TRACE(b.name);
    temp_dir root_dir;
    const std::string root = root_dir.path();
    write_file(root + "/sizes.txt", pool_sizes_text(5, 30));
    write_file(root + "/p.vcf", header + record(0) + record(1) + record(2) + b.bad_record +
                                    record(4) + record(5));
    batch_run r = run_vcf(root, "p.vcf", 2, 1);
    std::string summary = read_file(root + "/summary.tsv");
    // The status is 2 although three windows were estimated and written: a bad record costs the
    // windows that would hold it, not the rest, and 300 is not joined to 500.
    EXPECT_EQ(r.status, 2);  // the input cannot be read
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
    // Windows end before the record and start again after it.
    EXPECT_EQ(column(summary, 0),
              (std::vector<std::string>{"chr1:100-200", "chr1:200-300", "chr1:500-600"}));
  }
}

// Many cheap records in 3 pools: AD from a fixed formula.
std::string many_records(int records) {
  std::string text = vcf_header(3, ad_format);
  // Positions run in steps of 10, so 9000 records end at 90000, inside the declared length of
  // chr1. Reference reads are 20 to 59 and alternate reads 5 to 34, so no pool lacks reads. Site 0
  // gives its second pool 33,6.
  for (int s = 0; s < records; s++) {
    text += "chr1\t" + std::to_string(10 * (s + 1)) + "\t.\tA\tG\t.\t.\t.\tAD";
    for (int i = 0; i < 3; i++)
      text += "\t" + std::to_string(20 + (s * 7 + i * 13) % 40) + "," + std::to_string(5 + (s + i) % 30);
    text += "\n";
  }
  return text;
}

// More windows than wait at once to be written, a record that cannot be
// read among them: the same tables and messages at any thread count.
TEST(BatchWindows, SameBytesAtAnyThreadCount) {
  std::string text = many_records(9000);
  // Record 4000 has position 40000. The tab on each side keeps the search from matching inside a
  // longer number, and the first comma after it is in the first pool's AD.
  std::size_t at = text.find("chr1\t40000\t");
  text.replace(text.find(',', at), 1, ",x");
  temp_dir root_dir;
  const std::string root = root_dir.path();
  write_file(root + "/sizes.txt", pool_sizes_text(3, 40));
  write_file(root + "/p.vcf", text);
  std::string tables[3];
  batch_run runs[3];
  const char *threads[] = {"1", "2", "5"};
  for (int t = 0; t < 3; t++) {
    // Windows of one record make each readable record a window of its own, 8999 in all. The cap of
    // 20 iterations keeps so many fits short.
    runs[t] = run_vcf(root, "p.vcf", 1, 1, {"--max-iterations", "20", "--threads", threads[t],
                                            "--windows", "windows.tsv"});
    // Read inside the loop because the next run writes to the same names. The time taken differs
    // from run to run, so it is removed before tables are compared.
    tables[t] = without_seconds(read_file(root + "/summary.tsv")) + read_file(root + "/windows.tsv");
  }
  EXPECT_EQ(runs[0].status, 2);  // the input cannot be read
  EXPECT_NE(runs[0].err.find("p.vcf: record 4000 (line 4005) (after chr1:39990): cannot be read"),
            std::string::npos);
  // column() drops only the first line of the joined text. That leaves 8999 summary rows, the
  // window table's header and its 8999 rows: 17999.
  EXPECT_EQ(column(tables[0], 0).size(), 2 * 8999u + 1);  // summary rows, then the window table's
  // The single-threaded run is the reference that the other two are held against.
  for (int t = 1; t < 3; t++) {
    SCOPED_TRACE(threads[t]);
    EXPECT_EQ(runs[t].status, runs[0].status);
    EXPECT_TRUE(runs[t].out == runs[0].out);  // too long to show
    EXPECT_TRUE(runs[t].err == runs[0].err);
    EXPECT_TRUE(tables[t] == tables[0]);
  }
}

TEST(BatchWindows, TruncatedGzipIsNamedAndTheWindowsBeforeItKept) {
  // Enough records for several compressed blocks, so that the cut leaves
  // whole blocks before it.
  std::string text = many_records(6000);
  temp_dir root_dir;
  const std::string root = root_dir.path();
  write_file(root + "/sizes.txt", pool_sizes_text(3, 40));
  write_file(root + "/p.vcf", text);
  convert_vcf(root + "/p.vcf", root + "/p.vcf.gz", "wz", 0);
  std::string whole = read_file(root + "/p.vcf.gz");
  // bgzip files are made of blocks compressed one by one, so those before the cut can still be
  // unpacked and only what follows is lost.
  write_file(root + "/cut.vcf.gz", whole.substr(0, whole.size() * 2 / 3));
  batch_run r = run_vcf(root, "cut.vcf.gz", 1, 1, {"--max-iterations", "20"});
  std::string summary = read_file(root + "/summary.tsv");
  EXPECT_EQ(r.status, 2);  // the input cannot be read
  EXPECT_NE(r.err.find("pooledhap-batch: cut.vcf.gz: record "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot be read; the file is damaged or cut short, nothing after it is read"),
            std::string::npos)
      << r.err;
  // The bounds are wide because the record at which the cut falls depends on how well the text was
  // compressed. They ask only that many windows before it were kept and that the end is missing.
  std::size_t kept = column(summary, 0).size();
  EXPECT_GT(kept, 1000u);
  EXPECT_LT(kept, 6000u);
  // The line named is the record's, past the header's lines.
  std::size_t at = r.err.find("cut.vcf.gz: record ");
  ASSERT_NE(at, std::string::npos);
  // 19 is the length of "cut.vcf.gz: record ", and 6 below that of "(line ", so each atoll starts
  // at the first digit. The second search starts from at, so both numbers come from the same
  // message.
  long long record = std::atoll(r.err.c_str() + at + 19);
  long long line = std::atoll(r.err.c_str() + r.err.find("(line ", at) + 6);
  // Counted in the converted file, not taken as the five lines of vcf_header, because htslib may
  // add header lines of its own when it writes.
  long long header_lines = 0;  // as htslib wrote them
  htsFile *in = hts_open((root + "/p.vcf.gz").c_str(), "r");
  ASSERT_NE(in, nullptr);
  // Starts out empty; hts_getline allocates and grows the buffer, and the caller has to free it
  // once after the loop.
  kstring_t l = {0, 0, nullptr};
  while (hts_getline(in, '\n', &l) >= 0 && l.l > 0 && l.s[0] == '#') header_lines++;
  std::free(l.s);
  hts_close(in);
  // Records count from 1, so the first one stands on line header_lines + 1.
  EXPECT_EQ(line, record + header_lines) << r.err;
}

#endif

}  // namespace
