// Haplotype and locus-pair tables.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "model.h"
#include "unit_support.h"

using unit::IntMatrix;

// Checks the haplotype table, the locus-pair table and the functions that give their sizes. A
// haplotype table has a row per locus and a column per haplotype index; a pair table has a row per
// pair with the smaller locus first. Small cases are compared with literal tables, larger ones
// with a formula or a list built in the test itself.
TEST(PowerOfTwo, DoublesOneAndIsOneForNonPositive) {
  EXPECT_EQ(power_of_two(0), 1);
  EXPECT_EQ(power_of_two(-3), 1);
  EXPECT_EQ(power_of_two(1), 2);
  EXPECT_EQ(power_of_two(10), 1024);
  EXPECT_EQ(power_of_two(30), 1073741824);
}

TEST(HaplotypeTable, OneLocusIsTheRowZeroOne) {
  // The fill of -1 is no valid entry, so a cell the function leaves unwritten fails the
  // comparison.
  IntMatrix hap(1, 2, -1);
  fill_haplotype_table(hap, 1, 2);
  EXPECT_EQ(hap[0][0], 0);
  EXPECT_EQ(hap[0][1], 1);
}

TEST(HaplotypeTable, ThreeLociHoldTheBitsOfTheIndexOneRowPerLocus) {
  // Read a column downwards for one haplotype: column 6 is 0, 1, 1, the bits of 6 from the lowest
  // up.
  const int expected[3][8] = {{0, 1, 0, 1, 0, 1, 0, 1},
                              {0, 0, 1, 1, 0, 0, 1, 1},
                              {0, 0, 0, 0, 1, 1, 1, 1}};
  IntMatrix hap(3, 8, -1);
  fill_haplotype_table(hap, 3, 8);
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 8; i++) EXPECT_EQ(hap[j][i], expected[j][i]) << "locus " << j << " hap " << i;
}

TEST(HaplotypeTable, FirstColumnIsAllZerosAndLastAllOnes) {
  for (int L = 1; L <= 8; L++) {
    int H = power_of_two(L);
    IntMatrix hap = unit::haplotype_table(L);
    for (int j = 0; j < L; j++) {
      EXPECT_EQ(hap[j][0], 0) << "L=" << L << " locus " << j;
      // H - 1 is 2^L - 1, which has all L low bits set.
      EXPECT_EQ(hap[j][H - 1], 1) << "L=" << L << " locus " << j;
    }
  }
}

TEST(PairIndex, FourLociInLexicographicOrder) {
  const int expected[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  IntMatrix pairs(6, 2, -1);
  build_pair_index(pairs, 4);
  for (int c = 0; c < 6; c++) {
    EXPECT_EQ(pairs[c][0], expected[c][0]) << "row " << c;
    EXPECT_EQ(pairs[c][1], expected[c][1]) << "row " << c;
  }
}

TEST(PairIndex, EveryPairSitsInTheRowOfTheClosedForm) {
  for (int L = 2; L <= 9; L++) {
    IntMatrix pairs = unit::pair_table(L);
    for (int i = 0; i < L; i++)
      for (int j = i + 1; j < L; j++) {
        // Rows before i's block, plus the offset of j within it. For L = 4 and the pair (1, 3)
        // this is 4 - 1 + 1 = 4, the row that holds {1, 3} in the literal table above.
        int c = i * L - i * (i + 1) / 2 + (j - i - 1);
        // Stops the test before c can index past the last row.
        ASSERT_LT(c, pair_count(L));
        EXPECT_EQ(pairs[c][0], i) << "L=" << L << " pair (" << i << "," << j << ")";
        EXPECT_EQ(pairs[c][1], j) << "L=" << L << " pair (" << i << "," << j << ")";
      }
  }
}

TEST(PairIndex, OneLocusWritesNoRow) {
  EXPECT_EQ(pair_count(1), 0);
  IntMatrix guard(1, 2, -7);  // room for one row that must stay untouched
  build_pair_index(guard, 1);
  EXPECT_EQ(guard[0][0], -7);
  EXPECT_EQ(guard[0][1], -7);
}

TEST(PairIndex, TwoLociGiveTheSinglePairZeroOne) {
  IntMatrix pairs(1, 2, -1);
  build_pair_index(pairs, 2);
  EXPECT_EQ(pairs[0][0], 0);
  EXPECT_EQ(pairs[0][1], 1);
}

// Up to 12 loci: every haplotype column holds the bits of its index, the
// pair rows are every pair of loci once, in lexicographic order, and the
// refinement has one row for the total, each locus, each pair and the
// tilted total.
TEST(Tables, HoldTheirDefiningPropertiesUpToTwelveLoci) {
  for (int L = 1; L <= 12; L++) {
    SCOPED_TRACE(testing::Message() << "L=" << L);
    // Computed by a shift, independently of power_of_two, which is then checked before its value
    // is relied on.
    const int H = 1 << L;
    ASSERT_EQ(power_of_two(L), H);
    IntMatrix hap(L, H, -1);
    fill_haplotype_table(hap, L, H);
    for (int j = 0; j < L; j++)
      for (int i = 0; i < H; i++) ASSERT_EQ(hap[j][i], (i >> j) & 1) << j << "," << i;
    std::vector<std::pair<int, int>> every_pair;
    for (int a = 0; a < L; a++)
      for (int b = a + 1; b < L; b++) every_pair.push_back({a, b});
    const int K = static_cast<int>(every_pair.size());
    ASSERT_EQ(pair_count(L), K);
    // With 3 loci there are 3 pairs, so the count is 1 + 3 + 3 + 1 = 8.
    EXPECT_EQ(constraint_count(L), 1 + L + K + 1);
    // One locus has no pairs, so K is 0; the table still gets one row and the loop below compares
    // nothing.
    IntMatrix pairs(K > 0 ? K : 1, 2, -1);
    build_pair_index(pairs, L);
    for (int c = 0; c < K; c++) {
      ASSERT_EQ(pairs[c][0], every_pair[c].first) << "row " << c;
      ASSERT_EQ(pairs[c][1], every_pair[c].second) << "row " << c;
    }
  }
}
