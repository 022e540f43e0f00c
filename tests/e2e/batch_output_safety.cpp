// The tables are complete or absent: a refused, failed, killed or racing run
// never truncates an input or an earlier table, and closed standard
// descriptors change nothing in them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch_run.h"

namespace {

// Set by study() and compared with results.tsv after each run. Each call overwrites it, so a test
// must call study() before it checks the table and can work with only one study folder at a time.
std::string previous_table;

// The names include "." and "..", which does no harm when a listing is compared with an earlier
// one. A folder that cannot be opened gives an empty set, so has_temporary() would answer false
// for it.
std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  return names;
}

// Two small folders a and b (three loci, a handful of pools) and the table
// of an earlier run of a alone, whose rows differ from any later run's.
std::string study(const temp_dir &dir) {
  std::mt19937 rng(19);
  for (const char *name : {"a", "b"}) {
    drawn_data_set d = draw_data_set(rng, 3, 8, 40);
    dir.add(name, {{"para.txt", para_text(d.n, d.N, d.L)}, {"real_data.txt", frequency_text(d)}});
  }
  // There is no -o here, so the table comes back on standard output and is saved as results.tsv by
  // the test itself.
  previous_table = run_batch_in(dir.path(), {"-q", "--min-freq", "0.2", "a"}).out;
  // A run into a table holding rows of a folder it was not given is refused, so later runs that
  // should get as far as writing results.tsv must name a.
  write_file(dir / "results.tsv", previous_table);
  return dir.path();
}

std::unique_ptr<started_process> start_batch(const std::string &dir,
                                             const std::vector<std::string> &args,
                                             rlim_t file_size = RLIM_INFINITY) {
  // Returns while the program is still running; the caller must wait() before it reads the tables.
  // The file size limit is left unlimited unless a test asks for one.
  process_setup setup = batch_setup(dir, args);
  setup.file_size = file_size;
  return std::make_unique<started_process>(setup);
}

// A temporary table beside the final one, as a running program keeps it.
bool has_temporary(const std::string &dir) {
  // The prefix is 13 characters long, including the dot after "tsv", so results.tsv itself does
  // not match. A temporary named ".results.tsv.summary.XXXXXX" does match, so this also covers the
  // summary of the killed run.
  for (const std::string &name : entries(dir))
    if (name.compare(0, 13, ".results.tsv.") == 0) return true;
  return false;
}

TEST(BatchOutputSafety, OutputsThatAreInputsOrEachOtherAreRefusedBeforeAnythingIsOpened) {
  struct refusal {
    std::vector<std::string> args;
    const char *message;
  };
  // The same file is reached by its plain name, through a symbolic link and through another
  // spelling of the path. new.tsv does not exist yet, so that pair can only be recognised from the
  // paths, not from a file on disk.
  const refusal cases[] = {
      {{"-o", "a/para.txt", "a"}, "output a/para.txt is the input a/para.txt"},
      {{"--summary", "b/real_data.txt", "a", "b"}, "output b/real_data.txt is the input b/real_data.txt"},
      {{"-o", "link.tsv", "a"}, "output link.tsv is the input a/para.txt"},
      {{"-o", "results.tsv", "--summary", "results.tsv", "a"},
       "two tables cannot be written to the same file (results.tsv)"},
      {{"-o", "results.tsv", "--summary", "./a/../results.tsv", "a"},
       "two tables cannot be written to the same file (./a/../results.tsv)"},
      {{"-o", "new.tsv", "--summary", "./new.tsv", "a"},
       "two tables cannot be written to the same file (./new.tsv)"},
      {{"--summary", "-", "a"}, "two tables cannot both go to standard output"},
      {{"-o", "a", "b"}, "output a is a folder, not a file"},
  };
  temp_dir scratch;
  std::string dir = study(scratch);
  // The link's target is relative to the folder that holds the link. It has to be made before the
  // listing below is taken, or it would count as a new entry.
  symlink("a/para.txt", (dir + "/link.tsv").c_str());
  std::string para = read_file(dir + "/a/para.txt"), data = read_file(dir + "/b/real_data.txt");
  std::set<std::string> before = entries(dir), before_a = entries(dir + "/a");
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.message);
    batch_run r = run_batch_in(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("pooledhap-batch: ") + c.message + "\n");
    EXPECT_EQ(read_file(dir + "/a/para.txt"), para);
    EXPECT_EQ(read_file(dir + "/b/real_data.txt"), data);
    EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
    // Catches a file that a refused run created, such as new.tsv or a temporary, which the content
    // checks above would miss.
    EXPECT_EQ(entries(dir), before);
    EXPECT_EQ(entries(dir + "/a"), before_a);
  }
}

