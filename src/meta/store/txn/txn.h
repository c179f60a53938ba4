/*
 * Defines the values a store transaction is built from, what it can return, and the form in which
 * results are kept. Types that are stored expose a static fields walk, which hands each member to
 * a visitor under its name, so the order of calls in fields is the order of the encoding. Results,
 * conditions and mutations are variants; a result can also wrap another result through Box. A
 * caller fills in a MetaTxn, checks it with validate, and can charge its conditions and mutations
 * with the heap overloads.
 */
#pragma once
// Compare-and-commit transactions of the metadata store: a request key, an
// ordered list of conditions, an ordered list of mutations and the kind of
// operation. Each transaction records its own outcome and conditions on that
// outcome being absent, so a retried request never applies twice.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/meta/store/model/meta_entity.h"
#include "src/meta/store/model/meta_key.h"
#include "src/meta/store/model/records.h"
#include "src/meta/store/model/request_key.h"

namespace qel::meta::store::txn {

using model::MetaEntity;
using model::MetaKey;
using model::RequestKey;
using model::StoreRevision;

// The kind of operation a transaction performs; its index is what is stored.
enum class StoreOperation : std::uint8_t {
  // New operations belong at the end: inserting one would shift the later numbers and change the
  // meaning of outcomes already stored. The count and the names below must grow with the list.
  RegisterNode = 0,
  ReserveRoot,
  AbortRoot,
  DeactivateRoot,
  ActivateRoot,
  AcquireRoot,
  RecoverRoot,
  BeginRootRevocation,
  CommitRootRevocation,
  AckRootCommand,
  DfsCreate,
  DfsMkdir,
  DfsMknod,
  DfsInitializeNamespace,
  DfsUnlink,
  DfsRmdir,
  DfsRename,
  DfsLink,
  DfsSymlink,
  DfsSetInodeAttributes,
  DfsSetXattr,
  DfsRemoveXattr,
  DfsAcquireWriteLease,
  DfsRenewWriteLease,
  DfsSyncInodeMetadata,
  DfsCommitFileVersion,
  DfsInitializeReplicationConfig,
  DfsInitializeDurabilityPolicy,
  DfsClaimReplicationTask,
  DfsReportReplicationTask,
  DfsReportChunkCorruption,
  CleanupRootGrants,
  CleanupRootCommands,
  DfsUpdateReference,
  DfsCollectGarbage,
  DfsInitializeReplicaFailureConfig,
  DfsBindLazySource,
  DfsRestoreFileChunk,
  DfsPublishReadCache,
  DfsRetireReadCache,
};
// The last value is 39, stored as 0x27; decoding refuses 40.
inline constexpr std::size_t kStoreOperations = 40;
// The argument's value is not used; its type alone picks the overload. Names are matched to values
// by position. Too many names fail to compile, but a missing one would leave an empty text at the
// end without an error.
constexpr std::array<std::string_view, kStoreOperations> variant_names(StoreOperation) {
  return {"register_node",
          "reserve_root",
          "abort_root",
          "deactivate_root",
          "activate_root",
          "acquire_root",
          "recover_root",
          "begin_root_revocation",
          "commit_root_revocation",
          "ack_root_command",
          "dfs_create",
          "dfs_mkdir",
          "dfs_mknod",
          "dfs_initialize_namespace",
          "dfs_unlink",
          "dfs_rmdir",
          "dfs_rename",
          "dfs_link",
          "dfs_symlink",
          "dfs_set_inode_attributes",
          "dfs_set_xattr",
          "dfs_remove_xattr",
          "dfs_acquire_write_lease",
          "dfs_renew_write_lease",
          "dfs_sync_inode_metadata",
          "dfs_commit_file_version",
          "dfs_initialize_replication_config",
          "dfs_initialize_durability_policy",
          "dfs_claim_replication_task",
          "dfs_report_replication_task",
          "dfs_report_chunk_corruption",
          "cleanup_root_grants",
          "cleanup_root_commands",
          "dfs_update_reference",
          "dfs_collect_garbage",
          "dfs_initialize_replica_failure_config",
          "dfs_bind_lazy_source",
          "dfs_restore_file_chunk",
          "dfs_publish_read_cache",
          "dfs_retire_read_cache"};
}
// Indexes the table with no range check, so op must be one of the declared values. The view points
// at a literal and stays valid for the whole run.
inline std::string_view label(StoreOperation op) {
  return variant_names(op)[static_cast<std::size_t>(op)];
}

using Digest = std::array<std::uint8_t, 32>;

// Declared ahead so that Digested can hold a box of the type that in turn contains Digested.
struct OperationResult;

// A deep-copied, always allocated box (an operation result behind its own
// allocation).
template <class T>
class Box {
 public:
  // A default box already owns a default T, so it can be read at once.
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  // Copies the value, not the pointer. For a chain of wrapped results this copies every level, so
  // two copies share nothing.
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  // Moving takes the pointer and leaves the source empty. A moved-from box may only be assigned to
  // or destroyed, since reading, comparing or copying it would follow a null pointer.
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    // The new value is built before the old one is freed. A copy that throws leaves this box
    // unchanged, and o may even live inside the value being replaced.
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Compares the boxed values, so two separate allocations with equal contents are equal.
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

namespace result {

// Defines a result with a single member. The member's name is also the name handed to the visitor,
// so renaming it changes what visitors see. Self is a template parameter so that one fields
// function serves both reading from a const object and filling in a mutable one.
#define QEL_RESULT_ONE(Name, Type, field)                       \
  struct Name {                                                 \
    static constexpr std::string_view kName = #Name;            \
    Type field;                                                 \
    template <class Self, class V>                              \
    static void fields(Self& s, V&& v) {                        \
      v(#field, s.field);                                       \
    }                                                           \
    friend bool operator==(const Name&, const Name&) = default; \
  };

// Puts a request digest in front of another result, which may itself be wrapped. Readers such as
// root_epoch and heap unwrap it before looking at the kind of result.
struct Digested {
  static constexpr std::string_view kName = "Digested";
  Digest request_digest{};
  Box<OperationResult> result;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("request_digest", s.request_digest);
    // Passes the boxed value rather than the box, so the encoding has no trace of the allocation:
    // the inner result follows the digest directly. The depth scan in store_read relies on this
    // layout.
    v("result", *s.result);
  }
  friend bool operator==(const Digested&, const Digested&) = default;
};
// Several of these structs share a name with the record they carry, so inside this namespace the
// record types must be written with their full qualification.
QEL_RESULT_ONE(NodeSession, model::NodeSession, session)
QEL_RESULT_ONE(RootReservation, model::RootReservationRecord, reservation)
QEL_RESULT_ONE(Root, model::RootRecord, root)
QEL_RESULT_ONE(RootAccessGrant, model::RootAccessGrant, grant)
QEL_RESULT_ONE(RootCommand, model::RootCommandRecord, command)
QEL_RESULT_ONE(RootCommandAck, model::RootCommandAck, ack)
QEL_RESULT_ONE(Inode, qel::dfs::InodeRecord, inode)
struct InodeWithLease {
  static constexpr std::string_view kName = "InodeWithLease";
  qel::dfs::InodeRecord inode;
  qel::dfs::WriteLease lease;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("inode", s.inode);
    v("lease", s.lease);
  }
  friend bool operator==(const InodeWithLease&, const InodeWithLease&) = default;
};
QEL_RESULT_ONE(WriteLease, qel::dfs::WriteLease, lease)
struct ReplicationClaim {
  static constexpr std::string_view kName = "ReplicationClaim";
  Digest request_digest{};
  // May be empty; the digest is stored either way.
  std::optional<qel::dfs::ReplicationClaim> claim;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("request_digest", s.request_digest);
    v("claim", s.claim);
  }
  friend bool operator==(const ReplicationClaim&, const ReplicationClaim&) = default;
};
QEL_RESULT_ONE(ReplicationTask, qel::dfs::ReplicationTask, task)
QEL_RESULT_ONE(Rename, qel::dfs::RenameOutcome, outcome)
struct Empty {
  // Has no fields to visit, so in the encoding it is nothing but its variant index, 13.
  static constexpr std::string_view kName = "Empty";
  friend bool operator==(const Empty&, const Empty&) = default;
};

#undef QEL_RESULT_ONE

}  // namespace result

