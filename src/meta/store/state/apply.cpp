// Entity application: every put and delete of a stored entity, and the
// saved outcome of every transaction, keep the derived indexes and the
// authority charge exact.

#include <limits>

#include "src/dfs/heap.h"
#include "src/meta/store/state/state.h"

namespace qel::meta::store::state {

namespace {

std::unexpected<qel_error::Error> invalid(const char* message) {
  return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, message);
}

// The charge of one entry: a fixed part plus the heap bytes of its key and entity. Deletion and
// replacement compute it again instead of storing it, so the same entry must give the same figure
// each time or the running total drifts.
qel_error::Result<std::uint64_t> entry_charge(const MetaKey& key, const MetaEntity& entity) {
  std::uint64_t total = kAuthorityEntryCharge;
  QEL_CHECK(model::heap(key, total));
  QEL_CHECK(model::heap(entity, total));
  return total;
}

// The root command id a result names (through digest wrappers), if any.
const std::string* command_id_of(const txn::OperationResult& result) {
  // The pointer returned aims into `result` and is good only as long as that object lives.
  const txn::OperationResult* r = &result;
  while (auto* d = std::get_if<txn::result::Digested>(&r->value)) r = &*d->result;
  if (auto* c = std::get_if<txn::result::RootCommand>(&r->value)) return &c->command.command_id;
  if (auto* a = std::get_if<txn::result::RootCommandAck>(&r->value)) return &a->ack.command_id;
  return nullptr;
}

}  // namespace

// Namespace and child come first so that all dentries of one child lie side by side in the ordered
// index, which dentry_of_child() searches by those two fields.
DentryChild dentry_parent_entry(const qel::dfs::Dentry& d) {
  return DentryChild(d.key.namespace_id, d.inode_id, d.key.parent_inode_id, d.key.name);
}

// Inserts or replaces an entity together with its charge and index entries. Everything that can
// fail comes first, so an error leaves the state as it was.
qel_error::Status State::put_authority(MetaKey key, VersionedEntity versioned) {
  const VersionedEntity* old = authority.get(key);
  if (authority_charge_known) {
    const std::uint64_t old_charge = old ? QEL_TRY(entry_charge(key, old->entity)) : 0;
    const std::uint64_t new_charge = QEL_TRY(entry_charge(key, versioned.entity));
    std::uint64_t total = 0;
    // Swaps the old charge for the new: a total of 1000 with old 200 and new 250 becomes 1050. The
    // comparison comes first because the unsigned subtraction would otherwise wrap.
    if (authority_charge < old_charge ||
        __builtin_add_overflow(authority_charge - old_charge, new_charge, &total)) {
      return invalid("Meta authority replacement charge overflow");
    }
    authority_charge = total;
  }
  // The old entries must go before the new ones are added: a dentry replaced with the same child
  // has the same index entry, and removing it afterwards would leave the new dentry unindexed.
  if (old != nullptr) unindex_entity(MetaEntity(old->entity));
  const MetaEntity& e = versioned.entity;
  if (auto* d = e.as<qel::dfs::Dentry>()) {
    dentries_by_child.insert(dentry_parent_entry(*d));
  } else if (auto* t = e.as<qel::dfs::ReplicationTask>()) {
    if (t->state != qel::dfs::ReplicationTaskState::Completed) open_replication_tasks.insert(t->id);
  } else if (auto* p = e.as<qel::dfs::PlacementRecord>()) {
    if (p->health != qel::dfs::PlacementHealth::Satisfied) unhealthy_placements.insert(p->chunk_id);
  }
  count_root_epoch(e.root_epoch(), true);
  // Comes last because `e` refers to the entity that is moved away here.
  authority.insert(std::move(key), std::move(versioned));
  return {};
}

// Deleting an absent key succeeds and changes nothing. `old` points into `authority`, so the
// charge and the index entries are settled before the entry is removed.
qel_error::Status State::delete_authority(const MetaKey& key) {
  const VersionedEntity* old = authority.get(key);
  if (old == nullptr) return {};
  if (authority_charge_known) {
    const std::uint64_t charge = QEL_TRY(entry_charge(key, old->entity));
    if (authority_charge < charge) return invalid("Meta authority deletion charge underflow");
    authority_charge -= charge;
  }
  unindex_entity(old->entity);
  authority.remove(key);
  return {};
}

void State::unindex_entity(const MetaEntity& e) {
  if (auto* d = e.as<qel::dfs::Dentry>()) {
    dentries_by_child.erase(dentry_parent_entry(*d));
  } else if (auto* t = e.as<qel::dfs::ReplicationTask>()) {
    open_replication_tasks.erase(t->id);
  } else if (auto* p = e.as<qel::dfs::PlacementRecord>()) {
    unhealthy_placements.erase(p->chunk_id);
  } else {
    count_root_epoch(e.root_epoch(), false);
  }
}

