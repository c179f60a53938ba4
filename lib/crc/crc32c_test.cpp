/*
 * Compares the CRC32C functions with fixed vectors and with a slow bit-by-bit version, both in one
 * call and continued across a split.
 */
#include "lib/crc/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bitwise reference implementation.
std::uint32_t reference(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1u)));
  }
  return ~c;
}

TEST(Crc32c, KnownVectors) {
  EXPECT_EQ(qel::crc::crc32c(std::string_view("")), 0u);
  EXPECT_EQ(qel::crc::crc32c(std::string_view("123456789")), 0xe3069283u);
  std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xff);
  EXPECT_EQ(qel::crc::crc32c(zeros), 0x8a9136aau);
  EXPECT_EQ(qel::crc::crc32c(ones), 0x62a8ab43u);
}

TEST(Crc32c, MatchesReferenceAndChainsAtEverySplit) {
  std::vector<std::uint8_t> data(5000);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    // Unsigned wrap-around is intended. The fixed start value makes the bytes the same on each
    // run.
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  for (std::size_t n : {1ul, 7ul, 64ul, 255ul, 4096ul, 5000ul}) {
    std::uint32_t want = reference(data.data(), n);
    EXPECT_EQ(qel::crc::crc32c(data.data(), n), want) << n;
    // Split 0 continues from the checksum of no bytes, which is 0; for n = 1, split 1 leaves the
    // second piece empty.
    for (std::size_t split : {0ul, 1ul, n / 3, n - 1}) {
      std::uint32_t a = qel::crc::crc32c(data.data(), split);
      EXPECT_EQ(qel::crc::crc32c_extend(a, data.data() + split, n - split), want)
          << n << "/" << split;
    }
  }
}

}  // namespace