TEST(BatchOutputSafety, StandardOutputRedirectedToAnOutputIsRefused) {
  temp_dir scratch;
  std::string dir = study(scratch);
  process_setup setup = batch_setup(dir, {"-q", "--summary", "results.tsv", "a"});
  // The haplotype table goes to standard output, which here is results.tsv already open, so the
  // clash with --summary has no -o name to show it. Appending keeps the redirection itself from
  // emptying the file.
  setup.append_output_to = "results.tsv";
  process_result r = run_process(setup);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "pooledhap-batch: two tables cannot be written to the same file (results.tsv)\n");
  EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
}

TEST(BatchOutputSafety, AnOutputThatCannotBeOpenedLeavesTheOtherUntouched) {
  temp_dir scratch;
  std::string dir = study(scratch);
  // The output that can be opened is named first, so a program that truncated it on opening would
  // already have lost the old table when the second one fails. The status is 1, not the 2 of a
  // refused command.
  batch_run r = run_batch_in(dir, {"-q", "-o", "results.tsv", "--summary", "/nonexistent/s.tsv", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pooledhap-batch: cannot write /nonexistent/s.tsv: No such file or directory\n");
  EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
  EXPECT_FALSE(has_temporary(dir));
}

// A folder whose real_data.txt is a pipe nobody writes holds the run, with
// folder a's rows already written to the temporary table.
TEST(BatchOutputSafety, AKilledRunLeavesThePreviousTableAndNoTemporary) {
  temp_dir scratch;
  std::string dir = study(scratch);
  mkdir((dir + "/z").c_str(), 0755);
  write_file(dir + "/z/para.txt", para_text(40, 8, 3));
  mkfifo((dir + "/z/real_data.txt").c_str(), 0644);
  // The rounds share one folder, so each must end without a temporary; a leftover would satisfy
  // the next round's wait before its run had written anything.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    std::unique_ptr<started_process> run = start_batch(dir, {"-q", "--threads", "1", "-o", "results.tsv", "--summary",
                                  "results.tsv.summary", "a", "z"});
    // Bounds the wait, so a run that never makes a temporary fails the assertion below instead of
    // looping forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!has_temporary(dir) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(has_temporary(dir));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a's rows are in
    run->kill(sig);
    // The process must be seen to die of the signal itself, not to catch it and exit with a
    // status.
    EXPECT_EQ(run->wait().signal, sig);
    EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
    EXPECT_FALSE(has_temporary(dir));
    // No summary existed before the run, so here the right outcome is no file at all.
    EXPECT_EQ(access((dir + "/results.tsv.summary").c_str(), F_OK), -1);
  }
}

// A file size limit stops the run in the middle of a row; the table under
// the final name stays the previous one.
TEST(BatchOutputSafety, AFileSizeLimitLeavesThePreviousTable) {
  temp_dir scratch;
  std::string dir = study(scratch);
  std::string eight_loci = std::string(POOLEDHAP_GOLDEN_DIR) + "/case-1041-messy";
  scratch.add("big", {{"para.txt", read_file(eight_loci + "/para.txt")},
                      {"real_data.txt", read_file(eight_loci + "/real_data.txt")}});
  // The limit is 2000 bytes for a file the program writes; going past it raises SIGXFSZ. The wait
  // finishes within this statement, so the checks below see the folder after the program has
  // ended.
  EXPECT_EQ(start_batch(dir, {"-q", "-o", "results.tsv", "a", "big"}, 2000)->wait().signal,
            SIGXFSZ);
  EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
  EXPECT_FALSE(has_temporary(dir));
}