// What an operation returned, as retained for retries.
struct OperationResult {
  using EnumVariant = std::variant<result::Digested, result::NodeSession, result::RootReservation,
                                   result::Root, result::RootAccessGrant, result::RootCommand,
                                   result::RootCommandAck, result::Inode, result::InodeWithLease,
                                   result::WriteLease, result::ReplicationClaim,
                                   result::ReplicationTask, result::Rename, result::Empty>;
  // The index of the alternative is stored, so the order above is part of the format: Digested
  // must stay at 0, where store_read looks for it, and new kinds go last. A new kind also needs
  // its own branch in root_epoch and heap, since both compile without one and would report 0 or
  // charge nothing.
  EnumVariant value;

  // Starts as Empty on purpose. The variant's own default would be Digested, whose box creates
  // another default OperationResult, and that would never end.
  OperationResult() : value(result::Empty{}) {}
  // Lets any result kind be passed where an OperationResult is expected. OperationResult itself is
  // excluded, so that copies and moves use the ordinary constructors.
  template <class T>
  requires std::is_constructible_v<EnumVariant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, OperationResult>)OperationResult(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // The root epoch of the root record the result carries (through any
  // digest wrappers), else 0.
  std::uint64_t root_epoch() const;
  friend bool operator==(const OperationResult&, const OperationResult&) = default;
};

