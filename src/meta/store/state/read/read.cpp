/*
 * Answers reads, recovery scans and watch requests from one state without changing it. read()
 * picks a branch by request type and does a key lookup, a walk over neighbouring keys, or a lookup
 * through one of the state's derived indexes. The recovery scans copy the records homed at one
 * node, and watch() cuts the retained events into batches that end on revision boundaries. The
 * walks rely on the authority data being ordered by key, with the keys of one kind, root or
 * directory side by side.
 */
#include "src/meta/store/state/read/read.h"

#include <limits>
#include <new>

#include "src/meta/store/history/charges.h"
#include "src/meta/store/state/conditions/conditions.h"

namespace qel::meta::store::state::read {

namespace {

namespace key = model::key;

// One entity under `k`: its revision when found, else the state's.
MetaSnapshot single(const State& s, const MetaKey& k) {
  MetaSnapshot out;
  out.revision = s.revision;
  // A missing key is not an error: the answer simply carries no entity.
  if (const VersionedEntity* v = s.authority.get(k)) {
    out.entity = v->entity;
    out.revision = v->revision;
  }
  return out;
}

// Walks keys from `start` while `same` holds, collecting entities that are
// `T`; answers the largest of the state's and the entities' revisions.
template <class T, class Same>
MetaSnapshot range(const State& s, const MetaKey& start, Same same) {
  MetaSnapshot out;
  out.revision = s.revision;
  for (const auto& [k, cell] : s.authority.scan_from(start)) {
    // Keys are ordered, so the first one outside the run ends the walk. An entity of another type
    // under a fitting key is only skipped.
    if (!same(k)) break;
    if (cell->entity.template as<T>() == nullptr) continue;
    out.entities.push_back(cell->entity);
    out.revision = std::max(out.revision, cell->revision);
  }
  return out;
}

// Turns a key kind into the stop test that range() and page() take.
template <class K>
bool is(const MetaKey& k) {
  return k.as<K>() != nullptr;
}

// Returns the grant only if every check passes; otherwise the answer is empty at the state's
// revision and doesn't tell which check failed. The grant must match the request's epoch, home
// session, generation and fencing token, and both the holder's session and the root's home session
// must be live at the same `now`.
MetaSnapshot valid_root_access(const State& s, const kind::ValidRootAccess& a, std::uint64_t now) {
  MetaSnapshot none;
  none.revision = s.revision;
  const VersionedEntity* v =
      s.authority.get(MetaKey::root_grant(a.root_id, a.holder_node_id, a.session_id));
  const auto* g = v ? v->entity.as<model::RootAccessGrant>() : nullptr;
  // The null test has to come first, since the later ones read through `g`. The last one withholds
  // even a matching grant while a stored command addresses the root at the grant's epoch and
  // generation.
  if (g == nullptr || g->root_epoch != a.root_epoch || g->home_session_id != a.home_session_id ||
      g->access_generation != a.access_generation || g->fencing_token != a.fencing_token ||
      !conditions::current_session_matches(s, a.holder_node_id, a.session_id, now) ||
      !conditions::root_session_matches(s, a.root_id, g->root_epoch, a.home_session_id, now) ||
      conditions::has_pending_root_command(s, a.root_id, g->root_epoch, g->access_generation)) {
    return none;
  }
  MetaSnapshot out;
  out.entity = v->entity;
  out.revision = v->revision;
  return out;
}

// Entries of one directory from `start`, skipping the start key itself when
// `skip_start`, at most `limit`.
MetaSnapshot page(const State& s, const MetaKey& start, bool skip_start, std::uint64_t limit,
                  auto same) {
  MetaSnapshot out;
  out.revision = s.revision;
  // Without this test a limit of 0 would return one entity, because the size is checked only after
  // an entity is added.
  if (limit == 0) return out;
  for (const auto& [k, cell] : s.authority.scan_from(start)) {
    if (!same(k)) break;
    // Compares keys instead of dropping the first hit: if the start entry has been deleted
    // meanwhile, the scan begins at its successor, which must not be lost.
    if (skip_start && k == start) continue;
    out.entities.push_back(cell->entity);
    if (out.entities.size() >= limit) break;
  }
  return out;
}

}  // namespace

// `now` matters only to ValidRootAccess; the other kinds depend on the state alone.
MetaSnapshot read(const State& s, const MetaRead& request, std::uint64_t now) {
  return std::visit(
      [&](const auto& r) -> MetaSnapshot {
        using R = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<R, kind::RootEpochWatermark>) {
          MetaSnapshot out;
          // The watermark is asked of the state, not looked up by key, so this read answers with
          // an entity even when none is stored.
          out.entity = MetaEntity(model::RootEpochWatermark{s.root_epoch_watermark()});
          out.revision = s.revision;
          return out;
        } else if constexpr (std::is_same_v<R, kind::NodeSession>) {
          return single(s, MetaKey::node_session(r.node_id, r.session_id));
        } else if constexpr (std::is_same_v<R, kind::CurrentNodeSession>) {
          return single(s, MetaKey::current_node_session(r.node_id));
        } else if constexpr (std::is_same_v<R, kind::NodeSessions>) {
          // Walks the current-session keys, so at most one session per node is listed. The
          // default-constructed key is the lower bound for its kind, as in the other whole-kind
          // walks.
          return range<model::NodeSession>(s, MetaKey{key::CurrentNodeSession{}},
                                           is<key::CurrentNodeSession>);
        } else if constexpr (std::is_same_v<R, kind::Roots>) {
          return range<model::RootRecord>(s, MetaKey{key::Root{}}, is<key::Root>);
        } else if constexpr (std::is_same_v<R, kind::Root>) {
          return single(s, MetaKey::root(r.root_id));
        } else if constexpr (std::is_same_v<R, kind::RootReservation>) {
          return single(s, MetaKey::root_reservation(r.root_id));
        } else if constexpr (std::is_same_v<R, kind::RootState>) {
          // Either record may be absent, so one entity can be the root or its reservation, and the
          // caller has to tell them apart by type. The revision is the state's, not that of either
          // record.
          MetaSnapshot out;
          out.revision = s.revision;
          if (const VersionedEntity* v = s.authority.get(MetaKey::root(r.root_id))) {
            out.entities.push_back(v->entity);
          }
          if (const VersionedEntity* v = s.authority.get(MetaKey::root_reservation(r.root_id))) {
            out.entities.push_back(v->entity);
          }
          return out;
        } else if constexpr (std::is_same_v<R, kind::RootGrant>) {
          return single(s, MetaKey::root_grant(r.root_id, r.holder_node_id, r.session_id));
        } else if constexpr (std::is_same_v<R, kind::RootGrants>) {
          // Empty node and session ids sort ahead of real ones, so the walk starts at the root's
          // first grant and ends at the first key of another root or kind.
          return range<model::RootAccessGrant>(s, MetaKey::root_grant(r.root_id, "", ""),
                                               [&](const MetaKey& k) {
                                                 const auto* g = k.as<key::RootGrant>();
                                                 return g != nullptr && g->root_id == r.root_id;
                                               });
        } else if constexpr (std::is_same_v<R, kind::ValidRootAccess>) {
          return valid_root_access(s, r, now);
        } else if constexpr (std::is_same_v<R, kind::RequestOutcome>) {
          MetaSnapshot out;
          out.revision = s.revision;
          if (const txn::RequestOutcome* o = s.requests.get(r.key)) out.outcome = *o;
          return out;
        } else if constexpr (std::is_same_v<R, kind::DfsDentry>) {
          return single(s, MetaKey::dentry(r.key));
        } else if constexpr (std::is_same_v<R, kind::DfsDirectory>) {
          const qel::dfs::NamespaceId ns(r.namespace_id);
          const qel::dfs::InodeId parent(r.parent_inode_id);
          MetaSnapshot out;
          out.revision = s.revision;
          for (const auto& [k, cell] :
               s.authority.scan_from(MetaKey::dentry(qel::dfs::DentryKey{ns, parent, {}}))) {
            const auto* d = k.template as<key::DfsDentry>();
            // A key outside the directory ends the walk, while the entity test below only skips an
            // entry whose content disagrees with its key.
            if (d == nullptr || !(d->key.namespace_id == ns) ||
                !(d->key.parent_inode_id == parent)) {
              break;
            }
            const auto* e = cell->entity.template as<qel::dfs::Dentry>();
            if (e == nullptr || !(e->key.namespace_id == ns) ||
                !(e->key.parent_inode_id == parent)) {
              continue;
            }
            out.entities.push_back(cell->entity);
            out.revision = std::max(out.revision, cell->revision);
          }
          return out;
        } else if constexpr (std::is_same_v<R, kind::DfsDirectoryPage>) {
          const qel::dfs::NamespaceId ns(r.namespace_id);
          const qel::dfs::InodeId parent(r.parent_inode_id);
          // An empty `after` asks for the first page; otherwise the named entry is left out. For
          // names a, b, c and a limit of 2, the first page is a, b, and `after` b then gives c.
          return page(s, MetaKey::dentry(qel::dfs::DentryKey{ns, parent, r.after}),
                      !r.after.empty(), r.limit, [&](const MetaKey& k) {
                        const auto* d = k.template as<key::DfsDentry>();
                        return d != nullptr && d->key.namespace_id == ns &&
                               d->key.parent_inode_id == parent;
                      });
        } else if constexpr (std::is_same_v<R, kind::DfsDentryOfChild>) {
          MetaSnapshot out;
          out.revision = s.revision;
          // Dentries are keyed by parent and name, so finding one by its child goes through the
          // state's own lookup instead of a scan.
          if (const VersionedEntity* v = s.dentry_of_child(qel::dfs::NamespaceId(r.namespace_id),
                                                           qel::dfs::InodeId(r.child_inode_id))) {
            out.entity = v->entity;
            out.revision = v->revision;
          }
          return out;
        } else if constexpr (std::is_same_v<R, kind::DfsInode>) {
          return single(s, MetaKey::inode(qel::dfs::InodeId(r.id)));
        } else if constexpr (std::is_same_v<R, kind::DfsFileVersion>) {
          return single(s, MetaKey::file_version(qel::dfs::FileVersionId(r.id)));
        } else if constexpr (std::is_same_v<R, kind::DfsLayoutRoot>) {
          return single(s, MetaKey::layout_root(qel::dfs::LayoutRootId(r.id)));
        } else if constexpr (std::is_same_v<R, kind::DfsChunk>) {
          return single(s, MetaKey{key::DfsChunk{qel::dfs::ChunkId(r.id)}});
        } else if constexpr (std::is_same_v<R, kind::DfsPlacement>) {
          return single(s, MetaKey{key::DfsPlacement{qel::dfs::ChunkId(r.chunk_id)}});
        } else if constexpr (std::is_same_v<R, kind::DfsPlacements>) {
          return range<qel::dfs::PlacementRecord>(s, MetaKey{key::DfsPlacement{}},
                                                  is<key::DfsPlacement>);
        } else if constexpr (std::is_same_v<R, kind::DfsPlacementPage>) {
          // Here the presence of `after` decides whether the start key is skipped; an absent one
          // starts from the empty chunk id.
          return page(s, MetaKey{key::DfsPlacement{qel::dfs::ChunkId(r.after.value_or(""))}},
                      r.after.has_value(), r.limit, is<key::DfsPlacement>);
        } else if constexpr (std::is_same_v<R, kind::DfsUnhealthyPlacements>) {
          MetaSnapshot out;
          out.revision = s.revision;
          // The set holds only ids, so each placement is fetched from authority, and an id with no
          // stored placement is left out. The open replication tasks below are read the same way.
          for (const qel::dfs::ChunkId& id : s.unhealthy_placements) {
            if (const VersionedEntity* v = s.authority.get(MetaKey{key::DfsPlacement{id}})) {
              out.entities.push_back(v->entity);
            }
          }
          return out;
        } else if constexpr (std::is_same_v<R, kind::DfsOpenReplicationTasks>) {
          MetaSnapshot out;
          out.revision = s.revision;
          for (const qel::dfs::ReplicationTaskId& id : s.open_replication_tasks) {
            if (const VersionedEntity* v = s.authority.get(MetaKey{key::DfsReplicationTask{id}})) {
              out.entities.push_back(v->entity);
            }
          }
          return out;
        } else if constexpr (std::is_same_v<R, kind::DfsCopy>) {
          return single(s, MetaKey{key::DfsCopy{qel::dfs::CopyId(r.id)}});
        } else if constexpr (std::is_same_v<R, kind::DfsReplicationConfig>) {
          return single(s, MetaKey{key::DfsReplicationConfig{}});
        } else if constexpr (std::is_same_v<R, kind::DfsDurabilityPolicy>) {
          return single(s, MetaKey{key::DfsDurabilityPolicy{}});
        } else if constexpr (std::is_same_v<R, kind::DfsReplicationTask>) {
          return single(s, MetaKey{key::DfsReplicationTask{qel::dfs::ReplicationTaskId(r.id)}});
        } else if constexpr (std::is_same_v<R, kind::DfsReplicationTasks>) {
          return range<qel::dfs::ReplicationTask>(s, MetaKey{key::DfsReplicationTask{}},
                                                  is<key::DfsReplicationTask>);
        } else if constexpr (std::is_same_v<R, kind::DfsWriteLease>) {
          return single(s, MetaKey{key::DfsWriteLease{qel::dfs::InodeId(r.inode_id)}});
        } else if constexpr (std::is_same_v<R, kind::DfsGc>) {
          return single(s, MetaKey{key::DfsGc{}});
        } else {
          // The last kind is asserted instead of assumed, so a request kind added without its own
          // branch fails to compile.
          static_assert(std::is_same_v<R, kind::DfsReplicaFailureConfig>);
          return single(s, MetaKey{key::DfsReplicaFailureConfig{}});
        }
      },
      request);
}

