// The tables are complete or absent: a refused, failed, killed or racing run
// never truncates an input or an earlier table, and closed standard
// descriptors change nothing in them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch_run.h"

namespace {

std::string previous_table;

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
std::string study() {
  std::string dir = make_temp_dir();
  std::mt19937 rng(19);
  for (const char *name : {"a", "b"}) {
    drawn_data_set d = draw_data_set(rng, 3, 8, 40);
    make_folder(dir, name, {{"para.txt", para_text(d.n, d.N, d.L)},
                            {"real_data.txt", frequency_text(d)}});
  }
  previous_table = run_batch_in(dir, {"-q", "--min-freq", "0.2", "a"}).out;
  write_text(dir + "/results.tsv", previous_table);
  return dir;
}

struct started_batch {
  pid_t pid;
};

// The real program started in dir, output streams to files there; rlimits
// set in the child only.
pid_t start_batch(const std::string &dir, const std::vector<std::string> &args,
                  rlim_t file_size = RLIM_INFINITY) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open(".batch_out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(".batch_err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    rlimit core = {0, 0}, size = {file_size, file_size};
    setrlimit(RLIMIT_CORE, &core);
    setrlimit(RLIMIT_FSIZE, &size);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(POOLEDHAP_BATCH_BIN));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int raw = 0;
  waitpid(pid, &raw, 0);
  return raw;
}

// A temporary table beside the final one, as a running program keeps it.
bool has_temporary(const std::string &dir) {
  for (const std::string &name : entries(dir))
    if (name.compare(0, 13, ".results.tsv.") == 0) return true;
  return false;
}

TEST(BatchOutputSafety, OutputsThatAreInputsOrEachOtherAreRefusedBeforeAnythingIsOpened) {
  struct refusal {
    std::vector<std::string> args;
    const char *message;
  };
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
  std::string dir = study();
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
    EXPECT_EQ(entries(dir), before);
    EXPECT_EQ(entries(dir + "/a"), before_a);
  }
  remove_tree(dir);
}

TEST(BatchOutputSafety, StandardOutputRedirectedToAnOutputIsRefused) {
  std::string dir = study();
  int raw = std::system(("cd " + shell_quote(dir) + " && " + shell_quote(POOLEDHAP_BATCH_BIN) +
                         " -q --summary results.tsv a >> results.tsv 2> err.txt")
                            .c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 2);
  EXPECT_EQ(read_file(dir + "/err.txt"),
            "pooledhap-batch: two tables cannot be written to the same file (results.tsv)\n");
  EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
  remove_tree(dir);
}

TEST(BatchOutputSafety, AnOutputThatCannotBeOpenedLeavesTheOtherUntouched) {
  std::string dir = study();
  batch_run r = run_batch_in(dir, {"-q", "-o", "results.tsv", "--summary", "/nonexistent/s.tsv", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pooledhap-batch: cannot write /nonexistent/s.tsv: No such file or directory\n");
  EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
  EXPECT_FALSE(has_temporary(dir));
  remove_tree(dir);
}

// A folder whose real_data.txt is a pipe nobody writes holds the run, with
// folder a's rows already written to the temporary table.
TEST(BatchOutputSafety, AKilledRunLeavesThePreviousTableAndNoTemporary) {
  std::string dir = study();
  mkdir((dir + "/z").c_str(), 0755);
  write_text(dir + "/z/para.txt", para_text(40, 8, 3));
  mkfifo((dir + "/z/real_data.txt").c_str(), 0644);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    pid_t pid = start_batch(dir, {"-q", "--threads", "1", "-o", "results.tsv", "--summary",
                                  "results.tsv.summary", "a", "z"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!has_temporary(dir) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(has_temporary(dir));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a's rows are in
    kill(pid, sig);
    int raw = wait_status(pid);
    EXPECT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), sig);
    EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
    EXPECT_FALSE(has_temporary(dir));
    EXPECT_EQ(access((dir + "/results.tsv.summary").c_str(), F_OK), -1);
  }
  remove_tree(dir);
}

// A file size limit stops the run in the middle of a row; the table under
// the final name stays the previous one.
TEST(BatchOutputSafety, AFileSizeLimitLeavesThePreviousTable) {
  std::string dir = study();
  std::string eight_loci = std::string(POOLEDHAP_GOLDEN_DIR) + "/case-1041-messy";
  make_folder(dir, "big", {{"para.txt", read_file(eight_loci + "/para.txt")},
                           {"real_data.txt", read_file(eight_loci + "/real_data.txt")}});
  int raw = wait_status(start_batch(dir, {"-q", "-o", "results.tsv", "a", "big"}, 2000));
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGXFSZ);
  EXPECT_EQ(read_file(dir + "/results.tsv"), previous_table);
  EXPECT_FALSE(has_temporary(dir));
  remove_tree(dir);
}

// Runs that write one table at once: it ends as one of them wrote it, whole.
TEST(BatchOutputSafety, ConcurrentRunsNeverTearTheTable) {
  std::string dir = study();
  std::string some = run_batch_in(dir, {"-q", "--min-freq", "0.2", "a", "b"}).out;
  std::string all = run_batch_in(dir, {"-q", "a", "b"}).out;
  for (int round = 0; round < 3; round++) {
    std::vector<pid_t> runs;
    for (int i = 0; i < 6; i++)
      runs.push_back(start_batch(dir, {"-q", "--threads", "1", "-o", "results.tsv", "a", "b",
                                       "--min-freq", i % 2 ? "0" : "0.2"}));
    for (pid_t pid : runs) {
      int raw = wait_status(pid);
      EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    }
    std::string table = read_file(dir + "/results.tsv");
    EXPECT_TRUE(table == some || table == all) << table;
    EXPECT_FALSE(has_temporary(dir));
  }
  remove_tree(dir);
}

// With a descriptor closed, the first table opened would take its number.
TEST(BatchOutputSafety, ClosedStandardDescriptorsLeaveTheTablesAsInANormalRun) {
  std::string dir = study();
  make_folder(dir, "c", {{"para.txt", "pool size    >>0\n"}, {"real_data.txt", ""}});
  std::string command = "cd " + shell_quote(dir) + " && " + shell_quote(POOLEDHAP_BATCH_BIN) +
                        " -q -o table.tsv --summary summary.tsv a b c";
  ASSERT_EQ(WEXITSTATUS(std::system((command + " > /dev/null 2>&1 < /dev/null").c_str())), 1);
  std::string table = read_file(dir + "/table.tsv");
  std::string summary = without_seconds(read_file(dir + "/summary.tsv"));
  ASSERT_NE(table.find("\na\t0\t"), std::string::npos);
  for (const char *closed : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    std::remove((dir + "/table.tsv").c_str());
    std::remove((dir + "/summary.tsv").c_str());
    int raw = std::system((command + " 2>/dev/null " + closed).c_str());
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(read_file(dir + "/table.tsv"), table);
    EXPECT_EQ(without_seconds(read_file(dir + "/summary.tsv")), summary);
  }
  // The table on a closed standard output would be lost: refused.
  batch_run r = run_batch_in(dir, {"-q", "a"});
  int raw = std::system(("cd " + shell_quote(dir) + " && " + shell_quote(POOLEDHAP_BATCH_BIN) +
                         " -q a >&- 2> err.txt").c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 2);
  EXPECT_EQ(read_file(dir + "/err.txt"),
            "pooledhap-batch: standard output is closed; name the table's file with -o\n");
  remove_tree(dir);
}

}  // namespace
