/*
 * Decides from one snapshot which DFS metadata keys can be deleted, and builds the guard that goes
 * with such a deletion. Planning is mark and sweep: references and leases protect inodes, those
 * keep versions alive, versions keep layout roots, and layout roots keep chunks. What is left
 * unmarked becomes a dead key, with chunk-level keys placed ahead of the others. Nothing is
 * written here; results go back to the caller, and the guard lists the keys, ids and sessions on
 * which the plan depends.
 */
#include "src/meta/dfs/gc/plan.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qel::meta::dfs::gc {

namespace {

using qel::dfs::ChunkId;
using qel::dfs::FileVersionId;
using qel::dfs::InodeId;
using qel::dfs::LayoutRootId;
using qel::dfs::gc::GcReference;
namespace key = store::model::key;

// Hashes the text of an id, so one functor serves the maps below whatever the id's tag type.
struct IdHash {
  template <class Tag>
  std::size_t operator()(const qel::dfs::StringId<Tag>& id) const {
    return std::hash<std::string_view>{}(id.view());
  }
};

}  // namespace

// An unretired reference protects without a time limit; a retired one does so until its grace has
// run out. Retired at 1000 with a grace of 500, it still protects at 1499 but not at 1500. The
// saturating sum keeps a huge grace from wrapping round to an early deadline.
bool protects(const GcReference& ref, std::uint64_t now, std::uint64_t grace_ms) {
  return !ref.retired_at_unix_ms || now < saturating_add(*ref.retired_at_unix_ms, grace_ms);
}

