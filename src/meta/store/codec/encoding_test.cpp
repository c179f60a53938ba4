/*
 * Pins the exact bytes of the store encoding and the failure reported for malformed input. Values
 * go through a sink and back through a Reader, while broken inputs are written by hand.
 */
#include "src/meta/store/codec/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qel::meta::store::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Encoding, Leb128RoundTripsInShortestForm) {
  // The values sit at the edges where the length changes. 300 splits into its low seven bits,
  // 0x2c, sent as 0xac with the continuation bit, and then 300 >> 7 = 2.
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {0xffff, {0xff, 0xff, 0x03}},
      {0xffffffffull, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& [v, bytes] : cases) {
    Bytes out;
    VectorSink s(out);
    s.uvarint(v);
    EXPECT_EQ(out, bytes) << v;
    EXPECT_EQ(uvarint_size(v), bytes.size()) << v;
    Reader r(bytes);
    EXPECT_EQ(r.u64().value(), v);
    EXPECT_TRUE(r.empty());
  }
}

TEST(Encoding, ReaderRefusesMalformedValues) {
  struct Case {
    Bytes in;
    int width;
    DecodeFailure failure;
  };
  // The first three inputs overflow by a single bit: the last byte may be at most 0x03 for 16
  // bits, 0x0f for 32 and 0x01 for 64. The others end before the varint does.
  const Case cases[] = {
      {{0xff, 0xff, 0x04}, 16, DecodeFailure::BadVarint},
      {{0xff, 0xff, 0xff, 0xff, 0x10}, 32, DecodeFailure::BadVarint},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 64, DecodeFailure::BadVarint},
      {{0x80}, 64, DecodeFailure::UnexpectedEnd},
      {{}, 32, DecodeFailure::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    DecodeFailure got{};
    if (c.width == 16) got = r.u16().error();
    if (c.width == 32) got = r.u32().error();
    if (c.width == 64) got = r.u64().error();
    EXPECT_EQ(got, c.failure);
  }
  // Over-long forms are accepted by the reader.
  Bytes overlong{0x80, 0x00};
  Reader r(overlong);
  EXPECT_EQ(r.u64().value(), 0u);

  Bytes tags{0x02};
  // Each check needs a fresh Reader, since a failed one keeps answering its first failure.
  EXPECT_EQ(Reader(tags).option().error(), DecodeFailure::BadOptionTag);
  EXPECT_EQ(Reader(tags).boolean().error(), DecodeFailure::BadBool);
  Bytes short_text{0x05, 'a'};
  EXPECT_EQ(Reader(short_text).text().error(), DecodeFailure::UnexpectedEnd);
  EXPECT_EQ(describe(DecodeFailure::UnexpectedEnd), "Hit the end of buffer, expected more data");
}

TEST(Encoding, Utf8IsCheckedStrictly) {
  const std::pair<Bytes, bool> cases[] = {
      {{'a', 'b'}, true},
      {{0xc3, 0xa9}, true},               // é
      {{0xf0, 0x9f, 0x98, 0x80}, true},   // U+1F600
      {{0xc0, 0x80}, false},              // overlong NUL
      {{0xe0, 0x80, 0xaf}, false},        // overlong
      {{0xed, 0xa0, 0x80}, false},        // surrogate
      {{0xf4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xe2, 0x82}, false},              // truncated
      {{0xff}, false},
  };
  for (const auto& [b, ok] : cases) {
    EXPECT_EQ(valid_utf8(b), ok);
    // No case is longer than four bytes, so the length fits a one-byte varint.
    Bytes in{static_cast<std::uint8_t>(b.size())};
    in.insert(in.end(), b.begin(), b.end());
    Reader r(in);
    EXPECT_EQ(r.text().has_value(), ok);
  }
}

TEST(Encoding, BufferSinkReportsFullBuffers) {
  Bytes out(3);
  BufferSink s(out);
  // The prefix and two letters fill the three bytes exactly. Reaching the end is not yet full; the
  // next byte sets the flag and leaves the count at 3.
  s.text("ab");
  EXPECT_FALSE(s.full());
  s.byte(1);
  EXPECT_TRUE(s.full());
  EXPECT_EQ(s.written(), 3u);
}

}  // namespace
}  // namespace qel::meta::store::codec
