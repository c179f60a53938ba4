/*
 * Turns text and number keys into shard indexes. Each key is first put into a fixed byte form,
 * then siphash13_two feeds it to a Sip state as 8-byte words and finishes with three more rounds.
 * The functions share no state. Changing the byte form or the hash would move keys to other
 * shards.
 */
#include "src/node/vfs/common/sharded.h"

#include <bit>

namespace qel::node::vfs::common::sharded {

namespace {

struct Sip {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

// Over the bytes of `head` followed by those of `tail`, without joining them.
std::uint64_t siphash13_two(std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> tail) {
  Sip s;  // keys zero: the initial state is the constants themselves
  const std::size_t total = head.size() + tail.size();
  auto at = [&](std::size_t i) { return i < head.size() ? head[i] : tail[i - head.size()]; };
  std::size_t i = 0;
  const std::size_t full = total / 8 * 8;
  // Whole words can be loaded from head unless one crosses the join: a 7-byte text and its end
  // byte make full 8, and 7 < 8 takes the bytewise path.
  if (head.size() >= full) {
    for (; i < full; i += 8) s.compress(load_le(head.data() + i, 8));
  } else {
    for (; i < full; i += 8) {
      std::uint64_t m = 0;
      for (std::size_t j = 0; j < 8; ++j) m |= std::uint64_t{at(i + j)} << (8 * j);
      s.compress(m);
    }
  }
  // The top byte holds the length mod 256, below it the up to 7 left-over bytes: for 9 bytes, one
  // at bit 0 and the number 9 at bit 56.
  std::uint64_t last = std::uint64_t{total & 0xff} << 56;
  for (std::size_t j = 0; i + j < total; ++j) last |= std::uint64_t{at(i + j)} << (8 * j);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13_zero(std::span<const std::uint8_t> bytes) {
  return siphash13_two(bytes, {});
}

std::size_t shard_of_text(std::string_view text) {
  static constexpr std::uint8_t kEnd[1] = {0xff};
  std::span<const std::uint8_t> head(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size());
  // kShards is a power of two, so the mask gives an index from 0 to 63.
  return static_cast<std::size_t>(siphash13_two(head, kEnd) & (kShards - 1));
}

std::size_t shard_of_number(std::uint64_t value) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return static_cast<std::size_t>(siphash13_zero(le) & (kShards - 1));
}

}  // namespace qel::node::vfs::common::sharded
