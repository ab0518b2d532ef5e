/*
 * Checks base64_encode against a table of input and expected text, covering padded endings and raw
 * bytes.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vantorel {
namespace {

TEST(Base64, Rfc4648Vectors) {
  // The byte strings pass their length because "\x00\xff\xfe" alone would end at its zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

}  // namespace
}  // namespace vantorel
