/*
 * Builds a decision record from a prepared decision and turns a record back into events and
 * outcomes. The pool gives each distinct entity or claim a 32-bit id, and changes and outcomes
 * then hold ids in place of contents. Inserting goes from task to claim to chunk and
 * configuration, and the innermost values are pushed first, so an id refers only to earlier
 * positions. RecordDecision::new_with_append fills the pool from the events, then from the
 * outcomes, moves it into the decision and validates the result before returning it.
 */
#include "src/meta/store/records/pool.h"

#include <algorithm>
#include <limits>
#include <new>

#include "src/meta/store/codec/codec.h"

namespace qel::meta::store::records {

using qel_error::fail;
using qel_error::code::IO_OUT_OF_MEMORY;
using qel_error::code::META_CATALOG_INVALID_REQUEST;

// Runs all limit checks and the growth of the list before it changes the byte count or appends, so
// a refused push leaves the stored values and their total as they were.
qel_error::Result<ValueId> Pool::push(PooledValue value) {
  const std::uint64_t size = QEL_TRY(codec::encoded_size(value));
  std::uint64_t sum = 0;
  // The addition is checked for wrap first, since a wrapped sum would look small and pass the
  // limit.
  if (__builtin_add_overflow(bytes_, size, &sum) || sum > byte_limit_) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical pool exceeds byte limit");
  }
  if (values_.size() >= item_limit_) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical pool exceeds item limit");
  }
  // Ids are 32 bits wide, so the last value that fits gets id 4294967295 and the next one is
  // refused here.
  if (values_.size() >= (std::uint64_t{1} << 32)) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical reference overflow");
  }
  if (values_.size() == values_.capacity()) {
    if (budget_ != nullptr) {
      // Doubles the capacity, starting from one: 0 becomes 1, 1 becomes 2, 4 becomes 8. The budget
      // does the reserving, so a refusal comes back as an error before anything is appended.
      const std::uint64_t target =
          values_.capacity() == 0 ? 1 : 2 * static_cast<std::uint64_t>(values_.capacity());
      QEL_CHECK(budget_->reserve(ListKind::Pool, values_, target));
    } else {
      try {
        // Without a budget the list starts at 4 places and then doubles. Growing here and not
        // inside push_back turns an allocation failure into an error result.
        values_.reserve(std::max<std::size_t>(4, 2 * values_.size()));
      } catch (const std::bad_alloc&) {
        return fail(IO_OUT_OF_MEMORY, "grow canonical pool");
      } catch (const std::length_error&) {
        return fail(IO_OUT_OF_MEMORY, "grow canonical pool");
      }
    }
  }
  bytes_ = sum;
  values_.push_back(std::move(value));
  return static_cast<ValueId>(values_.size() - 1);
}

qel_error::Result<ValueId> Pool::insert(const MetaEntity& entity) {
  // The digest only narrows the search. Entries under the same key and digest are still restored
  // and compared in full, so a digest match alone never merges two values.
  auto index_key = std::make_pair(model::entity_key(entity), entity_digest(entity));
  if (auto it = entities_.find(index_key); it != entities_.end()) {
    for (ValueId id : it->second) {
      if (QEL_TRY(restore_entity(values_, id)) == entity) return id;
    }
  }
  codec::SizeSink size;
  put_entity(size, entity);
  // The size is measured with a task's claim still inline, so the limit applies to the whole
  // entity even though a claimed task is stored in two parts.
  if (size.size() > byte_limit_) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical entity exceeds byte limit");
  }
  PooledValue value;
  const auto* task = entity.as<qel::dfs::ReplicationTask>();
  if (task != nullptr && task->claim) {
    qel::dfs::ReplicationTask copy = *task;
    // The claim is removed from the copy because it gets a place of its own; restore_entity
    // refuses a pooled task that still carries one. It must also be inserted before the task is
    // pushed, so that its id is the lower one.
    copy.claim.reset();
    const ValueId claim = QEL_TRY(insert_claim(*task->claim));
    value.value = PooledValue::Task{std::move(copy), claim};
  } else {
    value.value = PooledValue::Entity{entity};
  }
  const ValueId id = QEL_TRY(push(std::move(value)));
  // Indexed only after the push succeeded, so the index never names an id that was not stored.
  entities_[std::move(index_key)].push_back(id);
  return id;
}

