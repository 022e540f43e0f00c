// Complete runs from an independent implementation, compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"

// Each parameter is the name of one directory under POOLEDHAP_GOLDEN_DIR, which holds the inputs,
// the keys and the expected output of a run.
class GoldenRun : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenRun, StandardOutputMatchesByteForByte) {
  std::string dir = std::string(POOLEDHAP_GOLDEN_DIR) + "/" + GetParam();
  std::string expected = read_file(dir + "/stdout.txt");
  tool_result r = run_tool({{"para.txt", read_file(dir + "/para.txt")},
                            {"real_data.txt", read_file(dir + "/real_data.txt")}},
                           read_file(dir + "/stdin.txt"));
  EXPECT_EQ(r.out, expected);
  // No status is stored with a run, so it is derived from the expected text: 1 if that holds the
  // refusal line, otherwise 0.
  bool refused = expected.find("Quabb FALSE!") != std::string::npos;
  EXPECT_EQ(r.status, refused ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenRun, ::testing::ValuesIn(subdirectories(POOLEDHAP_GOLDEN_DIR)),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param;
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so five-pools becomes five_pools.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });
