#pragma once
// The metadata server's DFS service object: the store handle and clock that
// every namespace operation uses, the shared record readers, the replay
// lookups of retried requests, the mutation primitives and the namespace
// operations. One object per server, shared by every call without a lock:
// all persistent state lives in the store and an operation keeps nothing in
// memory after its call ends.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/lazy_source.h"
#include "src/dfs/namespace.h"
#include "src/dfs/policy.h"
#include "src/dfs/request.h"
#include "src/meta/dfs/authority_records.h"
#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs {

using qel::dfs::Bytes;
using qel::dfs::CallerContext;
using qel::dfs::InodeRecord;
using qel::dfs::RenameOutcome;
using qel::dfs::WriteLease;
using store::txn::Digest;
using store::txn::OperationResult;
using store::txn::StoreOperation;

template <class T>
using Task = asio::awaitable<qel_error::Result<T>>;

// The request record of a file creation, hashed for replay.
struct CreateFileRequest {
  std::string caller_id;
  std::string owner_session_id;
  qel::dfs::OperationId operation_id;
  qel::dfs::NamespaceId namespace_id;
  qel::dfs::InodeId parent_inode_id;
  Bytes name;
  qel::dfs::InodeAttributes attributes;
  std::uint64_t lease_seconds = 0;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("owner_session_id", s.owner_session_id);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("parent_inode_id", s.parent_inode_id);
    v("name", s.name);
    v("attributes", s.attributes);
    v("lease_seconds", s.lease_seconds);
  }
  friend bool operator==(const CreateFileRequest&, const CreateFileRequest&) = default;
};
QEL_DFS_JSON_FORM(CreateFileRequest)

// A requested attribute change; absent fields stay as they are.
struct InodeAttributeUpdate {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> atime_unix_ms;
  std::optional<std::uint64_t> mtime_unix_ms;
  std::optional<std::uint64_t> ctime_unix_ms;
  bool timestamps_now = false;
};

enum class SetXattrMode : std::uint8_t { Set, CreateOnly, ReplaceOnly };

struct CreateResult {
  InodeRecord inode;
  WriteLease lease;
};

// A file version with its layout, shared with the store rather than copied.
struct SharedFileVersion {
  qel::dfs::FileVersion version;
  std::shared_ptr<const qel::dfs::LayoutRoot> layout;
};

struct DirPage {
  std::vector<qel::dfs::DirEntryRecord> entries;
  bool eof = false;
};

// Bounds that keep every inode record small enough for one reply message:
// a value as large as Linux allows, and all names and values of one inode
// together well below the 4 MiB message limit.
inline constexpr std::size_t kMaxXattrValue = 65536;
inline constexpr std::size_t kMaxXattrTotal = 1048576;

inline constexpr std::string_view kRootInodeId = "1";
inline constexpr std::uint32_t kMaxReadDirPage = 1024;
inline constexpr int kCreateAttempts = 64;
inline constexpr int kMkdirAttempts = 64;
inline constexpr int kRemoveAttempts = 64;

// The in-memory key of the read-grant MAC; `available` only when all 32
// bytes came from the operating system's random source.
struct ReadGrantKey {
  bool available = false;
  std::array<std::uint8_t, 32> key{};
};

inline constexpr std::string_view kRandomSource = "/dev/urandom";

class DfsService {
 public:
  // Built-in policies: node-replicated, replication unset, replica failure
  // degrade with one copy, GC grace 1000 ms; no read-grant key.
  DfsService(std::shared_ptr<store::MetaStore> store, std::shared_ptr<const clock::Clock> clock);
  // Draws the read-grant key from `random_source` (the operating system's
  // random source outside tests); never fails.
  static std::shared_ptr<DfsService> with_durability_policy(
      std::shared_ptr<store::MetaStore> store, std::shared_ptr<const clock::Clock> clock,
      qel::dfs::ReplicationConfig replication, qel::dfs::DfsDurabilityPolicy durability_policy,
      std::string_view random_source = kRandomSource);

  // Set by the server start-up before serving.
  void set_replica_failure(qel::dfs::ReplicaFailureConfig config) { replica_failure_ = config; }
  void set_gc_grace_ms(std::uint64_t ms) { gc_grace_ms_ = ms; }
  std::uint64_t gc_grace_ms() const { return gc_grace_ms_; }
  const std::shared_ptr<const ReadGrantKey>& read_grant_key() const { return read_grant_key_; }

