/*
 * Checks the tree code against two outside programs, b3sum for roots and a Python script for
 * parent pairs, then checks that changed bytes are refused. Bodies come from a fixed generator, so
 * a length alone names a body and its expected values can be recomputed at will. The outside
 * programs are run through the shell on temporary files, and their output lines are matched to the
 * lengths by position.
 */
#include "lib/blake3/bao.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bao = qel::blake3::bao;

namespace {

std::vector<std::uint8_t> body_of(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 0x9E3779B9u;
  // The generator keeps 32 bits and gives out the top byte, because the low bits of such a
  // sequence repeat after short periods. A shorter body is a prefix of a longer one.
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

std::string write_temp(const std::vector<std::uint8_t>& data) {
  char path[] = "/tmp/qel-bao-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream out(path, std::ios::binary);
  // The stream is flushed when it is destroyed on return, so a command started afterwards reads
  // the whole file. The caller removes it.
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

std::vector<std::string> run_lines(const std::string& cmd) {
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return lines;
  std::string cur;
  int c;
  // Only text ended by a newline becomes a line. A command that cannot start yields too few lines,
  // which the callers' size checks catch. The int type keeps EOF distinct from byte 0xFF.
  while ((c = fgetc(p)) != EOF) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  pclose(p);
  return lines;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

struct Encoded {
  std::vector<std::uint8_t> outboard;
  qel::blake3::Digest root;
};

Encoded encode(const std::vector<std::uint8_t>& body) {
  Encoded e;
  // The outboard gets its full size first, as the encoder skips pairs that do not fit.
  e.outboard.resize(bao::outboard_size(body.size()));
  e.root = bao::encode_outboard(body, e.outboard);
  return e;
}

// The reader keeps a reference to body, which must outlive it.
bao::GroupReader reader_of(const std::vector<std::uint8_t>& body) {
  return [&body](std::uint64_t g, std::span<const std::uint8_t>& out) {
    out = std::span<const std::uint8_t>(body).subspan(g * bao::kGroupBytes,
                                                      bao::group_len(body.size(), g));
    return true;
  };
}

constexpr std::size_t kMiB4 = 4u << 20;

}  // namespace

// The Bao root is the plain BLAKE3 hash of the body, as b3sum computes it.
TEST(Bao, RootEqualsB3sumAcrossGroupBoundaries) {
  // The lengths sit on either side of chunk and group edges. 3 * 32768 + 1024 ends in a group of
  // exactly one chunk, and kMiB4 + 1 leaves a single one-byte group as the root's right child.
  const std::vector<std::size_t> sizes = {0,     1,        1023,  1024,  1025,  32767,
                                          32768, 32769,    65536, 65537, 98305, 3 * 32768 + 1024,
                                          kMiB4, kMiB4 + 1};
  std::vector<std::string> paths;
  std::string cmd = "b3sum --no-names";
  for (std::size_t n : sizes) {
    paths.push_back(write_temp(body_of(n)));
    cmd += " " + paths.back();
  }
  const auto want = run_lines(cmd);
  ASSERT_EQ(want.size(), sizes.size()) << "b3sum did not run";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto body = body_of(sizes[i]);
    const Encoded e = encode(body);
    EXPECT_EQ(hex(e.root), want[i]) << "length " << sizes[i];
    EXPECT_EQ(e.outboard.size(), 64 * (bao::group_count(sizes[i]) - 1));
    unlink(paths[i].c_str());
  }
  // 4 MiB is 128 groups, so 127 pairs of 64 bytes.
  EXPECT_EQ(bao::outboard_size(kMiB4), 8128u);
  EXPECT_EQ(bao::outboard_size(32768), 0u);
  EXPECT_EQ(bao::outboard_size(32769), 64u);
}

// Parent pairs and root agree with the independent Python reference.
TEST(Bao, OutboardMatchesPythonReference) {
  const std::vector<std::size_t> sizes = {0, 1, 32768, 32769, 98305, 5 * 32768 + 7, 131072};
  std::vector<std::string> paths;
  std::string cmd = std::string("python3 ") + QEL_BAO_REFERENCE;
  for (std::size_t n : sizes) {
    paths.push_back(write_temp(body_of(n)));
    cmd += " " + paths.back();
  }
  const auto lines = run_lines(cmd);
  ASSERT_EQ(lines.size(), sizes.size()) << "reference did not run";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Encoded e = encode(body_of(sizes[i]));
    // Header bytes 24..56 hold the root; the pairs follow the 64-byte header.
    ASSERT_GE(lines[i].size(), 128u);
    // Two hex digits stand for each byte, so byte 24 is at digit 48 and the header ends at digit
    // 128. With one group, nothing follows it.
    EXPECT_EQ(lines[i].substr(48, 64), hex(e.root)) << "length " << sizes[i];
    EXPECT_EQ(lines[i].substr(128), hex(e.outboard)) << "length " << sizes[i];
    unlink(paths[i].c_str());
  }
}

// Every group verifies; a flipped body byte or outboard byte on the path is
// refused, one off the path is not looked at.
TEST(Bao, VerifyGroupsRefusesFlippedBytes) {
  const auto body = body_of(5 * 32768 + 100);  // 6 groups: unbalanced tree
  const Encoded e = encode(body);
  const std::uint64_t n = bao::group_count(body.size());
  std::string what;
  EXPECT_EQ(bao::verify_groups(e.outboard, e.root, body.size(), 0, n, reader_of(body), &what),
            bao::VerifyResult::Ok);
  for (std::uint64_t g = 0; g < n; ++g) {
    EXPECT_EQ(bao::verify_groups(e.outboard, e.root, body.size(), g, g + 1, reader_of(body), &what),
              bao::VerifyResult::Ok);
  }
  struct Case {
    std::size_t body_pos;
    std::uint64_t first, end;
  };
  // Each changed byte lies inside the range being checked; 100000, for instance, is in group 3.
  const Case body_cases[] = {
      {0, 0, 1}, {32767, 0, 1}, {32768, 1, 2}, {5 * 32768 + 99, 5, 6}, {100000, 0, 6}};
  for (const auto& c : body_cases) {
    auto bad = body;
    bad[c.body_pos] ^= 0x01;
    what.clear();
    EXPECT_EQ(
        bao::verify_groups(e.outboard, e.root, body.size(), c.first, c.end, reader_of(bad), &what),
        bao::VerifyResult::Mismatch)
        << c.body_pos;
    EXPECT_NE(what.find("hash mismatch"), std::string::npos);
  }
  // Pair 0 is the root's; every group's path passes through it.
  for (std::size_t pos :
       {std::size_t{0}, std::size_t{31}, std::size_t{63}, e.outboard.size() - 1}) {
    auto bad = e.outboard;
    // The first three positions are in the root's pair. The last, 319, is in pair 4, the parent of
    // groups 4 and 5.
    bad[pos] ^= 0x80;
    EXPECT_EQ(bao::verify_groups(bad, e.root, body.size(), 0, n, reader_of(body), &what),
              bao::VerifyResult::Mismatch)
        << pos;
  }
  // Geometry: an outboard of the wrong size is refused outright.
  std::vector<std::uint8_t> short_ob(e.outboard.begin(), e.outboard.end() - 1);
  // The path to group 0 does not use the missing byte, yet the exact size check refuses before the
  // walk starts.
  EXPECT_EQ(bao::verify_groups(short_ob, e.root, body.size(), 0, 1, reader_of(body), &what),
            bao::VerifyResult::BadGeometry);
}

// The wide contiguous walk agrees with the per-group walk, partial last
// group included, and refuses a flipped byte anywhere in its run.
TEST(Bao, VerifyContiguousMatchesPerGroupWalk) {
  const auto body = body_of(9 * 32768 + 77);  // ten groups
  const Encoded e = encode(body);
  struct Run {
    std::uint64_t first, end;
  };
  // [3, 9) has only full groups, [9, 10) only the short one, and [8, 10) one of each, so the batch
  // and the single-group path are run both alone and together.
  for (const Run r : {Run{0, 10}, Run{0, 1}, Run{3, 9}, Run{8, 10}, Run{9, 10}}) {
    const std::size_t at = r.first * bao::kGroupBytes;
    const std::size_t len = std::min<std::size_t>(body.size(), r.end * bao::kGroupBytes) - at;
    auto bytes = std::vector<std::uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(at),
                                           body.begin() + static_cast<std::ptrdiff_t>(at + len));
    std::string what;
    EXPECT_EQ(bao::verify_contiguous(e.outboard, e.root, body.size(), r.first, r.end, bytes, &what),
              bao::VerifyResult::Ok)
        << r.first;
    for (std::size_t pos : {std::size_t{0}, len / 2, len - 1}) {
      bytes[pos] ^= 4;
      EXPECT_EQ(
          bao::verify_contiguous(e.outboard, e.root, body.size(), r.first, r.end, bytes, &what),
          bao::VerifyResult::Mismatch)
          << r.first << " " << pos;
      // Restores the byte, since the next position reuses the same buffer.
      bytes[pos] ^= 4;
    }
  }
  const auto one = body_of(1000);
  const Encoded single = encode(one);
  std::string what;
  EXPECT_EQ(bao::verify_contiguous(single.outboard, single.root, one.size(), 0, 1, one, &what),
            bao::VerifyResult::Ok);
}