// The snapshot must stay unchanged during the call, because the lookup maps point into it.
// `dead_chunk_limit` bounds the chunks taken, not the number of keys: a chunk brings its
// placements, copies and tasks along, and dead inodes, versions and layouts aren't limited.
GcPlan plan_bounded(const std::vector<MetaEntity>& snapshot,
                    const std::vector<const GcReference*>& references, std::uint64_t now,
                    std::uint64_t grace_ms, std::size_t dead_chunk_limit) {
  // Mark: what protecting references and unexpired leases hold.
  std::set<InodeId> protected_inodes;
  // Versions are held together with their inode, so a reference protects a version only if both
  // ids match the stored record.
  std::set<std::pair<InodeId, FileVersionId>> protected_versions;
  // Write generations whose chunks may not yet be reachable from any layout; the reachability
  // marks alone would let those chunks be collected.
  std::set<std::string, std::less<>> protected_generations;
  for (const GcReference* r : references) {
    if (!protects(*r, now, grace_ms)) continue;
    if (r->inode_id) protected_inodes.insert(*r->inode_id);
    if (r->inode_id && r->version_id) protected_versions.emplace(*r->inode_id, *r->version_id);
    if (r->publication && r->reference_id.starts_with(kWritePrefix)) {
      protected_generations.insert(r->reference_id.substr(kWritePrefix.size()));
    }
  }
  // Filled in a full pass of their own, along with the lease marks, since the snapshot may list an
  // inode before its lease or a version before its layout.
  std::unordered_map<FileVersionId, const qel::dfs::FileVersion*, IdHash> versions;
  std::unordered_map<LayoutRootId, const qel::dfs::LayoutRoot*, IdHash> layouts;
  for (const MetaEntity& e : snapshot) {
    if (auto* w = e.as<qel::dfs::WriteLease>(); w && w->expires_at_unix_ms > now) {
      protected_inodes.insert(w->inode_id);
    } else if (auto* v = e.as<qel::dfs::FileVersion>()) {
      versions.emplace(v->id, v);
    } else if (auto* l = e.as<store::model::LayoutRootCell>()) {
      layouts.emplace((*l)->id, l->layout.get());
    }
  }
  std::set<FileVersionId> live_versions;
  for (const MetaEntity& e : snapshot) {
    if (auto* i = e.as<qel::dfs::InodeRecord>()) {
      // An unlinked inode keeps its head version while a reference or an unexpired lease holds the
      // inode. An inode without a head contributes no version.
      if (i->head_version_id &&
          (i->attributes.nlink != 0 || protected_inodes.contains(i->inode_id))) {
        live_versions.insert(*i->head_version_id);
      }
    } else if (auto* v = e.as<qel::dfs::FileVersion>()) {
      if (protected_versions.contains({v->inode_id, v->id})) live_versions.insert(v->id);
    }
  }
  std::set<LayoutRootId> live_layouts;
  for (const FileVersionId& id : live_versions) {
    // A live id without a record in the snapshot is passed over, so it marks nothing further down.
    if (auto it = versions.find(id); it != versions.end()) {
      live_layouts.insert(it->second->layout_root);
    }
  }
  std::set<ChunkId> live_chunks;
  for (const LayoutRootId& id : live_layouts) {
    if (auto it = layouts.find(id); it != layouts.end()) {
      for (const qel::dfs::Extent& x : it->second->inline_extents) live_chunks.insert(x.chunk_id);
    }
  }
  std::vector<ChunkId> dead_chunks;
  for (const MetaEntity& e : snapshot) {
    if (auto* t = e.as<qel::dfs::ReplicationTask>()) {
      // A chunk under an unexpired claim is kept even if no live layout names it, as its
      // replication may still be running.
      if (t->claim && t->claim->expires_at_unix_ms > now) live_chunks.insert(t->chunk_id);
    }
  }
  for (const MetaEntity& e : snapshot) {
    auto* c = e.as<qel::dfs::ChunkObject>();
    if (c == nullptr || live_chunks.contains(c->id)) continue;
    if (auto g = c->write_generation(); g && protected_generations.contains(*g)) continue;
    dead_chunks.push_back(c->id);
  }
  // Sorting makes the choice independent of snapshot order, and duplicates go before the cut so
  // that they don't use up the limit. With five dead chunks and a limit of 2, the two lowest ids
  // are taken; the rest keep their records and can be found again by a later plan.
  std::sort(dead_chunks.begin(), dead_chunks.end());
  dead_chunks.erase(std::unique(dead_chunks.begin(), dead_chunks.end()), dead_chunks.end());
  if (dead_chunks.size() > dead_chunk_limit) dead_chunks.resize(dead_chunk_limit);

  GcPlan plan;
  const std::set<ChunkId> selected(dead_chunks.begin(), dead_chunks.end());
  // Collected apart so that the chunk-level keys end up in front, whatever order the snapshot has.
  std::vector<MetaKey> namespace_keys;
  std::set<MetaKey> chunk_keys_seen;
  for (const MetaEntity& e : snapshot) {
    bool chunk_level = false;
    bool dead = false;
    if (auto* i = e.as<qel::dfs::InodeRecord>()) {
      dead = i->attributes.nlink == 0 && !protected_inodes.contains(i->inode_id);
    } else if (auto* v = e.as<qel::dfs::FileVersion>()) {
      dead = !live_versions.contains(v->id);
      // The owning inode is remembered because `plan_guard` later has just the version's key to go
      // by.
      if (dead) plan.dead_versions.emplace(v->id, v->inode_id);
    } else if (auto* l = e.as<store::model::LayoutRootCell>()) {
      dead = !live_layouts.contains((*l)->id);
    } else if (auto* c = e.as<qel::dfs::ChunkObject>()) {
      // Tests the selected set and not liveness, so a chunk cut off by the limit keeps its object,
      // placements, copies and tasks together.
      dead = chunk_level = selected.contains(c->id);
    } else if (auto* p = e.as<qel::dfs::PlacementRecord>()) {
      dead = chunk_level = selected.contains(p->chunk_id);
    } else if (auto* cp = e.as<qel::dfs::CopyRecord>()) {
      dead = chunk_level = selected.contains(cp->chunk_id);
    } else if (auto* t = e.as<qel::dfs::ReplicationTask>()) {
      dead = chunk_level = selected.contains(t->chunk_id);
    } else if (auto* w = e.as<qel::dfs::WriteLease>()) {
      dead = w->expires_at_unix_ms <= now;
    } else if (auto* r = e.as<GcReference>()) {
      dead =
          r->retired_at_unix_ms &&
          saturating_add(*r->retired_at_unix_ms, std::max(grace_ms, kRetiredRecordKeepMs)) <= now;
    }
    if (!dead) continue;
    MetaKey k = store::model::entity_key(e);
    if (chunk_level) {
      // A chunk registered during this attempt may sit in the snapshot twice.
      if (chunk_keys_seen.insert(k).second) plan.dead_keys.push_back(std::move(k));
    } else {
      namespace_keys.push_back(std::move(k));
    }
  }
  // Marks the boundary: the first `chunk_level` entries of `dead_keys` belong to chunks, the rest
  // to the namespace, leases and references.
  plan.chunk_level = plan.dead_keys.size();
  for (MetaKey& k : namespace_keys) plan.dead_keys.push_back(std::move(k));
  plan.chunk_ids = std::move(dead_chunks);
  return plan;
}

