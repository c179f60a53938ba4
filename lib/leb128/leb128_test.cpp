/*
 * Checks LEB128 encoding and decoding against tables of exact bytes. The first test runs each
 * value through encode, size and decode; the second feeds decode input at and beyond the limits of
 * each width.
 */
#include "lib/leb128/leb128.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using qel::leb128::Decoded;
using qel::leb128::Status;
namespace leb128 = qel::leb128;

using Bytes = std::vector<std::uint8_t>;

TEST(Leb128, EncodesShortestForms) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // 300 is 0b10'0101100: the low seven bits with the high bit set give 0xac, and the rest gives
  // 0x02. Pairs such as 0x7f and 0x80 sit on either side of a change in length.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {1, {0x01}},
      {0x7f, {0x7f}},
      {0x80, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {0x3fff, {0xff, 0x7f}},
      {0x4000, {0x80, 0x80, 0x01}},
      {0xffff, {0xff, 0xff, 0x03}},
      {0xffffffff, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    // The largest 64-bit value fills all ten bytes of this buffer.
    std::uint8_t buf[leb128::kMaxBytes];
    const std::size_t n = leb128::encode(c.value, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes) << c.value;
    EXPECT_EQ(leb128::size(c.value), c.bytes.size()) << c.value;
    const Decoded d = leb128::decode(c.bytes, leb128::width(64));
    EXPECT_EQ(d.status, Status::Ok) << c.value;
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.consumed, c.bytes.size());
  }
}

TEST(Leb128, DecodeLimitsPerWidth) {
  struct Case {
    unsigned bits;
    Bytes in;
    Status status;
    std::uint64_t value;
    std::size_t consumed;
  };
  // Two bytes carry 14 bits, so a third may add only two more to a 16-bit value, hence 0x03 at
  // most. Likewise nine bytes carry 63 bits, and 0x02 in the tenth is too large. Failures give
  // value 0.
  const std::vector<Case> cases = {
      {16, {0xff, 0xff, 0x03}, Status::Ok, 0xffff, 3},
      {16, {0xff, 0xff, 0x04}, Status::TooLong, 0, 3},
      {16, {0x80, 0x80, 0x80}, Status::TooLong, 0, 3},  // does not end in time
      {16, {0x80, 0x00}, Status::Ok, 0, 2},             // over-long form accepted
      {32, {0xff, 0xff, 0xff, 0xff, 0x0f}, Status::Ok, 0xffffffff, 5},
      {32, {0xff, 0xff, 0xff, 0xff, 0x10}, Status::TooLong, 0, 5},
      {64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, Status::TooLong, 0, 10},
      {64, {0x05, 0xff}, Status::Ok, 5, 1},  // stops at the value's end
      {64, {}, Status::End, 0, 0},
      {64, {0x80, 0x80}, Status::End, 0, 2},
      {32, {0xff, 0xff}, Status::End, 0, 2},
  };
  for (const auto& c : cases) {
    const Decoded d = leb128::decode(c.in, leb128::width(c.bits));
    EXPECT_EQ(d.status, c.status) << c.bits << " " << testing::PrintToString(c.in);
    EXPECT_EQ(d.value, c.value) << c.bits << " " << testing::PrintToString(c.in);
    EXPECT_EQ(d.consumed, c.consumed) << c.bits << " " << testing::PrintToString(c.in);
  }
}

}  // namespace
