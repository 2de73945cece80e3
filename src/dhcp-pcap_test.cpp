/*
 * Checks the second entry of crctable against one fixed value.
 */
#include <gtest/gtest.h>
#include "lib.h"
TEST(Placeholder2, Builds) { EXPECT_EQ(crctable[1], 0x77073096u); }
