#pragma once
// Store-encoded forms of the entity model's values that log records and
// checkpoint images carry: request keys, metadata keys, operations,
// retention deltas and request completions, and entities.
//
// Keys, operations, deltas and completions are complete. An entity is held
// as its variant index and its canonical payload bytes; the payload readers
// of the entity model plug into `read_entity_payload`. Until they do, only
// the root epoch watermark payload is read here.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/codec/encoding.h"

namespace qel::meta::store::log {

using StoreRevision = std::uint64_t;

struct RequestKey {
  std::string caller_id;
  std::string request_id;

  // Bytewise on caller_id, then request_id (std::string compares unsigned).
  auto operator<=>(const RequestKey&) const = default;
  void encode(codec::Sink& s) const {
    s.text(caller_id);
    s.text(request_id);
  }
  static codec::Decoded<RequestKey> decode(codec::Reader& r);
};

// Metadata key: the variant index (0..23) and its fields, each a text except
// the entry name of a directory-entry key, which is a byte string. Ordered by
// variant index, then by the fields bytewise.
struct MetaKey {
  static constexpr std::uint32_t kVariants = 24;
  static constexpr std::uint32_t kNodeSession = 0;
  static constexpr std::uint32_t kCurrentNodeSession = 1;
  static constexpr std::uint32_t kRequest = 8;
  static constexpr std::uint32_t kDfsDentry = 9;
  static constexpr std::uint32_t kDfsReplicationTask = 18;
  static constexpr std::uint32_t kDfsLayoutRoot = 12;
  static constexpr std::uint32_t kRootEpochWatermark = 20;

  std::uint32_t variant = 0;
  std::vector<std::string> fields;

  auto operator<=>(const MetaKey&) const = default;
  bool operator==(const MetaKey&) const = default;

  // Number of fields a variant carries.
  static std::size_t arity(std::uint32_t variant);
  // Well-formed: known variant with the right number of fields.
  bool well_formed() const;

  void encode(codec::Sink& s) const;
  static codec::Decoded<MetaKey> decode(codec::Reader& r);
};

// Operation kind of a transaction: a field-less enumeration of 40 kinds.
struct StoreOperation {
  static constexpr std::uint32_t kVariants = 40;
  static constexpr std::uint32_t kRegisterNode = 0;
  static constexpr std::uint32_t kDfsCommitFileVersion = 25;
  static constexpr std::uint32_t kCleanupRootGrants = 31;

  std::uint32_t index = 0;

  auto operator<=>(const StoreOperation&) const = default;
  std::string_view label() const;
  void encode(codec::Sink& s) const { s.uvarint(index); }
  static codec::Decoded<StoreOperation> decode(codec::Reader& r);
};

// When and at which revision a retained request completed.
struct RequestCompletion {
  std::uint64_t completed_at_ms = 0;
  StoreRevision revision = 0;

  bool operator==(const RequestCompletion&) const = default;
  void encode(codec::Sink& s) const {
    s.uvarint(completed_at_ms);
    s.uvarint(revision);
  }
  static codec::Decoded<RequestCompletion> decode(codec::Reader& r);
};

struct RemovedRequest {
  RequestKey key;
  RequestCompletion completion;

  bool operator==(const RemovedRequest&) const = default;
  void encode(codec::Sink& s) const {
    key.encode(s);
    completion.encode(s);
  }
  static codec::Decoded<RemovedRequest> decode(codec::Reader& r);
};

// Retention change: the history a cleanup removes.
struct Delta {
  StoreRevision revision = 0;
  std::uint64_t prepared_at_ms = 0;
  StoreRevision watermark_before = 0;
  StoreRevision watermark_after = 0;
  std::vector<RemovedRequest> removed;

  bool operator==(const Delta&) const = default;
  qel_error::Status validate() const;
  void encode(codec::Sink& s) const;
  static codec::Decoded<Delta> decode(codec::Reader& r);
};

// A metadata entity: its variant index (0..20) and canonical payload bytes.
struct MetaEntity {
  static constexpr std::uint32_t kVariants = 21;
  static constexpr std::uint32_t kNodeSession = 0;
  static constexpr std::uint32_t kDfsLayoutRoot = 9;
  static constexpr std::uint32_t kDfsChunk = 10;
  static constexpr std::uint32_t kDfsReplicationConfig = 11;
  static constexpr std::uint32_t kDfsReplicationTask = 15;
  static constexpr std::uint32_t kRootEpochWatermark = 17;

  std::uint32_t variant = 0;
  std::vector<std::uint8_t> payload;

  // Canonical payloads make byte equality content equality.
  bool operator==(const MetaEntity&) const = default;

  static MetaEntity root_epoch_watermark(std::uint64_t epoch);

  void encode(codec::Sink& s) const {
    s.uvarint(variant);
    s.fixed(payload);
  }
  static codec::Decoded<MetaEntity> decode(codec::Reader& r);

  // The key the entity is stored under, when this build can tell it.
  std::optional<MetaKey> entity_key() const;
};

// A layout root entity read back from its payload.
struct LayoutView {
  struct Extent {
    std::uint64_t file_offset = 0;
    std::uint64_t length = 0;
    std::string chunk_id;
    std::uint64_t chunk_offset = 0;
  };
  std::string id;
  std::uint64_t file_length = 0;
  std::vector<Extent> extents;

  static MetaEntity entity(const LayoutView& v);
};
std::optional<LayoutView> layout_view(const MetaEntity& e);

// A request outcome as the state retains it: the request, the operation,
// the request digests of its namespace wrappers (outermost first) and the
// innermost result with the records it carries, in reference order.
struct RequestOutcome {
  RequestKey key;
  StoreOperation operation;
  std::vector<std::array<std::uint8_t, 32>> digests;
  std::uint32_t result = 12;  // the saved result variant (12: no records)
  std::vector<MetaEntity> records;
  std::array<std::uint8_t, 32> claim_request_digest{};  // replication claim results

  bool operator==(const RequestOutcome&) const = default;
};

// A watch event: the key, the new entity (none for a deletion), the revision
// that produced it and its position within that revision.
struct WatchEvent {
  MetaKey key;
  std::optional<MetaEntity> entity;
  StoreRevision revision = 0;
  std::uint32_t index = 0;
  bool operator==(const WatchEvent&) const = default;
};

// Reads one entity payload of a variant from `r`, returning its canonical
// bytes. Kinds whose readers are not linked in fail as invalid content.
codec::Decoded<std::vector<std::uint8_t>> read_entity_payload(std::uint32_t variant,
                                                              codec::Reader& r);

// May the entity be stored under the key: its own key, or the
// current-session key of the node whose session it is.
bool matches_key(const MetaKey& key, const MetaEntity& entity);

}  // namespace qel::meta::store::log