// Keeps a reference count per root epoch, where epoch 0 means no reference. The entry is erased
// with its last reference, so the highest key left is the highest epoch still in use, which
// root_epoch_watermark() relies on. Releasing an epoch that is not counted does nothing.
void State::count_root_epoch(std::uint64_t epoch, bool add) {
  if (epoch == 0) return;
  const std::uint64_t* count = root_epochs.get(epoch);
  if (add) {
    // A count that reached 2^64-1 references cannot grow; every reference
    // needs memory, so this is never reached in practice.
    const std::uint64_t c = count ? *count : 0;
    root_epochs.insert_or_assign(epoch, c == std::numeric_limits<std::uint64_t>::max() ? c : c + 1);
  } else if (count != nullptr) {
    if (*count <= 1) {
      root_epochs.erase(epoch);
    } else {
      root_epochs.insert_or_assign(epoch, *count - 1);
    }
  }
}

// Stores an outcome and moves the epoch reference from the one it replaces, if any. The epoch is
// read first because `outcome` is moved into the map. If both name the same epoch, a count of 1
// drops to 0 and returns to 1.
void State::record_request_outcome(txn::RequestOutcome outcome, RequestCompletion completion) {
  const std::uint64_t epoch = outcome.result.root_epoch();
  auto previous = requests.insert(std::move(outcome), completion);
  if (previous) count_root_epoch(previous->result.root_epoch(), false);
  count_root_epoch(epoch, true);
}

qel_error::Status State::set_epoch(std::string node_id, std::uint64_t epoch) {
  // A node is charged once, for its id and a fixed part, when it first appears; later epochs
  // overwrite the number at no charge. The sum is built in a local, so an overflow leaves both the
  // charge and the map untouched.
  if (authority_charge_known && !node_epochs.contains(node_id)) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(authority_charge, node_id.size(), &total) ||
        __builtin_add_overflow(total, kNodeEpochEntryCharge, &total)) {
      return invalid("Meta epoch replacement charge overflow");
    }
    authority_charge = total;
  }
  node_epochs.insert_or_assign(std::move(node_id), epoch);
  return {};
}

const VersionedEntity* State::dentry_of_child(const qel::dfs::NamespaceId& ns,
                                              const qel::dfs::InodeId& child) const {
  // The search lands on the child's first entry or, if it has none, on whatever follows, so
  // namespace and child are checked again below. A child with several dentries yields just one of
  // them.
  auto it =
      dentries_by_child.lower_bound(DentryChild(ns, child, qel::dfs::InodeId(), qel::dfs::Bytes()));
  if (it == dentries_by_child.end()) return nullptr;
  const auto& [e_ns, e_child, e_parent, e_name] = *it;
  if (!(e_ns == ns) || !(e_child == child)) return nullptr;
  return authority.get(MetaKey::dentry(qel::dfs::DentryKey{e_ns, e_parent, e_name}));
}

// Recomputes the four indexes from the authority and the saved requests. It has to use the same
// conditions as put_authority(), or a rebuilt state would not equal one kept up step by step.
// Charges and command outcomes are not touched.
void State::rebuild_derived_indexes() {
  dentries_by_child.clear();
  root_epochs.clear();
  open_replication_tasks.clear();
  unhealthy_placements.clear();
  for (const auto& [key, cell] : authority) {
    if (auto* d = cell->entity.as<qel::dfs::Dentry>())
      dentries_by_child.insert(dentry_parent_entry(*d));
  }
  for (const auto& [key, cell] : authority) count_root_epoch(cell->entity.root_epoch(), true);
  for (const auto& [key, r] : requests) count_root_epoch(r.outcome->result.root_epoch(), true);
  for (const auto& [key, cell] : authority) {
    if (auto* t = cell->entity.as<qel::dfs::ReplicationTask>();
        t && t->state != qel::dfs::ReplicationTaskState::Completed) {
      open_replication_tasks.insert(t->id);
    }
  }
  for (const auto& [key, cell] : authority) {
    if (auto* p = cell->entity.as<qel::dfs::PlacementRecord>();
        p && p->health != qel::dfs::PlacementHealth::Satisfied) {
      unhealthy_placements.insert(p->chunk_id);
    }
  }
}

qel_error::Result<std::uint64_t> State::command_index_charge() const {
  std::uint64_t total = command_outcome_charge;
  // The fixed root cost counts only while the index holds an entry, so an empty index adds nothing
  // of its own.
  if (!command_outcomes.empty() && __builtin_add_overflow(total, kCommandIndexRootCharge, &total)) {
    return invalid("command index root charge overflow");
  }
  return total;
}

