/*
 * Holds a compile-time table of format versions and turns a version number found elsewhere into
 * success or a finished error. check() compares that number with the row entry() picks; when they
 * differ, mismatch() joins the row's name and version with the text from note() and the code from
 * error_code(). The table is constexpr and never written, so these functions share no mutable
 * state and can be called in any order.
 */
#include "src/format/format.h"

#include <fmt/format.h>

#include <array>

namespace qel::format {

namespace {

using enum FormatId;
using enum FormatClass;

// A row's position is its FormatId value, so a new format needs an enumerator, a row at that index
// and a larger kFormatCount. If the count grows without a row, the last entry is value-initialised
// with id 0 and the order check below fails the build.
constexpr std::array<FormatEntry, kFormatCount> kRegistry{{
    {MetaWalRecordEnvelope, "Meta WAL record envelope", 3, Stored},
    {MetaWalSegmentHeader, "Meta WAL segment header", 1, Stored},
    {MetaIdentity, "Meta IDENTITY", 1, Stored},
    {MetaCurrentManifest, "Meta CURRENT manifest", 3, Stored},
    {MetaCheckpointFileHeader, "Meta checkpoint file header", 1, Stored},
    {MetaCheckpointStateImage, "Meta checkpoint state image", 4, Stored},
    {MetaWalRecordDecision, "Meta WAL record decision", 3, Stored},
    {MetaNamespaceRequestDigest, "Meta namespace request digest", 1, Stored},
    {NodeChunkCatalogWal, "Node chunk catalog.wal", 2, Stored},
    {NodeChunkCatalogSnapshot, "Node chunk catalog.snapshot", 2, Stored},
    {NodeCrc32cSegmentDescriptor, "Node CRC32C segment descriptor", 1, Stored},
    {NodeBaoSidecar, "Node Bao sidecar", 1, Derived},
    {NodePeerCacheEntry, "Node Peer cache entry", 2, Derived},
    {NodePeerCacheDirectoryMarker, "Node Peer cache directory marker", 1, Stored},
    {ExternalObjectKey, "external object key", 2, Stored},
    {OwnerFsLocalRootRecord, "OwnerFs local root record", 1, Stored},
    {NodeMetaProtocol, "Node-Meta protocol", 7, Protocol},
    {RdmaHandshake, "RDMA handshake", 1, Protocol},
    {MetaKvLogLayout, "Meta key-value log layout", 1, Stored},
}};

// Rows must sit at their own index, so entry() is a plain lookup.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kRegistry.size(); ++i) {
    if (static_cast<std::size_t>(kRegistry[i].id) != i) return false;
  }
  return true;
}
static_assert(rows_in_order());

}  // namespace

std::span<const FormatEntry> registry() { return kRegistry; }

// There is no bounds check: id must be a declared enumerator, so a number cast from input has to
// be range-checked first.
const FormatEntry& entry(FormatId id) { return kRegistry[static_cast<std::size_t>(id)]; }

std::string_view note(FormatClass c) {
  switch (c) {
    case Stored:
      return "stored data is retained and not migrated or deleted; rebuild the data directory or "
             "run a binary that matches it";
    case Derived:
      return "derived data; discarded and rebuilt";
    case Protocol:
      return "deploy Node and Meta binaries of the same release";
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return {};
}

qel_error::ErrorCode error_code(FormatId id) {
  switch (id) {
    case NodeMetaProtocol: return qel_error::code::META_NODE_PROTOCOL_VERSION;
    case RdmaHandshake: return qel_error::code::NODE_RDMA_HANDSHAKE_VERSION;
    // Stored and derived formats share this code. A new protocol format lands here too unless it
    // gets its own case.
    default: return qel_error::code::STORAGE_FORMAT_INCOMPATIBLE;
  }
}

qel_error::Error mismatch(FormatId id, std::string_view subject, std::uint64_t found) {
  const FormatEntry& row = entry(id);
  return qel_error::Error::coded(
      error_code(id),
      fmt::format("{} {}: unsupported format version {}, this binary supports version {}; {}",
                  row.name, subject, found, row.version, note(row.format_class)));
}

qel_error::Result<void> check(FormatId id, std::string_view subject, std::uint64_t found) {
  // The match is exact: with version 3 registered, 2 and 4 are both refused.
  if (found == entry(id).version) return {};
  return std::unexpected(mismatch(id, subject, found));
}

}  // namespace qel::format
