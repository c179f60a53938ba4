/*
 * Builds and checks a BLAKE3 hash tree whose leaves are 32 KiB groups, so a range of a body can be
 * checked against the root without hashing the rest. Encoding hashes each group, then joins the
 * values upward and stores the child pairs of each parent in pre-order. Checking runs the other
 * way: a pair must hash to the value its parent gave before its halves become the expected values
 * below. Both directions split with left_groups, and the position of a pair follows from that
 * split alone, so changing it on one side breaks the other.
 */
#include "lib/blake3/bao.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <blake3_impl.h>
}

namespace qel::blake3::bao {
namespace {

Cv words_to_cv(std::uint32_t words[8]) {
  Cv out;
  store_cv_words(out.data(), words);
  return out;
}

// Chaining value of one chunk shorter than 1,024 bytes (or the last one of a
// group), block by block.
Cv partial_chunk_cv(const std::uint8_t* data, std::size_t len, std::uint64_t counter) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof(cv));
  std::size_t at = 0;
  bool first = true;
  // The body runs at least once, so empty input still compresses one zero block carrying both
  // flags. With len 100 the blocks take 64 and 36 bytes, and only the second gets CHUNK_END.
  do {
    const std::size_t n = std::min<std::size_t>(BLAKE3_BLOCK_LEN, len - at);
    std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
    if (n) std::memcpy(block, data + at, n);
    at += n;
    std::uint8_t flags = first ? CHUNK_START : 0;
    if (at == len) flags |= CHUNK_END;
    // The real length goes in beside the zero padding, so data that ends in zero bytes hashes
    // differently from the same data without them.
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
    first = false;
  } while (at < len);
  return words_to_cv(cv);
}

// Merges n chaining values of consecutive subtrees (non-root).
Cv merge(const Cv* cvs, std::uint64_t n) {
  if (n == 1) return cvs[0];
  const std::uint64_t l = left_groups(n);
  return parent_cv(merge(cvs, l), merge(cvs + l, n - l), false);
}

// Tells whether groups [a, a + n) and [first, end) overlap. Both ranges are half-open, so [0, 4)
// does not touch [4, 6).
std::uint64_t touched(std::uint64_t a, std::uint64_t n, std::uint64_t first, std::uint64_t end) {
  return a < end && first < a + n;
}

Cv load_cv(const std::uint8_t* p) {
  Cv c;
  std::memcpy(c.data(), p, c.size());
  return c;
}

// One checking walk down the tree. The fields stay fixed during the recursion; the outboard,
// reader and leaves are borrowed and must outlive it, and what may be null.
struct Walk {
  std::span<const std::uint8_t> outboard;
  std::uint64_t body_len;
  std::uint64_t first, end;
  const GroupReader* read;
  std::string* what;
  const Cv* leaves = nullptr;  // precomputed values of groups [first, end)

  // Checks the subtree of n groups starting at group a, whose own pair, if n > 1, is pair pos. The
  // expected value is the root or half of a pair already checked, so a failure stops the walk
  // before anything below it is used.
  VerifyResult node(std::uint64_t a, std::uint64_t n, std::uint64_t pos, const Cv& expected,
                    bool is_root) {
    // The leaves begin at group first, hence the offset; the overlap tests on the way down keep a
    // inside [first, end).
    if (n == 1 && leaves && !is_root) {
      if (!ct_equal(leaves[a - first], expected)) {
        if (what) *what = "hash mismatch at chunk group " + std::to_string(a);
        return VerifyResult::Mismatch;
      }
      return VerifyResult::Ok;
    }
    if (n == 1) {
      std::span<const std::uint8_t> bytes;
      if (!(*read)(a, bytes)) return VerifyResult::ReadFailed;
      // The length is compared before hashing because group_cv reads at most one group for a
      // non-root value and would ignore surplus bytes.
      if (bytes.size() != group_len(body_len, a)) return VerifyResult::BadGeometry;
      if (!ct_equal(group_cv(bytes, a, is_root), expected)) {
        if (what) *what = "hash mismatch at chunk group " + std::to_string(a);
        return VerifyResult::Mismatch;
      }
      return VerifyResult::Ok;
    }
    if ((pos + 1) * kPairBytes > outboard.size()) return VerifyResult::BadGeometry;
    const std::uint8_t* pair = outboard.data() + pos * kPairBytes;
    const Cv left = load_cv(pair);
    const Cv right = load_cv(pair + 32);
    if (!ct_equal(parent_cv(left, right, is_root), expected)) {
      if (what) *what = "hash mismatch at parent node " + std::to_string(pos);
      return VerifyResult::Mismatch;
    }
    const std::uint64_t l = left_groups(n);
    if (touched(a, l, first, end)) {
      const VerifyResult r = node(a, l, pos + 1, left, false);
      if (r != VerifyResult::Ok) return r;
    }
    // The left subtree of l groups holds l - 1 pairs after this one, so the right child is at pos
    // + l. For 6 groups, l is 4: pairs 1 to 3 lie left and pair 4 is the right child.
    if (touched(a + l, n - l, first, end)) return node(a + l, n - l, pos + l, right, false);
    return VerifyResult::Ok;
  }
};

}  // namespace

