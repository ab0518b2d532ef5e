/*
 * Pins the text that text_form gives for doubles and JSON values, and the escaping to_js_literal
 * applies before a value goes into a script.
 */
#include "util/text_form.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(TextForm, FloatsReadLikeTheirShortestRepr) {
  // The pairs sit on both sides of the switch to exponents: 0.0001 stays plain while 1e-05 does
  // not.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {96.0, "96.0"},     {0.95, "0.95"},   {14.72, "14.72"}, {-3.0, "-3.0"},   {0.0, "0.0"},
      {0.0001, "0.0001"}, {1e-05, "1e-05"}, {1e16, "1e+16"},  {1.5e16, "1.5e+16"},
      {123456789012345.0, "123456789012345.0"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.value), c.text) << c.value;
}

TEST(TextForm, JsonValues) {
  EXPECT_EQ(text_form(Json(nullptr)), "None");
  EXPECT_EQ(text_form(Json("店铺")), "店铺");
  EXPECT_EQ(text_form(Json(true)), "True");
  EXPECT_EQ(text_form(Json(1234567890123456789LL)), "1234567890123456789");
  // This is 2^64 - 1, which a signed 64-bit path would turn into -1.
  EXPECT_EQ(text_form(Json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(text_form(Json(20.0)), "20.0");
  EXPECT_EQ(text_form(Json(20)), "20");
}

TEST(JsLiteral, QuotesAndLineSeparatorsCannotBreakAScript) {
  EXPECT_EQ(to_js_literal(Json("a\"b\\c</script>")), R"("a\"b\\c</script>")");
  // The bytes E2 80 A8 are U+2028, a line terminator in JavaScript.
  EXPECT_EQ(to_js_literal(Json("x\xE2\x80\xA8y")), R"("x\u2028y")");
  EXPECT_EQ(to_js_literal(Json("店")), "\"店\"");
}

}  // namespace
}  // namespace vantorel
