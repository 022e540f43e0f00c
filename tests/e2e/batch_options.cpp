// The command line: --help, --version, usage errors, outputs, --min-freq
// and --shard, whose parts concatenate to the whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch.h"
#include "batch_run.h"
#include "version.h"

namespace {

// Two tests compare the program's text with this synopsis: --help must begin with it, and a usage
// error must print it whole between the message and the closing hint. A change to the program's
// synopsis has to be made here too, byte for byte.
const char usage[] =
    "usage: pooledhap-batch [OPTIONS] DIR...\n"
    "   or: pooledhap-batch [OPTIONS] --vcf FILE --pool-sizes FILE --window L\n"
    "   or: pooledhap-batch [OPTIONS] --table FILE --window L\n";

TEST(BatchOptions, HelpAndVersion) {
  temp_dir scratch;
  const std::string dir = scratch.path();
  batch_run help = run_batch_in(dir, {"--help"});
  // The folder named here does not exist, yet the status expected below is 0: --version has to be
  // answered before any folder is opened.
  batch_run version = run_batch_in(dir, {"-V", "folder-never-read"});
  EXPECT_EQ(help.status, 0);
  // The size less one leaves out the terminating NUL, which the program does not print. Only the
  // start of the help is compared; the list of options after it is checked by the next test.
  EXPECT_EQ(help.out.compare(0, sizeof usage - 1, usage), 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(version.status, 0);
#ifdef POOLEDHAP_HAVE_HTSLIB
  // The line depends on how the program was built, so this test must be compiled with the same
  // POOLEDHAP_HAVE_HTSLIB setting as the program it runs.
  const char *inputs =
      "reads: folders, long tables, sync files (plain or .gz), VCF/BCF (--vcf); writes .gz tables\n";
#else
  const char *inputs =
      "reads: folders, long tables, sync files (plain); not VCF/BCF, .gz sync files nor .gz tables "
      "(built without htslib)\n";
#endif
  EXPECT_EQ(version.out, std::string("pooledhap-batch ") + POOLEDHAP_VERSION + "\n" + inputs);
  // The manual page shows the same version.
  std::string man = read_file(POOLEDHAP_BATCH_MAN);
  EXPECT_NE(man.find(std::string("pooledhap ") + POOLEDHAP_VERSION), std::string::npos);
}

// Every option of the parser's table is listed by --help under each of its
// spellings, and the program takes each spelling: none is unknown, and one
// that takes a value takes the next argument.
TEST(BatchOptions, EveryOptionInTheTableIsListedAndTaken) {
  temp_dir scratch;
  const std::string dir = scratch.path();
  const std::string help = run_batch_in(dir, {"--help"}).out;
  int count = 0;
  const batch_option *table = batch_option_table(count);
  // With an empty table the loop would check nothing and the test would still pass, so an empty
  // table ends it here.
  ASSERT_GT(count, 0);
  for (int k = 0; k < count; k++) {
    const batch_option &option = table[k];
    SCOPED_TRACE(option.long_name);
    // The start of the option's line in the help: a short name such as "-V, " fills four columns,
    // and four spaces stand in when there is none, so the long names line up. The line feed in
    // front ties the match to a line's start, and the space at the end keeps --window from being
    // found in --windows.
    std::string listed = "\n  " +
                         (option.short_name ? std::string("-") + option.short_name + ", " : "    ") +
                         option.long_name +
                         (option.value_name ? std::string(" ") + option.value_name : "") + " ";
    EXPECT_NE(help.find(listed), std::string::npos) << listed;
    std::vector<std::string> spellings = {option.long_name};
    if (option.short_name) spellings.push_back(std::string("-") + option.short_name);
    for (const std::string &spelling : spellings) {
      std::vector<std::string> args = {spelling};
      // The value need not be a valid one. Most such runs still fail, for a bad value or for want
      // of a folder, so the status is not looked at, only that neither of the two messages below
      // appears.
      if (option.value_name) args.push_back("x");
      batch_run r = run_batch_in(dir, args);
      EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << spelling << ": " << r.err;
      EXPECT_EQ(r.err.find("needs a value"), std::string::npos) << spelling << ": " << r.err;
    }
  }
}

// Each case runs in an empty folder, so t.tsv, a.vcf and s do not exist. The messages expected
// therefore have to come from checks on the options, made before those inputs are opened. The
// cases are the same with and without htslib, so these checks also come before any complaint that
// VCF cannot be read.
TEST(BatchOptions, UsageErrorsExitWithTwo) {
  struct usage_case {
    std::vector<std::string> args;
    // Without the program's name in front or the usage text behind it; the loop adds both.
    const char *message;
  };
  // Many values lie just past a limit: shard 2/2 breaks I < N, and window 65 is one above 64.
  // 1e400 overflows a double, and 0x0.1p0 is a hexadecimal form that strtod would take but the
  // options refuse. Order matters too: "--select 1001" without --method ml is refused for its
  // value, so a value is checked before the option is matched with the method. In "-qx" the q is
  // accepted as a flag and only x is reported.
  const usage_case cases[] = {
      {{}, "no folder given"},
      {{"--bogus", "d"}, "unknown option '--bogus'"},
      {{"-x", "d"}, "unknown option '-x'"},
      {{"--threads", "0", "d"}, "--threads needs a whole number from 1 to 4096, not '0'"},
      {{"--threads=two", "d"}, "--threads needs a whole number from 1 to 4096, not 'two'"},
      {{"--shard", "2/2", "d"}, "--shard needs I/N with 0 <= I < N <= 1000000000, not '2/2'"},
      {{"--shard", "1", "d"}, "--shard needs I/N with 0 <= I < N <= 1000000000, not '1'"},
      {{"--shard", "0/1000000001", "d"},
       "--shard needs I/N with 0 <= I < N <= 1000000000, not '0/1000000001'"},
      {{"--min-freq", "0.01x", "d"}, "--min-freq needs a decimal number from 0 to 1, not '0.01x'"},
      {{"--min-freq", "2", "d"}, "--min-freq needs a decimal number from 0 to 1, not '2'"},
      {{"--min-freq=-1", "d"}, "--min-freq needs a decimal number from 0 to 1, not '-1'"},
      {{"--min-freq", "inf", "d"}, "--min-freq needs a decimal number from 0 to 1, not 'inf'"},
      {{"--min-freq", "1e400", "d"}, "--min-freq needs a decimal number from 0 to 1, not '1e400'"},
      {{"--min-freq", "0x0.1p0", "d"},
       "--min-freq needs a decimal number from 0 to 1, not '0x0.1p0'"},
      {{"--min-freq", "", "d"}, "--min-freq needs a decimal number from 0 to 1, not ''"},
      {{"--max-iterations", "-5", "d"},
       "--max-iterations needs a whole number from 1 to 1000000000000000000, not '-5'"},
      {{"--max-iterations", "1000000000000000001", "d"},
       "--max-iterations needs a whole number from 1 to 1000000000000000000, not "
       "'1000000000000000001'"},
      {{"--select", "0x1p0", "d"}, "--select needs a decimal number from 0 to 1000, not '0x1p0'"},
      {{"--select", "1001", "d"}, "--select needs a decimal number from 0 to 1000, not '1001'"},
      {{"--select", "1", "d"}, "--select is for --method ml"},
      {{"--method", "ml", "--prior-sd", "0", "d"}, "--prior-sd needs a decimal number above 0 or inf, not '0'"},
      {{"--method", "ml", "--prior-sd", "-1", "d"}, "--prior-sd needs a decimal number above 0 or inf, not '-1'"},
      {{"--method", "ml", "--prior-sd", "1e999", "d"}, "--prior-sd needs a decimal number above 0 or inf, not '1e999'"},
      {{"--method", "ml", "--prior-sd", "infinity", "d"}, "--prior-sd needs a decimal number above 0 or inf, not 'infinity'"},
      {{"--prior-sd", "10", "d"}, "--prior-sd is for --method ml"},
      {{"--select", "1", "--method", "maxent", "--table", "t.tsv", "--window", "2"},
       "--select is for --method ml"},
      {{"--bootstrap", "0", "--method", "ml", "d"},
       "--bootstrap needs a whole number from 1 to 100000, not '0'"},
      {{"--bootstrap", "10", "d"}, "--bootstrap is for --method ml"},
      {{"--seed", "1", "--method", "ml", "d"}, "--seed is for --bootstrap"},
      {{"--seed", "-1", "--bootstrap", "5", "--method", "ml", "d"},
       "--seed needs a whole number from 0 to 1000000000000000000, not '-1'"},
      {{"d", ""}, "a folder name is empty"},
      {{"-qx", "d"}, "unknown option '-x'"},
      {{"d", "-qo"}, "option '-o' needs a value"},
      {{"--folders-from", "no-such-list"},
       "cannot read the folder list no-such-list: No such file or directory"},
      {{"d", "--summary"}, "option '--summary' needs a value"},
      {{"--quiet=yes", "d"}, "option '--quiet' takes no value"},
      {{"--window", "3", "d"}, "--window needs --vcf, --sync or --table"},
      {{"--vcf", "a.vcf", "--table", "t.tsv", "--window", "2"}, "--vcf and --table exclude each other"},
      {{"--table", "t.tsv", "d", "--window", "2"}, "folders and --table exclude each other ('d')"},
      {{"--table", "t.tsv"}, "--window L (or --ld-distance BP) is needed with --vcf, --sync and --table"},
      {{"--table", "t.tsv", "--window", "65"}, "--window needs a whole number from 1 to 64, not '65'"},
      {{"--table", "t.tsv", "--window", "2", "--step", "0"},
       "--step needs a whole number from 1 to 1000000000, not '0'"},
      {{"--table", "t.tsv", "--window", "2", "--region", "chr1"}, "--region is for --vcf"},
      {{"--table", "t.tsv", "--window", "2", "-s", "^P1"}, "--samples is for --vcf and --sync"},
      {{"--table", "t.tsv", "--window", "2", "-f", "PASS"}, "--apply-filters is for --vcf"},
      {{"-R", "regions.txt", "d"}, "--regions-file is for --vcf"},
      {{"--min-maf", "0.1", "d"}, "--min-maf needs --vcf, --sync or --table"},
      {{"--table", "t.tsv", "--window", "2", "--min-maf", "0.6"},
       "--min-maf needs a decimal number from 0 to 0.5, not '0.6'"},
      {{"--table", "t.tsv", "--window", "2", "--min-depth", "-1"},
       "--min-depth needs a whole number of reads from 0, not '-1'"},
      {{"--table", "t.tsv", "--window", "2", "--min-depth", "10", "--max-depth", "5"},
       "--min-depth is above --max-depth"},
      {{"--vcf", "a.vcf", "--pool-sizes", "s", "--window", "2", "-f", "PASS,"},
       "--apply-filters needs FILTER names separated by commas (PASS, . for none), not 'PASS,'"},
      {{"--vcf", "a.vcf", "--pool-sizes", "s", "--window", "2", "-r", "chr1,,chr2"},
       "--region needs CHR, CHR:FROM or CHR:FROM-TO, separated by commas, not 'chr1,,chr2'"},
      {{"--vcf", "a.vcf", "--pool-sizes", "s", "--window", "2", "-R", "no-such-file"},
       "--regions-file: cannot open no-such-file: No such file or directory"},
      {{"--vcf", "a.vcf", "--window", "2"},
       "--vcf needs --pool-sizes FILE (sample and individuals per line)"},
      {{"--vcf", "a.vcf", "--pool-sizes", "s", "--window", "2", "--samples", "A,,B"},
       "--samples needs names separated by commas, not 'A,,B'"},
      {{"--vcf", "a.vcf", "--pool-sizes", "s", "--window", "2", "--shard", "0/2"},
       "--shard is for folders; split windows with --region"},
  };
  temp_dir scratch;
  const std::string dir = scratch.path();
  for (const usage_case &c : cases) {
    SCOPED_TRACE(c.message);
    batch_run r = run_batch_in(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole error stream is compared, so a second message or a warning beside the expected one
    // fails the case.
    EXPECT_EQ(r.err, std::string("pooledhap-batch: ") + c.message + "\n" + usage +
                         "Try 'pooledhap-batch --help' for more information.\n");
  }
}

// Six small folders; "--" lets a folder's name begin with a dash.
std::string six_folders(const temp_dir &root_dir) {
  // The seed is fixed, and one generator serves all six folders, so each folder draws on from
  // where the last one stopped.
  std::mt19937 rng(3);
  for (int i = 0; i < 6; i++) {
    // Folders alternate between 2 and 3 sites. The 16 and 50 given here are repeated in the
    // para_text call below and must stay equal to it, or para.txt would describe other data than
    // real_data.txt holds.
    drawn_data_set d = draw_data_set(rng, 2 + i % 2, 16, 50);
    root_dir.add((i == 5 ? "-dash" : "w") + std::to_string(i),
                {{"para.txt", para_text(50, 16, d.L)}, {"real_data.txt", frequency_text(d)}});
  }
  return root_dir.path();
}

// The names that six_folders creates, out of sorted order on purpose of the shard test: by
// position on this command line shard 1/4 would hold w0 and -dash5, by sorted position it holds w0
// and w4.
const std::vector<std::string> folders = {"w3", "w0", "w1", "w4", "w2", "-dash5"};

// Options must come in through args: whatever follows "--" is read as a folder, which is what lets
// -dash5 through.
std::vector<std::string> with_folders(std::vector<std::string> args) {
  args.push_back("--");
  args.insert(args.end(), folders.begin(), folders.end());
  return args;
}

TEST(BatchOptions, ShardsConcatenateToTheWholeRun) {
  temp_dir root_dir;
  std::string root = six_folders(root_dir);
  batch_run whole = run_batch_in(root, with_folders({"-q", "--max-iterations", "2000"}));
  std::vector<batch_run> parts;
  for (const char *shard : {"0/4", "1/4", "2/4", "3/4"})
    parts.push_back(run_batch_in(root, with_folders({"--max-iterations=2000", "--shard", shard})));
  // Shard 1/4 once more, now with a summary, whose rows show which folders the shard took.
  batch_run second = run_batch_in(root, with_folders({"--max-iterations=2000", "--shard", "1/4", "--summary", "s.tsv"}));
  std::string second_summary = read_file(root + "/s.tsv");
  // The merge: one header, then every part's rows, stably sorted by folder.
  std::vector<std::string> merged;
  for (const batch_run &part : parts) {
    std::vector<std::string> lines = split(part.out, '\n');
    // The first line is read and skipped below, which needs at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], split(whole.out, '\n')[0]);
    merged.insert(merged.end(), lines.begin() + 1, lines.end());
  }
  // The parts joined end to end give the folders as -dash5 w3 w0 w4 w1 w2, so they need sorting.
  // The key is the text before the first tab, and rows of one folder compare equal; a sort that is
  // not stable could reorder them, and the match with the whole run would fail.
  std::stable_sort(merged.begin(), merged.end(), [](const std::string &a, const std::string &b) {
    return a.substr(0, a.find('\t')) < b.substr(0, b.find('\t'));
  });
  std::vector<std::string> lines = split(whole.out, '\n');
  lines.erase(lines.begin());
  EXPECT_EQ(merged, lines);
  // More rows than the six folders means that some folder has at least two, so the order of rows
  // within a folder is really put to the test.
  EXPECT_GT(lines.size(), 6u);
  // Sorted positions 0..5 are -dash5 w0 w1 w2 w3 w4: shard 1/4 holds w0 and w4.
  std::vector<std::vector<std::string>> rows = table_rows(second_summary);
  // The header and two folders; the rows are indexed below, so a wrong count must stop the test.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "w0");
  EXPECT_EQ(rows[2][0], "w4");
}

TEST(BatchOptions, OutputFileAndMinimumFrequency) {
  temp_dir root_dir;
  std::string root = six_folders(root_dir);
  batch_run all = run_batch_in(root, with_folders({"--max-iterations", "2000"}));
  // The iteration limit is the same as in the run above, so the two runs should differ only in the
  // rows that --min-freq leaves out.
  batch_run some = run_batch_in(root, with_folders({"--max-iterations", "2000", "--min-freq",
                                                    "0.05", "-o", "table.tsv"}));
  std::string table = read_file(root + "/table.tsv");
  // The command itself is well formed and only the output's directory is missing, so the status
  // expected is 1 and not the 2 of a usage error.
  batch_run unwritable = run_batch_in(root, {"-o", root + "/no/such/dir/t.tsv", "w0"});
  EXPECT_EQ(some.out, "");
  std::string expected;
  for (const std::string &line : split(all.out, '\n')) {
    std::vector<std::string> row = split(line, '\t');
    // The filter done again on the printed frequency, the fourth column. A row at exactly 0.05
    // stays. The header is let through by name, since strtod would read its fourth cell as 0 and
    // drop it.
    if (row[0] == "folder" || std::strtod(row[3].c_str(), nullptr) >= 0.05) expected += line + "\n";
  }
  EXPECT_EQ(table, expected);
  // At least one row must have been removed; otherwise a --min-freq that did nothing would pass
  // the comparison above.
  EXPECT_LT(split(table, '\n').size(), split(all.out, '\n').size());
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write " + root + "/no/such/dir/t.tsv"), std::string::npos);
}

}  // namespace