  // The persisted cluster policies: written once, refused when the
  // configuration differs later.
  Task<std::monostate> initialize_replication_config();
  Task<qel::dfs::DfsDurabilityPolicy> current_durability_policy();
  Task<qel::dfs::ReplicationConfig> current_replication_config();

  store::MetaStore& store() const { return *store_; }
  const std::shared_ptr<const clock::Clock>& clock() const { return clock_; }
  const qel::dfs::DfsDurabilityPolicy& durability_policy() const { return durability_policy_; }
  // The wall clock in Unix milliseconds (0 before the epoch, saturating).
  std::uint64_t now_unix_ms() const;

  // Record readers (current committed state).
  Task<InodeRecord> get_inode(std::string inode_id);
  Task<SharedFileVersion> get_shared_file_version(std::string version_id);
  Task<store::model::NodeSession> current_live_session(std::string node_id,
                                                       std::uint64_t now_unix_ms);
  Task<store::model::NodeSession> current_session(std::string node_id, std::uint64_t expected_epoch,
                                                  std::optional<std::string> expected_session_id,
                                                  std::uint64_t now_unix_ms);
  Task<qel::dfs::ChunkObject> chunk(std::string chunk_id);
  Task<qel::dfs::PlacementRecord> placement(std::string chunk_id);
  Task<qel::dfs::CopyRecord> copy(std::string copy_id);
  Task<qel::dfs::ReplicationTask> replication_task(std::string task_id);

  // Saved outcomes of retried requests (absent when none is saved).
  Task<std::optional<OperationResult>> replayed_namespace_result(std::string caller_id,
                                                                 std::string operation_id,
                                                                 Digest digest,
                                                                 StoreOperation operation);
  Task<std::optional<InodeRecord>> replayed_namespace_inode(std::string caller_id,
                                                            std::string operation_id, Digest digest,
                                                            StoreOperation operation);
  Task<std::optional<CreateResult>> replayed_namespace_inode_and_lease(std::string caller_id,
                                                                       std::string operation_id,
                                                                       Digest digest,
                                                                       StoreOperation operation);
  Task<std::optional<InodeRecord>> replayed_inode(std::string caller_id, std::string operation_id,
                                                  StoreOperation operation);
  // The saved result under the key, checked for the kind of request only.
  Task<std::optional<OperationResult>> replayed_inode_raw(std::string caller_id,
                                                          std::string operation_id,
                                                          StoreOperation operation);

  // Mutation primitives.
  Task<InodeRecord> directory_for_mutation(std::string namespace_id, std::string parent_inode_id);
  Task<InodeRecord> ensure_namespace_root(std::string namespace_id);
  Task<InodeRecord> commit_inode_metadata_mutation(InodeRecord expected, InodeRecord next,
                                                   std::string caller_id, std::string operation_id,
                                                   StoreOperation operation);

  // Namespace operations.
  Task<CreateResult> create(CreateFileRequest request);
  Task<InodeRecord> mkdir(qel::dfs::MkdirRequest request);
  Task<InodeRecord> mknod(qel::dfs::MknodRequest request);
  Task<InodeRecord> symlink(qel::dfs::SymlinkRequest request);
  Task<RenameOutcome> rename(qel::dfs::RenameRequest request);
  Task<std::optional<InodeRecord>> lookup(std::string namespace_id, std::string parent_inode_id,
                                          Bytes name);
  Task<DirPage> read_dir_page(std::string namespace_id, std::string parent_inode_id,
                              Bytes after_name, std::uint32_t limit);
  Task<InodeRecord> unlink(qel::dfs::UnlinkRequest request);
  Task<InodeRecord> rmdir(qel::dfs::UnlinkRequest request);
  Task<InodeRecord> link(qel::dfs::LinkRequest request);
  Task<InodeRecord> set_inode_attributes(std::string caller_id, std::string operation_id,
                                         CallerContext caller, std::string inode_id,
                                         std::uint64_t expected_inode_revision,
                                         InodeAttributeUpdate update);
  Task<Bytes> read_link(std::string namespace_id, std::string inode_id);
  Task<Bytes> get_xattr(CallerContext caller, std::string inode_id, Bytes name);
  Task<std::vector<Bytes>> list_xattr(CallerContext caller, std::string inode_id);
  Task<InodeRecord> set_xattr(std::string caller_id, std::string operation_id, CallerContext caller,
                              std::string inode_id, std::uint64_t expected_inode_revision,
                              Bytes name, Bytes value, SetXattrMode mode);
  Task<InodeRecord> remove_xattr(std::string caller_id, std::string operation_id,
                                 CallerContext caller, std::string inode_id,
                                 std::uint64_t expected_inode_revision, Bytes name);
  Task<InodeRecord> bind_lazy_source(qel::dfs::lazy_source::BindLazySourceRequest request);

