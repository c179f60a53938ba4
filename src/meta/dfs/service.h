#pragma once
// The metadata server's DFS service: one façade over the components that
// hold its domains, all sharing one context (the store handle and clock, the
// policies, the record readers and the replay lookups of retried requests):
//   namespace_ops   namespace operations and their mutation primitives
//   write_lease     write leases, lock and write authority, metadata sync
//   placement       placement snapshots and replica-write grants
//   commit          file-version commit and the receipt checks
//   read_auth       read authority, with its external part
//   restore         chunk restore of lazy files
//   read_cache      read-cache copies
// GC and repair are services of their own over the same context (gc/,
// repair/).
// One object per server, shared by every call without a lock: all
// persistent state lives in the store and an operation keeps nothing in
// memory after its call ends.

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
#include "src/meta/dfs/api/authority_records.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/dfs/context/context.h"
#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs {

namespace namespace_ops {
class NamespaceOps;
}
namespace write_lease {
class WriteLeases;
}
namespace placement {
class ReplicaPlacement;
}
namespace commit {
class FileCommit;
}
namespace read_auth {
class ReadAuthority;
class ExternalReadAuthority;
struct MissingSourceContext;
}  // namespace read_auth
namespace restore {
class ChunkRestore;
}
namespace read_cache {
class ReadCache;
}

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

  ~DfsService();
  DfsService(const DfsService&) = delete;
  DfsService& operator=(const DfsService&) = delete;

  // Set by the server start-up before serving.
  void set_replica_failure(qel::dfs::ReplicaFailureConfig config) {
    ctx_->set_replica_failure(config);
  }
  void set_gc_grace_ms(std::uint64_t ms) { ctx_->set_gc_grace_ms(ms); }
  std::uint64_t gc_grace_ms() const { return ctx_->gc_grace_ms(); }
  const std::shared_ptr<const ReadGrantKey>& read_grant_key() const {
    return ctx_->read_grant_key();
  }

  // The persisted cluster policies: written once, refused when the
  // configuration differs later.
  Task<std::monostate> initialize_replication_config();
  Task<qel::dfs::DfsDurabilityPolicy> current_durability_policy();
  Task<qel::dfs::ReplicationConfig> current_replication_config();

  store::MetaStore& store() const { return ctx_->store(); }
  const std::shared_ptr<const clock::Clock>& clock() const { return ctx_->clock(); }
  const qel::dfs::DfsDurabilityPolicy& durability_policy() const {
    return ctx_->durability_policy();
  }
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
  using MissingSourceContext = read_auth::MissingSourceContext;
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

  const qel::dfs::ReplicaFailureConfig& replica_failure() const { return ctx_->replica_failure(); }
  // The context the components share, for the services built beside this
  // one (GC, repair); the same object for the service's whole life.
  const std::shared_ptr<context::DfsContext>& context() const { return ctx_; }
  // Replaces the read-grant key (tests and benchmarks).
  void set_read_grant_key(std::shared_ptr<const ReadGrantKey> key) {
    ctx_->set_read_grant_key(std::move(key));
  }

 private:
  // Declared in the order they are built: a component refers only to the
  // context and to components declared before it, so that destruction
  // releases each before what it refers to.
  std::shared_ptr<context::DfsContext> ctx_;
  std::unique_ptr<namespace_ops::NamespaceOps> namespace_;
  std::unique_ptr<write_lease::WriteLeases> leases_;
  std::unique_ptr<placement::ReplicaPlacement> placement_;
  std::unique_ptr<commit::FileCommit> commit_;
  std::unique_ptr<read_auth::ReadAuthority> reads_;
  std::unique_ptr<read_auth::ExternalReadAuthority> external_reads_;
  std::unique_ptr<restore::ChunkRestore> restore_;
  std::unique_ptr<read_cache::ReadCache> read_cache_;
};

using context::lease_expiry;

}  // namespace qel::meta::dfs
