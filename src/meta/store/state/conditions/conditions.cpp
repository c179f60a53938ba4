/*
 * Decides whether a transaction's conditions hold against a given state. condition_matches picks
 * the test by condition type, answering simple ones with a lookup and passing directory, ancestry,
 * session and collection-plan checks to the helpers. Nothing here changes the state, and the time
 * is an argument, so an answer depends only on the inputs. A lookup that finds no record, or one
 * of another type, gives a null pointer, which fails the conditions that need that record.
 */
#include "src/meta/store/state/conditions/conditions.h"

#include <limits>
#include <set>

namespace qel::meta::store::state::conditions {

namespace {

using model::MetaKey;
using state::State;
using state::VersionedEntity;

const model::RootCommandRecord* stored_command(const State& s, const std::string& id) {
  const VersionedEntity* v = s.authority.get(MetaKey::root_command(id));
  return v ? v->entity.as<model::RootCommandRecord>() : nullptr;
}

// Compares the whole record, so a stored command with the same id but any other field changed does
// not count as present.
bool command_present(const State& s, const model::RootCommandRecord& want) {
  const model::RootCommandRecord* c = stored_command(s, want.command_id);
  return c != nullptr && *c == want;
}

// One lookup is enough because the entries of a directory sit together in key order. The first key
// at or after the directory's lowest possible entry either belongs to it, or is the end, another
// key type or another directory.
bool directory_empty(const State& s, const txn::cond::DirectoryEmpty& c) {
  qel::dfs::NamespaceId ns(c.namespace_id);
  qel::dfs::InodeId parent(c.parent_inode_id);
  auto it = s.authority.lower_bound(MetaKey::dentry(qel::dfs::DentryKey{ns, parent, {}}));
  if (it == s.authority.end()) return true;
  const auto* d = it->first.as<model::key::DfsDentry>();
  return d == nullptr || !(d->key.namespace_id == ns) || !(d->key.parent_inode_id == parent);
}

// Follows parent links upward from the inode and fails on meeting the ancestor. With 9 inside 5
// and 5 inside "1", ancestor 5 fails at the first step, while ancestor 8 passes once the walk
// reaches "1".
bool not_ancestor(const State& s, const txn::cond::NotAncestor& c) {
  // An inode counts as its own ancestor here.
  if (c.ancestor_inode_id == c.inode_id) return false;
  const qel::dfs::NamespaceId ns(c.namespace_id);
  std::set<std::string> visited;
  std::string current = c.inode_id;
  while (true) {
    // Without the visited set, a loop in the parent links would keep this walk going forever.
    if (!visited.insert(current).second) return false;  // a cycle
    const VersionedEntity* v = s.dentry_of_child(ns, qel::dfs::InodeId(current));
    const qel::dfs::Dentry* d = v ? v->entity.as<qel::dfs::Dentry>() : nullptr;
    if (d == nullptr) return true;
    const std::string& parent = d->key.parent_inode_id.str();
    // Must come before the test for "1", or asking about ancestor "1" itself would wrongly pass.
    if (parent == c.ancestor_inode_id) return false;
    if (parent == "1") return true;
    current = parent;
  }
}

// Checks that nothing has happened since the plan's revision that could touch what it covers. It
// compares the live sessions first, then reads each later event and looks for an overlap with the
// guard's sets.
bool gc_plan_current(const State& s, const txn::GcPlanGuard& g, std::uint64_t now) {
  // A plan older than the watch floor is refused, since the events needed to check it may no
  // longer be held. A plan exactly at the floor is accepted.
  if (g.revision < s.watch_floor) return false;
  std::set<std::pair<std::string, std::string>> live;
  for (const auto& [key, cell] : s.authority.scan_from(MetaKey{model::key::CurrentNodeSession{}})) {
    if (key.as<model::key::CurrentNodeSession>() == nullptr) break;
    if (auto* n = cell->entity.as<model::NodeSession>(); n && n->expires_at_unix_ms > now) {
      live.emplace(n->node_id, n->session_id);
    }
  }
  // The sets must be equal, so a session that appeared since the plan rejects it just as one that
  // ended does.
  if (live != g.live_sessions) return false;
  for (const model::WatchEvent& e : s.events.since(g.revision)) {
    // Runs before the skip below so that deletions of guarded keys are caught too; a deletion
    // event carries no entity to inspect.
    if (g.keys.contains(e.key)) return false;
    if (!e.entity) continue;
    const model::MetaEntity& x = *e.entity;
    if (auto* v = x.as<qel::dfs::FileVersion>()) {
      if (g.version_inodes.contains(v->inode_id) || g.layout_roots.contains(v->layout_root)) {
        return false;
      }
    } else if (auto* l = x.as<model::LayoutRootCell>()) {
      for (const auto& ext : l->layout->inline_extents) {
        if (g.chunks.contains(ext.chunk_id)) return false;
      }
    } else if (auto* p = x.as<qel::dfs::PlacementRecord>()) {
      if (g.chunks.contains(p->chunk_id)) return false;
    } else if (auto* cp = x.as<qel::dfs::CopyRecord>()) {
      if (g.chunks.contains(cp->chunk_id)) return false;
    } else if (auto* t = x.as<qel::dfs::ReplicationTask>()) {
      if (g.chunks.contains(t->chunk_id)) return false;
    } else if (auto* w = x.as<qel::dfs::WriteLease>()) {
      if (g.lease_inodes.contains(w->inode_id)) return false;
    } else if (auto* r = x.as<qel::dfs::gc::GcReference>()) {
      // A retired reference no longer holds anything, so it matters only if its key was guarded,
      // which was tested above.
      if (r->retired_at_unix_ms) continue;
      if (r->inode_id && g.lease_inodes.contains(*r->inode_id)) return false;
      constexpr std::string_view kWrite = "write:";
      // For a publication the id is cut after the prefix and the rest is looked up: "write:abc" is
      // tested as "abc".
      if (r->publication && r->reference_id.starts_with(kWrite) &&
          g.write_generations.contains(r->reference_id.substr(kWrite.size()))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The expiry must lie strictly after now, so a session that expires at 1000 no longer matches when
// now is 1000.
bool current_session_matches(const State& s, std::string_view node_id, std::string_view session_id,
                             std::uint64_t now) {
  const VersionedEntity* v = s.authority.get(MetaKey::current_node_session(node_id));
  const model::NodeSession* n = v ? v->entity.as<model::NodeSession>() : nullptr;
  return n != nullptr && n->session_id == session_id && n->expires_at_unix_ms > now;
}

// The session must be both the one in the root's record and the home node's current live session,
// so a root whose home has reconnected under a new session does not match.
bool root_session_matches(const State& s, std::string_view root_id, std::uint64_t root_epoch,
                          std::string_view session_id, std::uint64_t now) {
  const VersionedEntity* v = s.authority.get(MetaKey::root(root_id));
  const model::RootRecord* r = v ? v->entity.as<model::RootRecord>() : nullptr;
  return r != nullptr && r->root_epoch == root_epoch && r->home_session_id == session_id &&
         current_session_matches(s, r->home_node_id, session_id, now);
}

// Acknowledgements are not consulted: a matching command counts as pending for as long as its
// record is stored.
bool has_pending_root_command(const State& s, std::string_view root_id, std::uint64_t root_epoch,
                              std::uint64_t access_generation) {
  // Only the root command keys, which sit together in key order.
  for (const auto& [key, cell] : s.authority.scan_from(MetaKey{model::key::RootCommand{}})) {
    if (key.as<model::key::RootCommand>() == nullptr) break;
    const auto* c = cell->entity.as<model::RootCommandRecord>();
    if (c && c->root_id == root_id && c->root_epoch == root_epoch &&
        c->access_generation == access_generation) {
      return true;
    }
  }
  return false;
}

// The last branch asserts its type at compile time, so adding a condition type without handling it
// here breaks the build.
bool condition_matches(const State& s, const txn::TxnCondition& condition, std::uint64_t now) {
  namespace c = txn::cond;
  return std::visit(
      [&](const auto& x) -> bool {
        using C = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<C, c::RootEpochWatermark>) {
          // Reads the state's value, not the stored record, so it can hold together with an Absent
          // condition on the watermark key. Grant cleanup relies on that pairing.
          return s.root_epoch_watermark() == x.watermark;
        } else if constexpr (std::is_same_v<C, c::Revision>) {
          return s.revision == x.revision;
        } else if constexpr (std::is_same_v<C, c::Absent>) {
          return !s.authority.contains_key(x.key);
        } else if constexpr (std::is_same_v<C, c::EntityRevision>) {
          const VersionedEntity* v = s.authority.get(x.key);
          return v != nullptr && v->revision == x.revision;
        } else if constexpr (std::is_same_v<C, c::EntityEquals>) {
          const VersionedEntity* v = s.authority.get(model::entity_key(x.entity));
          // The key is derived from the expected entity, and the whole entity is then compared.
          return v != nullptr && v->entity == x.entity;
        } else if constexpr (std::is_same_v<C, c::NodeSessionCurrent>) {
          return current_session_matches(s, x.node_id, x.session_id, now);
        } else if constexpr (std::is_same_v<C, c::NodeSessionNotCurrent>) {
          // The exact opposite of the test above, so it is also true when the node has no session
          // record or an expired one.
          return !current_session_matches(s, x.node_id, x.session_id, now);
        } else if constexpr (std::is_same_v<C, c::RootEpoch>) {
          const VersionedEntity* v = s.authority.get(MetaKey::root(x.root_id));
          const auto* r = v ? v->entity.as<model::RootRecord>() : nullptr;
          return r != nullptr && r->root_epoch == x.root_epoch;
        } else if constexpr (std::is_same_v<C, c::RootCommandAckSucceeded>) {
          const VersionedEntity* v =
              s.authority.get(MetaKey::root_command_ack(x.command_id, x.node_id, x.session_id));
          const auto* a = v ? v->entity.as<model::RootCommandAck>() : nullptr;
          // Looks only at success; the acknowledged form below also matches root, epoch and
          // generation and requires the command itself to be stored unchanged.
          return a != nullptr && a->success;
        } else if constexpr (std::is_same_v<C, c::RootCommandPresent>) {
          return command_present(s, x.command);
        } else if constexpr (std::is_same_v<C, c::RootCommandAcknowledged>) {
          const auto& cmd = x.command;
          const VersionedEntity* v = s.authority.get(
              MetaKey::root_command_ack(cmd.command_id, cmd.home_node_id, cmd.home_session_id));
          const auto* a = v ? v->entity.as<model::RootCommandAck>() : nullptr;
          return a != nullptr && a->success && a->root_id == cmd.root_id &&
                 a->root_epoch == cmd.root_epoch && a->access_generation == cmd.access_generation &&
                 command_present(s, cmd);
        } else if constexpr (std::is_same_v<C, c::RequestOutcomeAbsent>) {
          return !s.requests.contains_key(x.key);
        } else if constexpr (std::is_same_v<C, c::DirectoryEmpty>) {
          return directory_empty(s, x);
        } else if constexpr (std::is_same_v<C, c::NotAncestor>) {
          return not_ancestor(s, x);
        } else {
          static_assert(std::is_same_v<C, c::GcPlanCurrent>);
          // A condition without a guard fails.
          return x.guard != nullptr && gc_plan_current(s, *x.guard, now);
        }
      },
      condition);
}

// Copies the message into the error, so the caller's view need not outlive the call.
qel_error::Error invalid_contract(std::string_view message) {
  return qel_error::Error::coded(qel_error::code::META_CATALOG_INVALID_REQUEST,
                                 std::string(message));
}

}  // namespace qel::meta::store::state::conditions