  // Write leases and the lock and write authority built on them.
  Task<WriteLease> acquire_write_lease(std::string caller_id, std::string owner_session_id,
                                       std::string operation_id, std::string inode_id,
                                       std::uint64_t lease_seconds);
  Task<bool> lazy_owner_session_replaced(InodeRecord inode, WriteLease lease, std::string caller_id,
                                         std::string owner_session_id);
  // The stored lease when `presented` is still the caller's current lease of
  // the inode (its expiry is taken from the store, not from `presented`).
  Task<WriteLease> validate_write_lease(std::string caller_id, std::string inode_id,
                                        WriteLease presented);
  Task<std::optional<WriteLease>> replayed_lease(std::string caller_id, std::string operation_id,
                                                 StoreOperation operation);
  Task<InodeAndLease> open_write(std::string caller_id, std::string owner_session_id,
                                 std::string operation_id, std::string inode_id,
                                 std::uint64_t lease_seconds);
  Task<WriteLease> renew_write_lease(std::string caller_id, std::string owner_session_id,
                                     std::string operation_id, WriteLease current,
                                     std::uint64_t lease_seconds);
  // `mode` is "write" or "lock"; "write" with 0 seconds only observes.
  Task<InodeAndLease> resolve_fresh_write_authority(std::string caller_id,
                                                    std::string owner_session_id,
                                                    std::string operation_id, std::string inode_id,
                                                    std::string mode, std::uint64_t lease_seconds);
  Task<InodeAndLease> resolve_lock_authority(std::string caller_id, std::string owner_session_id,
                                             std::string operation_id, std::string inode_id,
                                             std::uint64_t lease_seconds);
  Task<std::optional<WriteLease>> rebind_lazy_owner_for_peer(std::string caller_id,
                                                             std::string owner_session_id,
                                                             std::uint64_t lease_seconds,
                                                             InodeRecord inode, WriteLease stored);
  Task<InodeRecord> sync_inode_metadata(SyncInodeMetadata request);

  // Placement and replica-write grants.
  Task<PlacementSnapshot> placement_snapshot(std::string caller_id);
  Task<qel::dfs::ReplicaWriteGrant> validate_replica_write(
      qel::dfs::ValidateReplicaWriteRequest request);

  // File-version commit and the receipt checks it rests on.
  Task<InodeRecord> commit_file_version(std::string caller_id, qel::dfs::CommitFileVersion request);
  Task<std::vector<qel::dfs::CopyRecord>> validate_chunk_receipt(
      std::string writer_node_id, qel::dfs::ChunkReceipt receipt,
      qel::dfs::ReplicationConfig replication);
  [[nodiscard]] qel_error::Result<std::vector<qel::dfs::CopyRecord>>
  validate_external_chunk_receipt(const qel::dfs::ChunkReceipt& receipt,
                                  const qel::dfs::DfsDurabilityPolicy& policy) const;
  void push_receipt_mutations(store::txn::MetaTxn& txn,
                              const std::vector<qel::dfs::ChunkReceipt>& receipts,
                              const std::vector<std::vector<qel::dfs::CopyRecord>>& copies,
                              const qel::dfs::ReplicationConfig& replication) const;

  // Chunk restore of lazy files and read-cache copies.
  Task<std::monostate> restore_file_chunk(qel::dfs::RestoreFileChunk request);
  Task<qel::dfs::CopyRecord> publish_read_cache(qel::dfs::PublishReadCache request);
  Task<std::monostate> retire_read_cache(qel::dfs::RetireReadCache request);

