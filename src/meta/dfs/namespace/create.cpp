// File creation with its write lease, and the creation of directories,
// special nodes and symbolic links.

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/meta/dfs/access/access.h"
#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/namespace/namespace.h"
#include "src/meta/dfs/replay/replay.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
using namespace context;
using qel::dfs::Dentry;
using qel::dfs::DentryKey;
using qel::dfs::InodeId;

// Commits the name, the inode, the write lease and the open reference in one transaction, together
// with the parent update and the recorded outcome, so a file never appears without its lease. The
// loop repeats the commit only while the parent's own changes are what made it fail.
Task<CreateResult> namespace_ops::NamespaceOps::create(CreateFileRequest req) {
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
  QEL_CO_CHECK(require_id(req.caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(req.owner_session_id, "owner_session_id"));
  QEL_CO_CHECK(require_id(req.operation_id.view(), "operation_id"));
  QEL_CO_CHECK(require_id(req.namespace_id.view(), "namespace_id"));
  QEL_CO_CHECK(require_id(req.parent_inode_id.view(), "parent_inode_id"));
  // Asked before the name and the parent are looked at, so a repeated request gets its recorded
  // answer even if the parent has changed or gone since.
  QEL_CO_TRY(auto saved,
             co_await ctx_.replayed_namespace_inode_and_lease(req.caller_id, req.operation_id.str(),
                                                              digest, StoreOperation::DfsCreate));
  if (saved) co_return std::move(*saved);
  QEL_CO_CHECK(access::validate_name(req.name));

  InodeRecord inode;
  inode.namespace_id = req.namespace_id;
  // The id is derived from the caller and the operation, not drawn at random. Every attempt, and a
  // resend of the same request, therefore names the same inode and cannot leave two files behind.
  inode.inode_id = InodeId(replay::namespace_inode_id(req.caller_id, req.operation_id.view()));
  inode.kind = qel::dfs::InodeKind::File{};
  inode.attributes = req.attributes;
  inode.revision = 1;
  const DentryKey key{req.namespace_id, req.parent_inode_id, req.name};
  const Dentry dentry{key, inode.inode_id};

  // Computed once, ahead of the loop, so retries do not push the lease expiry further out.
  QEL_CO_TRY(const std::uint64_t expires, lease_expiry(*ctx_.clock(), req.lease_seconds));
  WriteLease lease{inode.inode_id, req.caller_id, req.owner_session_id, 1, expires};
  qel::dfs::gc::GcReference reference;
  reference.node_id = req.caller_id;
  reference.session_id = req.owner_session_id;
  // Operation "42" gives the reference "open:create-42". It is committed together with the inode,
  // so there is no moment at which the new file exists without the creator's reference to it.
  reference.reference_id = "open:create-" + req.operation_id.str();
  reference.inode_id = inode.inode_id;
  const MetaKey reference_key = store::model::entity_key(MetaEntity(reference));
  const MetaKey lease_key{store::model::key::DfsWriteLease{inode.inode_id}};

  QEL_CO_TRY(InodeRecord parent,
             co_await directory_for_mutation(req.namespace_id.str(), req.parent_inode_id.str()));
  // The transaction is built anew in each round because the commit consumes it and because its
  // parent part depends on the latest `parent`.
  for (int attempt = 0;; ++attempt) {
    auto t = begin_txn(req.caller_id, req.operation_id.view(), StoreOperation::DfsCreate);
    // The name must be free, and the derived inode, its lease and the reference must all be new;
    // otherwise the puts below could overwrite existing records.
    absent(t, MetaKey::dentry(key));
    absent(t, MetaKey::inode(inode.inode_id));
    absent(t, lease_key);
    absent(t, reference_key);
    // The delta is 0 because a directory's link count grows with its subdirectories, not with its
    // files.
    access::push_parent_namespace_change(t, &parent, 0, ctx_.now_unix_ms());
    put(t, MetaEntity(dentry));
    put(t, MetaEntity(inode));
    put(t, MetaEntity(lease));
    put(t, MetaEntity(reference));
    // Stored by the same commit as the changes, so a later replay finds an answer exactly when the
    // file was really created.
    record_outcome(t,
                   replay::namespace_result(
                       digest, OperationResult(store::txn::result::InodeWithLease{inode, lease})));
    auto committed = co_await ctx_.store().compare_and_commit(std::move(t));
    if (!committed) co_return std::unexpected(std::move(committed).error());
    QEL_CO_TRY(auto outcome, replay::validate_namespace_outcome(std::move(*committed), digest));
    auto result = replay::inode_and_lease_outcome(outcome, StoreOperation::DfsCreate);
    // Success leaves here too. Only a conflict goes on to the analysis below.
    if (result || result.error().code() != code::META_DFS_CONFLICT) co_return result;
    const Error lost = std::move(result).error();

    // A lost race: retry at once only when the parent merely drifted.
    QEL_CO_TRY(auto again,
               co_await ctx_.replayed_namespace_inode_and_lease(
                   req.caller_id, req.operation_id.str(), digest, StoreOperation::DfsCreate));
    // The race may have been lost to a duplicate of this very request, whose result is then the
    // right answer.
    if (again) co_return std::move(*again);
    store::MetaRead q1 = kind::DfsDentry{key};
    QEL_CO_TRY(auto e1, co_await ctx_.store().read(std::move(q1)));
    store::MetaRead q2 = kind::DfsInode{inode.inode_id.str()};
    QEL_CO_TRY(auto e2, co_await ctx_.store().read(std::move(q2)));
    store::MetaRead q3 = kind::DfsWriteLease{inode.inode_id.str()};
    QEL_CO_TRY(auto e3, co_await ctx_.store().read(std::move(q3)));
    // If the name, the inode or the lease now exists, another attempt would fail on the same
    // condition, so the original conflict is returned.
    if (e1.entity || e2.entity || e3.entity) co_return std::unexpected(lost);
    QEL_CO_TRY(InodeRecord fresh,
               co_await directory_for_mutation(req.namespace_id.str(), req.parent_inode_id.str()));
    // Compares the parent the failed transaction was built on with its present state; a difference
    // beyond tolerable drift ends the retry with the original conflict.
    if (!access::create_parent_retry_drift_only(parent, fresh)) co_return std::unexpected(lost);
    // `attempt` counts from 0 here. With a limit of 3, rounds 0, 1 and 2 commit, and the failure
    // of round 2 ends the loop.
    if (attempt + 1 >= kCreateAttempts) {
      co_return std::unexpected(
          conflict("DFS create parent changed repeatedly during bounded retry"));
    }
    parent = std::move(fresh);
  }
}

namespace {

// What Mkdir, Mknod and Symlink differ in.
struct MakeSpec {
  StoreOperation operation;
  qel::dfs::InodeKind kind;
  std::optional<Bytes> symlink_target;
  // Link count of the new inode. A directory starts at 2, for its name in the parent and its own
  // "." entry.
  std::uint32_t nlink = 1;
  // Change to the parent's link count; 1 for a new directory, whose ".." refers to the parent.
  std::int32_t parent_delta = 0;
  bool setgid_mode = false;  // the new directory inherits the parent's set-group-ID bit
  // True takes all three timestamps from the service clock, false copies them from the request.
  bool server_times = false;
  // Whether a lost race is tried again. When false, the outcome of the first commit is final.
  bool retry = false;
};

}  // namespace

// The shared body of Mkdir, Mknod and Symlink once the request is digested,
// replay is answered and the name (and target) is valid.
static Task<InodeRecord> make_node(namespace_ops::NamespaceOps& svc, const MakeSpec& spec,
                                   Digest digest, std::string caller_id, std::string operation_id,
                                   std::string namespace_id, std::string parent_inode_id,
                                   Bytes name, qel::dfs::InodeAttributes attributes,
                                   CallerContext caller);

// Mkdir, Mknod and Symlink: digest, identity checks, replay and the name,
// then the request's own spec (`spec_of` may refuse it) and the shared body.
template <class R, class SpecOf>
static Task<InodeRecord> make_requested_node(namespace_ops::NamespaceOps& svc, R req,
                                             StoreOperation operation, SpecOf spec_of) {
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
  QEL_CO_CHECK(require_namespace_request_ids(req));
  QEL_CO_CHECK(require_id(req.parent_inode_id.view(), "parent_inode_id"));
  QEL_CO_TRY(auto saved, co_await svc.ctx().replayed_namespace_inode(
                             req.caller_id, req.operation_id.str(), digest, operation));
  if (saved) co_return std::move(*saved);
  QEL_CO_CHECK(access::validate_name(req.name));
  // Runs after the replay lookup, so a request that already succeeded is answered without being
  // validated again.
  QEL_CO_TRY(const MakeSpec spec, spec_of(req));
  // `spec` goes by reference and lives in this coroutine's frame, which stays in place until the
  // awaited body ends. The strings go by value because parts of `req` are moved away in this call.
  co_return co_await make_node(svc, spec, digest, std::move(req.caller_id), req.operation_id.str(),
                               req.namespace_id.str(), req.parent_inode_id.str(),
                               std::move(req.name), req.attributes, std::move(req.caller));
}

Task<InodeRecord> namespace_ops::NamespaceOps::mkdir(qel::dfs::MkdirRequest req) {
  co_return co_await make_requested_node(
      *this, std::move(req), StoreOperation::DfsMkdir,
      [](const qel::dfs::MkdirRequest&) -> qel_error::Result<MakeSpec> {
        // The values are positional and must follow the field order of MakeSpec: link count 2,
        // parent delta 1, inherit set-group-ID, request timestamps, retry. A parent with 3 links
        // thus ends with 4.
        return MakeSpec{StoreOperation::DfsMkdir,
                        qel::dfs::InodeKind::Directory{},
                        std::nullopt,
                        2,
                        1,
                        true,
                        false,
                        true};
      });
}

Task<InodeRecord> namespace_ops::NamespaceOps::mknod(qel::dfs::MknodRequest req) {
  co_return co_await make_requested_node(
      *this, std::move(req), StoreOperation::DfsMknod,
      [](const qel::dfs::MknodRequest& r) -> qel_error::Result<MakeSpec> {
        // Link count 1 and no change to the parent's. This is the one spec that uses server times,
        // so the timestamps in the request are ignored.
        return MakeSpec{StoreOperation::DfsMknod,
                        qel::dfs::InodeKind::Special{r.kind},
                        std::nullopt,
                        1,
                        0,
                        false,
                        true,
                        false};
      });
}

Task<InodeRecord> namespace_ops::NamespaceOps::symlink(qel::dfs::SymlinkRequest req) {
  co_return co_await make_requested_node(
      *this, std::move(req), StoreOperation::DfsSymlink,
      [](const qel::dfs::SymlinkRequest& r) -> qel_error::Result<MakeSpec> {
        // The shared body copies the target into the inode without looking at it, so an invalid
        // one has to be refused here.
        if (auto s = access::validate_symlink_target(r.target); !s) {
          return std::unexpected(std::move(s).error());
        }
        return MakeSpec{StoreOperation::DfsSymlink,
                        qel::dfs::InodeKind::Symlink{},
                        r.target,
                        1,
                        0,
                        false,
                        false,
                        false};
      });
}

static Task<InodeRecord> make_node(namespace_ops::NamespaceOps& svc, const MakeSpec& spec,
                                   Digest digest, std::string caller_id, std::string operation_id,
                                   std::string namespace_id, std::string parent_inode_id,
                                   Bytes name, qel::dfs::InodeAttributes attributes,
                                   CallerContext caller) {
  // Fixed outside the loop, so each attempt tries to create the same inode.
  const InodeId inode_id(replay::namespace_inode_id(caller_id, operation_id));
  const DentryKey key{qel::dfs::NamespaceId(namespace_id), InodeId(parent_inode_id), name};
  for (int attempt = 1;; ++attempt) {
    // The parent is read and the access check repeated in each round, since its mode, owner or
    // group may have changed between attempts.
    QEL_CO_TRY(InodeRecord parent,
               co_await svc.directory_for_mutation(namespace_id, parent_inode_id));
    QEL_CO_CHECK(access::ensure_directory_create_access(caller, parent));
    if (const auto* special = spec.kind.special()) {
      // Stays null for special nodes other than block and character devices, which then skip both
      // checks below.
      const std::uint64_t* rdev = nullptr;
      if (const auto* b = std::get_if<qel::dfs::SpecialNode::BlockDevice>(&special->value)) {
        rdev = &b->rdev;
      } else if (const auto* c = std::get_if<qel::dfs::SpecialNode::CharDevice>(&special->value)) {
        rdev = &c->rdev;
      }
      if (rdev != nullptr && caller.uid != 0) {
        co_return std::unexpected(
            operation_not_permitted("DFS device inode creation requires a privileged caller"));
      }
      // 4294967295 is still accepted and 4294967296 is refused. An unprivileged caller never gets
      // this far with a device, having been turned away above.
      if (rdev != nullptr && *rdev > UINT32_MAX) {
        co_return std::unexpected(
            invalid("DFS device number exceeds the FUSE representable range"));
      }
    }
    const bool setgid_parent = (parent.attributes.mode & 02000) != 0;
    InodeRecord inode;
    inode.namespace_id = qel::dfs::NamespaceId(namespace_id);
    inode.inode_id = inode_id;
    inode.kind = spec.kind;
    inode.symlink_target = spec.symlink_target;
    // Under a parent with mode 02775, a requested 0755 becomes 02755 for mkdir but stays 0755 for
    // mknod and symlink.
    inode.attributes.mode = attributes.mode | (spec.setgid_mode && setgid_parent ? 02000 : 0);
    inode.attributes.uid = caller.uid;
    // The group is inherited from a set-group-ID parent for every kind of node, unlike the bit
    // itself, which only directories take over.
    inode.attributes.gid = setgid_parent ? parent.attributes.gid : caller.gid;
    inode.attributes.nlink = spec.nlink;
    if (spec.server_times) {
      const std::uint64_t now = svc.ctx().now_unix_ms();
      inode.attributes.atime_unix_ms = inode.attributes.mtime_unix_ms =
          inode.attributes.ctime_unix_ms = now;
    } else {
      inode.attributes.atime_unix_ms = attributes.atime_unix_ms;
      inode.attributes.mtime_unix_ms = attributes.mtime_unix_ms;
      inode.attributes.ctime_unix_ms = attributes.ctime_unix_ms;
    }
    inode.revision = 1;

    auto t = begin_txn(caller_id, operation_id, spec.operation);
    absent(t, MetaKey::dentry(key));
    absent(t, MetaKey::inode(inode_id));
    access::push_parent_namespace_change(t, &parent, spec.parent_delta, svc.ctx().now_unix_ms());
    put(t, MetaEntity(Dentry{key, inode_id}));
    put(t, MetaEntity(inode));
    record_outcome(t, replay::namespace_result(digest, inode_result(inode)));
    auto committed = co_await svc.ctx().store().compare_and_commit(std::move(t));
    if (!committed) co_return std::unexpected(std::move(committed).error());
    QEL_CO_TRY(auto outcome, replay::validate_namespace_outcome(std::move(*committed), digest));
    // Only mkdir sets `retry`; for the other two a lost race falls through and is reported by
    // `inode_outcome`.
    if (spec.retry && replay::lost_race(outcome)) {
      store::MetaRead query = kind::DfsDentry{key};
      QEL_CO_TRY(auto entry, co_await svc.ctx().store().read(std::move(query)));
      if (entry.entity) {
        // The entry may stem from a duplicate of this request that won the race, so the recorded
        // result is looked up before the name is reported as taken.
        QEL_CO_TRY(auto saved, co_await svc.ctx().replayed_namespace_inode(caller_id, operation_id,
                                                                           digest, spec.operation));
        if (saved) co_return std::move(*saved);
        co_return std::unexpected(already_exists("DFS mkdir target already exists"));
      }
      co_await yield_once();
      // `attempt` counts from 1 here, so at most kMkdirAttempts commits are made.
      if (attempt >= kMkdirAttempts) {
        co_return std::unexpected(
            namespace_retry("DFS namespace changed repeatedly during bounded mkdir retry"));
      }
      continue;
    }
    co_return replay::inode_outcome(outcome, spec.operation);
  }
}

}  // namespace qel::meta::dfs
