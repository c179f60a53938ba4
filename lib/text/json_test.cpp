/*
 * Pins the exact bytes the JSON escaper writes, first for the control range, then for chosen plain
 * and mixed texts, and last for the quoted form appended to existing content.
 */
#include "lib/text/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel::text::append_json_escaped;
using qel::text::append_json_string;

std::string escaped(std::string_view s) {
  std::string out;
  append_json_escaped(out, s);
  return out;
}

TEST(JsonEscape, EveryControlByte) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(escaped(all),
            "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f");
}

TEST(JsonEscape, FixedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The last row gives its length because a string built from the bare literal would end at the
  // NUL and hold only "a".
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"a/b", "a/b"},                    // "/" stays raw
      {"\x7f", "\x7f"},                  // DEL is not a control byte here
      {"caf\xc3\xa9", "caf\xc3\xa9"},    // non-ASCII raw
      {"\xff\xfe", "\xff\xfe"},          // bytes pass through unchecked
      {"\n\"x\"\n", "\\n\\\"x\\\"\\n"},  // escapes at both ends
      {std::string("a\0b", 3), "a\\u0000b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(JsonEscape, StringAddsQuotesAndAppends) {
  std::string out = "x=";
  append_json_string(out, "a\tb");
  append_json_string(out, "");
  // The prefix survives both calls, and the empty text still adds its pair of quotes, hence three
  // quotes in a row at the end.
  EXPECT_EQ(out, "x=\"a\\tb\"\"\"");
}

}  // namespace
