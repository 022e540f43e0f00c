// Haplotype and locus-pair tables.
#include <gtest/gtest.h>

#include "model.h"

TEST(PowerOfTwo, DoublesOneAndIsOneForNonPositive) {
  EXPECT_EQ(power_of_two(0), 1);
  EXPECT_EQ(power_of_two(-3), 1);
  EXPECT_EQ(power_of_two(10), 1024);
}