  // Read authority.
  Task<ChunkSourcesAnswer> chunk_sources(ChunkSourcesRequest request);
  Task<std::vector<AuthorizedRead>> validate_read_grants(
      std::string receiver_node_id, std::uint64_t receiver_node_epoch, std::string peer_node_id,
      std::vector<qel::dfs::DfsReadValidation> validations);
  // External reads (external durability policy only).
  Task<std::vector<ExternalAuthorizedRead>> validate_external_read_grants(
      std::string caller_id, std::vector<qel::dfs::DfsReadValidation> validations);
  Task<CurrentExternalRead> authorize_current_external_read(AuthorizeCurrentExternalRead request);
  Task<ExternalVersionRead> authorize_external_version_read(AuthorizeExternalVersionRead request);
  [[nodiscard]] qel_error::Result<std::vector<ExternalAuthorizedRead>>
  validate_external_read_grants_in_view(const store::read_view::MetaReadView& view,
                                        std::string_view caller_id,
                                        const std::vector<qel::dfs::DfsReadValidation>& validations,
                                        std::uint64_t now_unix_ms) const;
  // What new grants for missing sources name, prepared once per request.
  struct MissingSourceContext {
    const store::read_view::MetaReadView* view = nullptr;
    std::string caller_id;
    std::string namespace_id;
    std::string file_version_id;
    std::string layout_root_id;
    const qel::dfs::LayoutRoot* layout = nullptr;
    store::model::NodeSession session;
  };
  [[nodiscard]] qel_error::Result<ExternalAuthorizedRead>
  resolve_missing_external_read_source_in_view(std::uint64_t now_unix_ms,
                                               const MissingSourceContext& context,
                                               const MissingReadSource& source) const;

  [[nodiscard]] qel_error::Result<qel::dfs::DigestBytes> read_grant_mac(
      const qel::dfs::DfsReadGrant& grant, const qel::dfs::CopyRecord& copy,
      const qel::dfs::ChunkObject& chunk, const std::vector<ReadInterval>& intervals) const;
  [[nodiscard]] qel_error::Result<std::string> read_grant_token(
      const qel::dfs::DfsReadGrant& grant, const qel::dfs::CopyRecord& copy,
      const qel::dfs::ChunkObject& chunk, const std::vector<ReadInterval>& intervals) const;

  const qel::dfs::ReplicaFailureConfig& replica_failure() const { return replica_failure_; }
  // Replaces the read-grant key (tests and benchmarks).
  void set_read_grant_key(std::shared_ptr<const ReadGrantKey> key) {
    read_grant_key_ = std::move(key);
  }

 private:
  // One attempt of a commit or sync: the inode, or none when the
  // transaction lost a race and nothing was saved under its key.
  Task<std::optional<InodeRecord>> commit_file_version_attempt(
      const std::string& caller_id, const qel::dfs::CommitFileVersion& request);
  Task<std::optional<InodeRecord>> sync_inode_metadata_attempt(const SyncInodeMetadata& request);
  Task<qel::dfs::ReplicaWriteGrant> validate_repair_replica_write(
      qel::dfs::ValidateReplicaWriteRequest request);

  Task<InodeRecord> remove_namespace_entry(qel::dfs::UnlinkRequest request, bool directory);
  Task<RenameOutcome> record_rename_noop(qel::dfs::Dentry source, InodeRecord inode,
                                         store::model::RequestKey key, Digest digest);
  Task<RenameOutcome> commit_rename(store::txn::MetaTxn txn, Digest digest);

  Task<std::monostate> initialize_durability_policy();
  Task<std::monostate> initialize_replica_failure_config();

  std::shared_ptr<store::MetaStore> store_;
  std::shared_ptr<const clock::Clock> clock_;
  qel::dfs::DfsDurabilityPolicy durability_policy_;
  qel::dfs::ReplicationConfig replication_;
  qel::dfs::ReplicaFailureConfig replica_failure_{qel::dfs::ReplicaFailurePolicy::Degrade, 1};
  std::shared_ptr<const ReadGrantKey> read_grant_key_ = std::make_shared<const ReadGrantKey>();
  std::uint64_t gc_grace_ms_ = 1000;
};

// The expiry of a lease granted now for `lease_seconds` (saturating); fails
// for 0 seconds.
[[nodiscard]] qel_error::Result<std::uint64_t> lease_expiry(const clock::Clock& clock,
                                                            std::uint64_t lease_seconds);

// The root directory of a namespace before its first mutation stores it.
InodeRecord implicit_root(std::string_view namespace_id);

}  // namespace qel::meta::dfs
