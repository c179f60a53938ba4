/*
 * Builds a decision record from a prepared transaction and turns a record back into the facts it
 * stands for. new_with_append walks the events and then the outcomes, puts the entities they carry
 * into one Pool and keeps ids in their place, so an entity shared by an event and an outcome is
 * stored once. The finished record has to pass validate() before it is returned. facts() goes the
 * other way: it validates, then swaps the ids for copies of the pooled entities. Ids are plain
 * positions, so pooled values must not be reordered or removed.
 */
#include "src/meta/store/log/pool.h"

#include <algorithm>
#include <limits>
#include <new>

#include "src/meta/store/codec/codec.h"

namespace qel::meta::store::log {

using qel_error::fail;
using qel_error::code::IO_OUT_OF_MEMORY;
using qel_error::code::META_CATALOG_INVALID_REQUEST;

// The limits are tested and room is made before the list or the byte total changes, so a failed
// push leaves both as they were. The size counted is that of the whole encoded PooledValue, not of
// the bare entity.
qel_error::Result<ValueId> Pool::push(PooledValue value) {
  const std::uint64_t size = QEL_TRY(codec::encoded_size(value));
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(bytes_, size, &sum) || sum > byte_limit_) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical pool exceeds byte limit");
  }
  if (values_.size() >= item_limit_) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical pool exceeds item limit");
  }
  // An id has 32 bits: 4294967296 values take up positions 0 to 4294967295, and one more would
  // have no id.
  if (values_.size() >= (std::uint64_t{1} << 32)) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical reference overflow");
  }
  if (values_.size() == values_.capacity()) {
    if (budget_ != nullptr) {
      const std::uint64_t target =
          values_.capacity() == 0 ? 1 : 2 * static_cast<std::uint64_t>(values_.capacity());
      QEL_CHECK(budget_->reserve(ListKind::Pool, values_, target));
    } else {
      try {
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

// A matching digest only narrows the search; the full comparison decides, so different entities
// with one digest still get separate ids. Values added through push alone are not in index_ and
// are not found here, which matters because validate() refuses a pool that holds the same content
// twice.
qel_error::Result<ValueId> Pool::insert(const MetaEntity& entity) {
  const auto key = std::make_pair(entity.variant, codec::digest(entity));
  if (auto it = index_.find(key); it != index_.end()) {
    for (ValueId id : it->second) {
      auto e = QEL_TRY(restore_entity(values_, id));
      if (e == entity) return id;
    }
  }
  const std::uint64_t size = QEL_TRY(codec::encoded_size(entity));
  if (size > byte_limit_) return fail(META_CATALOG_INVALID_REQUEST, "canonical entity exceeds byte limit");
  const ValueId id = QEL_TRY(push(PooledValue{entity}));
  // Recorded after push succeeds, since an id listed here without a value would make the next
  // lookup fail in restore_entity.
  index_[key].push_back(id);
  return id;
}

namespace {
std::size_t record_count(std::uint32_t variant, bool second) {
  switch (variant) {
    case SavedResult::Empty:
    case SavedResult::ReplicationClaim:
      return 0;
    case SavedResult::InodeWithLease:
      return 2;
    case SavedResult::Rename:
      return second ? 2 : 1;
    default:
      return 1;
  }
}
}  // namespace

qel_error::Result<SavedOutcome> save_outcome(const RequestOutcome& outcome, Pool& pool) {
  if (outcome.digests.size() > SavedOutcome::kMaxDigests) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical outcome nesting exceeds limit");
  }
  SavedOutcome s;
  s.request = outcome.key;
  s.operation = outcome.operation;
  s.namespace_digests = outcome.digests;
  s.result.variant = outcome.result;
  // For Rename the expected count follows the given one: 0 records are compared with 1 and 3
  // records with 2, so just 1 or 2 pass. The other variants ignore the second argument.
  if (outcome.result >= SavedResult::kVariants ||
      outcome.records.size() !=
          record_count(outcome.result, outcome.records.size() > 1)) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical outcome reference has wrong entity type");
  }
  // A claim carries a digest in place of records, and the count check above has already refused
  // one that brings records.
  if (outcome.result == SavedResult::ReplicationClaim) {
    s.result.request_digest = outcome.claim_request_digest;
    return s;
  }
  if (!outcome.records.empty()) s.result.first = QEL_TRY(pool.insert(outcome.records[0]));
  if (outcome.records.size() > 1) s.result.second = QEL_TRY(pool.insert(outcome.records[1]));
  return s;
}

qel_error::Result<RequestOutcome> restore_outcome(const SavedOutcome& saved,
                                                  std::span<const PooledValue> values) {
  // Checked before the loop so that each id is known to be in range and of the kind its result
  // calls for. The records then come back in references() order, the order save_outcome took them
  // in.
  QEL_CHECK(saved.check_restore(values));
  RequestOutcome o;
  o.key = saved.request;
  o.operation = saved.operation;
  o.digests = saved.namespace_digests;
  o.result = saved.result.variant;
  if (saved.result.variant == SavedResult::ReplicationClaim) {
    o.claim_request_digest = saved.result.request_digest;
  }
  for (ValueId id : saved.references()) o.records.push_back(QEL_TRY(restore_entity(values, id)));
  return o;
}

qel_error::Result<DecidedFacts> RecordDecision::facts() const {
  // The code below leans on this check: reply is a valid position in outcomes, and
  // first_event_index plus a change's position fits in 32 bits. With first_event_index 5, the
  // third change becomes event 7.
  QEL_CHECK(validate());
  DecidedFacts f;
  f.events.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    WatchEvent ev{changes[i].key, std::nullopt, revision,
                  first_event_index + static_cast<std::uint32_t>(i)};
    if (changes[i].kind == Change::kPut) ev.entity = QEL_TRY(restore_entity(pool, changes[i].value));
    f.events.push_back(std::move(ev));
  }
  f.outcomes.reserve(outcomes.size());
  for (const auto& o : outcomes) f.outcomes.push_back(QEL_TRY(restore_outcome(o, pool)));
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
  QEL_CHECK(budget.charge_existing(ListKind::NodeEpochs, p.node_epochs.size()));
  QEL_CHECK(budget.reserve(ListKind::Changes, d.changes, events.size()));
  QEL_CHECK(budget.reserve(ListKind::Outcomes, d.outcomes, outcomes.size()));
  Pool pool(byte_limit, RecordBudget::kItems, &budget);

  for (std::size_t i = 0; i < events.size(); ++i) {
    const WatchEvent& ev = events[i];
    std::uint32_t want = 0;
    // Indexes must run without a gap from the first event's. The record stores the first index
    // alone and facts() derives the others from position, so a gap could not be restored.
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
    std::optional<LayoutView> view;
    if (pred && (view = layout_view(*ev.entity))) {
      // Keep the extents from the first one at or after the predecessor's end.
      auto first = std::lower_bound(
          view->extents.begin(), view->extents.end(), pred->length,
          [](const LayoutView::Extent& x, std::uint64_t len) { return x.file_offset < len; });
      // The search needs extents sorted by file_offset. With a predecessor length of 100 and
      // extents at 0, 50, 100 and 150, the last two stay. The id and file_length are kept, because
      // validate_layout_append compares both later.
      view->extents.erase(view->extents.begin(), first);
      id = QEL_TRY(pool.insert(LayoutView::entity(*view)));
    } else {
      id = QEL_TRY(pool.insert(*ev.entity));
    }
    d.changes.push_back(Change::put(ev.key, id));
  }
  d.first_event_index = events.empty() ? 0 : events[0].index;

  std::optional<std::size_t> reply;
  if (p.reply != nullptr) {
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
  for (const auto& o : outcomes) d.outcomes.push_back(QEL_TRY(save_outcome(o, pool)));

  d.schema = kDecisionSchema;
  d.request = std::move(p.request);
  d.operation = p.operation;
  d.base_revision = p.base_revision;
  d.revision = p.revision;
  d.decided_at_unix_ms = p.decided_at_unix_ms;
  // Taking the values empties the pool's list, so this must come after the last insert.
  d.pool = pool.take();
  d.reply = static_cast<std::uint32_t>(*reply);
  d.node_epochs = std::move(p.node_epochs);
  QEL_CHECK(d.validate());
  if (pred) QEL_CHECK(d.validate_layout_append(*pred));
  // The pool's limit counted its values alone; this one covers the whole record, with its keys,
  // changes, outcomes and node epochs.
  const std::uint64_t size = QEL_TRY(codec::encoded_size(d));
  if (size > byte_limit) {
    return fail(META_CATALOG_INVALID_REQUEST, "canonical decision exceeds byte limit");
  }
  return d;
}

}  // namespace qel::meta::store::log
