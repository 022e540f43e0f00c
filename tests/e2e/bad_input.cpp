// Input the run cannot use is refused with one line, status 1 and no key
// wait, and nothing is printed after the line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "io_parameters.h"
#include "process.h"

namespace {

const std::string tidy_para = para_text(100, 5, 3);
const char *const tidy_data =
    "0.25\t0.50\t0.10\n0.30\t0.45\t0.15\n0.29\t0.55\t0.20\n0.35\t0.40\t0.05\n0.20\t0.60\t0.12\n";

// The tidy data with the value of one pool and locus (counted from 1) replaced.
std::string data_with(int pool, int locus, const std::string &value) {
  std::string data = tidy_data;
  std::size_t start = 0;
  for (int i = 1; i < (pool - 1) * 3 + locus; i++) start = data.find_first_of("\t\n", start) + 1;
  std::size_t end = data.find_first_of("\t\n", start);
  return data.replace(start, end - start, value);
}

struct bad_case {
  const char *what;
  std::string para, data, message;
};

std::vector<bad_case> bad_cases() {
  const std::string short_data = "0.25\t0.50\t0.10\n0.30\t0.45\t0.15\n0.29\t0.55\t0.20\n0.35\t0.40\t0.05\n";
  return {
      {"NA in pool 2", tidy_para, data_with(2, 1, "NA"),
       "real_data.txt: pool 2, locus 1: 'NA' is not a number\n"},
      {"a decimal comma", tidy_para, data_with(1, 1, "0,25"),
       "real_data.txt: pool 1, locus 1: '0,25' is not a number\n"},
      {"inf", tidy_para, data_with(5, 3, "inf"),
       "real_data.txt: pool 5, locus 3: 'inf' is not a number\n"},
      {"nan", tidy_para, data_with(3, 2, "nan"),
       "real_data.txt: pool 3, locus 2: 'nan' is not a number\n"},
      {"a hexadecimal float", tidy_para, data_with(4, 3, "0x1p-2"),
       "real_data.txt: pool 4, locus 3: '0x1p-2' is not a number\n"},
      {"letters after the digits", tidy_para, data_with(1, 2, "0.25abc"),
       "real_data.txt: pool 1, locus 2: '0.25abc' is not a number\n"},
      {"an exponent without digits", tidy_para, data_with(2, 3, "2.5e"),
       "real_data.txt: pool 2, locus 3: '2.5e' is not a number\n"},
      {"a short file", tidy_para, short_data,
       "real_data.txt: ends after 12 of the 15 values (5 pools x 3 loci)\n"},
      {"a short file of one locus", para_text(100, 5, 1),
       "0.1\n0.2\n", "real_data.txt: ends after 2 of the 5 values (5 pools x 1 locus)\n"},
      {"an empty file", tidy_para, "", "real_data.txt: ends after 0 of the 15 values (5 pools x 3 loci)\n"},
      {"a negative frequency", tidy_para, data_with(1, 1, "-0.1"),
       "real_data.txt: pool 1, locus 1: -0.1 is not a frequency between 0 and 1\n"},
      {"a frequency above 1", tidy_para, data_with(3, 1, "1.5"),
       "real_data.txt: pool 3, locus 1: 1.5 is not a frequency between 0 and 1\n"},
      {"one pool", para_text(100, 1, 3), tidy_data,
       "para.txt: pool number is 1, but at least 2 pools are needed\n"},
      {"no pools", para_text(100, 0, 3), tidy_data,
       "para.txt: pool number is 0, but at least 2 pools are needed\n"},
      {"pool size 0", para_text(0, 5, 3), tidy_data,
       "para.txt: pool size is 0, but it must be from 1 to 1073741823\n"},
      {"no loci", para_text(100, 5, 0), tidy_data,
       "para.txt: loci is 0, but it must be from 1 to 30\n"},
      {"31 loci", para_text(100, 5, 31), tidy_data,
       "para.txt: loci is 31, but it must be from 1 to 30\n"},
      {"a 12-digit pool size", "pool size    >>123456789012\npool number  >>5\nloci         >>3\n",
       tidy_data, "para.txt: pool size is 123456789012, but it must be from 1 to 1073741823\n"},
      {"a pool size one past the 32-bit range",
       "pool size    >>2147483648\npool number  >>5\nloci         >>3\n", tidy_data,
       "para.txt: pool size is 2147483648, but it must be from 1 to 1073741823\n"},
  };
}

// Each run gets its key and keeps its input open: a refusal that waited for
// a second key would not end.
TEST(BadInput, IsRefusedWithOneLineAndStatusOne) {
  const std::vector<bad_case> cases = bad_cases();
  std::vector<std::unique_ptr<live_process>> runs;
  for (const bad_case &c : cases) {
    runs.push_back(std::make_unique<live_process>(
        file_set{{"para.txt", c.para}, {"real_data.txt", c.data}}));
    runs.back()->type("x");
  }
  const auto deadline = seconds_from_now(settle_seconds);
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(runs[i]->exits_by(deadline)) << runs[i]->output();
    EXPECT_EQ(runs[i]->output(), start_prompt + cases[i].message);
    EXPECT_EQ(runs[i]->status(), 1);
  }
}

// A run the machine cannot hold, sized from the tool's own estimate against
// the memory available now, with room for the figure to move: 28 loci and
// pools doubled until the estimate is twice what is available. The check
// must answer before anything is allocated; the figure needed is bounded
// from the arrays of that size, the figure available is what the system can
// give now, never more than the machine has.
TEST(BadInput, RunTooLargeForTheMachineIsRefusedUpFront) {
  const int L = 28;
  const long long available = available_memory_bytes();
  if (available <= 0) GTEST_SKIP() << "the system does not tell its memory";
  long long N = 1000;
  while (N < 2147483647LL && peak_memory_bytes(static_cast<int>(N), L, 1) <= 2 * available)
    N = N * 2 < 2147483647LL ? N * 2 : 2147483647LL;
  if (peak_memory_bytes(static_cast<int>(N), L, 1) <= 2 * available)
    GTEST_SKIP() << "this machine could hold even the largest run";
  live_process run(file_set{{"para.txt", para_text(100, static_cast<int>(N), L)},
                            {"real_data.txt", tidy_data}});
  run.type("x");
  ASSERT_TRUE(run.exits_within(settle_seconds));
  EXPECT_EQ(run.status(), 1);
  const long long MB = 1024 * 1024;
  const long long machine = sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE) / MB;
  std::smatch m;
  const std::string out = run.output();
  ASSERT_TRUE(std::regex_match(
      out, m,
      std::regex(std::string(start_prompt) + "para\\.txt: 28 loci and " + std::to_string(N) +
                 " pools need ([0-9]+) MB of memory, but only ([0-9]+) MB is available\n")))
      << out;
  const long long need = std::stoll(m[1]), have = std::stoll(m[2]);
  // At least the three estimate vectors and the counts, which live through
  // the whole run; more than is available, or it would have run.
  const long long tables = (3 * 8 * (1LL << L) + N * L * 4) / MB;
  EXPECT_GE(need, tables);
  EXPECT_GT(need, have);
  EXPECT_LE(have, machine);
}

}  // namespace
