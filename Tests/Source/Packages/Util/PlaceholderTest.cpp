/*
 * Holds one test that passes unconditionally, so it fails only if the program cannot be built or
 * run.
 */
#include <gtest/gtest.h>
TEST(Util, Builds) { SUCCEED(); }