qel_error::Result<ValueId> Pool::insert_claim(const qel::dfs::ReplicationClaim& claim) {
  auto index_key = std::make_tuple(std::string(claim.task_id.view()),
                                   std::string(claim.operation_id.view()), claim_digest(claim));
  if (auto it = claims_.find(index_key); it != claims_.end()) {
    for (ValueId id : it->second) {
      if (QEL_TRY(restore_claim(values_, id)) == claim) return id;
    }
  }
  // Both entities go in before the claim that points at them. In an empty pool a claimed task ends
  // up as chunk 0, configuration 1, claim 2 and task 3. If a later step fails, the earlier values
  // stay in the pool, so the caller has to give up the whole pool, as new_with_append does by
  // returning.
  const ValueId chunk = QEL_TRY(insert(MetaEntity(claim.chunk)));
  const ValueId replication = QEL_TRY(insert(MetaEntity(claim.replication)));
  SavedClaim s;
  copy_claim_fields(claim, s);
  s.chunk = chunk;
  s.replication = replication;
  const ValueId id = QEL_TRY(push(PooledValue{PooledValue::Claim{std::move(s)}}));
  claims_[std::move(index_key)].push_back(id);
  return id;
}

qel_error::Result<SavedOutcome> SavedOutcome::save(const RequestOutcome& outcome, Pool& pool) {
  namespace res = txn::result;
  SavedOutcome s;
  const OperationResult* cur = &outcome.result;
  // Peels the nested digest wrappers from the outside in. A result wrapped by A around B is saved
  // as the list A, B plus the bare inner result, and restore wraps it again in reverse. Exactly
  // kMaxDigests layers are accepted; one more is refused.
  while (const auto* d = std::get_if<res::Digested>(&cur->value)) {
    if (s.namespace_digests.size() == kMaxDigests) {
      return fail(META_CATALOG_INVALID_REQUEST, "canonical outcome nesting exceeds limit");
    }
    s.namespace_digests.push_back(d->request_digest);
    cur = &*d->result;
  }
  // Saved result variants follow the operation result's, without Digested.
  s.result.variant = static_cast<std::uint32_t>(cur->value.index() - 1);
  const auto& v = cur->value;
  if (const auto* r = std::get_if<res::NodeSession>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->session)));
  } else if (const auto* r = std::get_if<res::RootReservation>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->reservation)));
  } else if (const auto* r = std::get_if<res::Root>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->root)));
  } else if (const auto* r = std::get_if<res::RootAccessGrant>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->grant)));
  } else if (const auto* r = std::get_if<res::RootCommand>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->command)));
  } else if (const auto* r = std::get_if<res::RootCommandAck>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->ack)));
  } else if (const auto* r = std::get_if<res::Inode>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->inode)));
  } else if (const auto* r = std::get_if<res::InodeWithLease>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->inode)));
    s.result.second = QEL_TRY(pool.insert(MetaEntity(r->lease)));
  } else if (const auto* r = std::get_if<res::WriteLease>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->lease)));
  } else if (const auto* r = std::get_if<res::ReplicationClaim>(&v)) {
    s.result.request_digest = r->request_digest;
    // The claim id goes into the second slot because it is optional; the first slot stays unused
    // for this variant, and references() skips it.
    if (r->claim) s.result.second = QEL_TRY(pool.insert_claim(*r->claim));
  } else if (const auto* r = std::get_if<res::ReplicationTask>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->task)));
  } else if (const auto* r = std::get_if<res::Rename>(&v)) {
    s.result.first = QEL_TRY(pool.insert(MetaEntity(r->outcome.inode)));
    if (r->outcome.replaced_inode) {
      s.result.second = QEL_TRY(pool.insert(MetaEntity(*r->outcome.replaced_inode)));
    }
  }
  s.request = outcome.key;
  s.operation = outcome.operation;
  return s;
}

qel_error::Result<DecidedFacts> RecordDecision::facts() const {
  // Validated first, so the indexing by reply and the restores below work on ids that have been
  // checked.
  QEL_CHECK(validate());
  DecidedFacts f;
  f.events.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Event indexes are not stored per change but counted up from the first one: with a first
    // index of 7, the third change gets 9.
    WatchEvent ev{changes[i].key, std::nullopt, revision,
                  first_event_index + static_cast<std::uint32_t>(i)};
    // A delete keeps its entity empty, which is how new_with_append recognises one.
    if (changes[i].kind == Change::kPut)
      ev.entity = QEL_TRY(restore_entity(pool, changes[i].value));
    f.events.push_back(std::move(ev));
  }
  f.outcomes.reserve(outcomes.size());
  for (const auto& o : outcomes) f.outcomes.push_back(QEL_TRY(o.restore(pool)));
  f.reply = f.outcomes[reply];
  f.request = request;
  f.node_epochs = node_epochs;
  f.base_revision = base_revision;
  f.revision = revision;
  f.decided_at_unix_ms = decided_at_unix_ms;
  f.operation = operation;
  return f;
}