std::uint64_t group_count(std::uint64_t body_len) {
  // Zero needs its own case, since body_len - 1 would wrap. Otherwise 32,768 gives 1 and 32,769
  // gives 2.
  return body_len == 0 ? 1 : (body_len - 1) / kGroupBytes + 1;
}

std::uint64_t outboard_size(std::uint64_t body_len) {
  return kPairBytes * (group_count(body_len) - 1);
}

std::uint64_t group_len(std::uint64_t body_len, std::uint64_t g) {
  const std::uint64_t start = g * kGroupBytes;
  if (start >= body_len) return 0;
  return std::min(kGroupBytes, body_len - start);
}

std::uint64_t left_groups(std::uint64_t n) {
  // The strict comparison leaves at least one group on the right when n is 2 or more: 4 splits as
  // 2 and 2, 6 as 4 and 2.
  std::uint64_t l = 1;
  while (l * 2 < n) l *= 2;
  return l;
}

bool ct_equal(const Cv& a, const Cv& b) {
  std::uint8_t diff = 0;
  // ORs all differences together instead of leaving at the first, so the length of the loop does
  // not tell where two values differ.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

Cv parent_cv(const Cv& left, const Cv& right, bool is_root) {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof(cv));
  // Parent nodes use counter 0 whatever their place; ROOT sets the top node apart from an inner
  // one with the same children.
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0,
                           static_cast<std::uint8_t>(PARENT | (is_root ? ROOT : 0)));
  return words_to_cv(cv);
}

Cv group_cv(std::span<const std::uint8_t> bytes, std::uint64_t group_index, bool is_root) {
  // The root flag belongs in the last compression and cannot be added to a finished chaining
  // value, so a lone group is hashed as a whole message.
  if (is_root) return hash(bytes);
  const std::uint64_t chunk0 = group_index * kGroupChunks;
  const std::size_t len = std::min<std::size_t>(bytes.size(), kGroupBytes);
  const std::size_t full = len / kChunkBytes;
  const std::size_t rem = len % kChunkBytes;
  Cv cvs[kGroupChunks];
  const std::uint8_t* inputs[kGroupChunks];
  for (std::size_t i = 0; i < full; ++i) inputs[i] = bytes.data() + i * kChunkBytes;
  if (full) {
    blake3_hash_many(inputs, full, kChunkBytes / BLAKE3_BLOCK_LEN, IV, chunk0, true, 0, CHUNK_START,
                     CHUNK_END, cvs[0].data());
  }
  std::size_t n = full;
  // Group 1 with 2,500 bytes has two full chunks, 32 and 33, and 452 bytes left for chunk 34; the
  // three values then go to merge.
  if (rem || n == 0)
    cvs[n++] = partial_chunk_cv(bytes.data() + full * kChunkBytes, rem, chunk0 + full);
  if ((n & (n - 1)) != 0) return merge(cvs, n);
  // A power of two of chunks is a perfect tree: merge each level's parents
  // with the SIMD hash-many routine, as the library does for its own tree.
  while (n > 1) {
    const std::uint8_t* pairs[kGroupChunks / 2];
    for (std::size_t i = 0; i < n / 2; ++i) pairs[i] = cvs[2 * i].data();
    Cv next[kGroupChunks / 2];
    blake3_hash_many(pairs, n / 2, 1, IV, 0, false, PARENT, 0, 0, next[0].data());
    n /= 2;
    std::memcpy(cvs, next, n * sizeof(Cv));
  }
  return cvs[0];
}

