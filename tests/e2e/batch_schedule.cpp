// The schedule under real use: an address-space cap does not make the tables
// depend on the thread count, a blocked folder holds back only a bounded
// number of results while what can be written is written, and the progress
// line fits the terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "batch_run.h"


namespace {


// Six folders of 18 loci: each holds tens of megabytes at its peak, so a cap
// of 60 to 150 MB admits one to a few at a time.
TEST(BatchSchedule, TablesUnderAnAddressSpaceCapDoNotDependOnTheThreads) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime does not start under an address-space cap";
#endif
  temp_dir root;
  std::mt19937 rng(18);
  std::vector<std::string> args = {"-q", "--max-iterations", "2", "-o", "t.tsv", "--summary",
                                   "s.tsv"};
  for (int i = 0; i < 6; i++) {
    drawn_data_set d = draw_data_set(rng, 18, 6, 50);
    std::string name = "f" + std::to_string(i);
    root.add(name, {{"para.txt", para_text(d.n, d.N, d.L)}, {"real_data.txt", frequency_text(d)}});
    args.push_back(name);
  }
  auto run = [&](int threads, rlim_t megabytes) {
    std::vector<std::string> a = args;
    a.insert(a.begin(), {"--threads", std::to_string(threads)});
    process_setup setup = batch_setup(root.path(), a);
    if (megabytes > 0) setup.address_space = megabytes << 20;
    std::remove((root / "t.tsv").c_str());
    std::remove((root / "s.tsv").c_str());
    process_result r = run_process(setup);
    return std::vector<std::string>{std::to_string(r.status), r.err, read_file(root / "t.tsv"),
                                    without_seconds(read_file(root / "s.tsv"))};
  };
  std::vector<std::string> free_run = run(1, 0);
  ASSERT_NE(free_run[3].find("\nf5\t"), std::string::npos);
  for (rlim_t megabytes : {60, 100, 150}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB of address space");
    std::vector<std::string> one = run(1, megabytes);
    EXPECT_EQ(one, free_run);
    for (int threads : {2, 6})
      EXPECT_EQ(run(threads, megabytes), one) << threads << " threads";
  }
}

// A pipe's writing end, opened only when the program has the pipe open
// for reading (else -1): probing so disturbs nothing, as long as the data
// is then written to it.
int writer_if_read(const std::string &fifo) { return open(fifo.c_str(), O_WRONLY | O_NONBLOCK); }

void write_all(int fd, const std::string &text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

void feed(const std::string &fifo, const std::string &text) {
  int fd = open(fifo.c_str(), O_WRONLY);  // waits for the program to open it
  ASSERT_GE(fd, 0);
  write_all(fd, text);
}

long long temporary_table_bytes(const std::string &dir) {
  long long bytes = -1;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).compare(0, 7, ".t.tsv.") == 0) {
        struct stat info;
        if (stat((dir + "/" + e->d_name).c_str(), &info) == 0) bytes = info.st_size;
      }
    closedir(d);
  }
  return bytes;
}

