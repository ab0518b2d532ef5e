/*
 * Checks that println ends its text with one newline, and that utf8_prefix cuts by characters.
 */
#include "support/test_util.h"
#include "util/console.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace vantorel {
namespace {

TEST(Console, PrintlnWritesOneWholeLine) {
  vt_test::CaptureStdout capture;
  println("  ✅ 完成");
  EXPECT_EQ(capture.text(), "  ✅ 完成\n");
}

TEST(Console, Utf8PrefixCountsCharactersNotBytes) {
  // 店 and 铺 take three bytes each, so counting bytes would give 店 alone.
  EXPECT_EQ(utf8_prefix("店铺abc", 3), "店铺a");
  EXPECT_EQ(utf8_prefix("ab", 80), "ab");
  EXPECT_EQ(utf8_prefix("", 8), "");
}

}  // namespace
}  // namespace vantorel
