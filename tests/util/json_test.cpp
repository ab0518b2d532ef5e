// The one reader of JSON from outside: nesting is bounded before a value is
// built, so copying and dumping what it returns can never exhaust a stack.
#include "util/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

using ::testing::HasSubstr;

std::string nested(const std::string& open, const std::string& close, size_t depth, const std::string& inner = "") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonDepth, CountsListsAndRecordsOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t max;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      // Brackets inside strings, escaped quotes and escaped backslashes.
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[[", "x\\"])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      {R"(["\\\"[[", []])", 2, true},
      // Closers that balance nothing do not buy extra depth.
      {"]]]][[[", 2, false},
      {"[]][[]", 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, c.max), c.within) << c.text << " / " << c.max;
}

TEST(JsonDepth, ParsingRefusesMoreThanTheLimitWithAParseError) {
  const size_t limit = MAX_JSON_DEPTH;
  EXPECT_EQ(limit, 200u);
  // At the limit: parsed, copied and dumped as usual.
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    const std::string at_limit = nested(open, close, limit, "1");
    Json v = parse_json(at_limit);
    Json copy = v;
    EXPECT_EQ(copy.dump(), at_limit);

    // One more, and far more (about 400 KB): the reader's own error type.
    for (size_t depth : {limit + 1, size_t{200000}}) {
      const std::string deep = nested(open, close, depth, "1");
      try {
        (void)parse_json(deep);
        ADD_FAILURE() << "no error at depth " << depth;
      } catch (const Json::parse_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("nesting deeper than 200 levels")) << depth;
        EXPECT_THAT(e.what(), HasSubstr("at byte " + std::to_string(limit * std::string(open).size() + 1)));
      }
    }
  }
  // Deep text inside a string is a plain string; other errors are the parser's own.
  EXPECT_EQ(parse_json("\"" + nested("[", "]", 100000) + "\"").get<std::string>().size(), 200000u);
  EXPECT_THROW(parse_json("[1,"), Json::parse_error);
}

}  // namespace
}  // namespace vantorel