// The key is flattened into its two texts in fields. store_read in txn.cpp repeats this order by
// hand, so the two must change together.
struct RequestOutcome {
  RequestKey key;
  StoreOperation operation = StoreOperation::RegisterNode;
  OperationResult result;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.key.caller_id);
    v("request_id", s.key.request_id);
    v("operation", s.operation);
    v("result", s.result);
  }
  friend bool operator==(const RequestOutcome&, const RequestOutcome&) = default;
};

// The guard of a garbage-collection plan: what the plan depends on.
struct GcPlanGuard {
  // A plain number, so heap does not charge it, unlike the contents of the sets below.
  StoreRevision revision = 0;
  // Ordered sets make two guards equal whenever they hold the same members, whatever the order of
  // insertion.
  std::set<MetaKey> keys;
  std::set<qel::dfs::InodeId> lease_inodes;
  std::set<qel::dfs::InodeId> version_inodes;
  std::set<qel::dfs::LayoutRootId> layout_roots;
  std::set<qel::dfs::ChunkId> chunks;
  std::set<std::string> write_generations;
  std::set<std::pair<std::string, std::string>> live_sessions;
  friend bool operator==(const GcPlanGuard&, const GcPlanGuard&) = default;
};

namespace cond {
// Read in two ways by validate: as a value strictly below the new watermark when a root is
// reserved, and as its exact value at the initial capture.
struct RootEpochWatermark {
  std::uint64_t watermark = 0;
};
struct Revision {
  StoreRevision revision = 0;
};
struct Absent {
  MetaKey key;
};
struct EntityRevision {
  MetaKey key;
  StoreRevision revision = 0;
};
struct EntityEquals {
  MetaEntity entity;
};
struct NodeSessionCurrent {
  std::string node_id;
  std::string session_id;
};
struct NodeSessionNotCurrent {
  std::string node_id;
  std::string session_id;
};
struct RootEpoch {
  std::string root_id;
  std::uint64_t root_epoch = 0;
};
struct RootCommandAckSucceeded {
  std::string command_id;
  std::string node_id;
  std::string session_id;
};
struct RootCommandPresent {
  model::RootCommandRecord command;
};
struct RootCommandAcknowledged {
  model::RootCommandRecord command;
};
// Every valid transaction holds at least one of these with its own request key.
struct RequestOutcomeAbsent {
  RequestKey key;
};
struct DirectoryEmpty {
  std::string namespace_id;
  std::string parent_inode_id;
};
struct NotAncestor {
  std::string namespace_id;
  std::string ancestor_inode_id;
  std::string inode_id;
};
struct GcPlanCurrent {
  // May be null. Sharing keeps a copied condition from copying all the sets, and const keeps one
  // holder from changing the plan under another.
  std::shared_ptr<const GcPlanGuard> guard;
};
}  // namespace cond

