// Faults a user meets without meaning to: odd bytes and devices in place of
// the files, closed or full standard streams, a para.txt saved by rename
// while the prompt waits. Each ends with one line and status 1, or, where
// the input is fine, with the right report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "driver.h"
#include "process.h"

// Sanitizers keep shadow memory and guard zones, so resident sizes say
// nothing about the tool's own needs there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POOLEDHAP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define POOLEDHAP_TEST_SANITIZED 1
#endif
#endif
#ifdef POOLEDHAP_TEST_SANITIZED
constexpr bool measures_memory = false;
#else
constexpr bool measures_memory = true;
#endif

namespace {

const std::string five_para = "pool size    >>100\npool number  >>5\nloci         >>3\n";
const std::string five_data =
    "0.25\t0.50\t0.10\n0.30\t0.45\t0.15\n0.29\t0.55\t0.20\n0.35\t0.40\t0.05\n0.20\t0.60\t0.12\n";
const std::string keys = "x\nq\n";

// What stands at a file's name: its content, a directory, or a link.
struct entry {
  enum kind_type { text, directory, link } kind;
  std::string content;  // the text, or the link's target
};
entry text(const std::string &content) { return {entry::text, content}; }
entry directory() { return {entry::directory, ""}; }
entry link_to(const std::string &target) { return {entry::link, target}; }

struct launch {
  std::vector<std::pair<std::string, entry>> files;
  std::string input = keys;
  stream in = stream::file, out = stream::file, err = stream::file;
  std::string binary = POOLEDHAP_BIN;
  std::vector<std::string> args;
  rlim_t address_space = RLIM_INFINITY;  // a cap, for runs that might grow without end
};

// A run is bounded by the processor time it may take, never by the clock:
// a loaded machine only makes it wait longer.
const rlim_t cpu_seconds = 20;

process_result run(const launch &l) {
  temp_dir dir;
  for (const auto &f : l.files) {
    const std::string path = dir / f.first;
    if (f.second.kind == entry::text) write_file(path, f.second.content);
    if (f.second.kind == entry::directory) mkdir(path.c_str(), 0755);
    if (f.second.kind == entry::link && symlink(f.second.content.c_str(), path.c_str()) != 0)
      ADD_FAILURE() << "cannot link " << path;
  }
  process_setup setup;
  setup.argv = {l.binary};
  setup.argv.insert(setup.argv.end(), l.args.begin(), l.args.end());
  setup.dir = dir.path();
  setup.input = l.input;
  setup.in = l.in;
  setup.out = l.out;
  setup.err = l.err;
  setup.cpu_seconds = cpu_seconds;
  setup.address_space = l.address_space;
  return run_process(setup);
}

// ---- files that are not what they seem -----------------------------------

struct refused_case {
  const char *what;
  std::vector<std::pair<std::string, entry>> files;
  std::string message;  // after the prompt, or alone when no prompt is shown
  bool prompt;
};

std::vector<refused_case> refused_cases() {
  std::string nul_data = five_data;
  nul_data.replace(5, 4, std::string("0.5\0" "9", 5));
  return {
      {"a NUL byte inside a value",
       {{"para.txt", text(five_para)}, {"real_data.txt", text(nul_data)}},
       "real_data.txt: pool 1, locus 2: '0.5?9' is not a number\n", true},
      {"an endless value (a link to /dev/zero)",
       {{"para.txt", text(five_para)}, {"real_data.txt", link_to("/dev/zero")}},
       "real_data.txt: pool 1, locus 1: '" + std::string(40, '?') +
           "...' is not a number (longer than 4096 characters)\n",
       true},
      {"para.txt a directory",
       {{"para.txt", directory()}, {"real_data.txt", text(five_data)}},
       "para.txt is a directory, not a file\n", false},
      {"real_data.txt a directory",
       {{"para.txt", text(five_para)}, {"real_data.txt", directory()}},
       "real_data.txt is a directory, not a file\n", true},
      {"a 40-digit pool size",
       {{"para.txt", text("pool size    >>1234567890123456789012345678901234567890\n"
                          "pool number  >>5\nloci         >>3\n")},
        {"real_data.txt", text(five_data)}},
       "para.txt: pool size is 12345678901234567890123... (40 digits), but it must be from 1 "
       "to 1073741823\n",
       true},
  };
}

TEST(HostileInput, FilesThatAreNotWhatTheySeemAreRefusedByName) {
  for (const refused_case &c : refused_cases()) {
    SCOPED_TRACE(c.what);
    launch l;
    l.files = c.files;
    // A reader that kept an endless value would fill the machine first.
    if (measures_memory) l.address_space = 1LL << 30;
    process_result o = run(l);
    EXPECT_EQ(o.out, (c.prompt ? std::string(start_prompt) : "") + c.message);
    EXPECT_EQ(o.status, 1);
    // the refusal comes without reading on: the memory stays that of a small run
    if (measures_memory) {
      EXPECT_LT(o.peak_bytes, 64LL << 20);
    }
  }
}

// ---- standard streams ----------------------------------------------------

// With 16 pools of 4 loci in real_data.txt, a run that lost para.txt to a
// closed standard input would go on with the defaults (16 pools, 4 loci)
// and still give a report; the right one uses para.txt's 5 pools of 3 loci.
std::string sixteen_by_four() {
  std::string data;
  for (int k = 0; k < 16; k++)
    for (int l = 0; l < 4; l++)
      data += std::to_string(0.2 + 0.03 * ((k * 7 + l * 5) % 11)) + (l == 3 ? "\n" : "\t");
  return data;
}

struct stream_case {
  const char *what;
  stream in, out, err;
  int status;
  bool report;  // standard output shows the ordinary run's text
};

TEST(HostileInput, ClosedOrFullStandardStreams) {
  const std::vector<std::pair<std::string, entry>> files = {
      {"para.txt", text(five_para)}, {"real_data.txt", text(sixteen_by_four())}};
  launch ordinary;
  ordinary.files = files;
  const process_result expected = run(ordinary);
  ASSERT_EQ(expected.status, 0) << expected.out;
  ASSERT_NE(expected.out.find("\nloci= 3\npool number= 5\n"), std::string::npos) << expected.out;

  const stream_case cases[] = {
      {"standard input closed", stream::closed, stream::file, stream::file, 0, true},
      {"standard error closed", stream::file, stream::file, stream::closed, 0, true},
      {"standard output closed", stream::file, stream::closed, stream::file, 1, false},
      {"standard output a full disk", stream::file, stream::full, stream::file, 1, false},
      {"standard output and input closed", stream::closed, stream::closed, stream::file, 1, false},
  };
  for (const stream_case &c : cases) {
    SCOPED_TRACE(c.what);
    launch l;
    l.files = files;
    l.in = c.in;
    l.out = c.out;
    l.err = c.err;
    process_result o = run(l);
    EXPECT_EQ(o.status, c.status);
    if (c.report) {
      EXPECT_EQ(o.out, expected.out);
    }
  }
}

// The streams that other fixes would cover (a fresh open of para.txt after
// the key, the status of a failed write) still get the null device, so that
// no file takes their place.
TEST(HostileInput, ClosedStandardDescriptorsGetTheNullDevice) {
  struct descriptor_case {
    std::vector<int> closed;
    int output_closed;
  };
  const descriptor_case cases[] = {{{0}, 0}, {{1}, 1}, {{2}, 0}, {{0, 1, 2}, 1}};
  struct stat null_device;
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  for (const descriptor_case &c : cases) {
    process_setup setup;
    stream *streams[3] = {&setup.in, &setup.out, &setup.err};
    for (int fd : c.closed) *streams[fd] = stream::closed;
    setup.body = [&c, &null_device] {
      int answer = open_standard_descriptors();
      for (int fd : c.closed) {
        struct stat info;
        if (fstat(fd, &info) != 0 || info.st_rdev != null_device.st_rdev) return 10 + fd;
      }
      return answer == c.output_closed ? 0 : 20;
    };
    int status = run_process(setup).status;
    EXPECT_EQ(status, 0) << "closed " << c.closed.size() << " starting at " << c.closed[0];
  }
}

// A failure whose line cannot be shown still ends with status 1.
TEST(HostileInput, FailureWithAFullStandardOutputEndsWithStatusOne) {
  launch l;
  l.files = {{"real_data.txt", text(five_data)}};
  l.out = stream::full;
  EXPECT_EQ(run(l).status, 1);
}

// ---- para.txt edited while the prompt waits ------------------------------

struct edit_case {
  const char *what;
  void (*edit)(const std::string &dir);
  const char *header;  // the report's parameter lines
};

void save_by_rename(const std::string &dir) {
  write_file(dir + "/para.txt.new", "pool size    >>50\npool number  >>5\nloci         >>3\n");
  std::rename((dir + "/para.txt.new").c_str(), (dir + "/para.txt").c_str());
}
void remove_file(const std::string &dir) { std::remove((dir + "/para.txt").c_str()); }
void make_directory(const std::string &dir) {
  remove_file(dir);
  mkdir((dir + "/para.txt").c_str(), 0755);
}

TEST(HostileInput, ParametersAreReadAsTheyAreAfterTheKey) {
  const edit_case cases[] = {
      {"saved by rename", save_by_rename, "\nloci= 3\npool number= 5\npool size= 50\n"},
      {"removed: the file opened before the prompt is read", remove_file,
       "\nloci= 3\npool number= 5\npool size= 100\n"},
      {"replaced by a directory", make_directory, nullptr},
  };
  for (const edit_case &c : cases) {
    SCOPED_TRACE(c.what);
    live_process p(file_set{{"para.txt", five_para}, {"real_data.txt", five_data}});
    ASSERT_TRUE(p.shows_within(start_prompt, settle_seconds));
    c.edit(p.directory());
    p.type(keys);
    ASSERT_TRUE(p.exits_within(settle_seconds)) << p.output();
    if (c.header != nullptr) {
      EXPECT_EQ(p.status(), 0);
      EXPECT_NE(p.output().find(c.header), std::string::npos) << p.output();
    } else {
      EXPECT_EQ(p.status(), 1);
      EXPECT_EQ(p.output(), std::string(start_prompt) + "para.txt is a directory, not a file\n");
    }
  }
}

// ---- memory --------------------------------------------------------------

// Frequencies that vary from pool to pool, so the moments are proper.
std::string pattern_data(int N, int L) {
  std::string data;
  data.reserve(static_cast<std::size_t>(N) * L * 6);
  char value[16];
  for (int k = 0; k < N; k++)
    for (int l = 0; l < L; l++) {
      std::snprintf(value, sizeof value, "0.%03d%c", 200 + (k * 37 + l * 101) % 601,
                    l == L - 1 ? '\n' : '\t');
      data += value;
    }
  return data;
}


// Many pools make the per-row cost of the allocator the larger part (each
// pool's row of counts is its own allocation); many loci make the
// haplotype-long arrays the larger part, and many threads with them the
// first stage's batch of pools.
TEST(HostileInput, PeakMemoryStaysUnderTheEstimate) {
  if (!measures_memory) GTEST_SKIP() << "resident sizes under a sanitizer";
  struct shape {
    int L, N, threads;
  };
  const shape shapes[] = {{1, 1000000, 1}, {2, 600000, 4}, {16, 40, 2}, {19, 20, 20}};
  for (const shape &s : shapes) {
    SCOPED_TRACE("L=" + std::to_string(s.L) + " N=" + std::to_string(s.N) +
                 " threads=" + std::to_string(s.threads));
    launch l;
    l.files = {{"para.txt", text(para_text(100, s.N, s.L))},
               {"real_data.txt", text(pattern_data(s.N, s.L))}};
    l.binary = POOLEDHAP_THREADS_BIN;
    l.args = {std::to_string(s.threads)};
    process_result o = run(l);
    ASSERT_TRUE(o.status == 0 || o.out.find("Quabb FALSE!\n") != std::string::npos) << o.out;
    EXPECT_LE(o.peak_bytes, peak_memory_bytes(s.N, s.L, s.threads));
  }
}

// With one locus the line speaks of one locus. Skipped where the machine
// could hold the run (it would then read the data instead).
TEST(HostileInput, RunTooLargeForOneLocusSaysLocus) {
  const int N = 2147483647;
  if (available_memory_bytes() > peak_memory_bytes(N, 1, 1)) GTEST_SKIP();
  launch l;
  l.files = {{"para.txt", text(para_text(100, N, 1))}, {"real_data.txt", text(five_data)}};
  process_result o = run(l);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex(std::string(start_prompt) +
                        "para\\.txt: 1 locus and 2147483647 pools need [0-9]+ MB of memory, but "
                        "only [0-9]+ MB is available\n")))
      << o.out;
}

}  // namespace