Digest tree_from_groups(std::span<const Cv> leaves, std::span<std::uint8_t> outboard) {
  std::uint64_t pos = 0;
  auto build = [&](auto& self, std::uint64_t a, std::uint64_t n, bool is_root) -> Cv {
    if (n == 1) return leaves[a];
    // Taking the slot before recursing gives pre-order: parent, left subtree, right subtree.
    // Swapping the two recursive calls would renumber the pairs.
    const std::uint64_t p = pos++;
    const std::uint64_t l = left_groups(n);
    const Cv left = self(self, a, l, false);
    const Cv right = self(self, a + l, n - l, false);
    if ((p + 1) * kPairBytes <= outboard.size()) {
      std::memcpy(outboard.data() + p * kPairBytes, left.data(), 32);
      std::memcpy(outboard.data() + p * kPairBytes + 32, right.data(), 32);
    }
    return parent_cv(left, right, is_root);
  };
  return build(build, 0, leaves.size(), true);
}

Digest encode_outboard(std::span<const std::uint8_t> body, std::span<std::uint8_t> outboard) {
  const std::uint64_t n = group_count(body.size());
  std::vector<Cv> leaves(n);
  for (std::uint64_t g = 0; g < n; ++g) {
    const std::uint64_t at = g * kGroupBytes;
    leaves[g] = group_cv(body.subspan(at, group_len(body.size(), g)), g, n == 1);
  }
  return tree_from_groups(leaves, outboard);
}

VerifyResult verify_groups(std::span<const std::uint8_t> outboard, const Digest& root,
                           std::uint64_t body_len, std::uint64_t first, std::uint64_t end,
                           const GroupReader& read, std::string* what) {
  const std::uint64_t n = group_count(body_len);
  if (outboard.size() != outboard_size(body_len) || end > n) return VerifyResult::BadGeometry;
  // An empty range succeeds without comparing the root.
  if (first >= end) return VerifyResult::Ok;
  Walk w{outboard, body_len, first, end, &read, what};
  return w.node(0, n, 0, root, true);
}

bool group_cvs(std::span<const std::uint8_t> bytes, std::uint64_t body_len, std::uint64_t first,
               std::uint64_t end, Cv* out) {
  if (end > group_count(body_len) || first >= end) return false;
  std::uint64_t want = 0;
  for (std::uint64_t g = first; g < end; ++g) want += group_len(body_len, g);
  if (bytes.size() != want) return false;
  const bool root = group_count(body_len) == 1;
  const std::uint64_t count = end - first;
  // Only the last group of the body can be short, so it alone falls outside the batch. For groups
  // [2, 4) of a 98,305-byte body, count is 2 and full is 1.
  const std::uint64_t full =
      root ? 0 : (group_len(body_len, end - 1) == kGroupBytes ? count : count - 1);
  // Full groups: every chunk in one hash-many pass, then each level of the
  // groups' perfect subtrees in one pass (pairs never straddle two groups).
  if (full) {
    const std::size_t chunks = static_cast<std::size_t>(full * kGroupChunks);
    std::vector<const std::uint8_t*> inputs(chunks);
    for (std::size_t i = 0; i < chunks; ++i) inputs[i] = bytes.data() + i * kChunkBytes;
    std::vector<Cv> level(chunks), next(chunks / 2);
    blake3_hash_many(inputs.data(), chunks, kChunkBytes / BLAKE3_BLOCK_LEN, IV,
                     first * kGroupChunks, true, 0, CHUNK_START, CHUNK_END, level[0].data());
    // Each pass halves the count, from 32 values per group down to 1 after five passes.
    // Neighbouring Cvs lie side by side, so a pointer to the even one covers both children.
    for (std::size_t n = chunks; n > full; n /= 2) {
      for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = level[2 * i].data();
      blake3_hash_many(inputs.data(), n / 2, 1, IV, 0, false, PARENT, 0, 0, next[0].data());
      std::memcpy(level.data(), next.data(), (n / 2) * sizeof(Cv));
    }
    std::memcpy(out, level.data(), full * sizeof(Cv));
  }
  if (full < count) out[count - 1] = group_cv(bytes.subspan(full * kGroupBytes), end - 1, root);
  return true;
}

