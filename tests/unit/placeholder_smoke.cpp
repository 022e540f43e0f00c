/*
 * Checks a single value of power_of_two: 2 to the 10th is 1024.
 */
#include <gtest/gtest.h>
#include "model.h"
TEST(Smoke, PowerOfTwo) { EXPECT_EQ(power_of_two(10), 1024); }
