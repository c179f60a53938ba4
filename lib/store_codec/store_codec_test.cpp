/*
 * Checks that the size, write and hash outputs agree on one mixed byte sequence, and that a full
 * writer and a failed reader stay that way. One template feeds every output, so a difference can
 * only come from the outputs themselves.
 */
#include "lib/store_codec/store_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qel::store_codec {
namespace {

// Writes the same mixed sequence through any output.
template <class Out>
void sample(Out& out) {
  out.put_byte(0x01);
  // 300 is 0b10'0101100: the low seven bits with the continuation bit give 0xac, the rest gives
  // 0x02.
  out.varint(300);
  const std::array<std::uint8_t, 3> raw{'a', 'b', 'c'};
  out.put(raw.data(), raw.size());
  // 64 one-bits make nine groups of seven and one bit over: nine 0xff and a final 0x01.
  out.varint(~std::uint64_t{0});
}

TEST(StoreCodec, OutputsSeeTheSameBytes) {
  const std::vector<std::uint8_t> want{0x01, 0xac, 0x02, 'a',  'b',  'c',  0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  Sizer sizer;
  sample(sizer);
  EXPECT_EQ(sizer.size(), want.size());

  std::vector<std::uint8_t> buf(want.size());
  Writer writer(buf);
  sample(writer);
  ASSERT_TRUE(writer.status());
  EXPECT_EQ(buf, want);

  qel::blake3::Hasher staged;
  {
    // The inner scope matters: the destructor hands over the staged bytes before finalize() runs.
    Hashing hashing(staged);
    sample(hashing);
  }
  qel::blake3::Hasher plain;
  plain.update(want.data(), want.size());
  EXPECT_EQ(staged.finalize(), plain.finalize());

  // One byte short: the writer is full and says so.
  std::vector<std::uint8_t> small(want.size() - 1);
  // Six of the 15 bytes are used before the last number, which needs ten and finds nine, so it
  // goes through the byte-by-byte path.
  Writer short_writer(small);
  sample(short_writer);
  ASSERT_FALSE(short_writer.status());
  EXPECT_EQ(short_writer.status().error().message(), "The serialize buffer is full");
}

TEST(StoreCodec, FirstFailureSticks) {
  // The first two bytes carry 14 bits; 0x04 in the third group sets bit 16, one past the top of a
  // 16-bit value.
  const std::vector<std::uint8_t> in{0xff, 0xff, 0x04, 0x00};
  Reader r(in);
  std::uint64_t v = 0;
  EXPECT_FALSE(r.varint(16, v));
  EXPECT_EQ(r.failure(), DecodeFailure::BadVarint);
  std::uint8_t b = 0;
  EXPECT_FALSE(r.byte(b));  // the next byte is there, but the reader has failed
  EXPECT_EQ(r.failure(), DecodeFailure::BadVarint);
  EXPECT_EQ(r.error().message(), "Variable-length integer did not terminate within its width");

  const std::uint8_t* p = nullptr;
  Reader end(std::span<const std::uint8_t>(in.data(), 1));
  EXPECT_FALSE(end.take(2, p));
  EXPECT_EQ(end.failure(), DecodeFailure::UnexpectedEnd);
  EXPECT_EQ(end.position(), 0u);
}

}  // namespace
}  // namespace qel::store_codec
