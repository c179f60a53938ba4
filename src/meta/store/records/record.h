#pragma once
// Records of the metadata log: canonical decisions over a value pool, saved
// request outcomes and retention deltas, with their store encoding and
// validation.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/codec/encoding.h"
#include "src/meta/store/records/budget.h"
#include "src/meta/store/records/model_forms.h"

namespace qel::meta::store::records {

using ValueId = std::uint32_t;

inline constexpr std::uint16_t kDecisionSchema = 3;

class Pool;

// A replication claim whose chunk object and replication configuration are
// references to entity values of the same pool.
struct SavedClaim {
  qel::dfs::ReplicationTaskId task_id;
  qel::dfs::OperationId operation_id;
  std::string worker_node_id;
  std::uint64_t worker_node_epoch = 0;
  std::string worker_session_id;
  std::uint64_t expires_at_unix_ms = 0;
  std::uint64_t fence = 0;
  ValueId chunk = 0;
  qel::dfs::CopyId source_copy_id;
  std::uint64_t placement_revision = 0;
  qel::dfs::ReplicaGroup replica_group;
  ValueId replication = 0;

  bool operator==(const SavedClaim&) const = default;
  void encode(codec::Sink& s) const;
  static codec::Decoded<SavedClaim> decode(codec::Reader& r);
};

// Copies the fields a claim and its pooled form share, all but the chunk and
// the replication config, in either direction.
template <typename From, typename To>
void copy_claim_fields(const From& from, To& to) {
  to.task_id = from.task_id;
  to.operation_id = from.operation_id;
  to.worker_node_id = from.worker_node_id;
  to.worker_node_epoch = from.worker_node_epoch;
  to.worker_session_id = from.worker_session_id;
  to.expires_at_unix_ms = from.expires_at_unix_ms;
  to.fence = from.fence;
  to.source_copy_id = from.source_copy_id;
  to.placement_revision = from.placement_revision;
  to.replica_group = from.replica_group;
}

// One value of a canonical pool.
struct PooledValue {
  struct Entity {
    MetaEntity entity;  // never a replication task holding its claim
    bool operator==(const Entity&) const = default;
  };
  struct Task {
    qel::dfs::ReplicationTask task;  // its claim absent
    ValueId claim = 0;
    bool operator==(const Task&) const = default;
  };
  struct Claim {
    SavedClaim claim;
    bool operator==(const Claim&) const = default;
  };

  std::variant<Entity, Task, Claim> value;

  bool operator==(const PooledValue&) const = default;
  // ValueIds this value references: none, [claim], or [chunk, replication].
  std::vector<ValueId> references() const;
  void encode(codec::Sink& s) const;
  static codec::Decoded<PooledValue> decode(codec::Reader& r);
};

// Read values back from a pool, type and range checked.
qel_error::Result<MetaEntity> restore_entity(std::span<const PooledValue> values, ValueId id);
qel_error::Result<qel::dfs::ReplicationClaim> restore_claim(std::span<const PooledValue> values,
                                                            ValueId id);

// A saved result: the operation result variant it mirrors (the digest
// wrappers excepted), with records replaced by pool references.
struct SavedResult {
  enum Variant : std::uint32_t {
    NodeSession = 0,
    RootReservation,
    Root,
    RootAccessGrant,
    RootCommand,
    RootCommandAck,
    Inode,
    InodeWithLease,
    WriteLease,
    ReplicationClaim,
    ReplicationTask,
    Rename,
    Empty,
    kVariants,
  };

  std::uint32_t variant = Empty;
  ValueId first = 0;              // the one id; inode of InodeWithLease and Rename
  std::optional<ValueId> second;  // lease; replaced inode; claim
  Digest32 request_digest{};      // ReplicationClaim only

  bool operator==(const SavedResult&) const = default;
  void encode(codec::Sink& s) const;
  static codec::Decoded<SavedResult> decode(codec::Reader& r);
};

struct SavedOutcome {
  static constexpr std::size_t kMaxDigests = 128;

  RequestKey request;
  StoreOperation operation = StoreOperation::RegisterNode;
  std::vector<Digest32> namespace_digests;  // outermost first
  SavedResult result;

  bool operator==(const SavedOutcome&) const = default;
  std::vector<ValueId> references() const;

  // Converts an outcome, adding its records to the pool.
  static qel_error::Result<SavedOutcome> save(const RequestOutcome& outcome, Pool& pool);
  qel_error::Result<RequestOutcome> restore(std::span<const PooledValue> values) const;

  void encode(codec::Sink& s) const;
  static codec::Decoded<SavedOutcome> decode(codec::Reader& r);
};

// One entity write.
struct Change {
  static constexpr std::uint32_t kPut = 0;
  static constexpr std::uint32_t kDelete = 1;

  std::uint32_t kind = kPut;
  MetaKey key;
  ValueId value = 0;  // Put only

