#pragma once
// The format-version registry: every format the system persists or exchanges,
// with the one version this build reads and writes. A reader never migrates:
// any other version is refused with a note that tells the operator what
// happens to the data.

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error/error.h"

namespace qel::format {

enum class FormatId : std::uint8_t {
  MetaWalRecordEnvelope = 0,
  MetaWalSegmentHeader = 1,
  MetaIdentity = 2,
  MetaCurrentManifest = 3,
  MetaCheckpointFileHeader = 4,
  MetaCheckpointStateImage = 5,
  MetaWalRecordDecision = 6,
  MetaNamespaceRequestDigest = 7,
  NodeChunkCatalogWal = 8,
  NodeChunkCatalogSnapshot = 9,
  NodeCrc32cSegmentDescriptor = 10,
  NodeBaoSidecar = 11,
  NodePeerCacheEntry = 12,
  NodePeerCacheDirectoryMarker = 13,
  ExternalObjectKey = 14,
  OwnerFsLocalRootRecord = 15,
  NodeMetaProtocol = 16,
  RdmaHandshake = 17,
  MetaKvLogLayout = 18,
};

inline constexpr std::size_t kFormatCount = 19;

// What a version mismatch means for the data.
enum class FormatClass : std::uint8_t {
  Stored,    // kept as it is; the operator must run a matching binary
  Derived,   // thrown away and rebuilt
  Protocol,  // both programs must come from one release
};

struct FormatEntry {
  FormatId id;
  std::string_view name;
  std::uint64_t version;
  FormatClass format_class;
};

// The registry rows in FormatId order.
std::span<const FormatEntry> registry();
const FormatEntry& entry(FormatId id);
// The operator note of a class ("derived data; discarded and rebuilt", ...).
std::string_view note(FormatClass c);
// The error code a mismatch of this format is reported with.
qel_error::ErrorCode error_code(FormatId id);

// The refusal of `found` for `id`: "<name> <subject>: unsupported format
// version <found>, this binary supports version <version>; <note>".
qel_error::Error mismatch(FormatId id, std::string_view subject, std::uint64_t found);

// Succeeds when `found` is the registered version of `id`. `subject` says
// what was read: a path, or a phrase such as "of chunk <id>".
qel_error::Result<void> check(FormatId id, std::string_view subject, std::uint64_t found);

}  // namespace qel::format