// The pointers lead into `entities`, which must outlive the map. On equal epochs the session met
// first stays.
std::map<std::string, const store::model::NodeSession*> newest_sessions(
    const std::vector<MetaEntity>& entities) {
  std::map<std::string, const store::model::NodeSession*> out;
  for (const MetaEntity& e : entities) {
    auto* n = e.as<store::model::NodeSession>();
    if (n == nullptr) continue;
    auto [it, fresh] = out.emplace(n->node_id, n);
    if (!fresh && n->lease_epoch > it->second->lease_epoch) it->second = n;
  }
  return out;
}

// Expiry is checked on the newest session alone, so a node whose latest session has run out
// doesn't take part even if an older one looks unexpired. Nodes without storage devices are left
// out.
std::set<std::string> gc_participants(const std::vector<MetaEntity>& entities, std::uint64_t now) {
  std::set<std::string> out;
  for (const auto& [node, s] : newest_sessions(entities)) {
    if (s->expires_at_unix_ms > now && !s->storage_devices.empty()) out.insert(node);
  }
  return out;
}

// `dead_keys` is passed separately from the plan, and the inode and layout sets follow that list,
// while the chunk set covers all chunks of the plan.
store::txn::GcPlanGuard plan_guard(store::model::StoreRevision revision,
                                   const std::vector<MetaEntity>& snapshot, std::uint64_t now,
                                   const GcPlan& plan, const std::vector<MetaKey>& dead_keys,
                                   const std::vector<store::txn::TxnMutation>& mutations) {
  namespace mutation = store::txn::mutation;
  store::txn::GcPlanGuard g;
  g.revision = revision;
  for (const store::txn::TxnMutation& m : mutations) {
    if (auto* p = std::get_if<mutation::Put>(&m)) {
      g.keys.insert(store::model::entity_key(p->entity));
    } else if (auto* d = std::get_if<mutation::Delete>(&m)) {
      g.keys.insert(d->key);
    }
  }
  // Deleted inodes are `version_inodes` (no new version may name them);
  // affected inodes are `lease_inodes` (no new lease or reference may).
  for (const MetaKey& k : dead_keys) {
    if (auto* i = k.as<key::DfsInode>()) {
      g.version_inodes.insert(i->id);
      g.lease_inodes.insert(i->id);
    } else if (auto* v = k.as<key::DfsFileVersion>()) {
      // A version's key doesn't supply the inode here, so the owner comes from the plan; a version
      // the plan doesn't know adds nothing.
      if (auto it = plan.dead_versions.find(v->id); it != plan.dead_versions.end()) {
        g.lease_inodes.insert(it->second);
      }
    } else if (auto* l = k.as<key::DfsLayoutRoot>()) {
      g.layout_roots.insert(l->id);
    }
  }
  g.chunks.insert(plan.chunk_ids.begin(), plan.chunk_ids.end());
  if (!g.chunks.empty()) {
    for (const MetaEntity& e : snapshot) {
      auto* c = e.as<qel::dfs::ChunkObject>();
      if (c == nullptr || !g.chunks.contains(c->id)) continue;
      // The generations of the chosen chunks are guarded too, because a write reference protects
      // chunks by generation and not by chunk id.
      if (auto gen = c->write_generation()) g.write_generations.insert(std::move(*gen));
    }
  }
  // Unlike `gc_participants`, this includes live sessions without storage devices.
  for (const auto& [node, s] : newest_sessions(snapshot)) {
    if (s->expires_at_unix_ms > now) g.live_sessions.emplace(node, s->session_id);
  }
  return g;
}

}  // namespace qel::meta::dfs::gc
