// What a script or a user can tell from the batch program's words: the
// parameters each folder ran with, fields of para.txt that were not read,
// why a folder could not be read, an empty shard, bundled short options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "batch_run.h"

namespace {

// Six pools of two loci, twelve values in all, which is what para_text(40, 6, 2) announces. A
// folder that announces fewer pools leaves values over, and the fewer-pools case below counts on
// that.
const char data[] = "0.1 0.5\n0.2 0.4\n0.3 0.6\n0.25 0.45\n0.15 0.55\n0.2 0.5\n";

// Returns the first row whose folder column matches, or an empty row when there is none. Callers
// therefore assert the row's size before they index into it.
std::vector<std::string> summary_row(const std::string &summary, const std::string &folder) {
  for (const std::vector<std::string> &row : table_rows(summary))
    if (row[0] == folder) return row;
  return {};
}

// The summary's pool_size, pools, loci and message columns, and the error
// stream, for a para.txt the console tool reads with defaults it never shows.
TEST(BatchMessages, UnreadParametersAreNamedAndShown) {
  struct parameter_case {
    std::string folder, para, data;
    std::vector<std::string> columns;  // status, pool_size, pools, loci, message
  };
  // One message lists all three fields, and the same three defaults turn up in the pool_size,
  // pools and loci columns.
  const std::string unread = "para.txt: pool size, pool number, loci could not be read; the "
                             "defaults 210, 16, 4 are used";
  // The defaults. 16 pools of 4 loci, and 30 pools of 4 loci.
  std::mt19937 rng(5);
  // Holds 16 x 4 = 64 values, enough for a folder that falls back to the default shape; the twelve
  // values of data would run out.
  const std::string many = frequency_text(draw_data_set(rng, 4, 16, 50));
  const std::string thirty_of_four = frequency_text(draw_data_set(rng, 4, 30, 40));
  // In the bom, capital and no-break cases only the first line of para.txt is spoilt, yet all
  // three fields are expected as unread. With pools-only the first two are read and just loci
  // takes its default. The no-break literal is split after \xa0 because a hex escape would
  // otherwise swallow the digits of 40. In huge-pools the number is above 2147483647, so the
  // folder fails and its three parameters show as NA.
  const parameter_case cases[] = {
      {"plain", para_text(40, 6, 2), data, {"ok", "40", "6", "2", ""}},
      {"bom", "\xef\xbb\xbf" + para_text(40, 6, 2), many, {"ok", "210", "16", "4", unread}},
      {"capital", "Pool size    >>40\npool number  >>6\nloci         >>2\n", many,
       {"ok", "210", "16", "4", unread}},
      {"no-break", "pool size    >>\xc2\xa0" "40\npool number  >>6\nloci         >>2\n", many,
       {"ok", "210", "16", "4", unread}},
      {"pools-only", "pool size    >>50\npool number  >>16\n", many,
       {"ok", "50", "16", "4", "para.txt: loci could not be read; the default 4 is used"}},
      {"fewer-pools", para_text(40, 3, 2), data,
       {"ok", "40", "3", "2",
        "real_data.txt holds more than pool number x loci = 6 values; only the first 6 were read"}},
      {"huge-pools", "pool size    >>40\npool number  >>99999999999\nloci         >>2\n", data,
       {"error", "NA", "NA", "NA",
        "para.txt: pool number is 99999999999, but it must be from 2 to 2147483647"}},
  };
  temp_dir scratch;
  std::string root = scratch.path();
  std::vector<std::string> args = {"-q", "--max-iterations", "200", "--summary", "s.tsv"};
  for (const parameter_case &c : cases) {
    scratch.add(c.folder, {{"para.txt", c.para}, {"real_data.txt", c.data}});
    args.push_back(c.folder);
  }
  // All the folders go through one run, so the huge-pools error must not keep the others from
  // getting their rows.
  batch_run r = run_batch_in(root, args);
  std::string summary = read_file(root + "/s.tsv");
  // Pins the column order that the numeric indices below rely on: 1 is the status, 9 to 11 the
  // parameters and 12 the message.
  EXPECT_EQ(table_rows(summary)[0],
            (std::vector<std::string>{"folder", "status", "iterations", "stop", "divergence",
                                      "max_allele_gap", "seconds", "method", "log_likelihood",
                                      "pool_size", "pools", "loci", "message"}));
  for (const parameter_case &c : cases) {
    SCOPED_TRACE(c.folder);
    std::vector<std::string> row = summary_row(summary, c.folder);
    ASSERT_EQ(row.size(), 13u);
    std::string message = row[12];
    // The refinement's cap may add its own warning in front.
    const std::string capped = "refinement stopped without converging after 200 iterations";
    // Cuts the cap warning and the two characters that join it to the next message. A message that
    // is the warning alone becomes empty; without the size check substr would start past its end
    // and throw.
    if (message.compare(0, capped.size(), capped) == 0)
      message = message.size() > capped.size() ? message.substr(capped.size() + 2) : "";
    EXPECT_EQ((std::vector<std::string>{row[1], row[9], row[10], row[11], message}), c.columns);
    if (!c.columns[4].empty()) {
      // The folder prefix and the message are looked for separately, since the cap warning may
      // stand between them.
      EXPECT_NE(r.err.find("pooledhap-batch: " + c.folder + ": "), std::string::npos);
      EXPECT_NE(r.err.find(c.columns[4] + "\n"), std::string::npos);
    }
  }
}

TEST(BatchMessages, AFolderThatCannotBeReadSaysWhy) {
  struct unreadable_case {
    std::string folder, message;
  };
  temp_dir scratch;
  std::string root = scratch.path();
  scratch.add("no-para", {{"real_data.txt", data}});
  scratch.add("no-data", {{"para.txt", para_text(40, 6, 2)}});
  write_file(root + "/plain-file", "");
  // The two links point at each other, so opening either one fails with ELOOP. The targets are
  // relative and resolve inside the scratch folder.
  symlink("loop-b", (root + "/loop-a").c_str());
  symlink("loop-a", (root + "/loop-b").c_str());
  scratch.add("locked", {{"para.txt", para_text(40, 6, 2)}, {"real_data.txt", data}});
  // The files have to be in place before this, because mode 0 also stops an ordinary user from
  // adding any.
  chmod((root + "/locked").c_str(), 0);
  std::vector<unreadable_case> cases = {
      {"missing", "no such folder"},
      {"plain-file", "not a folder"},
      {"loop-a", "cannot open the folder: Too many levels of symbolic links"},
      {"no-para", "Can't open para.txt (No such file or directory)"},
      {"no-data", "Can not open real_data.txt! (No such file or directory)"},
  };
  if (geteuid() != 0)  // the superuser reads any folder
    cases.push_back({"locked", "Can't open para.txt (Permission denied)"});
  // Both estimates read the folder with readers of their own.
  const char *const methods[] = {"maxent", "ml"};
  // Results are gathered first and checked after the mode is restored: a failed ASSERT returns
  // from the test at once and would leave the folder locked.
  std::vector<batch_run> runs;
  std::vector<std::string> summaries;
  for (const char *method : methods) {
    std::vector<std::string> args = {"-q", "--method", method, "--summary", "s.tsv"};
    for (const unreadable_case &c : cases) args.push_back(c.folder);
    runs.push_back(run_batch_in(root, args));
    // Both methods write the same s.tsv, so it is read before the next run.
    summaries.push_back(read_file(root + "/s.tsv"));
  }
  chmod((root + "/locked").c_str(), 0755);
  for (std::size_t m = 0; m < runs.size(); m++) {
    SCOPED_TRACE(methods[m]);
    // No folder in the list can be read, and the run as a whole reports failure.
    EXPECT_EQ(runs[m].status, 1);
    for (const unreadable_case &c : cases) {
      SCOPED_TRACE(c.folder);
      std::vector<std::string> row = summary_row(summaries[m], c.folder);
      ASSERT_EQ(row.size(), 13u);
      EXPECT_EQ(row[1], "error");
      EXPECT_EQ(row[12], c.message);
      EXPECT_NE(runs[m].err.find("pooledhap-batch: " + c.folder + ": " + c.message + "\n"),
                std::string::npos);
    }
  }
}

TEST(BatchMessages, AnEmptyShardSaysSo) {
  temp_dir scratch;
  std::string root = scratch.path();
  scratch.add("a", {{"para.txt", para_text(40, 6, 2)}, {"real_data.txt", data}});
  batch_run r = run_batch_in(root, {"--shard", "3/5", "--summary", "s.tsv", "a"});
  std::string summary = read_file(root + "/s.tsv");
  // A shard without folders counts as success, and both tables still get their header.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pooledhap-batch: shard 3/5 holds none of the 1 folders; the tables have "
                   "their header only\n");
  EXPECT_EQ(r.out, "folder\tindex\thaplotype\tfrequency\tfirst_stage\n");
  EXPECT_EQ(table_rows(summary).size(), 1u);
}

