// Complete runs from an independent implementation, compared byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_tool.h"

static std::vector<std::string> golden_cases() {
  std::vector<std::string> names;
  if (DIR *d = opendir(POOLEDHAP_GOLDEN_DIR)) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' && e->d_type == DT_DIR) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class GoldenRun : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenRun, StandardOutputMatchesByteForByte) {
  std::string dir = std::string(POOLEDHAP_GOLDEN_DIR) + "/" + GetParam();
  std::string expected = read_file(dir + "/stdout.txt");
  tool_result r = run_tool({{"para.txt", read_file(dir + "/para.txt")},
                            {"real_data.txt", read_file(dir + "/real_data.txt")}},
                           read_file(dir + "/stdin.txt"));
  EXPECT_EQ(r.out, expected);
  bool refused = expected.find("Quabb FALSE!") != std::string::npos;
  EXPECT_EQ(r.status, refused ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenRun, ::testing::ValuesIn(golden_cases()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });
