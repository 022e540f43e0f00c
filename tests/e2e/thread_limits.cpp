// A process or memory limit that lets the tool create only some of its
// worker threads (or none) changes nothing in what it prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"


namespace {

// Runs the command in dir with the address space capped at limit_bytes (0:
// no cap), set in the child just before exec as a shell's ulimit would.
tool_result run_capped(const std::string &dir, rlim_t limit_bytes,
                       const std::vector<std::string> &command = {POOLEDHAP_BIN}) {
  process_setup setup;
  setup.argv = command;
  setup.dir = dir;
  if (limit_bytes != 0) setup.address_space = limit_bytes;
  return run_process(setup);
}

// 13 loci: large enough that both stages hand work to worker threads, whose
// stacks (megabytes each) no longer fit under the lower caps.
TEST(ThreadLimits, ReportIsTheSameWhenThreadsCannotBeCreated) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime does not start under an address-space cap";
#endif
  temp_dir scratch;
  const std::string dir = scratch.path();
  generate_data_set(dir, {"--seed", "2", "--loci", "13", "--pools", "30", "--size", "40",
                          "--common", "12", "--rare", "10"});
  tool_result free_run = run_capped(dir, 0);
  ASSERT_NE(free_run.out.find("entropy="), std::string::npos);
  for (rlim_t megabytes : {12, 20, 40}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB of address space");
    tool_result capped = run_capped(dir, megabytes << 20);
    EXPECT_EQ(capped.out, free_run.out);
    EXPECT_EQ(capped.status, free_run.status);
  }
}

// The batch program shares its folders among the threads it could create.
TEST(ThreadLimits, BatchTablesAreTheSameWhenThreadsCannotBeCreated) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime does not start under an address-space cap";
#endif
  temp_dir scratch;
  const std::string dir = scratch.path();
  const std::string example = POOLEDHAP_EXAMPLES_DIR "/five-pools/";
  const file_set five = {{"para.txt", read_file(example + "para.txt")},
                         {"real_data.txt", read_file(example + "real_data.txt")}};
  std::vector<std::string> command = {POOLEDHAP_BATCH_BIN, "--quiet", "--threads", "8"};
  for (int i = 0; i < 12; i++) command.push_back(scratch.add("f" + std::to_string(10 + i), five));
  tool_result free_run = run_capped(dir, 0, command);
  ASSERT_EQ(free_run.status, 0);
  for (rlim_t megabytes : {40, 60}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB of address space");
    tool_result capped = run_capped(dir, megabytes << 20, command);
    EXPECT_EQ(capped.out, free_run.out);
    EXPECT_EQ(capped.status, 0);
  }
}

}  // namespace
