#include "lib/text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qel::text::utf8_sequence;
using qel::text::valid_utf8;

// Textbook decoder: length from the lead byte, continuation bytes, then the
// code point range of that length.
bool reference_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<std::uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Validity as seen by walking the text with utf8_sequence.
bool walk_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = utf8_sequence(s, i);
    if (seq.valid == 0) return false;
    i += seq.valid;
  }
  return true;
}

TEST(Utf8, KnownTexts) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xed\x9f\xbf", true},       // U+D7FF, last before the surrogates
      {"\xee\x80\x80", true},       // U+E000, first after them
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
      {"\xed\xa0\x80", false},      // U+D800
      {"\xed\xbf\xbf", false},      // U+DFFF
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},  // lead byte above U+10FFFF
      {"\xff", false},
      {"\x80", false},          // lone continuation byte
      {"\xc3", false},          // truncated
      {"\xe2\x82", false},      // truncated
      {"\xe2\x28\xa1", false},  // bad continuation
      {"abc\xc3\xa9\xc3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(walk_valid(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

// The ASCII fast path skips words: a bad byte at every offset around and
// across a word boundary must still be found.
TEST(Utf8, BadByteAtEveryOffsetOfAsciiText) {
  for (std::size_t at = 0; at < 24; ++at) {
    for (const std::string bad : {"\x80", "\xc3", "\xed\xa0\x80", "\xff"}) {
      std::string s(24, 'a');
      s.replace(at, 1, bad);
      EXPECT_FALSE(valid_utf8(s)) << at << " " << testing::PrintToString(bad);
      EXPECT_FALSE(valid_utf8(s.substr(0, at + bad.size()))) << at;
    }
    std::string good(24, 'a');
    good.replace(at, 1, "\xf0\x9f\x98\x80");
    EXPECT_TRUE(valid_utf8(good)) << at;
  }
}

// All texts of two bytes, and texts of three and four bytes drawn from the
// boundary values of every byte class, agree with the textbook decoder.
TEST(Utf8, AgreesWithReferenceDecoder) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(valid_utf8(s), reference_valid(s)) << a << " " << b;
      ASSERT_EQ(walk_valid(s), reference_valid(s)) << a << " " << b;
    }
  }
  const std::vector<std::uint8_t> edges = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                           0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                           0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf7, 0xf8, 0xff};
  for (auto a : edges) {
    for (auto b : edges) {
      for (auto c : edges) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        ASSERT_EQ(valid_utf8(three), reference_valid(three));
        ASSERT_EQ(walk_valid(three), reference_valid(three));
        for (auto d : edges) {
          const std::string four = three + static_cast<char>(d);
          ASSERT_EQ(valid_utf8(four), reference_valid(four));
          ASSERT_EQ(walk_valid(four), reference_valid(four));
        }
      }
    }
  }
}

TEST(Utf8, SequenceReportsTheMaximalIllFormedSubpart) {
  struct Case {
    std::string text;
    std::size_t at;
    std::size_t valid;
    std::size_t invalid;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"a", 0, 1, 0, false},
      {"\xc3\xa9", 0, 2, 0, false},
      {"\xf4\x8f\xbf\xbf", 0, 4, 0, false},
      {"\x80", 0, 0, 1, false},
      {"\xc0\x80", 0, 0, 1, false},
      {"\xe0\x80\x80", 0, 0, 1, false},      // second byte outside A0..BF
      {"\xed\xa0\x80", 0, 0, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0, 1, false},  // above U+10FFFF
      {"\xe2\x82\x41", 0, 0, 2, false},
      {"\xf0\x9f\x98\x41", 0, 0, 3, false},
      {"\xe2\x82", 0, 0, 2, true},
      {"\xf0\x9f\x98", 0, 0, 3, true},
      {"ab\xc3", 2, 0, 1, true},
  };
  for (const auto& c : cases) {
    const auto seq = utf8_sequence(c.text, c.at);
    EXPECT_EQ(seq.valid, c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(seq.invalid, c.invalid) << testing::PrintToString(c.text);
    EXPECT_EQ(seq.truncated, c.truncated) << testing::PrintToString(c.text);
  }
}

}  // namespace
