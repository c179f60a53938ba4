// Owned-byte charges of DFS records for the metadata history: the bytes a
// record owns beyond its fixed-size body. Texts, byte strings and lists are
// charged by their length (buffers count as exactly sized), so a live value
// and the same value rebuilt after a restart are charged alike. Each heap()
// adds the record's terms to a running total in order; a term that would
// overflow stops with an error and leaves the total as it was after the last
// term that fitted.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/namespace.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"

namespace qel::dfs {

// Fixed weights of the charge rules.
inline constexpr std::uint64_t kCopyIdSlotWeight = 24;
inline constexpr std::uint64_t kReplicaTargetSlotWeight = 120;
inline constexpr std::uint64_t kExtentSlotWeight = 48;
inline constexpr std::uint64_t kStorageDeviceSlotWeight = 64;
inline constexpr std::uint64_t kBoxedClaimWeight = 296;
inline constexpr std::uint64_t kMapEntryWeight = 1152;

// One term: "history owned byte overflow" when total + term exceeds 2^64 - 1.
qel_error::Status heap_add(std::uint64_t& total, std::uint64_t term);
// The slot term of a list: "history vector capacity overflow" when
// slots * weight does not fit, else added as one term.
qel_error::Status heap_slots(std::uint64_t& total, std::uint64_t slots, std::uint64_t weight);
// The entry term of a map: "history map capacity overflow" when
// entries * 1152 does not fit, else added as one term.
qel_error::Status heap_map_entries(std::uint64_t& total, std::uint64_t entries);

qel_error::Status heap(const LayoutRootId& value, std::uint64_t& total);
qel_error::Status heap(const DentryKey& value, std::uint64_t& total);
qel_error::Status heap(const Dentry& value, std::uint64_t& total);
qel_error::Status heap(const InodeRecord& value, std::uint64_t& total);
qel_error::Status heap(const FileVersion& value, std::uint64_t& total);
qel_error::Status heap(const LayoutRoot& value, std::uint64_t& total);
qel_error::Status heap(const ChunkObject& value, std::uint64_t& total);
qel_error::Status heap(const CopyLocation& value, std::uint64_t& total);
qel_error::Status heap(const CopyRecord& value, std::uint64_t& total);
qel_error::Status heap(const WriteLease& value, std::uint64_t& total);
qel_error::Status heap(const DfsDurabilityPolicy& value, std::uint64_t& total);
qel_error::Status heap(const StorageDeviceDescriptor& value, std::uint64_t& total);
qel_error::Status heap(const ReplicaTarget& value, std::uint64_t& total);
qel_error::Status heap(const PlacementRecord& value, std::uint64_t& total);
qel_error::Status heap(const ReplicationClaim& value, std::uint64_t& total);
qel_error::Status heap(const ReplicationTask& value, std::uint64_t& total);

}  // namespace qel::dfs
