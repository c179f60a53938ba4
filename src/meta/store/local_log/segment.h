#pragma once
// WAL segment files: names, the 4096-byte header with its two alternating
// tail slots, the WAL byte budget and the evidence of incomplete tails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/local_log/current.h"
#include "src/meta/store/local_log/identity.h"

namespace qel::meta::store::local_log {

struct LocalLogOptions;

inline constexpr std::uint64_t kSegmentHeader = 4096;
inline constexpr std::uint64_t kTailSlot0 = 256;
inline constexpr std::uint64_t kTailSlot1 = 320;

struct Tail {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t position = kSegmentHeader;
  Hash32 hash{};
  bool operator==(const Tail&) const = default;
};

qel_error::Result<std::string> wal_name(std::uint64_t base_sequence);
std::array<std::uint8_t, 256> static_header(const StoreIdentity& identity,
                                            std::uint64_t base_sequence, const Hash32& base_hash);
// The full 4096-byte header of a new segment carrying its creation tail.
std::vector<std::uint8_t> new_segment_header(const StoreIdentity& identity,
                                             std::uint64_t base_sequence, const Hash32& base_hash);
std::array<std::uint8_t, 64> tail_bytes(const Tail& t);
// None for an empty slot.
qel_error::Result<std::optional<Tail>> parse_tail(std::span<const std::uint8_t> slot);
qel_error::Status write_tail(FileOps& ops, const File& f, const Tail& t);
// Reads and checks the header of an open segment; returns its declared tail.
qel_error::Result<Tail> header(const File& f, const StoreIdentity& identity,
                               std::uint64_t base_sequence, const Hash32& base_hash);
qel_error::Result<std::uint64_t> wal_budget(const LogDir& dir, const LocalLogOptions& options,
                                            std::uint64_t extra_bytes, std::uint64_t extra_segments,
                                            const std::vector<SegmentRef>& retired);
qel_error::Status preserve_tail(const LogDir& dir, const File& f, std::uint64_t start,
                                std::uint64_t end);

}  // namespace qel::meta::store::local_log