  static Change put(MetaKey k, ValueId v) { return Change{kPut, std::move(k), v}; }
  static Change del(MetaKey k) { return Change{kDelete, std::move(k), 0}; }

  bool operator==(const Change&) const = default;
  void encode(codec::Sink& s) const;
  static codec::Decoded<Change> decode(codec::Reader& r);
};

// A retained watch event of a checkpoint image.
struct ImageEvent {
  StoreRevision revision = 0;
  std::uint32_t index = 0;
  Change change;

  bool operator==(const ImageEvent&) const = default;
  void encode(codec::Sink& s) const;
  static codec::Decoded<ImageEvent> decode(codec::Reader& r);
};

struct NodeEpoch {
  std::string node_id;
  std::uint64_t epoch = 0;
  bool operator==(const NodeEpoch&) const = default;
};

// Predecessor of a layout append: the layout it continues.
struct AppendPredecessor {
  std::string layout_root_id;
  std::uint64_t length = 0;
  bool operator==(const AppendPredecessor&) const = default;
};

// What replay applies of a decision.
struct DecidedFacts {
  std::vector<WatchEvent> events;
  RequestKey request;
  std::vector<RequestOutcome> outcomes;
  RequestOutcome reply;
  std::vector<NodeEpoch> node_epochs;
  StoreRevision base_revision = 0;
  StoreRevision revision = 0;
  std::uint64_t decided_at_unix_ms = 0;
  StoreOperation operation = StoreOperation::RegisterNode;
};

// What a prepared transaction hands to the decision builder.
struct PreparedDecision {
  RequestKey request;                  // taken over
  std::vector<NodeEpoch> node_epochs;  // taken over
  const std::vector<WatchEvent>* events = nullptr;
  const std::vector<RequestOutcome>* outcomes = nullptr;
  const RequestOutcome* reply = nullptr;
  StoreRevision base_revision = 0;
  StoreRevision revision = 0;
  std::uint64_t decided_at_unix_ms = 0;
  StoreOperation operation = StoreOperation::RegisterNode;
};

struct RecordDecision {
  std::uint16_t schema = kDecisionSchema;
  RequestKey request;
  StoreOperation operation = StoreOperation::RegisterNode;
  StoreRevision base_revision = 0;
  StoreRevision revision = 0;
  std::uint64_t decided_at_unix_ms = 0;
  std::uint32_t first_event_index = 0;
  std::vector<PooledValue> pool;
  std::vector<Change> changes;
  std::vector<SavedOutcome> outcomes;
  std::uint32_t reply = 0;
  std::vector<NodeEpoch> node_epochs;

  bool operator==(const RecordDecision&) const = default;

  // Builds the canonical decision of a prepared transaction within
  // `byte_limit` bytes of store encoding; with a predecessor, a layout put
  // keeps only the extents appended after it.
  static qel_error::Result<RecordDecision> new_with_append(
      PreparedDecision prepared, std::uint64_t byte_limit,
      const std::optional<AppendPredecessor>& predecessor);

  qel_error::Status validate() const;
  qel_error::Status validate_layout_append(const AppendPredecessor& predecessor) const;
  // Validates, then gives the decided facts.
  qel_error::Result<DecidedFacts> facts() const;
  void encode(codec::Sink& s) const;
  // Decodes under a fresh record budget.
  static codec::Decoded<RecordDecision> decode(codec::Reader& r);
};

struct Record {
  struct Decision {
    RecordDecision decision;
    std::optional<Delta> retention;
    bool operator==(const Decision&) const = default;
  };
  struct Retention {
    Delta delta;
    bool operator==(const Retention&) const = default;
  };
  struct LayoutAppend {
    RecordDecision decision;
    std::optional<Delta> retention;
    AppendPredecessor predecessor;
    bool operator==(const LayoutAppend&) const = default;
  };

  std::variant<Decision, Retention, LayoutAppend> body;

  bool operator==(const Record&) const = default;

  // Revision the record starts from and the one it reaches.
  StoreRevision start_revision() const;
  StoreRevision end_revision() const;

  qel_error::Status validate() const;
  // Looks at the first values of encoded record bytes before decoding and
  // refuses a decision of another schema.
  static qel_error::Status check_schema(std::span<const std::uint8_t> bytes);

  void encode(codec::Sink& s) const;
  static codec::Decoded<Record> decode(codec::Reader& r);
};

// The refusal of a record or checkpoint that breaks one of its rules:
// META_CATALOG_INVALID_REQUEST with the rule's fixed text.
std::unexpected<qel_error::Error> invalid(std::string_view text);

// Refusal text of a stored format of another version.
std::string format_refusal(std::string_view entry, std::string_view subject, std::uint16_t found,
                           std::uint16_t supported);

}  // namespace qel::meta::store::records