using TxnCondition =
    std::variant<cond::RootEpochWatermark, cond::Revision, cond::Absent, cond::EntityRevision,
                 cond::EntityEquals, cond::NodeSessionCurrent, cond::NodeSessionNotCurrent,
                 cond::RootEpoch, cond::RootCommandAckSucceeded, cond::RootCommandPresent,
                 cond::RootCommandAcknowledged, cond::RequestOutcomeAbsent, cond::DirectoryEmpty,
                 cond::NotAncestor, cond::GcPlanCurrent>;

namespace mutation {
// A put of the root epoch watermark is accepted only in the two shapes that validate allows.
struct Put {
  MetaEntity entity;
};
// The watermark key is the one key that validate refuses to delete.
struct Delete {
  MetaKey key;
};
struct RecordOutcome {
  RequestOutcome outcome;
};
}  // namespace mutation

using TxnMutation = std::variant<mutation::Put, mutation::Delete, mutation::RecordOutcome>;

// A default transaction is not valid: it has no conditions and no mutations. The request key
// appears in three places that must agree: here, in a RequestOutcomeAbsent condition and in a
// RecordOutcome mutation.
struct MetaTxn {
  RequestKey request_key;
  std::vector<TxnCondition> conditions;
  std::vector<TxnMutation> mutations;
  // Must equal the operation inside the recorded outcome, so changing one means changing the
  // other.
  StoreOperation operation = StoreOperation::RegisterNode;

  // Checks the transaction alone (never the state).
  qel_error::Status validate() const;
};

namespace outcome {
struct Committed {
  StoreRevision revision = 0;
  RequestOutcome outcome;
  friend bool operator==(const Committed&, const Committed&) = default;
};
struct ConditionFailed {
  StoreRevision revision = 0;
  // Can be empty, so it must be tested before it is read.
  std::optional<RequestOutcome> outcome;
  friend bool operator==(const ConditionFailed&, const ConditionFailed&) = default;
};
}  // namespace outcome

using TxnOutcome = std::variant<outcome::Committed, outcome::ConditionFailed>;

// Fixed in-memory size charged for each boxed (digest-wrapped) result.
inline constexpr std::uint64_t kBoxedOperationResult = 304;

// Owned-byte charges.
qel_error::Status heap(const OperationResult& value, std::uint64_t& total);
// The overloads add to total and do not reset it, so one counter can run over a whole transaction.
// When one fails, total may already include part of the value.
qel_error::Status heap(const TxnCondition& value, std::uint64_t& total);
qel_error::Status heap(const TxnMutation& value, std::uint64_t& total);

// Encoded size of an outcome under the store encoding.
std::uint64_t encoded_size(const RequestOutcome& outcome);

// The store_size, store_write, store_hash and store_read functions of both types are defined in
// txn.cpp; reading is written apart there to limit nesting.
QEL_DFS_STORE_FORMS(OperationResult)
QEL_DFS_STORE_FORMS(RequestOutcome)

}  // namespace qel::meta::store::txn
