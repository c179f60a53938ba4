#pragma once
// Bao verified streaming over BLAKE3 with 32 KiB chunk groups: group chaining
// values, parent nodes, pre-order outboards, verified group traversal and
// single-group slices. Built on the BLAKE3 implementation's own compression
// and hash-many routines; no other module touches those internals.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/blake3/blake3.h"

namespace qel::blake3::bao {

inline constexpr std::uint64_t kChunkBytes = 1024;
inline constexpr std::uint32_t kGroupLog = 5;
inline constexpr std::uint64_t kGroupChunks = 1u << kGroupLog;
inline constexpr std::uint64_t kGroupBytes = kChunkBytes * kGroupChunks;  // 32 KiB
inline constexpr std::size_t kPairBytes = 64;

using Cv = Digest;

// Groups of a body: max(1, ceil(len / 32 KiB)).
std::uint64_t group_count(std::uint64_t body_len);
// Bytes of the pre-order parent pairs: 64 * (groups - 1).
std::uint64_t outboard_size(std::uint64_t body_len);
// Bytes of group `g` in a body of `body_len` (0 only for the empty body).
std::uint64_t group_len(std::uint64_t body_len, std::uint64_t g);
// Groups under the left child of a parent over `n` >= 2 groups: the largest
// power of two below n.
std::uint64_t left_groups(std::uint64_t n);

// Chaining value of one group's bytes, its chunk counters starting at chunk
// `group_index` * 32. `is_root` finalises it as the root (single-group body,
// where it equals the plain BLAKE3 hash).
Cv group_cv(std::span<const std::uint8_t> bytes, std::uint64_t group_index, bool is_root);
// Parent node value of two children.
Cv parent_cv(const Cv& left, const Cv& right, bool is_root);

// Builds the tree over the group chaining values of a body of `body_len`
// (leaf root-finalised already when there is one group) and writes the
// pre-order parent pairs into `outboard` (outboard_size bytes). Returns the root.
Digest tree_from_groups(std::span<const Cv> leaves, std::span<std::uint8_t> outboard);

// Root and outboard of a whole body held in memory.
Digest encode_outboard(std::span<const std::uint8_t> body, std::span<std::uint8_t> outboard);

// Supplies the bytes of group `g` (group_len bytes) or returns false after
// keeping its own error.
using GroupReader = std::function<bool(std::uint64_t g, std::span<const std::uint8_t>& bytes)>;

enum class VerifyResult : std::uint8_t { Ok, Mismatch, ReadFailed, BadGeometry };

// Walks from the root to every group in [first, end), checking each parent pair
// on the way and each touched group's chaining value (constant-time compares).
// `what` receives a description of a mismatch.
VerifyResult verify_groups(std::span<const std::uint8_t> outboard, const Digest& root,
                           std::uint64_t body_len, std::uint64_t first, std::uint64_t end,
                           const GroupReader& read, std::string* what);

// The same walk over a contiguous run of body bytes holding groups [first,
// end) from the start of group `first`: all group chaining values are
// computed first in wide SIMD batches, then checked.
VerifyResult verify_contiguous(std::span<const std::uint8_t> outboard, const Digest& root,
                               std::uint64_t body_len, std::uint64_t first, std::uint64_t end,
                               std::span<const std::uint8_t> bytes, std::string* what);

// Chaining values of groups [first, end) held contiguously in `bytes` (root-
// finalised for a single-group body); false when the sizes do not fit.
bool group_cvs(std::span<const std::uint8_t> bytes, std::uint64_t body_len, std::uint64_t first,
               std::uint64_t end, Cv* out);
// The walk of verify_groups with the groups' chaining values already computed.
VerifyResult verify_leaves(std::span<const std::uint8_t> outboard, const Digest& root,
                           std::uint64_t body_len, std::uint64_t first, std::uint64_t end,
                           std::span<const Cv> leaves, std::string* what);

// A Bao slice of group `g`: the parent pairs on the path from the root to the
// group, top down, then the group's bytes.
std::vector<std::uint8_t> encode_group_slice(std::span<const std::uint8_t> outboard,
                                             std::uint64_t body_len, std::uint64_t g,
                                             std::span<const std::uint8_t> group_bytes);
// Decodes a slice of group `g` against the root; on success `group_bytes` views
// the verified bytes inside `slice`.
VerifyResult decode_group_slice(std::span<const std::uint8_t> slice, const Digest& root,
                                std::uint64_t body_len, std::uint64_t g,
                                std::span<const std::uint8_t>* group_bytes, std::string* what);

bool ct_equal(const Cv& a, const Cv& b);

}  // namespace qel::blake3::bao
