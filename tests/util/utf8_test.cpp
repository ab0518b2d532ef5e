#include "util/utf8.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(Utf8, DecodeAndEncodeRoundTripAndBadBytesPassAsThemselves) {
  EXPECT_EQ(utf8_decode("a店😀"), (std::u32string{U'a', U'店', U'😀'}));
  EXPECT_EQ(utf8_encode(utf8_decode("a店😀")), "a店😀");
  // A lone continuation byte and a cut-off sequence survive one byte each.
  EXPECT_EQ(utf8_decode("\x80x\xE5\xBA"), (std::u32string{0x80, U'x', 0xE5, 0xBA}));
}

TEST(Utf8, StripTakesUnicodeSpacesFromBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  店 铺\t", "店 铺"},
      {"\xE3\x80\x80" "12\xC2\xA0", "12"},  // ideographic and no-break space
      {"\xE3\x80\x80", ""},
      {"", ""},
      {"x\xE2\x80\xA8", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantorel
