// A process or memory limit that lets the tool create only some of its
// worker threads (or none) changes nothing in what it prints.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_tool.h"

// A sanitizer's runtime reserves far more address space than any cap here.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#endif

namespace {

// Runs the tool in dir with the address space capped at limit_bytes (0: no
// cap), set in the child just before exec as a shell's ulimit would.
tool_result run_capped(const std::string &dir, rlim_t limit_bytes,
                       const std::vector<std::string> &command = {POOLEDHAP_BIN}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    int in = open("keys", O_RDONLY | O_CREAT, 0644);
    int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    if (limit_bytes != 0) {
      rlimit cap{limit_bytes, limit_bytes};
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(122);
    }
    std::vector<char *> argv;
    for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(123);
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  return {read_file(dir + "/.stdout"), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

std::string fresh_directory() {
  char dir_template[] = "/tmp/pooledhap_limits_XXXXXX";
  return mkdtemp(dir_template);
}

// 13 loci: large enough that both stages hand work to worker threads, whose
// stacks (megabytes each) no longer fit under the lower caps.
TEST(ThreadLimits, ReportIsTheSameWhenThreadsCannotBeCreated) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime does not start under an address-space cap";
#endif
  std::string dir = fresh_directory();
  std::string command = "python3 '" POOLEDHAP_GENERATOR
                        "' --seed 2 --loci 13 --pools 30 --size 40 --common 12 --rare 10"
                        " --out '" + dir + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  tool_result free_run = run_capped(dir, 0);
  ASSERT_NE(free_run.out.find("entropy="), std::string::npos);
  for (rlim_t megabytes : {12, 20, 40}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB of address space");
    tool_result capped = run_capped(dir, megabytes << 20);
    EXPECT_EQ(capped.out, free_run.out);
    EXPECT_EQ(capped.status, free_run.status);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The batch program shares its folders among the threads it could create.
TEST(ThreadLimits, BatchTablesAreTheSameWhenThreadsCannotBeCreated) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime does not start under an address-space cap";
#endif
  std::string dir = fresh_directory();
  std::vector<std::string> command = {POOLEDHAP_BATCH_BIN, "--quiet", "--threads", "8"};
  for (int i = 0; i < 12; i++) {
    std::string folder = dir + "/f" + std::to_string(10 + i);
    std::string copy = "cp -r '" POOLEDHAP_EXAMPLES_DIR "/five-pools' '" + folder + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    command.push_back(folder);
  }
  tool_result free_run = run_capped(dir, 0, command);
  ASSERT_EQ(free_run.status, 0);
  for (rlim_t megabytes : {40, 60}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB of address space");
    tool_result capped = run_capped(dir, megabytes << 20, command);
    EXPECT_EQ(capped.out, free_run.out);
    EXPECT_EQ(capped.status, 0);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
