// The result report on standard output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver.h"
#include "unit_support.h"

namespace {

// Checks the complete text that print_report writes to standard output. The expected string is put
// together from header, which holds the part that depends only on L, N and n, the rows a test
// spells out, and one closing line feed. The report helper derives the haplotype count from L and
// captures the output, so each test supplies just the estimates and the three sizes.
std::string header(int L, int N, int n) {
  return "\n====================================\n\nloci= " + std::to_string(L) +
         "\npool number= " + std::to_string(N) + "\npool size= " + std::to_string(n) +
         "\n\nidx\thap\tfreq\n\n";
}

// estimate must hold 2^L values, since H comes from L and print_report receives a bare pointer
// without a length.
std::string report(const std::vector<double> &estimate, int L, int N, int n) {
  int H = power_of_two(L);
  return unit::captured_stdout([&] { print_report(estimate.data(), L, N, n, H); });
}

TEST(Report, ListsTheHaplotypesThatReachOnePercentInIndexOrder) {
  // Rounding affects the printed text only: 0.0999 shows as 0.100, while 0.0094 and 0.0051 are
  // below 0.01 and get no row. Index 3 is binary 011 but prints as 110, because the lowest bit,
  // locus 0, comes first.
  std::vector<double> estimate = {0.4122, 0.0051, 0, 0.2507, 0.0999, 0.0094, 0, 0.2227};
  EXPECT_EQ(report(estimate, 3, 5, 100), header(3, 5, 100) +
                                             "[0]\t000  >>0.412\n"
                                             "[3]\t110  >>0.251\n"
                                             "[4]\t001  >>0.100\n"
                                             "[7]\t111  >>0.223\n"
                                             "\n");
}

TEST(Report, ThresholdIsInclusiveAndNaNIsNeverListed) {
  // index 3: the double just below 0.01, which would still print as 0.010
  std::vector<double> estimate = {0.01, 0.0099, std::nan(""), std::nextafter(0.01, 0.0),
                                  1.0,  -0.5,   0.5,          0.0};
  EXPECT_EQ(report(estimate, 3, 16, 210), header(3, 16, 210) +
                                              "[0]\t000  >>0.010\n"
                                              "[4]\t001  >>1.000\n"
                                              "[6]\t011  >>0.500\n"
                                              "\n");
}

TEST(Report, NothingToListGivesHeaderAndClosingLineFeed) {
  EXPECT_EQ(report({0.001, 0.002, 0.003, 0.004}, 2, 7, 9), header(2, 7, 9) + "\n");
}

TEST(Report, OneLocus) {
  EXPECT_EQ(report({0.25, 0.75}, 1, 4, 30), header(1, 4, 30) +
                                                "[0]\t0  >>0.250\n"
                                                "[1]\t1  >>0.750\n"
                                                "\n");
}

}  // namespace