// Adds up the bytes that holding this state is charged for: authority, history, command index and
// fixed parts. Until both the authority charge and the history are ready it fails, where a partial
// sum would come out too low.
qel_error::Result<std::uint64_t> State::pin_charge() const {
  if (!authority_charge_known || !history_ready) {
    return invalid("Meta read capacity index is not ready");
  }
  const std::uint64_t c = QEL_TRY(command_index_charge());
  std::uint64_t h = 0;
  std::uint64_t total = 0;
  // The second test is true just when h + kIndexReserve would pass the maximum, so the next line
  // can add them directly. Scaled down to a maximum of 255 and a reserve of 16, the limit is 240:
  // 239 + 16 = 255 fits and 240 + 16 does not.
  if (__builtin_add_overflow(history.request_bytes, history.event_bytes, &h) ||
      h >= std::numeric_limits<std::uint64_t>::max() - kIndexReserve + 1 ||
      __builtin_add_overflow(authority_charge, h + kIndexReserve, &total) ||
      __builtin_add_overflow(total, c, &total) ||
      __builtin_add_overflow(total, kStateCharge, &total)) {
    return invalid("Meta pinned state byte charge overflow");
  }
  return total;
}

// The stored watermark wins, even over a higher epoch still in use; without one the highest
// counted epoch serves, and 0 if there is none.
std::uint64_t State::root_epoch_watermark() const {
  if (const VersionedEntity* v = authority.get(MetaKey::root_epoch_watermark())) {
    if (auto* w = v->entity.as<model::RootEpochWatermark>()) return w->epoch;
  }
  if (root_epochs.empty()) return 0;
  auto last = root_epochs.end();
  --last;
  return last->first;
}

// Counts how many saved results name each command id and charges an id only while it is counted.
// For an id of 10 bytes the first add charges 10 + kCommandIdCharge, a second only raises the
// count to 2, and the removal that ends the last reference gives the same amount back. Results
// without a command id change nothing, and an error leaves index and charge as they were.
qel_error::Status account_command_result(pmap::Map<std::string, std::uint64_t>& index,
                                         std::uint64_t& charge, const txn::OperationResult& result,
                                         bool add) {
  const std::string* id = command_id_of(result);
  if (id == nullptr) return {};
  const std::uint64_t* found = index.get(*id);
  const std::uint64_t count = found ? *found : 0;
  if (add) {
    if (count == 0) {
      std::uint64_t next = 0;
      if (__builtin_add_overflow(charge, id->size() + kCommandIdCharge, &next)) {
        return invalid("command outcome index charge overflow");
      }
      charge = next;
    } else if (count == std::numeric_limits<std::uint64_t>::max()) {
      return invalid("command outcome reference overflow");
    }
    index.insert_or_assign(*id, count + 1);
    return {};
  }
  // Unlike count_root_epoch(), removing something that was never counted is an error here.
  if (count == 0) return invalid("missing command outcome reference");
  if (count > 1) {
    index.insert_or_assign(*id, count - 1);
    return {};
  }
  const std::uint64_t cost = id->size() + kCommandIdCharge;
  if (charge < cost) return invalid("command outcome index charge underflow");
  charge -= cost;
  index.erase(*id);
  return {};
}

// Picks the one layout, version and inode out of a set of events. An event without an entity, a
// second entity of one of these kinds or a missing one gives no result; other kinds are ignored.
// The pointers returned borrow from the events, which must outlive them.
std::optional<AppendEntities> append_entities(std::span<const WatchEvent> events) {
  AppendEntities found;
  for (const WatchEvent& e : events) {
    if (!e.entity) return std::nullopt;
    if (auto* l = e.entity->as<model::LayoutRootCell>()) {
      if (found.layout != nullptr) return std::nullopt;
      found.layout = l->layout.get();
    } else if (auto* v = e.entity->as<qel::dfs::FileVersion>()) {
      if (found.version != nullptr) return std::nullopt;
      found.version = v;
    } else if (auto* i = e.entity->as<qel::dfs::InodeRecord>()) {
      if (found.inode != nullptr) return std::nullopt;
      found.inode = i;
    }
  }
  if (!found.layout || !found.version || !found.inode) return std::nullopt;
  const auto& L = *found.layout;
  const auto& V = *found.version;
  const auto& I = *found.inode;
  // The three must describe the same file state: the version names this layout and its length,
  // belongs to this inode, and is the inode's head version.
  if (!(V.layout_root == L.id) || V.length != L.file_length || !(V.inode_id == I.inode_id) ||
      !I.head_version_id || !(*I.head_version_id == V.id)) {
    return std::nullopt;
  }
  return found;
}

// Derived indexes and charges are compared along with the stored data, so two states with equal
// entities still differ if an index or a total has drifted.
bool operator==(const State& a, const State& b) {
  return a.authority == b.authority && a.requests == b.requests &&
         a.revision_times == b.revision_times && a.history == b.history &&
         a.command_outcomes == b.command_outcomes && a.dentries_by_child == b.dentries_by_child &&
         a.root_epochs == b.root_epochs && a.open_replication_tasks == b.open_replication_tasks &&
         a.unhealthy_placements == b.unhealthy_placements && a.events == b.events &&
         a.node_epochs == b.node_epochs && a.tip == b.tip && a.revision == b.revision &&
         a.watch_floor == b.watch_floor && a.event_base == b.event_base &&
         a.command_outcome_charge == b.command_outcome_charge &&
         a.authority_charge == b.authority_charge && a.history_ready == b.history_ready &&
         a.authority_charge_known == b.authority_charge_known;
}

}  // namespace qel::meta::store::state