qel_error::Result<RecordDecision> RecordDecision::new_with_append(
    PreparedDecision p, std::uint64_t byte_limit, const std::optional<AppendPredecessor>& pred) {
  static const std::vector<WatchEvent> kNoEvents;
  static const std::vector<RequestOutcome> kNoOutcomes;
  const auto& events = p.events != nullptr ? *p.events : kNoEvents;
  const auto& outcomes = p.outcomes != nullptr ? *p.outcomes : kNoOutcomes;

  RecordDecision d;
  RecordBudget budget;
  // The epochs list already exists and is moved in later, so it is only charged, while the other
  // lists are reserved through the same budget.
  QEL_CHECK(budget.charge_existing(ListKind::NodeEpochs, p.node_epochs.size()));
  QEL_CHECK(budget.reserve(ListKind::Changes, d.changes, events.size()));
  QEL_CHECK(budget.reserve(ListKind::Outcomes, d.outcomes, outcomes.size()));
  Pool pool(byte_limit, RecordBudget::kItems, &budget);

  for (std::size_t i = 0; i < events.size(); ++i) {
    const WatchEvent& ev = events[i];
    std::uint32_t want = 0;
    // Events must share the decision's revision and be numbered without gaps. With a first index
    // of 7, the event at position 2 must carry 9; the checked addition refuses a run that would
    // pass the 32-bit range.
    if (i > std::numeric_limits<std::uint32_t>::max() || ev.revision != p.revision ||
        __builtin_add_overflow(events[0].index, static_cast<std::uint32_t>(i), &want) ||
        ev.index != want) {
      return fail(META_CATALOG_INVALID_REQUEST, "canonical event revision/index mismatch");
    }
    if (!ev.entity) {
      d.changes.push_back(Change::del(ev.key));
      continue;
    }
    if (!matches_key(ev.key, *ev.entity)) {
      return fail(META_CATALOG_INVALID_REQUEST, "canonical put key/value mismatch");
    }
    ValueId id = 0;
    const auto* cell = ev.entity->as<model::LayoutRootCell>();
    if (pred && cell != nullptr) {
      // Keep the extents from the first one at or after the predecessor's end.
      qel::dfs::LayoutRoot kept = **cell;
      // The binary search needs the extents sorted by file offset. With a predecessor length of
      // 100 and extents at 0, 50, 100 and 150, those at 100 and 150 are kept. The event itself is
      // untouched, as the trimming works on a copy.
      auto first = std::lower_bound(
          kept.inline_extents.begin(), kept.inline_extents.end(), pred->length,
          [](const qel::dfs::Extent& x, std::uint64_t len) { return x.file_offset < len; });
      kept.inline_extents.erase(kept.inline_extents.begin(), first);
      id = QEL_TRY(pool.insert(MetaEntity::layout_root(std::move(kept))));
    } else {
      id = QEL_TRY(pool.insert(*ev.entity));
    }
    d.changes.push_back(Change::put(ev.key, id));
  }
  d.first_event_index = events.empty() ? 0 : events[0].index;

  std::optional<std::size_t> reply;
  if (p.reply != nullptr) {
    // The reply is found by value and the first equal outcome wins. A null reply finds nothing and
    // is refused below.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i] == *p.reply) {
        reply = i;
        break;
      }
    }
  }
  if (!reply || *reply > std::numeric_limits<std::uint32_t>::max()) {
    return fail(META_CATALOG_INVALID_REQUEST,
                "canonical reply must reference an original saved outcome");
  }
  // Outcomes come after the events and reuse the ids of equal entities. Changing this order would
  // change the ids and with them the encoded bytes.
  for (const auto& o : outcomes) d.outcomes.push_back(QEL_TRY(SavedOutcome::save(o, pool)));

  d.schema = kDecisionSchema;
  d.request = std::move(p.request);
  d.operation = p.operation;
  d.base_revision = p.base_revision;
  d.revision = p.revision;
  d.decided_at_unix_ms = p.decided_at_unix_ms;
  // Empties the pool object, so it has to follow the last insert and precede validation, which
  // reads the decision's own list.
  d.pool = pool.take();
  d.reply = static_cast<std::uint32_t>(*reply);
  d.node_epochs = std::move(p.node_epochs);
  QEL_CHECK(d.validate());
  if (pred) QEL_CHECK(d.validate_layout_append(*pred));
  // The pool's limit covered only the pooled values; this one covers the complete encoding, with
  // changes, outcomes and epochs.
  const std::uint64_t size = QEL_TRY(codec::encoded_size(d));
  if (size > byte_limit) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical decision exceeds byte limit");
  }
  return d;
}

}  // namespace qel::meta::store::records