// The first folder's data comes from a pipe nobody writes yet, and so does
// the last one's. The folders behind the first run only as far as the
// schedule looks ahead (64 folders at two threads; a few hundred would be
// all), which the progress line shows; once it is fed, its rows and those
// after it reach the table while the last folder still waits.
TEST(BatchSchedule, ABlockedFolderHoldsBackABoundedNumberOfResults) {
  temp_dir root;
  std::mt19937 rng(12);
  std::vector<std::string> names;
  std::map<std::string, std::string> data;
  for (int i = 0; i < 300; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    drawn_data_set d = draw_data_set(rng, 2, 8, 30);
    data[name] = frequency_text(d);
    root.add(name, {{"para.txt", para_text(d.n, d.N, d.L)}, {"real_data.txt", data[name]}});
    names.push_back(name);
  }
  std::vector<std::string> args = {"--threads", "2", "--max-iterations", "100", "-o", "t.tsv"};
  args.insert(args.end(), names.begin(), names.end());
  // The tables once nothing blocks, and the last folder's share of them.
  std::vector<std::string> quiet = args;
  quiet.insert(quiet.begin(), "-q");
  batch_run unblocked = run_process(batch_setup(root.path(), quiet));
  std::string table = read_file(root / "t.tsv");
  long long last_rows = 0;
  for (const std::string &line : split(table, '\n'))
    if (line.compare(0, 5, "f299\t") == 0) last_rows += static_cast<long long>(line.size()) + 1;
  ASSERT_GT(last_rows, 0);
  std::remove((root / "t.tsv").c_str());
  std::string first = root / "f000/real_data.txt", last = root / "f299/real_data.txt";
  std::remove(first.c_str());
  std::remove(last.c_str());
  mkfifo(first.c_str(), 0644);
  mkfifo(last.c_str(), 0644);
  process_setup setup = batch_setup(root.path(), args);
  setup.err = stream::terminal;
  started_process run(setup);
  // Folders f001 to f063 done, f000 blocked: as far as the run may go.
  ASSERT_TRUE(run.terminal_shows("\r63/300 folders done", settle_seconds)) << run.terminal_seen();
  run.terminal_shows("\r64/300", probe_seconds);
  EXPECT_EQ(run.terminal_seen().find("\r64/300"), std::string::npos)
      << "more folders ran than the schedule looks ahead";
  int early = writer_if_read(last);
  EXPECT_LT(early, 0) << "every folder ran while the first one was blocked";
  if (early >= 0) write_all(early, data["f299"]);
  feed(first, data["f000"]);
  // Every folder but the last done: their rows are in the temporary table.
  ASSERT_TRUE(run.terminal_shows("\r299/300 folders done", settle_seconds)) << run.terminal_seen();
  long long written = temporary_table_bytes(root.path());
  int fd = -1;
  auto deadline = seconds_from_now(settle_seconds);
  while (early < 0 && (fd = writer_if_read(last)) < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (fd >= 0) write_all(fd, data["f299"]);
  process_result r = run.wait();
  EXPECT_EQ(written, static_cast<long long>(table.size()) - last_rows);
  EXPECT_EQ(r.status, unblocked.status);
  EXPECT_EQ(read_file(root / "t.tsv"), table);
}

// A terminal narrower than the line: each refresh is cut to one column less
// than the width, so it overwrites itself instead of wrapping.
TEST(BatchSchedule, TheProgressLineFitsTheTerminal) {
  for (unsigned short columns : {12, 80}) {
    SCOPED_TRACE(columns);
    temp_dir root;
    root.add("a", {{"para.txt", para_text(30, 8, 2)}});
    root.add("b", {{"para.txt", para_text(30, 8, 2)},
                   {"real_data.txt", "0.1 0.5\n0.2 0.4\n0.3 0.6\n0.25 0.45\n0.15 0.55\n0.2 0.5\n"
                                     "0.1 0.4\n0.3 0.5\n"}});
    std::string fifo = root / "a/real_data.txt";
    mkfifo(fifo.c_str(), 0644);
    // Two threads whatever the cores: b must run while a waits.
    process_setup setup = batch_setup(root.path(), {"--threads", "2", "--max-iterations", "100",
                                                    "-o", "t.tsv", "a", "b"});
    setup.err = stream::terminal;
    setup.terminal_columns = columns;
    started_process run(setup);
    // b is done while a waits for its data.
    EXPECT_TRUE(run.terminal_shows(columns == 12 ? "\r1/2 folders" : "\r1/2 folders done",
                                   settle_seconds));
    feed(fifo, "0.1 0.5\n0.2 0.4\n0.3 0.6\n0.25 0.45\n0.15 0.55\n0.2 0.5\n0.1 0.4\n0.3 0.5\n");
    process_result r = run.wait();
    // A folder's own messages are lines of their own; the rest is the
    // progress line.
    std::string shown = r.err;
    for (std::size_t at; (at = shown.find("pooledhap-batch: ")) != std::string::npos;)
      shown.erase(at, shown.find('\n', at) + 1 - at);
    std::vector<std::string> refreshes = split(shown, '\r');
    int drawn = 0;
    for (const std::string &refresh : refreshes) {
      std::string text = refresh;
      std::size_t clear = text.find("\033[K");
      if (clear != std::string::npos) text.erase(clear);
      EXPECT_EQ(text.find('\n'), std::string::npos) << shown;
      EXPECT_LT(text.size(), columns) << text;
      if (!text.empty()) drawn++;
    }
    EXPECT_GE(drawn, 2) << shown;
    if (columns == 12) {
      EXPECT_NE(without_time_left(shown).find("\r1/2 folders\033[K"), std::string::npos) << shown;
    }
    if (columns == 80) {
      EXPECT_NE(without_time_left(shown).find("\r1/2 folders done\033[K"), std::string::npos)
          << shown;
    }
  }
}

}  // namespace

namespace {

// Each folder's data comes from a pipe, so the order in which the program
// opens them is the order in which it starts the folders: the one of most
// loci first, though its name sorts last, then the others in name order.
TEST(BatchSchedule, TheLargestFolderStartsFirst) {
  temp_dir root;
  std::mt19937 rng(3);
  std::vector<std::string> names = {"a", "b", "c", "z"}, args = {"-q", "--threads", "1",
                                                                 "--max-iterations", "50", "-o",
                                                                 "t.tsv"};
  std::map<std::string, std::string> data;
  for (const std::string &name : names) {
    int L = name == "z" ? 7 : 2;
    drawn_data_set d = draw_data_set(rng, L, 10, 40);
    data[name] = frequency_text(d);
    root.add(name, {{"para.txt", para_text(d.n, d.N, d.L)}});
    mkfifo((root / (name + "/real_data.txt")).c_str(), 0644);
    args.push_back(name);
  }
  started_process run(batch_setup(root.path(), args));
  std::vector<std::string> opened;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (opened.size() < names.size() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string &name : names) {
      if (std::find(opened.begin(), opened.end(), name) != opened.end()) continue;
      int fd = writer_if_read(root / (name + "/real_data.txt"));
      if (fd < 0) continue;
      write_all(fd, data[name]);
      opened.push_back(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.wait();
  EXPECT_EQ(opened, (std::vector<std::string>{"z", "a", "b", "c"}));
}

}  // namespace