// Runs that write one table at once: it ends as one of them wrote it, whole.
TEST(BatchOutputSafety, ConcurrentRunsNeverTearTheTable) {
  temp_dir scratch;
  std::string dir = study(scratch);
  // Both reference tables are taken from standard output, which leaves results.tsv alone until the
  // concurrent runs start.
  std::string some = run_batch_in(dir, {"-q", "--min-freq", "0.2", "a", "b"}).out;
  std::string all = run_batch_in(dir, {"-q", "a", "b"}).out;
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<started_process>> runs;
    // Odd runs use 0 and even ones 0.2, three of each. The runs with 0 are held to the table made
    // above without --min-freq, byte for byte. All six are started before the first wait, so that
    // they overlap.
    for (int i = 0; i < 6; i++)
      runs.push_back(start_batch(dir, {"-q", "--threads", "1", "-o", "results.tsv", "a", "b",
                                       "--min-freq", i % 2 ? "0" : "0.2"}));
    for (auto &run : runs) EXPECT_EQ(run->wait().status, 0);
    std::string table = read_file(dir + "/results.tsv");
    EXPECT_TRUE(table == some || table == all) << table;
    EXPECT_FALSE(has_temporary(dir));
  }
}

// With a descriptor closed, the first table opened would take its number.
TEST(BatchOutputSafety, ClosedStandardDescriptorsLeaveTheTablesAsInANormalRun) {
  temp_dir scratch;
  std::string dir = study(scratch);
  // This folder cannot be estimated, so the run ends with status 1 and has something to report.
  // With descriptor 2 closed, such a message could land in a table that had been given that
  // number.
  scratch.add("c", {{"para.txt", "pool size    >>0\n"}, {"real_data.txt", ""}});
  process_setup setup = batch_setup(dir, {"-q", "-o", "table.tsv", "--summary", "summary.tsv", "a", "b", "c"});
  setup.out = setup.err = stream::null;
  ASSERT_EQ(run_process(setup).status, 1);
  std::string table = read_file(dir + "/table.tsv");
  std::string summary = without_seconds(read_file(dir + "/summary.tsv"));
  // Makes sure the reference table really holds a's rows; otherwise the comparisons below could
  // pass on empty tables.
  ASSERT_NE(table.find("\na\t0\t"), std::string::npos);
  // Opening a file takes the lowest free descriptor, so with {1} closed the first file opened gets
  // number 1, and with {0, 1, 2} closed the first three get all the standard numbers.
  const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {0, 1, 2}};
  for (const std::vector<int> &closed : closed_sets) {
    SCOPED_TRACE(testing::Message() << closed.size() << " closed from " << closed[0]);
    // Without the removal, tables left by the round before could pass for this round's.
    std::remove((dir + "/table.tsv").c_str());
    std::remove((dir + "/summary.tsv").c_str());
    process_setup c = setup;
    // Indexed by descriptor number: 0 is in, 1 is out, 2 is err. The pointers lead into the copy,
    // so setup stays the same for the next round.
    stream *streams[3] = {&c.in, &c.out, &c.err};
    for (int fd : closed) *streams[fd] = stream::closed;
    EXPECT_EQ(run_process(c).status, 1);
    EXPECT_EQ(read_file(dir + "/table.tsv"), table);
    EXPECT_EQ(without_seconds(read_file(dir + "/summary.tsv")), summary);
  }
  // The table on a closed standard output would be lost: refused.
  process_setup closed_output = batch_setup(dir, {"-q", "a"});
  // Unlike the runs above, this one has no -o, so its table has nowhere else to go.
  closed_output.out = stream::closed;
  process_result r = run_process(closed_output);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "pooledhap-batch: standard output is closed; name the table's file with -o\n");
}

}  // namespace