namespace {

// Copies, in key order, the entities of type T stored under keys of kind K
// whose home node is `home`. Walks only the keys of that kind.
template <class K, class T>
void collect_homed(const State& s, std::string_view home, std::vector<T>& out) {
  for (const auto& [k, cell] : s.authority.scan_from(MetaKey{K{}})) {
    if (k.template as<K>() == nullptr) break;
    // Entities of another type or another home are skipped. Matches are copied, so the result
    // doesn't point into the state.
    if (auto* r = cell->entity.template as<T>(); r && r->home_node_id == home) out.push_back(*r);
  }
}

}  // namespace

RootRecoveryScan scan_roots_for_recovery(const State& s, std::string_view home) {
  RootRecoveryScan out{std::string(home), {}, s.revision};
  collect_homed<key::Root>(s, home, out.roots);
  return out;
}

// Both lists and the revision come from the same state, so a root and its reservation are seen at
// one moment.
OwnerRootRecoveryScan scan_owner_roots_for_recovery(const State& s, std::string_view home) {
  OwnerRootRecoveryScan out{std::string(home), {}, {}, s.revision};
  collect_homed<key::Root>(s, home, out.roots);
  collect_homed<key::RootReservation>(s, home, out.reservations);
  return out;
}

// Returns the events after `after`, an empty batch, or a compacted answer when the floor has
// passed that point. A revision is never split, since the caller resumes by revision and would
// miss the rest of it. `limit` is therefore a soft cap tested only between revisions, and 0 means
// no such cap; the byte bound and kWatchMaxEvents still apply.
qel_error::Result<model::WatchBatch> watch(const State& s, StoreRevision after,
                                           std::uint64_t limit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto too_big = [] {
    return qel_error::fail(qel_error::code::IO_CAPACITY,
                           "one watch revision exceeds response limits; recover by scanning "
                           "authority");
  };
  // A caller exactly at the floor can still be served: with floor 10, `after` 10 needs events from
  // 11 on, while `after` 9 would need revision 10.
  if (after < s.watch_floor) {
    return model::WatchBatch{model::WatchCompacted{after, s.watch_floor, s.revision, false}};
  }
  // Stays at the maximum instead of wrapping to 0.
  const StoreRevision next_after = after == kMax ? after : after + 1;
  const std::size_t first = s.events.since_position(after);
  const std::size_t len = s.events.len();
  if (first == len) return model::WatchBatch{model::WatchEvents{{}, after, next_after}};
  auto it = s.events.at(first);
  // event_charge includes the 64 bytes per event of the response budget, so
  // the first event fits only while the fixed part and its charge stay
  // within the response bound.
  const std::uint64_t first_charge = QEL_TRY(history::event_charge(*it));
  // Subtracting the fixed part from the bound, instead of adding it to the charge, keeps a huge
  // charge from overflowing the test.
  if (first_charge > kWatchResponseBytes - kWatchResponseBase) return too_big();
  std::uint64_t total = kWatchResponseBase + first_charge;
  std::size_t end = len;              // one past the last chosen event
  std::size_t boundary = first;       // last complete-revision boundary seen
  std::uint64_t at_boundary = total;  // bytes of the events before `boundary`
  bool stopped = false;
  StoreRevision previous = it->revision;
  std::uint64_t taken = 1;
  ++it;
  for (std::size_t i = first + 1; i < len; ++i, ++it) {
    // For revisions 5, 5, 6, 6, 7 and a limit of 3, the boundary at the first 6 sees two events
    // taken and goes on. The boundary at 7 sees four and stops, so four events are returned.
    // `total` doesn't yet include event `i` here, so it is the size of everything before the
    // boundary.
    if (it->revision != previous) {
      boundary = i;
      at_boundary = total;
      if (limit != 0 && taken >= limit) {
        end = i;
        break;
      }
    }
    previous = it->revision;
    const std::uint64_t charge = QEL_TRY(history::event_charge(*it));
    if (__builtin_add_overflow(total, charge, &total)) {
      return qel_error::fail(qel_error::code::IO_CAPACITY, "watch response byte overflow");
    }
    ++taken;
    // Event `i` has already been counted, so reaching kWatchMaxEvents here means one event too
    // many. The batch then falls back to the last boundary.
    if (total > kWatchResponseBytes || i - first >= kWatchMaxEvents) {
      stopped = true;
      break;
    }
  }
  if (stopped) {
    // No boundary after the first event means that the first revision alone is too large, and it
    // can't be sent in part.
    if (boundary == first) return too_big();
    end = boundary;
  }
  // The bytes of the chosen batch, checked once more before it is built.
  const std::uint64_t chosen = !stopped && end == len ? total : at_boundary;
  // `total` describes the batch only if the walk reached the end of the events without being
  // stopped; otherwise the sum taken at the boundary is used.
  if (chosen > kWatchResponseBytes) {
    return qel_error::fail(qel_error::code::IO_CAPACITY,
                           "watch response allocation exceeds byte bound");
  }
  model::WatchEvents batch;
  batch.after = after;
  try {
    // The copy can be large, so running out of memory is turned into an error result instead of
    // leaving as an exception.
    batch.events = s.events.range_copy(first, end);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "watch response allocation");
  }
  // The batch holds at least one event here, since an empty range and a cut at the first event
  // have both returned already, so back() is valid.
  const StoreRevision last = batch.events.back().revision;
  batch.next_revision = last == kMax ? last : last + 1;
  model::WatchBatch out{std::move(batch)};
  QEL_CHECK(out.validate_order());
  return out;
}

}  // namespace qel::meta::store::state::read