// Short options bundled behind one dash, as getopt reads them.
TEST(BatchMessages, BundledShortOptions) {
  temp_dir scratch;
  std::string root = scratch.path();
  scratch.add("a", {{"para.txt", para_text(40, 6, 2)}, {"real_data.txt", data}});
  batch_run expected = run_batch_in(root, {"-q", "--max-iterations", "200", "a"});
  // The first element names its type so that the braced list has one to deduce; the other two
  // convert to it. The three forms are -q and -o bundled with the file name apart, bundled with it
  // attached, and separate with it attached.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-qo", "t.tsv"}, {"-qot.tsv"}, {"-q", "-ot.tsv"}}) {
    SCOPED_TRACE(args[0]);
    args.insert(args.end(), {"--max-iterations", "200", "a"});
    // A table left by the previous form would let a run that wrote nothing pass.
    std::remove((root + "/t.tsv").c_str());
    batch_run r = run_batch_in(root, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected.err);
    // The file must hold exactly what the plain run printed to standard output, which is itself
    // empty here.
    EXPECT_EQ(read_file(root + "/t.tsv"), expected.out);
  }
}

}  // namespace

namespace {

// What a user mistyped or was handed, each named as it is: a gzip table,
// standard input named twice, and names whose bytes a terminal would obey
// or not show, escaped.
TEST(BatchMessages, InputMistakesAreNamedAndTheirBytesShown) {
  const std::string table = "pool\tmarker\tchrom\tpos\tcount\tsize\n"
                            "P1\tm1\tchr1\t100\t3\t10\nP2\tm1\tchr1\t100\t5\t10\n";
  struct mistake {
    std::vector<std::string> args;
    std::string input;  // standard input: "gz" for the gzip table
    int status;
    std::string message;  // the first line of the error stream
  };
  // Mistakes in the arguments or the input end with status 2, an output that cannot be written
  // with status 1. The escape byte written \033 here must come back as the four visible characters
  // \x1b.
  const std::vector<mistake> cases = {
      {{"--table", "long.tsv.gz"}, "", 2,
       "long.tsv.gz is compressed (gzip); read it through zcat: --table <(zcat long.tsv.gz)"},
      {{"--table", "-"}, "gz", 2,
       "standard input is compressed (gzip); read it through zcat: zcat FILE | pooledhap-batch "
       "--table - ..."},
      {{"--table", "bom.tsv"}, "", 2,
       "bom.tsv: line 1: the header starts with a byte-order mark (\\xef\\xbb\\xbf): save the "
       "table as UTF-8 without one"},
      {{"--table", "-", "--pool-sizes", "-"}, table, 2,
       "--table - and --pool-sizes - both read standard input; give one of them a file"},
      {{"--folders-from", "-", "--table", "-"}, table, 2,
       "--folders-from - and --table - both read standard input; give one of them a file"},
      {{"--table", "long.tsv", "-o", "x\033[2Jy.tsv", "--summary", "x\033[2Jy.tsv"}, "", 2,
       "two tables cannot be written to the same file (x\\x1b[2Jy.tsv)"},
      {{"--table", "long.tsv", "-o", "none/\033[31m.tsv"}, "", 1,
       "cannot write none/\\x1b[31m.tsv: No such file or directory"},
  };
  temp_dir root;
  write_file(root / "long.tsv", table);
  write_file(root / "bom.tsv", "\xef\xbb\xbf" + table);
  process_setup gzip;
  // The shell is needed for the redirection, and running in the scratch folder makes the relative
  // names land there.
  gzip.argv = {"sh", "-c", "gzip -c long.tsv > long.tsv.gz"};
  gzip.dir = root.path();
  ASSERT_EQ(run_process(gzip).status, 0);
  for (const mistake &c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"-q", "--window", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    process_setup setup = batch_setup(root.path(), args);
    setup.in = stream::file;
    // The word gz stands for the compressed bytes, which exist only once gzip has run; other
    // inputs are passed as written.
    setup.input = c.input == "gz" ? read_file(root / "long.tsv.gz") : c.input;
    process_result r = run_process(setup);
    EXPECT_EQ(r.status, c.status);
    // Only the first line is compared, so further lines may follow. Without a newline find gives
    // npos and the whole text is taken.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "pooledhap-batch: " + c.message);
  }
}

}  // namespace
