/*
 * Checks the BLAKE3 wrapper against outside references: the b3sum program, a fixed digest of the
 * empty input, and the SIMD symbols that the linker must resolve. Test bytes go to b3sum through a
 * temporary file, and its hexadecimal answer is compared with the one-shot hash and with a Hasher
 * fed in pieces. The b3sum program must be on the search path, or the first test stops at its
 * length check.
 */
#include "lib/blake3/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#if defined(__x86_64__)
// Entry points of the SIMD back ends; referencing them proves they are linked in.
extern "C" void blake3_hash_many_avx2(const std::uint8_t* const*, std::size_t, std::size_t,
                                      const std::uint32_t*, std::uint64_t, bool, std::uint8_t,
                                      std::uint8_t, std::uint8_t, std::uint8_t*);
extern "C" void blake3_hash_many_avx512(const std::uint8_t* const*, std::size_t, std::size_t,
                                        const std::uint32_t*, std::uint64_t, bool, std::uint8_t,
                                        std::uint8_t, std::uint8_t, std::uint8_t*);
#endif

namespace {

// The period 251 does not divide the 1024-byte chunk of BLAKE3, so neighbouring chunks differ: the
// second chunk starts at value 1024 % 251 = 20, not 0. Swapped or repeated chunks would therefore
// change the digest.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Digest of the same bytes computed by the b3sum program.
std::string b3sum_of(const std::vector<std::uint8_t>& data) {
  char path[] = "/tmp/qel-b3-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  {
    // The inner scope closes the stream, which flushes it, before b3sum opens the same path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = std::string("b3sum --no-names ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[128] = {};
  std::string out;
  // One line is enough, since --no-names prints just the digest. If the command prints nothing,
  // the result stays empty and the caller's check for 64 characters reports it.
  if (p && fgets(buf, sizeof buf, p)) out = buf;
  if (p) pclose(p);
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumAcrossChunkBoundaries) {
  // 1024 bytes fill exactly one chunk and 1025 need a second one, so the tree code starts to
  // matter between them.
  for (std::size_t n : {0ul, 1ul, 1024ul, 1025ul, (1ul << 20) + 1}) {
    auto data = pattern(n);
    std::string want = b3sum_of(data);
    ASSERT_EQ(want.size(), 64u) << "b3sum did not run";
    EXPECT_EQ(qel::blake3::to_hex(qel::blake3::hash(data)), want) << "length " << n;

    // The same digest when fed in uneven pieces.
    qel::blake3::Hasher h;
    std::size_t off = 0, step = 1;
    while (off < n) {
      std::size_t len = std::min(step, n - off);
      h.update(data.data() + off, len);
      off += len;
      // Piece sizes run 1, 10, 37, 118, 361 and so on, so updates end inside blocks and chunks.
      // std::min above cuts the last piece to what is left.
      step = step * 3 + 7;
    }
    EXPECT_EQ(qel::blake3::to_hex(h.finalize()), want) << "incremental, length " << n;
  }
}

TEST(Blake3, KnownEmptyDigestAndXof) {
  EXPECT_EQ(qel::blake3::to_hex(qel::blake3::hash(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The first 32 bytes of the extended output equal the digest.
  qel::blake3::Hasher h;
  h.update("abc");
  std::array<std::uint8_t, 64> xof{};
  h.finalize_xof(0, xof);
  auto d = h.finalize();
  EXPECT_TRUE(std::equal(d.begin(), d.end(), xof.begin()));
}

TEST(Blake3, SimdBackEndsCompiledIn) {
  std::string backend = qel::blake3::selected_backend();
#if defined(__x86_64__)
  EXPECT_NE(reinterpret_cast<void*>(&blake3_hash_many_avx2), nullptr);
  EXPECT_NE(reinterpret_cast<void*>(&blake3_hash_many_avx512), nullptr);
  EXPECT_TRUE(backend == "avx512" || backend == "avx2" || backend == "sse41" || backend == "sse2");
#endif
  EXPECT_FALSE(backend.empty());
}

}  // namespace
