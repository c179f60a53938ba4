/*
 * Tells a sequential read from a jump by comparing its start with the end of the previous one, and
 * returns how many objects may be fetched ahead. The caller keeps the stream state and passes a
 * key hashed from file version and layout. Each restart raises the generation, which sets older
 * work apart.
 */
#include "src/node/vfs/dfs/read_ahead/prefetch_stream.h"

#include <algorithm>
#include <limits>

#include "lib/blake3/blake3.h"

namespace qel::node::vfs::dfs::prefetch_stream {

Key stream_key(std::string_view file_version_id, std::string_view layout_root_id) {
  std::array<std::uint8_t, 8> len{};
  std::uint64_t n = file_version_id.size();
  for (auto& b : len) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  qel::blake3::Hasher h;
  h.update(len.data(), len.size());
  h.update(file_version_id.data(), file_version_id.size());
  h.update(layout_root_id.data(), layout_root_id.size());
  const auto digest = h.finalize();
  Key key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

std::uint64_t record(handles::PrefetchStream& s, const Key& key, std::uint64_t offset,
                     std::uint64_t length, std::uint64_t max_depth) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t g = s.generation;
  // At the largest generation a restart could no longer be told apart, so the stream stays
  // untouched.
  if (length == 0 || g == kMax) return 0;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    s = handles::PrefetchStream{};
    s.generation = g + 1;
    return 0;
  }
  std::uint64_t used = 0;
  if (!s.key || *s.key != key) {
    s.generation = g + 1;
    s.depth = 1;
    used = 1;
  } else if (s.last_end &&
             (offset >= *s.last_end ? offset - *s.last_end : *s.last_end - offset) <= kNear) {
    const std::uint64_t doubled = s.depth > kMax / 2 ? kMax : 2 * s.depth;
    // A distant read leaves depth 0, which the inner maximum lifts to 1. Depth 4 with a maximum of
    // 6 gives min(8, 6, 8) = 6.
    s.depth = std::min({std::max<std::uint64_t>(doubled, 1), max_depth, kMaxDepth});
    used = s.depth;
  } else {
    s.generation = g + 1;
    s.depth = 0;
  }
  s.last_end = end;
  s.key = key;
  return used;
}

}  // namespace qel::node::vfs::dfs::prefetch_stream