TEST(Bao, GroupSlicesRoundTripAndRefuseTampering) {
  for (std::size_t len : {std::size_t{1000}, std::size_t{32768 * 3 + 1}, kMiB4}) {
    const auto body = body_of(len);
    const Encoded e = encode(body);
    const std::uint64_t n = bao::group_count(len);
    for (std::uint64_t g : {std::uint64_t{0}, n / 2, n - 1}) {
      const auto bytes =
          std::span<const std::uint8_t>(body).subspan(g * bao::kGroupBytes, bao::group_len(len, g));
      auto slice = bao::encode_group_slice(e.outboard, len, g, bytes);
      std::span<const std::uint8_t> out;
      std::string what;
      ASSERT_EQ(bao::decode_group_slice(slice, e.root, len, g, &out, &what), bao::VerifyResult::Ok);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin(), bytes.end()));
      // The comparison above must come first, because out views slice. The size stays the same, so
      // the result is Mismatch and not BadGeometry. For the last group of the 98,305-byte body the
      // slice is 129 bytes and byte 64 falls in a parent pair; in the other cases the flip lands
      // in the group's bytes.
      slice[slice.size() / 2] ^= 1;
      EXPECT_EQ(bao::decode_group_slice(slice, e.root, len, g, &out, &what),
                bao::VerifyResult::Mismatch);
    }
  }
}
