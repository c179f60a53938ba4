#pragma once
// The collection plan: over one snapshot of the whole metadata state, mark
// what a live name, an open handle, a running write or a running repair can
// still reach, and sweep the rest. The plan guard turns a plan and the
// transaction built from it into the store condition that keeps a commit
// from deleting anything that became reachable after the snapshot.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs::gc {

using store::model::MetaEntity;
using store::model::MetaKey;

// Protection a retired reference keeps after its retirement time.
inline constexpr std::uint64_t kRetirementGraceMs = 1000;
// How long a retired reference record is kept before a plan deletes it.
inline constexpr std::uint64_t kRetiredRecordKeepMs = 120000;

// The prefix of write references; a publication reference "write:" + a
// generation id protects the chunks of that write generation.
inline constexpr std::string_view kWritePrefix = "write:";

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
}

struct GcPlan {
  // Chunk-level keys first, then namespace-level keys, each in snapshot order.
  std::vector<MetaKey> dead_keys;
  std::size_t chunk_level = 0;
  // The selected dead chunks, ascending.
  std::vector<qel::dfs::ChunkId> chunk_ids;
  // Each dead file version with its inode.
  std::map<qel::dfs::FileVersionId, qel::dfs::InodeId> dead_versions;
};

// Whether the reference still protects what it names at `now`.
bool protects(const qel::dfs::gc::GcReference& ref, std::uint64_t now, std::uint64_t grace_ms);

GcPlan plan_bounded(const std::vector<MetaEntity>& snapshot,
                    const std::vector<const qel::dfs::gc::GcReference*>& references,
                    std::uint64_t now, std::uint64_t grace_ms, std::size_t dead_chunk_limit);

store::txn::GcPlanGuard plan_guard(store::model::StoreRevision revision,
                                   const std::vector<MetaEntity>& snapshot, std::uint64_t now,
                                   const GcPlan& plan, const std::vector<MetaKey>& dead_keys,
                                   const std::vector<store::txn::TxnMutation>& mutations);

// For each node, its session with the greatest registration epoch.
std::map<std::string, const store::model::NodeSession*> newest_sessions(
    const std::vector<MetaEntity>& entities);

// The live storage nodes: newest session live at `now` with a storage device.
std::set<std::string> gc_participants(const std::vector<MetaEntity>& entities, std::uint64_t now);

}  // namespace qel::meta::dfs::gc
