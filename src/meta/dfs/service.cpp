// The DFS service's façade: it builds the context and the components and
// hands each call to the component of its domain.

#include "src/meta/dfs/service.h"

#include "src/meta/dfs/commit/commit.h"
#include "src/meta/dfs/namespace/namespace.h"
#include "src/meta/dfs/placement/placement.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/dfs/read_cache/read_cache.h"
#include "src/meta/dfs/restore/restore.h"
#include "src/meta/dfs/write_lease/write_lease.h"

namespace qel::meta::dfs {

// Wires the components together once and then forwards each call to the context or a component.
// Members are initialised in the header's declaration order, so the context exists before what
// refers to it, commit finds leases and placement ready, external reads find plain reads, and
// restore finds leases and commit. These references bind to heap objects, whose addresses stay
// fixed. The forwarding methods are plain functions, not coroutines: they hand back the
// component's task as it is, and move their by-value arguments on because their own parameters may
// end before the task does.
DfsService::DfsService(std::shared_ptr<store::MetaStore> store,
                       std::shared_ptr<const clock::Clock> clock)
    : ctx_(std::make_shared<context::DfsContext>(std::move(store), std::move(clock))),
      namespace_(std::make_unique<namespace_ops::NamespaceOps>(*ctx_)),
      leases_(std::make_unique<write_lease::WriteLeases>(*ctx_)),
      placement_(std::make_unique<placement::ReplicaPlacement>(*ctx_)),
      commit_(std::make_unique<commit::FileCommit>(*ctx_, *leases_, *placement_)),
      reads_(std::make_unique<read_auth::ReadAuthority>(*ctx_)),
      external_reads_(std::make_unique<read_auth::ExternalReadAuthority>(*ctx_, *reads_)),
      restore_(std::make_unique<restore::ChunkRestore>(*ctx_, *leases_, *commit_)),
      read_cache_(std::make_unique<read_cache::ReadCache>(*ctx_)) {}

// Defaulted here rather than in the header because the header only forward-declares the component
// classes, and a unique_ptr needs the complete type to delete its object. Members go in reverse
// order, so restore is released before commit, and commit before placement and leases.
DfsService::~DfsService() = default;

// Builds the service with its built-in policies first and then overwrites them in the shared
// context. The components already exist by then, but they were given a reference to that same
// context object, so no component has to be rebuilt. The service must not be handed to other
// callers before the last setter has run, as nothing here locks the context.
std::shared_ptr<DfsService> DfsService::with_durability_policy(
    std::shared_ptr<store::MetaStore> store, std::shared_ptr<const clock::Clock> clock,
    qel::dfs::ReplicationConfig replication, qel::dfs::DfsDurabilityPolicy durability_policy,
    std::string_view random_source) {
  // Uses the public two-argument constructor, so at this point the service still has the built-in
  // policies and no read-grant key.
  auto service = std::make_shared<DfsService>(std::move(store), std::move(clock));
  // The key is held by shared pointer to const: a later replacement swaps the pointer and leaves
  // the key object itself unchanged for whoever still holds it.
  service->ctx_->set_read_grant_key(
      std::make_shared<const ReadGrantKey>(context::draw_read_grant_key(random_source)));
  service->ctx_->set_replication(replication);
  // The policy is moved because this is its last use; the parameter must not be read after this
  // line.
  service->ctx_->set_durability_policy(std::move(durability_policy));
  return service;
}

// Takes no configuration of its own: the values come from the context, so the replication and
// durability setters must have run before this call. The monostate result carries no data, only
// that the task succeeded.
Task<std::monostate> DfsService::initialize_replication_config() {
  return ctx_->initialize_replication_config();
}

// Answers through a task, unlike durability_policy() in the header, which returns the value held
// in the context at once. Code that needs the persisted cluster policy must wait for this one.
Task<qel::dfs::DfsDurabilityPolicy> DfsService::current_durability_policy() {
  return ctx_->current_durability_policy();
}

// Receipt checks take the replication configuration as an argument, so a caller can read it once
// here and pass the same value to each step of one commit.
Task<qel::dfs::ReplicationConfig> DfsService::current_replication_config() {
  return ctx_->current_replication_config();
}

// Plain synchronous call. The session readers and the in-view grant checks take the time as an
// argument, so one reading taken here can serve several checks of a request and they cannot
// disagree about the instant.
std::uint64_t DfsService::now_unix_ms() const { return ctx_->now_unix_ms(); }

Task<InodeRecord> DfsService::get_inode(std::string inode_id) {
  return ctx_->get_inode(std::move(inode_id));
}

Task<SharedFileVersion> DfsService::get_shared_file_version(std::string version_id) {
  return ctx_->get_shared_file_version(std::move(version_id));
}

// Judges the session at the time the caller passes, not at a time read here. It takes no expected
// epoch or session id, so a caller that must hold a node to a particular session needs
// current_session instead.
Task<store::model::NodeSession> DfsService::current_live_session(std::string node_id,
                                                                 std::uint64_t now_unix_ms) {
  return ctx_->current_live_session(std::move(node_id), now_unix_ms);
}

// The stricter reader: the caller must name the epoch it expects, while the session id is optional
// and an absent one is passed on as absent, not as an empty string.
Task<store::model::NodeSession> DfsService::current_session(
    std::string node_id, std::uint64_t expected_epoch,
    std::optional<std::string> expected_session_id, std::uint64_t now_unix_ms) {
  return ctx_->current_session(std::move(node_id), expected_epoch, std::move(expected_session_id),
                               now_unix_ms);
}

Task<qel::dfs::ChunkObject> DfsService::chunk(std::string chunk_id) {
  return ctx_->chunk(std::move(chunk_id));
}

Task<qel::dfs::PlacementRecord> DfsService::placement(std::string chunk_id) {
  return ctx_->placement(std::move(chunk_id));
}

Task<qel::dfs::CopyRecord> DfsService::copy(std::string copy_id) {
  return ctx_->copy(std::move(copy_id));
}

Task<qel::dfs::ReplicationTask> DfsService::replication_task(std::string task_id) {
  return ctx_->replication_task(std::move(task_id));
}

// An empty optional means that no outcome is saved and the operation may still have to run, which
// is different from a failed task. The caller and operation ids identify the request, and the
// digest and operation kind go along so that the saved outcome can be judged against them.
Task<std::optional<OperationResult>> DfsService::replayed_namespace_result(
    std::string caller_id, std::string operation_id, Digest digest, StoreOperation operation) {
  return ctx_->replayed_namespace_result(std::move(caller_id), std::move(operation_id),
                                         std::move(digest), operation);
}

Task<std::optional<InodeRecord>> DfsService::replayed_namespace_inode(std::string caller_id,
                                                                      std::string operation_id,
                                                                      Digest digest,
                                                                      StoreOperation operation) {
  return ctx_->replayed_namespace_inode(std::move(caller_id), std::move(operation_id),
                                        std::move(digest), operation);
}

// Serves requests such as create, whose answer is a CreateResult and not a bare inode, so a retry
// gets back the same type that the first call returned.
Task<std::optional<CreateResult>> DfsService::replayed_namespace_inode_and_lease(
    std::string caller_id, std::string operation_id, Digest digest, StoreOperation operation) {
  return ctx_->replayed_namespace_inode_and_lease(std::move(caller_id), std::move(operation_id),
                                                  std::move(digest), operation);
}

// Unlike replayed_namespace_inode, this takes no digest. The caller therefore gets no check here
// that the retried request has the same content as the first one, only a lookup by ids and
// operation kind.
Task<std::optional<InodeRecord>> DfsService::replayed_inode(std::string caller_id,
                                                            std::string operation_id,
                                                            StoreOperation operation) {
  return ctx_->replayed_inode(std::move(caller_id), std::move(operation_id), operation);
}

// Returns the whole saved OperationResult instead of an inode, so the caller has to pick out and
// check the variant it expects.
Task<std::optional<OperationResult>> DfsService::replayed_inode_raw(std::string caller_id,
                                                                    std::string operation_id,
                                                                    StoreOperation operation) {
  return ctx_->replayed_inode_raw(std::move(caller_id), std::move(operation_id), operation);
}

Task<InodeRecord> DfsService::directory_for_mutation(std::string namespace_id,
                                                     std::string parent_inode_id) {
  return namespace_->directory_for_mutation(std::move(namespace_id), std::move(parent_inode_id));
}

Task<InodeRecord> DfsService::ensure_namespace_root(std::string namespace_id) {
  return namespace_->ensure_namespace_root(std::move(namespace_id));
}

// Takes both the inode as the caller read it and the inode it wants stored. The two have the same
// type, so swapping them still compiles; `expected` comes first.
Task<InodeRecord> DfsService::commit_inode_metadata_mutation(InodeRecord expected, InodeRecord next,
                                                             std::string caller_id,
                                                             std::string operation_id,
                                                             StoreOperation operation) {
  return namespace_->commit_inode_metadata_mutation(std::move(expected), std::move(next),
                                                    std::move(caller_id), std::move(operation_id),
                                                    operation);
}

Task<CreateResult> DfsService::create(CreateFileRequest request) {
  return namespace_->create(std::move(request));
}

Task<InodeRecord> DfsService::mkdir(qel::dfs::MkdirRequest request) {
  return namespace_->mkdir(std::move(request));
}

Task<InodeRecord> DfsService::mknod(qel::dfs::MknodRequest request) {
  return namespace_->mknod(std::move(request));
}

Task<InodeRecord> DfsService::symlink(qel::dfs::SymlinkRequest request) {
  return namespace_->symlink(std::move(request));
}

Task<RenameOutcome> DfsService::rename(qel::dfs::RenameRequest request) {
  return namespace_->rename(std::move(request));
}

// A missing name can be reported as an empty optional, so callers must test the result before
// using it and must not treat absence as a failed task. The name is raw bytes, not text.
Task<std::optional<InodeRecord>> DfsService::lookup(std::string namespace_id,
                                                    std::string parent_inode_id, Bytes name) {
  return namespace_->lookup(std::move(namespace_id), std::move(parent_inode_id), std::move(name));
}

// The position in the listing is a name passed by the caller, not a cursor kept in the service, so
// pages can be fetched by separate calls without any state here. The limit is forwarded unchecked.
Task<DirPage> DfsService::read_dir_page(std::string namespace_id, std::string parent_inode_id,
                                        Bytes after_name, std::uint32_t limit) {
  return namespace_->read_dir_page(std::move(namespace_id), std::move(parent_inode_id),
                                   std::move(after_name), limit);
}

// Shares its request type with rmdir, so the request does not say which removal is meant; the
// choice of method does.
Task<InodeRecord> DfsService::unlink(qel::dfs::UnlinkRequest request) {
  return namespace_->unlink(std::move(request));
}

// Must keep calling the component's rmdir: forwarding to unlink would compile just as well, since
// both take an UnlinkRequest and return an inode.
Task<InodeRecord> DfsService::rmdir(qel::dfs::UnlinkRequest request) {
  return namespace_->rmdir(std::move(request));
}

Task<InodeRecord> DfsService::link(qel::dfs::LinkRequest request) {
  return namespace_->link(std::move(request));
}

// Carries two forms of identity: caller_id, which with operation_id is the pair the replay lookups
// take, and the CallerContext of the acting user. The expected revision ties the change to the
// inode state the caller has read, so the caller needs that revision before it can call.
Task<InodeRecord> DfsService::set_inode_attributes(std::string caller_id, std::string operation_id,
                                                   CallerContext caller, std::string inode_id,
                                                   std::uint64_t expected_inode_revision,
                                                   InodeAttributeUpdate update) {
  return namespace_->set_inode_attributes(std::move(caller_id), std::move(operation_id),
                                          std::move(caller), std::move(inode_id),
                                          expected_inode_revision, std::move(update));
}

Task<Bytes> DfsService::read_link(std::string namespace_id, std::string inode_id) {
  return namespace_->read_link(std::move(namespace_id), std::move(inode_id));
}

// Takes a CallerContext, which read_link does not, so extended attribute reads know on whose
// behalf they are made. There is no operation id, as a read has no outcome to replay.
Task<Bytes> DfsService::get_xattr(CallerContext caller, std::string inode_id, Bytes name) {
  return namespace_->get_xattr(std::move(caller), std::move(inode_id), std::move(name));
}

Task<std::vector<Bytes>> DfsService::list_xattr(CallerContext caller, std::string inode_id) {
  return namespace_->list_xattr(std::move(caller), std::move(inode_id));
}

// Name and value are both Bytes and stand side by side, so a swap would compile; the name comes
// first, as in remove_xattr.
Task<InodeRecord> DfsService::set_xattr(std::string caller_id, std::string operation_id,
                                        CallerContext caller, std::string inode_id,
                                        std::uint64_t expected_inode_revision, Bytes name,
                                        Bytes value, SetXattrMode mode) {
  return namespace_->set_xattr(std::move(caller_id), std::move(operation_id), std::move(caller),
                               std::move(inode_id), expected_inode_revision, std::move(name),
                               std::move(value), mode);
}

Task<InodeRecord> DfsService::remove_xattr(std::string caller_id, std::string operation_id,
                                           CallerContext caller, std::string inode_id,
                                           std::uint64_t expected_inode_revision, Bytes name) {
  return namespace_->remove_xattr(std::move(caller_id), std::move(operation_id), std::move(caller),
                                  std::move(inode_id), expected_inode_revision, std::move(name));
}

Task<InodeRecord> DfsService::bind_lazy_source(
    qel::dfs::lazy_source::BindLazySourceRequest request) {
  return namespace_->bind_lazy_source(std::move(request));
}

// Four strings in a row have the same type, so the compiler cannot catch a wrong order: caller,
// owner session, operation, inode. The other lease methods that take all four keep this order.
Task<WriteLease> DfsService::acquire_write_lease(std::string caller_id,
                                                 std::string owner_session_id,
                                                 std::string operation_id, std::string inode_id,
                                                 std::uint64_t lease_seconds) {
  return leases_->acquire_write_lease(std::move(caller_id), std::move(owner_session_id),
                                      std::move(operation_id), std::move(inode_id), lease_seconds);
}

// Here the records come first and the ids last, the reverse of the neighbouring lease methods. The
// boolean is the answer to the question, while a failure travels in the task.
Task<bool> DfsService::lazy_owner_session_replaced(InodeRecord inode, WriteLease lease,
                                                   std::string caller_id,
                                                   std::string owner_session_id) {
  return leases_->lazy_owner_session_replaced(std::move(inode), std::move(lease),
                                              std::move(caller_id), std::move(owner_session_id));
}

// The presented lease is moved away, so the caller should continue with the returned one, which
// carries the stored expiry. For example, a presented expiry of 5000 against a stored 9000 yields
// 9000.
Task<WriteLease> DfsService::validate_write_lease(std::string caller_id, std::string inode_id,
                                                  WriteLease presented) {
  return leases_->validate_write_lease(std::move(caller_id), std::move(inode_id),
                                       std::move(presented));
}

Task<std::optional<WriteLease>> DfsService::replayed_lease(std::string caller_id,
                                                           std::string operation_id,
                                                           StoreOperation operation) {
  return leases_->replayed_lease(std::move(caller_id), std::move(operation_id), operation);
}

// Returns the inode together with the lease, so the caller does not need a separate get_inode,
// which could see a later state than the one the lease was given for.
Task<InodeAndLease> DfsService::open_write(std::string caller_id, std::string owner_session_id,
                                           std::string operation_id, std::string inode_id,
                                           std::uint64_t lease_seconds) {
  return leases_->open_write(std::move(caller_id), std::move(owner_session_id),
                             std::move(operation_id), std::move(inode_id), lease_seconds);
}

// Takes the whole current lease rather than an inode id, so the caller must still hold the lease
// value it was last given.
Task<WriteLease> DfsService::renew_write_lease(std::string caller_id, std::string owner_session_id,
                                               std::string operation_id, WriteLease current,
                                               std::uint64_t lease_seconds) {
  return leases_->renew_write_lease(std::move(caller_id), std::move(owner_session_id),
                                    std::move(operation_id), std::move(current), lease_seconds);
}

// The mode travels as text and is not checked here, nor is a lease of zero seconds, which has a
// meaning of its own for "write". Both must reach the component unchanged.
Task<InodeAndLease> DfsService::resolve_fresh_write_authority(
    std::string caller_id, std::string owner_session_id, std::string operation_id,
    std::string inode_id, std::string mode, std::uint64_t lease_seconds) {
  return leases_->resolve_fresh_write_authority(std::move(caller_id), std::move(owner_session_id),
                                                std::move(operation_id), std::move(inode_id),
                                                std::move(mode), lease_seconds);
}

Task<InodeAndLease> DfsService::resolve_lock_authority(std::string caller_id,
                                                       std::string owner_session_id,
                                                       std::string operation_id,
                                                       std::string inode_id,
                                                       std::uint64_t lease_seconds) {
  return leases_->resolve_lock_authority(std::move(caller_id), std::move(owner_session_id),
                                         std::move(operation_id), std::move(inode_id),
                                         lease_seconds);
}

// The lease length stands before the two records here, not at the end as in the other lease
// methods. An empty optional is a regular answer and must be told apart from a failed task.
Task<std::optional<WriteLease>> DfsService::rebind_lazy_owner_for_peer(std::string caller_id,
                                                                       std::string owner_session_id,
                                                                       std::uint64_t lease_seconds,
                                                                       InodeRecord inode,
                                                                       WriteLease stored) {
  return leases_->rebind_lazy_owner_for_peer(std::move(caller_id), std::move(owner_session_id),
                                             lease_seconds, std::move(inode), std::move(stored));
}

Task<InodeRecord> DfsService::sync_inode_metadata(SyncInodeMetadata request) {
  return leases_->sync_inode_metadata(std::move(request));
}

Task<PlacementSnapshot> DfsService::placement_snapshot(std::string caller_id) {
  return placement_->placement_snapshot(std::move(caller_id));
}

Task<qel::dfs::ReplicaWriteGrant> DfsService::validate_replica_write(
    qel::dfs::ValidateReplicaWriteRequest request) {
  return placement_->validate_replica_write(std::move(request));
}

// The caller's identity is a separate argument and not taken from the request at this level, so
// whoever calls this must supply the id it has established for the caller.
Task<InodeRecord> DfsService::commit_file_version(std::string caller_id,
                                                  qel::dfs::CommitFileVersion request) {
  return commit_->commit_file_version(std::move(caller_id), std::move(request));
}

// Handles one receipt and returns its copy records. For a version with several receipts, call it
// once per receipt and keep the results in the same order for push_receipt_mutations.
Task<std::vector<qel::dfs::CopyRecord>> DfsService::validate_chunk_receipt(
    std::string writer_node_id, qel::dfs::ChunkReceipt receipt,
    qel::dfs::ReplicationConfig replication) {
  return commit_->validate_chunk_receipt(std::move(writer_node_id), std::move(receipt),
                                         std::move(replication));
}

// Works synchronously from the receipt and the policy alone, which is why it can take references
// and return a Result instead of a task. It takes no writer node, unlike validate_chunk_receipt.
qel_error::Result<std::vector<qel::dfs::CopyRecord>> DfsService::validate_external_chunk_receipt(
    const qel::dfs::ChunkReceipt& receipt, const qel::dfs::DfsDurabilityPolicy& policy) const {
  return commit_->validate_external_chunk_receipt(receipt, policy);
}

// Works on a transaction that the caller owns and returns nothing, so it cannot report a bad
// receipt: validation has to come first. `copies` holds one inner list per receipt; two receipts
// with three copies each give an outer size of 2 and inner sizes of 3.
void DfsService::push_receipt_mutations(
    store::txn::MetaTxn& txn, const std::vector<qel::dfs::ChunkReceipt>& receipts,
    const std::vector<std::vector<qel::dfs::CopyRecord>>& copies,
    const qel::dfs::ReplicationConfig& replication) const {
  commit_->push_receipt_mutations(txn, receipts, copies, replication);
}

// The component behind this was built with the lease and commit components, so a change to either
// of them can also affect restores.
Task<std::monostate> DfsService::restore_file_chunk(qel::dfs::RestoreFileChunk request) {
  return restore_->restore_file_chunk(std::move(request));
}

Task<qel::dfs::CopyRecord> DfsService::publish_read_cache(qel::dfs::PublishReadCache request) {
  return read_cache_->publish_read_cache(std::move(request));
}

Task<std::monostate> DfsService::retire_read_cache(qel::dfs::RetireReadCache request) {
  return read_cache_->retire_read_cache(std::move(request));
}

Task<ChunkSourcesAnswer> DfsService::chunk_sources(ChunkSourcesRequest request) {
  return reads_->chunk_sources(std::move(request));
}

// Receiver and peer are both node ids given as strings, and the epoch belongs to the receiver, the
// first of them. Several validations go in one call, and the whole list is moved into the task.
Task<std::vector<AuthorizedRead>> DfsService::validate_read_grants(
    std::string receiver_node_id, std::uint64_t receiver_node_epoch, std::string peer_node_id,
    std::vector<qel::dfs::DfsReadValidation> validations) {
  return reads_->validate_read_grants(std::move(receiver_node_id), receiver_node_epoch,
                                      std::move(peer_node_id), std::move(validations));
}

// Goes to the external component, which itself holds a reference to the plain read component. Only
// the caller's id identifies the requester here; there is no receiver node or epoch as in
// validate_read_grants.
Task<std::vector<ExternalAuthorizedRead>> DfsService::validate_external_read_grants(
    std::string caller_id, std::vector<qel::dfs::DfsReadValidation> validations) {
  return external_reads_->validate_external_read_grants(std::move(caller_id),
                                                        std::move(validations));
}

Task<CurrentExternalRead> DfsService::authorize_current_external_read(
    AuthorizeCurrentExternalRead request) {
  return external_reads_->authorize_current_external_read(std::move(request));
}

Task<ExternalVersionRead> DfsService::authorize_external_version_read(
    AuthorizeExternalVersionRead request) {
  return external_reads_->authorize_external_version_read(std::move(request));
}

// Synchronous counterpart for a caller that already holds a read view. View and time are both
// supplied, so all validations of the list can be judged against one state and one instant. The
// references and the string view need to live only until the call returns.
qel_error::Result<std::vector<ExternalAuthorizedRead>>
DfsService::validate_external_read_grants_in_view(
    const store::read_view::MetaReadView& view, std::string_view caller_id,
    const std::vector<qel::dfs::DfsReadValidation>& validations, std::uint64_t now_unix_ms) const {
  return external_reads_->validate_external_read_grants_in_view(view, caller_id, validations,
                                                                now_unix_ms);
}

// Resolves one source per call, while the context is passed by const reference and can be reused
// for each further source of the same request. Pass the same time for all of them to keep their
// answers consistent.
qel_error::Result<ExternalAuthorizedRead> DfsService::resolve_missing_external_read_source_in_view(
    std::uint64_t now_unix_ms, const MissingSourceContext& context,
    const MissingReadSource& source) const {
  return external_reads_->resolve_missing_external_read_source_in_view(now_unix_ms, context,
                                                                       source);
}

// Errors come back in the Result. A service built by the plain constructor has no read-grant key
// until set_read_grant_key is called, whereas with_durability_policy sets one before returning the
// service.
qel_error::Result<qel::dfs::DigestBytes> DfsService::read_grant_mac(
    const qel::dfs::DfsReadGrant& grant, const qel::dfs::CopyRecord& copy,
    const qel::dfs::ChunkObject& chunk, const std::vector<ReadInterval>& intervals) const {
  return reads_->read_grant_mac(grant, copy, chunk, intervals);
}

// Takes the same four inputs as read_grant_mac, so grant, copy, chunk and intervals must describe
// the same read in both calls if their results are to belong together.
qel_error::Result<std::string> DfsService::read_grant_token(
    const qel::dfs::DfsReadGrant& grant, const qel::dfs::CopyRecord& copy,
    const qel::dfs::ChunkObject& chunk, const std::vector<ReadInterval>& intervals) const {
  return reads_->read_grant_token(grant, copy, chunk, intervals);
}

}  // namespace qel::meta::dfs