VerifyResult verify_leaves(std::span<const std::uint8_t> outboard, const Digest& root,
                           std::uint64_t body_len, std::uint64_t first, std::uint64_t end,
                           std::span<const Cv> leaves, std::string* what) {
  const std::uint64_t total = group_count(body_len);
  if (outboard.size() != outboard_size(body_len) || end > total || leaves.size() != end - first)
    return VerifyResult::BadGeometry;
  if (first >= end) return VerifyResult::Ok;
  // A lone leaf is already root-finalised, and there is no pair to walk.
  if (total == 1) {
    if (!ct_equal(leaves[0], root)) {
      if (what) *what = "hash mismatch at chunk group 0";
      return VerifyResult::Mismatch;
    }
    return VerifyResult::Ok;
  }
  // Not called in this walk: with more than one group, each leaf reached is taken from the
  // precomputed values.
  const GroupReader none = [](std::uint64_t, std::span<const std::uint8_t>&) { return false; };
  Walk w{outboard, body_len, first, end, &none, what};
  w.leaves = leaves.data();
  return w.node(0, total, 0, root, true);
}

VerifyResult verify_contiguous(std::span<const std::uint8_t> outboard, const Digest& root,
                               std::uint64_t body_len, std::uint64_t first, std::uint64_t end,
                               std::span<const std::uint8_t> bytes, std::string* what) {
  // Handled first because end - first would wrap in the allocation below.
  if (first >= end)
    return end <= group_count(body_len) ? VerifyResult::Ok : VerifyResult::BadGeometry;
  std::vector<Cv> leaves(end - first);
  if (!group_cvs(bytes, body_len, first, end, leaves.data())) return VerifyResult::BadGeometry;
  return verify_leaves(outboard, root, body_len, first, end, leaves, what);
}

std::vector<std::uint8_t> encode_group_slice(std::span<const std::uint8_t> outboard,
                                             std::uint64_t body_len, std::uint64_t g,
                                             std::span<const std::uint8_t> group_bytes) {
  std::vector<std::uint8_t> out;
  std::uint64_t a = 0, n = group_count(body_len), pos = 0;
  while (n > 1 && (pos + 1) * kPairBytes <= outboard.size()) {
    out.insert(out.end(), outboard.begin() + static_cast<std::ptrdiff_t>(pos * kPairBytes),
               outboard.begin() + static_cast<std::ptrdiff_t>((pos + 1) * kPairBytes));
    const std::uint64_t l = left_groups(n);
    // Moves pos by the same rule as Walk::node. For group 2 of 4 the loop copies pairs 0 and 2, so
    // the slice is 128 bytes of pairs and then the group.
    if (g < a + l) {
      n = l;
      pos += 1;
    } else {
      a += l;
      n -= l;
      pos += l;
    }
  }
  out.insert(out.end(), group_bytes.begin(), group_bytes.end());
  return out;
}

VerifyResult decode_group_slice(std::span<const std::uint8_t> slice, const Digest& root,
                                std::uint64_t body_len, std::uint64_t g,
                                std::span<const std::uint8_t>* group_bytes, std::string* what) {
  const std::uint64_t total = group_count(body_len);
  if (g >= total) return VerifyResult::BadGeometry;
  std::uint64_t a = 0, n = total, at = 0;
  Cv expected = root;
  bool is_root = true;
  while (n > 1) {
    if (slice.size() - at < kPairBytes || slice.size() < at) {
      if (what) *what = "slice ended inside the parent nodes";
      return VerifyResult::BadGeometry;
    }
    const Cv left = load_cv(slice.data() + at);
    const Cv right = load_cv(slice.data() + at + 32);
    if (!ct_equal(parent_cv(left, right, is_root), expected)) {
      if (what) *what = "hash mismatch at parent node of depth " + std::to_string(at / kPairBytes);
      return VerifyResult::Mismatch;
    }
    at += kPairBytes;
    is_root = false;
    const std::uint64_t l = left_groups(n);
    if (g < a + l) {
      n = l;
      expected = left;
    } else {
      a += l;
      n -= l;
      expected = right;
    }
  }
  const std::span<const std::uint8_t> bytes = slice.subspan(at);
  // What follows the pairs must be the group exactly, so surplus bytes are refused as well as
  // missing ones.
  if (bytes.size() != group_len(body_len, g)) {
    if (what) *what = "slice group length differs";
    return VerifyResult::BadGeometry;
  }
  if (!ct_equal(group_cv(bytes, g, is_root), expected)) {
    if (what) *what = "hash mismatch at chunk group " + std::to_string(g);
    return VerifyResult::Mismatch;
  }
  *group_bytes = bytes;
  return VerifyResult::Ok;
}

}  // namespace qel::blake3::bao
