// Rename, removal and hard links: the operations that move, drop or add
// names of existing inodes.

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/meta/dfs/access/access.h"
#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/namespace/namespace.h"
#include "src/meta/dfs/replay/replay.h"

namespace qel::meta::dfs {

using namespace context;
using qel::dfs::Dentry;
using qel::dfs::DentryKey;
using qel::dfs::InodeId;

// Last step of both the real rename and the no-op. Rename has no retry loop, so a lost race
// reaches the caller as the error drawn from the outcome.
Task<RenameOutcome> namespace_ops::NamespaceOps::commit_rename(store::txn::MetaTxn t,
                                                               Digest digest) {
  auto committed = co_await ctx_.store().compare_and_commit(std::move(t));
  if (!committed) co_return std::unexpected(std::move(committed).error());
  QEL_CO_TRY(auto outcome, replay::validate_namespace_outcome(std::move(*committed), digest));
  co_return replay::rename_outcome(outcome, StoreOperation::DfsRename);
}

// Answers a rename that changes nothing. It still commits a transaction, so that the outcome is
// recorded and a replay of the request gets the same answer.
Task<RenameOutcome> namespace_ops::NamespaceOps::record_rename_noop(Dentry source,
                                                                    InodeRecord inode,
                                                                    store::model::RequestKey key,
                                                                    Digest digest) {
  // Takes a copy of the inode, which has to happen before the record is moved into the condition
  // below.
  RenameOutcome result{inode, std::nullopt};
  auto t = begin_txn(key.caller_id, key.request_id, StoreOperation::DfsRename);
  // The two conditions make the commit fail if the source name or its inode changed after being
  // read, so the recorded answer holds at the moment it is recorded.
  equals(t, MetaEntity(std::move(source)));
  equals(t, MetaEntity(std::move(inode)));
  record_outcome(t, replay::namespace_result(
                        digest, OperationResult(store::txn::result::Rename{std::move(result)})));
  co_return co_await commit_rename(std::move(t), digest);
}

// Works in three stages: replay and access checks, then decisions on one view of the store, then a
// single transaction that repeats those decisions as conditions. The view may be outdated by the
// time of the commit, so a check that matters for correctness needs a matching condition in the
// transaction.
Task<RenameOutcome> namespace_ops::NamespaceOps::rename(qel::dfs::RenameRequest req) {
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
  QEL_CO_CHECK(require_namespace_request_ids(req));
  QEL_CO_CHECK(require_id(req.old_parent_inode_id.view(), "old_parent_inode_id"));
  QEL_CO_CHECK(require_id(req.new_parent_inode_id.view(), "new_parent_inode_id"));
  QEL_CO_TRY(auto saved,
             co_await ctx_.replayed_namespace_result(req.caller_id, req.operation_id.str(), digest,
                                                     StoreOperation::DfsRename));
  if (saved) {
    // Rename uses the general replay lookup because its result holds up to two inodes, so the kind
    // of the saved result has to be checked here.
    const auto* r = std::get_if<store::txn::result::Rename>(&saved->value);
    if (r == nullptr) {
      co_return std::unexpected(invalid("DFS namespace replay returned the wrong result"));
    }
    co_return r->outcome;
  }
  QEL_CO_CHECK(access::validate_name(req.old_name));
  QEL_CO_CHECK(access::validate_name(req.new_name));

  const std::string ns = req.namespace_id.str();
  const bool same_parent = req.old_parent_inode_id == req.new_parent_inode_id;
  QEL_CO_TRY(InodeRecord old_parent,
             co_await directory_for_mutation(ns, req.old_parent_inode_id.str()));
  QEL_CO_TRY(InodeRecord new_parent,
             co_await directory_for_mutation(ns, req.new_parent_inode_id.str()));
  QEL_CO_CHECK(access::ensure_directory_create_access(req.caller, old_parent));
  if (!same_parent) QEL_CO_CHECK(access::ensure_directory_create_access(req.caller, new_parent));

  // Source, target, ancestry and emptiness are all judged on this one view, so they describe the
  // same state. The parents were read separately beforehand.
  QEL_CO_TRY(auto view, co_await ctx_.store().read_view());
  const DentryKey source_key{req.namespace_id, req.old_parent_inode_id, req.old_name};
  const DentryKey target_key{req.namespace_id, req.new_parent_inode_id, req.new_name};
  QEL_CO_TRY(auto source, access::dentry_from_view(view, source_key));
  if (!source) co_return std::unexpected(not_found("DFS rename source was not found"));
  QEL_CO_TRY(InodeRecord moved, access::inode_from_view(view, ns, source->inode_id.view()));
  // In a sticky directory, write access alone is not enough to move an entry away. The same test
  // is applied further down to the entry being replaced, against the new parent.
  QEL_CO_CHECK(access::ensure_sticky_parent_allows(req.caller, &old_parent, moved));
  QEL_CO_TRY(auto target, access::dentry_from_view(view, target_key));
  const store::model::RequestKey request_key(req.caller_id, req.operation_id.view());
  // Renaming a name to itself succeeds. The test stands before the NoReplace check, so it succeeds
  // in that mode as well.
  if (source_key == target_key) {
    co_return co_await record_rename_noop(*source, moved, request_key, digest);
  }
  const bool moved_dir = moved.kind.is_directory();
  // Only a directory can end up inside itself. Moving /a to /a/b/c is refused here, and so is
  // moving it directly into /a.
  if (moved_dir) {
    QEL_CO_TRY(const bool below,
               access::directory_is_descendant_or_same(view, ns, moved.inode_id.view(),
                                                       req.new_parent_inode_id.view()));
    if (below) co_return std::unexpected(invalid("DFS cannot rename a directory below itself"));
  }
  std::optional<InodeRecord> replaced;
  if (target) {
    if (req.mode == qel::dfs::RenameMode::NoReplace) {
      co_return std::unexpected(already_exists("DFS rename target already exists"));
    }
    QEL_CO_TRY(InodeRecord victim, access::inode_from_view(view, ns, target->inode_id.view()));
    QEL_CO_CHECK(access::ensure_sticky_parent_allows(req.caller, &new_parent, victim));
    // Both names are hard links to one inode. As POSIX asks of rename, nothing happens and both
    // names stay. In NoReplace mode this point is not reached, because the target exists.
    if (victim.inode_id == moved.inode_id) {
      co_return co_await record_rename_noop(*source, moved, request_key, digest);
    }
    const bool victim_dir = victim.kind.is_directory();
    // Kinds have to match: a directory may replace only an empty directory, and a non-directory
    // only a non-directory.
    if (moved_dir && victim_dir) {
      QEL_CO_TRY(auto entries,
                 access::directory_entries_from_view(view, ns, victim.inode_id.view()));
      if (!entries.empty()) {
        co_return std::unexpected(
            directory_not_empty("DFS rename cannot replace a non-empty directory"));
      }
    } else if (moved_dir) {
      co_return std::unexpected(
          not_directory("DFS rename cannot replace a directory with a non-directory"));
    } else if (victim_dir) {
      co_return std::unexpected(
          is_directory("DFS rename cannot replace a non-directory with a directory"));
    }
    replaced = std::move(victim);
  }

  // The transaction: conditions on everything read, then the changes.
  auto t = begin_txn(req.caller_id, req.operation_id.view(), StoreOperation::DfsRename);
  equals(t, MetaEntity(*source));
  equals(t, MetaEntity(moved));
  if (target) {
    equals(t, MetaEntity(*target));
  } else {
    // Without this condition, a name created after the view was taken would be silently
    // overwritten.
    absent(t, MetaKey::dentry(target_key));
  }
  if (moved_dir) {
    // Repeats the ancestry check at commit time. If one rename moves /a into /b while another
    // moves /b into /a, each passes on its own view, and together they would cut both directories
    // off from the root.
    t.conditions.push_back(
        store::txn::cond::NotAncestor{ns, moved.inode_id.str(), req.new_parent_inode_id.str()});
  }
  const bool replaced_dir = replaced && replaced->kind.is_directory();
  if (replaced_dir) {
    // An entry may have been added to the replaced directory after the view was taken; it would
    // become unreachable if the commit went ahead.
    t.conditions.push_back(store::txn::cond::DirectoryEmpty{ns, replaced->inode_id.str()});
  }
  if (replaced) {
    QEL_CO_TRY(InodeRecord again, access::inode_from_view(view, ns, replaced->inode_id.view()));
    equals(t, MetaEntity(std::move(again)));
  }

  InodeRecord moved_next = moved;
  moved_next.attributes.ctime_unix_ms = ctx_.now_unix_ms();
  moved_next.revision = access::next_revision(moved.revision);
  std::optional<InodeRecord> replaced_next;
  if (replaced) {
    replaced_next = *replaced;
    // A replaced directory drops to 0 at once, while a file loses just this one name, for example
    // from 2 links to 1. The inode record is written back and not deleted, even at 0, so open
    // handles can still find it.
    replaced_next->attributes.nlink =
        replaced_dir ? 0 : access::add_nlink(replaced->attributes.nlink, -1);
    replaced_next->attributes.ctime_unix_ms = ctx_.now_unix_ms();
    replaced_next->revision = access::next_revision(replaced->revision);
  }

  // The deletes come before the puts because the old target entry and the new one share a key, and
  // the put has to be the last change to it.
  t.mutations.push_back(store::txn::mutation::Delete{MetaKey::dentry(source_key)});
  if (target) t.mutations.push_back(store::txn::mutation::Delete{MetaKey::dentry(target_key)});
  if (replaced_next) put(t, MetaEntity(*replaced_next));
  put(t, MetaEntity(Dentry{target_key, moved.inode_id}));
  put(t, MetaEntity(moved_next));
  if (same_parent) {
    // The parent is updated once, since two updates built from the same old record would not add
    // up. Moving a directory within its parent leaves the link count alone; only a replaced
    // directory takes one away.
    access::push_parent_namespace_change(t, &old_parent, replaced_dir ? -1 : 0, ctx_.now_unix_ms());
  } else {
    access::push_parent_namespace_change(t, &old_parent, moved_dir ? -1 : 0, ctx_.now_unix_ms());
    // A directory moved onto an empty directory gives 1 - 1 = 0 for the new parent, while the old
    // parent loses 1.
    access::push_parent_namespace_change(
        t, &new_parent, (moved_dir ? 1 : 0) + (replaced_dir ? -1 : 0), ctx_.now_unix_ms());
  }
  RenameOutcome result{std::move(moved_next), std::move(replaced_next)};
  record_outcome(t, replay::namespace_result(
                        digest, OperationResult(store::txn::result::Rename{std::move(result)})));
  co_return co_await commit_rename(std::move(t), digest);
}

Task<InodeRecord> namespace_ops::NamespaceOps::unlink(qel::dfs::UnlinkRequest req) {
  co_return co_await remove_namespace_entry(std::move(req), false);
}

Task<InodeRecord> namespace_ops::NamespaceOps::rmdir(qel::dfs::UnlinkRequest req) {
  co_return co_await remove_namespace_entry(std::move(req), true);
}

// Shared body of unlink and rmdir. Everything, including the replay lookup, runs again in each
// round, so a retry decides on fresh state, and a duplicate request that won the race is answered
// from its recorded result.
Task<InodeRecord> namespace_ops::NamespaceOps::remove_namespace_entry(qel::dfs::UnlinkRequest req,
                                                                      bool directory) {
  const StoreOperation operation = directory ? StoreOperation::DfsRmdir : StoreOperation::DfsUnlink;
  // Remembers which inode the name led to in the first round. Without it, a retry could remove a
  // different file that has since taken the name.
  std::optional<InodeId> expected_target;
  for (int attempt = 1;; ++attempt) {
    QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
    QEL_CO_CHECK(require_namespace_request_ids(req));
    QEL_CO_CHECK(require_id(req.parent_inode_id.view(), "parent_inode_id"));
    QEL_CO_TRY(auto saved, co_await ctx_.replayed_namespace_inode(
                               req.caller_id, req.operation_id.str(), digest, operation));
    if (saved) co_return std::move(*saved);
    QEL_CO_CHECK(access::validate_name(req.name));
    const std::string ns = req.namespace_id.str();
    QEL_CO_TRY(InodeRecord parent, co_await directory_for_mutation(ns, req.parent_inode_id.str()));
    QEL_CO_CHECK(access::ensure_directory_create_access(req.caller, parent));
    QEL_CO_TRY(auto view, co_await ctx_.store().read_view());
    const DentryKey key{req.namespace_id, req.parent_inode_id, req.name};
    QEL_CO_TRY(auto entry, access::dentry_from_view(view, key));
    if (!entry) co_return std::unexpected(not_found("DFS namespace entry was not found"));
    if (expected_target && !(*expected_target == entry->inode_id)) {
      co_return std::unexpected(namespace_retry("DFS removal target was replaced during retry"));
    }
    expected_target = entry->inode_id;
    QEL_CO_TRY(InodeRecord victim, access::inode_from_view(view, ns, entry->inode_id.view()));
    if (directory) {
      if (!victim.kind.is_directory()) {
        co_return std::unexpected(not_directory("DFS rmdir target is not a directory"));
      }
      // Gives a clear error early. The DirectoryEmpty condition below covers entries that are
      // added between this view and the commit.
      QEL_CO_TRY(auto entries,
                 access::directory_entries_from_view(view, ns, victim.inode_id.view()));
      if (!entries.empty()) {
        co_return std::unexpected(directory_not_empty("DFS rmdir target is not empty"));
      }
    } else if (victim.kind.is_directory()) {
      co_return std::unexpected(is_directory("DFS unlink target is a directory"));
    }
    QEL_CO_CHECK(access::ensure_sticky_parent_allows(req.caller, &parent, victim));

    InodeRecord next = victim;
    // A removed directory goes straight to 0, because its name and its own "." vanish together. A
    // file with 3 links keeps 2. The record itself stays in the store in either case.
    next.attributes.nlink = directory ? 0 : access::add_nlink(victim.attributes.nlink, -1);
    next.attributes.ctime_unix_ms = ctx_.now_unix_ms();
    next.revision = access::next_revision(victim.revision);

    auto t = begin_txn(req.caller_id, req.operation_id.view(), operation);
    // Pins both the entry and the inode as read, so the new link count cannot be based on an
    // outdated one.
    equals(t, MetaEntity(*entry));
    equals(t, MetaEntity(victim));
    if (directory) {
      t.conditions.push_back(store::txn::cond::DirectoryEmpty{ns, victim.inode_id.str()});
    }
    t.mutations.push_back(store::txn::mutation::Delete{MetaKey::dentry(key)});
    put(t, MetaEntity(next));
    // Removing a subdirectory also removes its ".." link to the parent, hence the -1.
    access::push_parent_namespace_change(t, &parent, directory ? -1 : 0, ctx_.now_unix_ms());
    record_outcome(t, replay::namespace_result(digest, inode_result(next)));
    auto committed = co_await ctx_.store().compare_and_commit(std::move(t));
    if (!committed) co_return std::unexpected(std::move(committed).error());
    // Tested on the raw commit result, before the outcome is validated, so a lost race leads to
    // another round and not to an error.
    if (replay::lost_race(*committed)) {
      co_await yield_once();
      // `attempt` counts from 1, so the last permitted round ends with the retry error instead of
      // continuing.
      if (attempt >= kRemoveAttempts) {
        co_return std::unexpected(
            namespace_retry("DFS namespace changed repeatedly during bounded removal retry"));
      }
      continue;
    }
    QEL_CO_TRY(auto outcome, replay::validate_namespace_outcome(std::move(*committed), digest));
    co_return replay::inode_outcome(outcome, operation);
  }
}

// Makes a single attempt: if the target or the new name changes before the commit, the caller gets
// the error and decides whether to ask again.
Task<InodeRecord> namespace_ops::NamespaceOps::link(qel::dfs::LinkRequest req) {
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
  QEL_CO_CHECK(require_namespace_request_ids(req));
  QEL_CO_CHECK(require_id(req.existing_inode_id.view(), "existing_inode_id"));
  QEL_CO_CHECK(require_id(req.parent_inode_id.view(), "parent_inode_id"));
  QEL_CO_TRY(auto saved,
             co_await ctx_.replayed_namespace_inode(req.caller_id, req.operation_id.str(), digest,
                                                    StoreOperation::DfsLink));
  if (saved) co_return std::move(*saved);
  QEL_CO_CHECK(access::validate_name(req.name));
  const std::string ns = req.namespace_id.str();
  QEL_CO_TRY(InodeRecord parent, co_await directory_for_mutation(ns, req.parent_inode_id.str()));
  QEL_CO_CHECK(access::ensure_directory_create_access(req.caller, parent));
  QEL_CO_TRY(auto view, co_await ctx_.store().read_view());
  QEL_CO_TRY(InodeRecord target, access::inode_from_view(view, ns, req.existing_inode_id.view()));
  if (target.kind.is_directory()) {
    co_return std::unexpected(operation_not_permitted("DFS hardlink target cannot be a directory"));
  }
  // An inode without names can still have a record, for instance while it is held open. Linking it
  // again would bring back a file already given up for removal.
  if (target.attributes.nlink == 0) {
    co_return std::unexpected(not_found("DFS hardlink target is no longer linked"));
  }
  // The caller states the revision it saw, so a link is not made to an inode that has changed
  // since.
  if (target.revision != req.expected_inode_revision) {
    co_return std::unexpected(conflict("DFS hardlink target inode revision changed"));
  }
  InodeRecord next = target;
  next.attributes.nlink = access::add_nlink(target.attributes.nlink, 1);
  next.attributes.ctime_unix_ms = ctx_.now_unix_ms();
  next.revision = access::next_revision(target.revision);
  const DentryKey key{req.namespace_id, req.parent_inode_id, req.name};

  auto t = begin_txn(req.caller_id, req.operation_id.view(), StoreOperation::DfsLink);
  absent(t, MetaKey::dentry(key));
  // Protects the link count: two concurrent links that both read 1 would otherwise both write 2,
  // and one name would go uncounted.
  equals(t, MetaEntity(target));
  access::push_parent_namespace_change(t, &parent, 0, ctx_.now_unix_ms());
  put(t, MetaEntity(Dentry{key, target.inode_id}));
  put(t, MetaEntity(next));
  record_outcome(t, replay::namespace_result(digest, inode_result(next)));
  auto committed = co_await ctx_.store().compare_and_commit(std::move(t));
  if (!committed) co_return std::unexpected(std::move(committed).error());
  QEL_CO_TRY(auto outcome, replay::validate_namespace_outcome(std::move(*committed), digest));
  co_return replay::inode_outcome(outcome, StoreOperation::DfsLink);
}

}  // namespace qel::meta::dfs
