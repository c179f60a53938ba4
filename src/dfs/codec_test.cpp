/*
 * Exercises the store encoding, its digest feed, the hex-keyed maps and the JSON form on small
 * values, apart from most real records. Values go through the walk helpers, which drive the same
 * field walkers that records use, and results are compared as hex or text. Where a failure
 * matters, the test names the exact DecodeFailure, or the message a caller would see. Small local
 * records supply fields of chosen widths and sizes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "src/dfs/chunk.h"
#include "src/dfs/namespace.h"
#include "src/dfs/test_support.h"

namespace qel::dfs {
namespace {

using testing::from_hex;
using testing::to_hex;
using testing::walk_decode;
using testing::walk_encode;
using testing::walk_json;

// One field for each of three integer widths, so a walk over it writes varints of different
// lengths.
struct Widths {
  std::uint16_t a = 0;
  std::uint32_t b = 0;
  std::uint64_t c = 0;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("a", s.a);
    v("b", s.b);
    v("c", s.c);
  }
};

// Each byte carries seven bits, lowest group first, with the top bit set on all but the last byte.
// 300 is 2 * 128 + 44, so it is written as 44 + 128 = ac and then 02.
TEST(Leb128, WritesShortestForms) {
  const struct {
    std::uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {std::numeric_limits<std::uint16_t>::max(), "ffff03"},
      {std::numeric_limits<std::uint32_t>::max(), "ffffffff0f"},
      {std::uint64_t{1} << 63, "80808080808080808001"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(walk_encode(c.value)), c.hex) << c.value;
    // The computed length must equal the bytes written, since store_encode sizes its buffer before
    // writing.
    EXPECT_EQ(codec::varint_len(c.value), from_hex(c.hex).size());
  }
}

// The last permitted byte has few bits left: two at 16 bits, so at most 03; four at 32 bits, so
// 0f; one at 64 bits, so 01. A larger value there, or a continuation bit, is BadVarint, while
// input that merely stops is UnexpectedEnd.
TEST(Leb128, ReadsPerWidthAndRefusesOverruns) {
  const struct {
    unsigned bits;
    const char* hex;
    codec::DecodeFailure failure;
    std::uint64_t value;
  } cases[] = {
      {64, "8000", codec::DecodeFailure::None, 0},  // over-long form accepted
      {16, "808000", codec::DecodeFailure::None, 0},
      {16, "ffff03", codec::DecodeFailure::None, 65535},
      {16, "ffff04", codec::DecodeFailure::BadVarint, 0},
      {16, "ffff83", codec::DecodeFailure::BadVarint, 0},
      {32, "ffffffff0f", codec::DecodeFailure::None, 0xffffffff},
      {32, "ffffffff10", codec::DecodeFailure::BadVarint, 0},
      {32, "8080808010", codec::DecodeFailure::BadVarint, 0},
      {64, "ffffffffffffffffff01", codec::DecodeFailure::None, ~std::uint64_t{0}},
      {64, "ffffffffffffffffff02", codec::DecodeFailure::BadVarint, 0},
      {64, "ffffffffffffffffff81", codec::DecodeFailure::BadVarint, 0},
      {64, "80", codec::DecodeFailure::UnexpectedEnd, 0},
      {64, "", codec::DecodeFailure::UnexpectedEnd, 0},
  };
  for (const auto& c : cases) {
    const Bytes in = from_hex(c.hex);
    codec::Reader reader(in);
    std::uint64_t out = 0;
    reader.varint(c.bits, out);
    EXPECT_EQ(reader.failure(), c.failure) << c.bits << " " << c.hex;
    // The output is compared only after a successful read.
    if (c.failure == codec::DecodeFailure::None) {
      EXPECT_EQ(out, c.value) << c.hex;
    }
  }
}

TEST(StoreEncoding, EmptyValuesAreOneZeroByte) {
  EXPECT_EQ(to_hex(walk_encode(std::string())), "00");
  EXPECT_EQ(to_hex(walk_encode(Bytes())), "00");
  EXPECT_EQ(to_hex(walk_encode(std::vector<std::uint64_t>())), "00");
  EXPECT_EQ(to_hex(walk_encode(XattrMap())), "00");
  EXPECT_EQ(to_hex(walk_encode(std::optional<std::string>())), "00");
  // An optional starts with a tag byte, so a present empty string is 01 and then its own length
  // 00, distinct from the single 00 of an absent one.
  EXPECT_EQ(to_hex(walk_encode(std::optional<std::string>(""))), "0100");
  EXPECT_EQ(to_hex(walk_encode(true)), "01");
  // A length of 128 no longer fits in seven bits, so the prefix grows to two bytes.
  EXPECT_EQ(to_hex(walk_encode(std::string(128, 'x'))).substr(0, 4), "8001");
}

TEST(StoreEncoding, DecodingRefusals) {
  std::string text;
  // The prefix promises five bytes and one follows.
  EXPECT_EQ(walk_decode(from_hex("0561"), text), codec::DecodeFailure::UnexpectedEnd);
  // Overlong NUL, a surrogate, beyond U+10FFFF, a lone continuation byte.
  for (const char* bad : {"02c080", "03eda080", "04f4908080", "0180", "01ff"}) {
    EXPECT_EQ(walk_decode(from_hex(bad), text), codec::DecodeFailure::BadUtf8) << bad;
  }
  // Long ASCII runs around a multi-byte or broken sequence.
  EXPECT_TRUE(codec::valid_utf8(std::string(16, 'a') + "\xc3\xa9" + std::string(9, 'b')));
  EXPECT_FALSE(codec::valid_utf8(std::string(9, 'a') + "\xc3"));
  EXPECT_FALSE(codec::valid_utf8(std::string(8, 'a') + "\xe0\x80\x80" + std::string(8, 'a')));
  EXPECT_EQ(walk_decode(from_hex("04f09f9880"), text), codec::DecodeFailure::None);
  EXPECT_EQ(text, "\xf0\x9f\x98\x80");

  bool flag = false;
  EXPECT_EQ(walk_decode(from_hex("02"), flag), codec::DecodeFailure::BadBool);
  std::optional<std::uint64_t> opt;
  // The tag may be 00 or 01 only, the same rule as for a bool but with its own failure.
  EXPECT_EQ(walk_decode(from_hex("02"), opt), codec::DecodeFailure::BadOptionTag);
  DigestBytes digest{};
  // A digest is a fixed 32 bytes with no length prefix, so 31 bytes run out one short.
  EXPECT_EQ(walk_decode(Bytes(31, 0), digest), codec::DecodeFailure::UnexpectedEnd);
  // A count far beyond the input fails on the data, without reserving it.
  std::vector<std::string> list;
  // Eight ff bytes and 0f set 60 bits, a count of 2^60 - 1 with no element behind it.
  EXPECT_EQ(walk_decode(from_hex("ffffffffffffffff0f"), list), codec::DecodeFailure::UnexpectedEnd);
  Bytes bytes;
  EXPECT_EQ(walk_decode(from_hex("ffffffffffffffff0f00"), bytes),
            codec::DecodeFailure::UnexpectedEnd);

  EXPECT_EQ(codec::Reader(Bytes{}).error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST);
  codec::Reader r(Bytes{});
  std::uint8_t b = 0;
  r.byte(b);
  EXPECT_EQ(r.error().message(), "Hit the end of buffer, expected more data");
}

// 300 takes two bytes and 70000 takes three, so a buffer of three runs out inside the second
// field. The failure stays in the writer's status until it is asked for. The full form below is 2
// + 3 + 1 = 6 bytes.
TEST(StoreEncoding, WriterRefusesShortBuffer) {
  const Widths w{300, 70000, 1};
  Bytes out(3);
  codec::Writer writer(out);
  codec::encode(writer, w);
  ASSERT_FALSE(writer.status().has_value());
  EXPECT_EQ(writer.status().error().message(), "The serialize buffer is full");
  EXPECT_EQ(to_hex(walk_encode(w)), "ac02f0a20401");
}

// Puts a short string before a byte field of any size, so the digest feed meets both in one
// record.
struct Pair {
  std::string a;
  Bytes b;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("a", s.a);
    v("b", s.b);
  }
};

TEST(StoreEncoding, DigestFeedEqualsHashOfBytes) {
  // Small fields are staged, large ones pass straight through: both paths.
  for (std::size_t n : {0u, 1u, 200u, 16383u, 16384u, 16385u, 40000u}) {
    // The byte field steps across 16384 while the string stays under 300 bytes.
    const Pair p{std::string(n % 300, 'k'), Bytes(n, 0xab)};
    const Bytes bytes = walk_encode(p);
    qel::blake3::Hasher hasher;
    {
      // The sink has to end before finalize is called, or bytes it still staged could be absent
      // from the digest.
      codec::Hashing sink(hasher);
      codec::encode(sink, p);
    }
    EXPECT_EQ(hasher.finalize(), qel::blake3::hash(std::span<const std::uint8_t>(bytes))) << n;
  }
}

TEST(BytesKeyMap, WritesHexKeysInBytewiseOrder) {
  // Reads as one entry, a key text of four characters "01ff", then a value of one byte 76, "v".
  EXPECT_EQ(to_hex(walk_encode(XattrMap{{{0x01, 0xff}, to_bytes("v")}})),
            "01043031666601"
            "76");
  // 0x01 0x00 sorts before 0x02, as "0100" sorts before "02".
  EXPECT_EQ(to_hex(walk_encode(XattrMap{{{0x02}, {}}, {{0x01, 0x00}, {}}})),
            "02"
            "0430313030"
            "00"
            "023032"
            "00");
}

TEST(BytesKeyMap, ReadsEitherCaseAndRefusesBadKeys) {
  XattrMap map;
  // "0a" then "0A": one entry, the value read last.
  ASSERT_EQ(walk_decode(from_hex("02 023061 0178 023041 0179"), map), codec::DecodeFailure::None);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, Bytes{0x0a});
  EXPECT_EQ(map.begin()->second, to_bytes("y"));
  // Three digits make an odd length, and "zz" in the next case is not hex; both surface as
  // InvalidValue. The key ffff fails earlier, since key text must be UTF-8 before it is read as
  // hex.
  EXPECT_EQ(walk_decode(from_hex("01 03303030 00"), map), codec::DecodeFailure::InvalidValue);
  EXPECT_EQ(walk_decode(from_hex("01 027a7a 00"), map), codec::DecodeFailure::InvalidValue);
  EXPECT_EQ(walk_decode(from_hex("01 02ffff 00"), map), codec::DecodeFailure::BadUtf8);
}

TEST(JsonForm, EscapesAndNumbers) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\tb", "\"a\\tb\""},
      {std::string("\x1f", 1), "\"\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_json(c.in), c.out);
  // Bytes become an array of numbers, not a string: 0x61 and 0x0a print as 97 and 10.
  EXPECT_EQ(walk_json(Bytes{0x61, 0x0a}), "[97,10]");
  EXPECT_EQ(walk_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(walk_json(std::optional<std::uint64_t>()), "null");
  EXPECT_EQ(walk_json(std::vector<std::uint32_t>{}), "[]");
  // An alternative with fields is an object keyed by its name; one without, like Fifo below, is
  // the bare name.
  EXPECT_EQ(walk_json(SpecialNode(SpecialNode::BlockDevice{2049})),
            "{\"BlockDevice\":{\"rdev\":2049}}");
  EXPECT_EQ(walk_json(SpecialNode(SpecialNode::Fifo{})), "\"Fifo\"");
  // nlohmann agrees with every escape.
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::json(c.in).dump(), c.out);
  }
}

}  // namespace
}  // namespace qel::dfs

namespace qel::dfs {
namespace {

// Both cases of a digit decode to the same byte, so decoding and encoding again gives lower case.
// "abc" has only valid digits and fails on length, while "0g" has an even length and fails on the
// character.
TEST(BytesKeyMap, HexKeyFunctions) {
  EXPECT_EQ(bytes_key_map::hex_encode(Bytes{0x01, 0xff}), "01ff");
  EXPECT_EQ(*bytes_key_map::hex_decode("0A"), Bytes{0x0a});
  EXPECT_EQ(*bytes_key_map::hex_decode("0a"), Bytes{0x0a});
  EXPECT_EQ(*bytes_key_map::hex_decode(""), Bytes{});
  EXPECT_EQ(bytes_key_map::hex_decode("abc").error().message(), "hex key length must be even");
  EXPECT_EQ(bytes_key_map::hex_decode("0g").error().message(),
            "hex key contains a non-hex character");
}

}  // namespace
}  // namespace qel::dfs
