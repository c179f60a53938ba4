/*
 * Encodes, decodes, restores and validates decision, append and retention records. Shared contents
 * live in a decision's pool, and tasks, claims, changes and outcomes refer to them by position;
 * the restore functions follow these ids and rebuild full values, checking range and type at each
 * step. Decoding only checks that the bytes have the right form, so a decoded record still needs
 * validate() before its contents can be relied on. Validation puts the pool's order and types
 * ahead of the checks that restore values from it. Each encode and decode pair has to keep the
 * same field order, since the encoding carries no names.
 */
#include "src/meta/store/records/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace qel::meta::store::records {

using codec::decode_fail;
using codec::DecodeFailure;
using qel_error::fail;
using qel_error::code::META_CATALOG_INVALID_REQUEST;
using qel_error::code::STORAGE_FORMAT_INCOMPATIBLE;

namespace {
constexpr std::string_view kStoredNote =
    "stored data is retained and not migrated or deleted; rebuild the data directory or run a "
    "binary that matches it";

// Reads a text and wraps it in the given id type; the text's content is not checked here.
template <class Id>
codec::Decoded<Id> read_id(codec::Reader& r) {
  auto t = r.text();
  if (!t) return decode_fail(t.error());
  return Id(std::move(*t));
}

// Declares the variable in the current scope and returns from the enclosing function on failure,
// so it expands to more than one statement and can't be the body of an if without braces. Inside a
// lambda it leaves only the lambda. The variable holds the decode result, which is why its uses
// dereference it.
#define QEL_READ(var, expr) \
  auto var = (expr);        \
  if (!var) return decode_fail(var.error())
}  // namespace

// The bare unexpected value converts to a status as well as to any result type, so all checks and
// restores below can return it directly.
std::unexpected<qel_error::Error> invalid(std::string_view text) {
  return fail(META_CATALOG_INVALID_REQUEST, std::string(text));
}

// With entry "A", subject "b", found 5 and supported 4 the text starts "A b: unsupported format
// version 5, this binary supports version 4;" and ends with the note on stored data.
std::string format_refusal(std::string_view entry, std::string_view subject, std::uint16_t found,
                           std::uint16_t supported) {
  return fmt::format("{} {}: unsupported format version {}, this binary supports version {}; {}",
                     entry, subject, found, supported, kStoredNote);
}

// ---- claims and pooled values ---------------------------------------------

void SavedClaim::encode(codec::Sink& s) const {
  s.text(task_id.view());
  s.text(operation_id.view());
  s.text(worker_node_id);
  s.uvarint(worker_node_epoch);
  s.text(worker_session_id);
  s.uvarint(expires_at_unix_ms);
  s.uvarint(fence);
  // Chunk and replication are written as pool ids, not as contents, so a claim can only be
  // understood together with the pool it came from.
  s.uvarint(chunk);
  s.text(source_copy_id.view());
  s.uvarint(placement_revision);
  put_group(s, replica_group);
  s.uvarint(replication);
}

codec::Decoded<SavedClaim> SavedClaim::decode(codec::Reader& r) {
  SavedClaim c;
  QEL_READ(task, read_id<qel::dfs::ReplicationTaskId>(r));
  c.task_id = std::move(*task);
  QEL_READ(op, read_id<qel::dfs::OperationId>(r));
  c.operation_id = std::move(*op);
  QEL_READ(node, r.text());
  c.worker_node_id = std::move(*node);
  QEL_READ(epoch, r.u64());
  c.worker_node_epoch = *epoch;
  QEL_READ(session, r.text());
  c.worker_session_id = std::move(*session);
  QEL_READ(expires, r.u64());
  c.expires_at_unix_ms = *expires;
  QEL_READ(fence, r.u64());
  c.fence = *fence;
  // Only the width of the id is checked here; whether it names a chunk in the pool is decided in
  // restore_claim.
  QEL_READ(chunk, r.u32());
  c.chunk = *chunk;
  QEL_READ(copy, read_id<qel::dfs::CopyId>(r));
  c.source_copy_id = std::move(*copy);
  QEL_READ(prev, r.u64());
  c.placement_revision = *prev;
  QEL_READ(group, read_group(r));
  c.replica_group = std::move(*group);
  QEL_READ(repl, r.u32());
  c.replication = *repl;
  return c;
}

// Lists the direct references only: a task names its claim, a claim its chunk and configuration,
// and a plain entity nothing. The order and coverage checks both build on this list, so a new kind
// of reference has to be added here.
std::vector<ValueId> PooledValue::references() const {
  if (const auto* t = std::get_if<Task>(&value)) return {t->claim};
  if (const auto* c = std::get_if<Claim>(&value)) return {c->claim.chunk, c->claim.replication};
  return {};
}

void PooledValue::encode(codec::Sink& s) const {
  // The tag is the position in the variant: 0 for an entity, 1 for a task with a separate claim, 2
  // for a claim. Reordering the alternatives would change the stored form.
  s.uvarint(value.index());
  if (const auto* e = std::get_if<Entity>(&value)) {
    put_entity(s, e->entity);
  } else if (const auto* t = std::get_if<Task>(&value)) {
    put_task(s, t->task);
    s.uvarint(t->claim);
  } else {
    std::get<Claim>(value).claim.encode(s);
  }
}

codec::Decoded<PooledValue> PooledValue::decode(codec::Reader& r) {
  QEL_READ(v, r.variant(3));
  if (*v == 0) {
    QEL_READ(e, read_entity(r));
    return PooledValue{Entity{std::move(*e)}};
  }
  if (*v == 1) {
    QEL_READ(t, read_task(r));
    QEL_READ(c, r.u32());
    return PooledValue{Task{std::move(*t), *c}};
  }
  // Tags 0 and 1 have returned above, so with the bound of 3 only a claim is left.
  QEL_READ(c, SavedClaim::decode(r));
  return PooledValue{Claim{std::move(*c)}};
}

qel_error::Result<qel::dfs::ReplicationClaim> restore_claim(std::span<const PooledValue> values,
                                                            ValueId id) {
  // The range test comes before the element is touched, and an id that is out of range ends in the
  // same refusal as one naming another kind of value.
  const auto* c = id < values.size() ? std::get_if<PooledValue::Claim>(&values[id].value) : nullptr;
  if (c == nullptr) return invalid("canonical claim reference has wrong type/range");
  const SavedClaim& s = c->claim;
  const auto* chunk =
      s.chunk < values.size() ? std::get_if<PooledValue::Entity>(&values[s.chunk].value) : nullptr;
  // Being an entity is not enough, it must also hold a chunk; the dereference further down depends
  // on this test.
  if (chunk == nullptr || chunk->entity.as<qel::dfs::ChunkObject>() == nullptr) {
    return invalid("canonical claim chunk reference has wrong type/range");
  }
  const auto* repl = s.replication < values.size()
                         ? std::get_if<PooledValue::Entity>(&values[s.replication].value)
                         : nullptr;
  if (repl == nullptr || repl->entity.as<qel::dfs::ReplicationConfig>() == nullptr) {
    return invalid("canonical claim config reference has wrong type/range");
  }
  qel::dfs::ReplicationClaim out;
  // Copies the fields both claim forms share; the two entities are filled in separately because
  // the saved form has only their ids.
  copy_claim_fields(s, out);
  out.chunk = *chunk->entity.as<qel::dfs::ChunkObject>();
  out.replication = *repl->entity.as<qel::dfs::ReplicationConfig>();
  return out;
}

qel_error::Result<MetaEntity> restore_entity(std::span<const PooledValue> values, ValueId id) {
  if (id >= values.size()) return invalid("canonical entity reference has wrong type/range");
  const auto& v = values[id].value;
  if (const auto* e = std::get_if<PooledValue::Entity>(&v)) {
    const auto* task = e->entity.as<qel::dfs::ReplicationTask>();
    // A claimed task has just one permitted form, the split one. Accepting an inline claim too
    // would let the same content be stored in two ways and slip past the duplicate check.
    if (task != nullptr && task->claim) return invalid("canonical task hides an inline claim");
    return e->entity;
  }
  if (const auto* t = std::get_if<PooledValue::Task>(&v)) {
    // The claim comes from the reference alone, so a second copy inside the task is refused rather
    // than overwritten.
    if (t->task.claim) return invalid("canonical task duplicates claim content");
    qel::dfs::ReplicationTask task = t->task;
    // Restoring goes no deeper than task, claim and the claim's two plain entities, so a bad id
    // can't send it round in a circle.
    task.claim = QEL_TRY(restore_claim(values, t->claim));
    return MetaEntity(std::move(task));
  }
  return invalid("canonical entity reference has wrong type/range");
}

// ---- saved outcomes -------------------------------------------------------

void SavedResult::encode(codec::Sink& s) const {
  s.uvarint(variant);
  switch (variant) {
    case Empty:
      return;
    case InodeWithLease:
      s.uvarint(first);
      // This variant needs both ids and so writes no presence flag. A missing second id is written
      // as 0, which is a valid position in itself.
      s.uvarint(second.value_or(0));
      return;
    case ReplicationClaim:
      s.fixed(request_digest);
      // The flag keeps a result without a claim apart from one whose claim has id 0.
      s.boolean(second.has_value());
      if (second) s.uvarint(*second);
      return;
    case Rename:
      s.uvarint(first);
      s.boolean(second.has_value());
      if (second) s.uvarint(*second);
      return;
    default:
      s.uvarint(first);
      return;
  }
}

codec::Decoded<SavedResult> SavedResult::decode(codec::Reader& r) {
  QEL_READ(v, r.variant(kVariants));
  SavedResult out;
  out.variant = *v;
  // Reads an optional id into out.second.
  DecodeFailure err = DecodeFailure::InvalidValue;
  // Shares the reading of a flag and an id between two variants. As it returns only true or false,
  // the actual decode error is left in err for the caller to pass on.
  auto opt_id = [&r, &out, &err]() -> bool {
    auto tag = r.option();
    if (!tag) {
      err = tag.error();
      return false;
    }
    out.second.reset();
    if (!*tag) return true;
    auto id = r.u32();
    if (!id) {
      err = id.error();
      return false;
    }
    out.second = *id;
    return true;
  };
  switch (*v) {
    case Empty:
      break;
    // The braces are needed because the variables declared by the macro would otherwise be in
    // scope at the later case labels.
    case InodeWithLease: {
      QEL_READ(a, r.u32());
      QEL_READ(b, r.u32());
      out.first = *a;
      out.second = *b;
      break;
    }
    case ReplicationClaim: {
      QEL_READ(d, r.fixed<32>());
      out.request_digest = *d;
      if (!opt_id()) return decode_fail(err);
      break;
    }
    case Rename: {
      QEL_READ(a, r.u32());
      out.first = *a;
      if (!opt_id()) return decode_fail(err);
      break;
    }
    default: {
      QEL_READ(a, r.u32());
      out.first = *a;
    }
  }
  return out;
}

// Must name the same ids that restore() follows for each variant. An id missing here would make
// the coverage check refuse a pool value that is in use.
std::vector<ValueId> SavedOutcome::references() const {
  switch (result.variant) {
    case SavedResult::Empty:
      return {};
    case SavedResult::InodeWithLease:
      return {result.first, result.second.value_or(0)};
    case SavedResult::ReplicationClaim:
      // The first slot means nothing for this variant and is left out; listing it would mark pool
      // value 0 as used.
      if (result.second) return {*result.second};
      return {};
    case SavedResult::Rename:
      if (result.second) return {result.first, *result.second};
      return {result.first};
    default:
      return {result.first};
  }
}

namespace {
// Restores the entity and insists on the type that the result variant needs, so a lease id in an
// inode's place is refused.
template <class T>
qel_error::Result<T> restore_as(std::span<const PooledValue> values, ValueId id) {
  auto e = QEL_TRY(restore_entity(values, id));
  const T* v = e.as<T>();
  if (v == nullptr) return invalid("canonical outcome reference has wrong entity type");
  return *v;
}
}  // namespace

qel_error::Result<RequestOutcome> SavedOutcome::restore(std::span<const PooledValue> values) const {
  namespace res = txn::result;
  OperationResult inner;
  switch (result.variant) {
    case SavedResult::NodeSession:
      inner = res::NodeSession{QEL_TRY(restore_as<model::NodeSession>(values, result.first))};
      break;
    case SavedResult::RootReservation:
      inner = res::RootReservation{
          QEL_TRY(restore_as<model::RootReservationRecord>(values, result.first))};
      break;
    case SavedResult::Root:
      inner = res::Root{QEL_TRY(restore_as<model::RootRecord>(values, result.first))};
      break;
    case SavedResult::RootAccessGrant:
      inner =
          res::RootAccessGrant{QEL_TRY(restore_as<model::RootAccessGrant>(values, result.first))};
      break;
    case SavedResult::RootCommand:
      inner = res::RootCommand{QEL_TRY(restore_as<model::RootCommandRecord>(values, result.first))};
      break;
    case SavedResult::RootCommandAck:
      inner = res::RootCommandAck{QEL_TRY(restore_as<model::RootCommandAck>(values, result.first))};
      break;
    case SavedResult::Inode:
      inner = res::Inode{QEL_TRY(restore_as<qel::dfs::InodeRecord>(values, result.first))};
      break;
    case SavedResult::InodeWithLease: {
      auto inode = QEL_TRY(restore_as<qel::dfs::InodeRecord>(values, result.first));
      auto lease = QEL_TRY(restore_as<qel::dfs::WriteLease>(values, result.second.value_or(0)));
      inner = res::InodeWithLease{std::move(inode), std::move(lease)};
      break;
    }
    case SavedResult::WriteLease:
      inner = res::WriteLease{QEL_TRY(restore_as<qel::dfs::WriteLease>(values, result.first))};
      break;
    case SavedResult::ReplicationClaim: {
      res::ReplicationClaim c;
      c.request_digest = result.request_digest;
      // A claim is not an entity, so it is restored directly and not through restore_as. Without
      // an id the result keeps just its digest.
      if (result.second) c.claim = QEL_TRY(restore_claim(values, *result.second));
      inner = std::move(c);
      break;
    }
    case SavedResult::ReplicationTask:
      inner = res::ReplicationTask{
          QEL_TRY(restore_as<qel::dfs::ReplicationTask>(values, result.first))};
      break;
    case SavedResult::Rename: {
      qel::dfs::RenameOutcome o;
      o.inode = QEL_TRY(restore_as<qel::dfs::InodeRecord>(values, result.first));
      if (result.second)
        o.replaced_inode = QEL_TRY(restore_as<qel::dfs::InodeRecord>(values, *result.second));
      inner = res::Rename{std::move(o)};
      break;
    }
    default:
      inner = res::Empty{};
  }
  if (namespace_digests.size() > kMaxDigests) {
    return invalid("canonical namespace digest depth exceeds limit");
  }
  // The first digest becomes the outermost wrapper.
  for (auto it = namespace_digests.rbegin(); it != namespace_digests.rend(); ++it) {
    res::Digested d;
    d.request_digest = *it;
    *d.result = std::move(inner);
    inner = OperationResult(std::move(d));
  }
  RequestOutcome out;
  out.key = request;
  out.operation = operation;
  out.result = std::move(inner);
  return out;
}

void SavedOutcome::encode(codec::Sink& s) const {
  put_request_key(s, request);
  put_operation(s, operation);
  // Count first, then the digests, the layout the bounded list read in decode expects.
  s.uvarint(namespace_digests.size());
  for (const auto& d : namespace_digests) s.fixed(d);
  result.encode(s);
}

codec::Decoded<SavedOutcome> SavedOutcome::decode(codec::Reader& r) {
  SavedOutcome o;
  QEL_READ(k, read_request_key(r));
  o.request = std::move(*k);
  QEL_READ(op, read_operation(r));
  o.operation = *op;
  QEL_READ(d, bounded_items::read<Digest32>(r, [](codec::Reader& rr) { return rr.fixed<32>(); }));
  o.namespace_digests = std::move(*d);
  QEL_READ(res, SavedResult::decode(r));
  o.result = *res;
  return o;
}

// ---- changes and events ---------------------------------------------------

void Change::encode(codec::Sink& s) const {
  s.uvarint(kind);
  put_key(s, key);
  // A delete ends after its key; decode returns at the same point and so doesn't take the
  // following bytes for an id.
  if (kind == kPut) s.uvarint(value);
}

codec::Decoded<Change> Change::decode(codec::Reader& r) {
  QEL_READ(v, r.variant(2));
  QEL_READ(k, read_key(r));
  if (*v == kDelete) return Change::del(std::move(*k));
  QEL_READ(id, r.u32());
  return Change::put(std::move(*k), *id);
}

void ImageEvent::encode(codec::Sink& s) const {
  s.uvarint(revision);
  s.uvarint(index);
  change.encode(s);
}

codec::Decoded<ImageEvent> ImageEvent::decode(codec::Reader& r) {
  QEL_READ(rev, r.u64());
  QEL_READ(idx, r.u32());
  QEL_READ(c, Change::decode(r));
  return ImageEvent{*rev, *idx, std::move(*c)};
}

// ---- decisions --------------------------------------------------------------

void RecordDecision::encode(codec::Sink& s) const {
  s.uvarint(schema);
  put_request_key(s, request);
  put_operation(s, operation);
  s.uvarint(base_revision);
  s.uvarint(revision);
  s.uvarint(decided_at_unix_ms);
  s.uvarint(first_event_index);
  s.uvarint(pool.size());
  for (const auto& v : pool) v.encode(s);
  s.uvarint(changes.size());
  for (const auto& c : changes) c.encode(s);
  s.uvarint(outcomes.size());
  for (const auto& o : outcomes) o.encode(s);
  s.uvarint(reply);
  s.uvarint(node_epochs.size());
  for (const auto& e : node_epochs) {
    s.text(e.node_id);
    s.uvarint(e.epoch);
  }
}

codec::Decoded<RecordDecision> RecordDecision::decode(codec::Reader& r) {
  RecordDecision d;
  // One budget is passed to the reads of all four lists, so it applies while the lists are being
  // built and not just afterwards in validate().
  RecordBudget budget;
  QEL_READ(schema, r.u16());
  d.schema = *schema;
  QEL_READ(k, read_request_key(r));
  d.request = std::move(*k);
  QEL_READ(op, read_operation(r));
  d.operation = *op;
  // The order of these pointers is the order in which encode writes the three numbers.
  for (std::uint64_t* f : {&d.base_revision, &d.revision, &d.decided_at_unix_ms}) {
    QEL_READ(v, r.u64());
    *f = *v;
  }
  QEL_READ(fei, r.u32());
  d.first_event_index = *fei;
  QEL_READ(pool, read_budgeted<PooledValue>(r, budget, ListKind::Pool, PooledValue::decode));
  d.pool = std::move(*pool);
  QEL_READ(changes, read_budgeted<Change>(r, budget, ListKind::Changes, Change::decode));
  d.changes = std::move(*changes);
  QEL_READ(outcomes,
           read_budgeted<SavedOutcome>(r, budget, ListKind::Outcomes, SavedOutcome::decode));
  d.outcomes = std::move(*outcomes);
  QEL_READ(reply, r.u32());
  d.reply = *reply;
  QEL_READ(epochs, read_budgeted<NodeEpoch>(r, budget, ListKind::NodeEpochs,
                                            [](codec::Reader& rr) -> codec::Decoded<NodeEpoch> {
                                              // The macro returns from this lambda only; the
                                              // failure then reaches the outer function through
                                              // the list read.
                                              QEL_READ(id, rr.text());
                                              QEL_READ(ep, rr.u64());
                                              return NodeEpoch{std::move(*id), *ep};
                                            }));
  d.node_epochs = std::move(*epochs);
  return d;
}

namespace {

// The checks of RecordDecision::validate, in the order they run. Each
// refuses with its own fixed text.

qel_error::Status check_budget(const RecordDecision& d) {
  // Starts from a fresh budget and charges the final list sizes, so the limits also hold for a
  // decision that was filled in by other means than decode.
  RecordBudget budget;
  QEL_CHECK(budget.charge_existing(ListKind::Pool, d.pool.size()));
  QEL_CHECK(budget.charge_existing(ListKind::Changes, d.changes.size()));
  QEL_CHECK(budget.charge_existing(ListKind::Outcomes, d.outcomes.size()));
  QEL_CHECK(budget.charge_existing(ListKind::NodeEpochs, d.node_epochs.size()));
  return {};
}

qel_error::Status check_header(const RecordDecision& d) {
  // The largest base revision is excluded before one is added, as the sum would wrap to 0. A base
  // of 41 therefore requires revision 42. The reply test also refuses a decision without outcomes,
  // since no index is below 0.
  if (d.schema != kDecisionSchema || d.request.caller_id.empty() || d.request.request_id.empty() ||
      d.base_revision == std::numeric_limits<std::uint64_t>::max() ||
      d.revision != d.base_revision + 1 || d.reply >= d.outcomes.size()) {
    return invalid("invalid canonical schema/identity/revision/length");
  }
  return {};
}

// Pool order and types: references point backwards, every value restores.
qel_error::Status check_pool_order(const RecordDecision& d) {
  const auto& pool = d.pool;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    for (ValueId ref : pool[i].references()) {
      // A reference must be smaller than the position holding it, which rules out cycles as well
      // as self-references. A claim at position 2 may name 0 and 1, but not 2 or 3.
      if (ref >= i) return invalid("canonical value graph has a forward/cyclic reference");
    }
    if (i > std::numeric_limits<std::uint32_t>::max())
      return invalid("canonical value index overflow");
    const auto id = static_cast<ValueId>(i);
    // Claims and entities have separate restore functions, and each refuses the other's kind. The
    // restored values are dropped; only success matters.
    if (std::holds_alternative<PooledValue::Claim>(pool[i].value)) {
      QEL_CHECK(restore_claim(pool, id));
    } else {
      QEL_CHECK(restore_entity(pool, id));
    }
  }
  return {};
}

qel_error::Status check_node_epochs(const RecordDecision& d) {
  // The views point into the decision's own strings, which stay in place for the length of the
  // check.
  std::set<std::string_view> seen;
  for (const auto& e : d.node_epochs) {
    // The insert reports whether the id was new, so a node listed twice is refused even if both
    // epochs agree.
    if (e.node_id.empty() || e.epoch == 0 || !seen.insert(e.node_id).second) {
      return invalid("invalid canonical epoch changes");
    }
  }
  return {};
}

qel_error::Status check_changes(const RecordDecision& d) {
  for (const auto& c : d.changes) {
    // Deletes carry no pool reference, so there is nothing to compare their key with.
    if (c.kind != Change::kPut) continue;
    auto e = QEL_TRY(restore_entity(d.pool, c.value));
    if (!matches_key(c.key, e)) return invalid("canonical put reference key/value mismatch");
  }
  return {};
}

qel_error::Status check_outcomes(const RecordDecision& d) {
  // At least one outcome must belong to the decision's own request and operation; the others may
  // be for different requests.
  bool own = false;
  for (const auto& o : d.outcomes) {
    if (o.request == d.request && o.operation == d.operation) own = true;
  }
  if (!own) return invalid("canonical decision lacks matching operation outcome");
  for (const auto& o : d.outcomes) {
    if (o.request.caller_id.empty() || o.request.request_id.empty()) {
      return invalid("invalid canonical outcome identity");
    }
    // A trial restore finds wrong types, bad ranges and too many digests here, before facts()
    // depends on the outcome.
    QEL_CHECK(o.restore(d.pool));
  }
  return {};
}

// Every pooled value is referenced by a put, an outcome or another value.
qel_error::Status check_reference_coverage(const RecordDecision& d) {
  // Marks each value that something points at and then looks for one without a mark. With chunk 0,
  // configuration 1 and claim 2, the claim marks the first two, but if no task or outcome names
  // the claim, its own mark is missing and the pool is refused.
  std::vector<std::uint8_t> marked(d.pool.size(), 0);
  auto mark = [&](ValueId id) -> qel_error::Status {
    if (id >= d.pool.size()) return invalid("canonical reference out of range");
    marked[id] = 1;
    return {};
  };
  for (const auto& c : d.changes) {
    if (c.kind == Change::kPut) QEL_CHECK(mark(c.value));
  }
  for (const auto& o : d.outcomes) {
    for (ValueId id : o.references()) QEL_CHECK(mark(id));
  }
  for (const auto& v : d.pool) {
    for (ValueId id : v.references()) QEL_CHECK(mark(id));
  }
  if (std::find(marked.begin(), marked.end(), 0) != marked.end()) {
    return invalid("canonical value pool contains an unreferenced entity");
  }
  return {};
}

// No duplicate content: claims grouped by task and operation, entities by
// their key.
qel_error::Status check_no_duplicates(const RecordDecision& d) {
  const auto& pool = d.pool;
  std::map<std::pair<std::string, std::string>, std::vector<const SavedClaim*>> claims;
  std::map<MetaKey, std::vector<MetaEntity>> entities;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (const auto* c = std::get_if<PooledValue::Claim>(&pool[i].value)) {
      auto& same =
          claims[{std::string(c->claim.task_id.view()), std::string(c->claim.operation_id.view())}];
      // Comparing the saved form, ids included, is enough: the entities behind the ids sit earlier
      // in the pool and have already been checked for duplicates by this loop. The stored pointers
      // stay valid because the pool is not changed.
      for (const SavedClaim* other : same) {
        if (*other == c->claim) return invalid("canonical pool duplicates claim content");
      }
      same.push_back(&c->claim);
      continue;
    }
    if (i > std::numeric_limits<std::uint32_t>::max())
      return invalid("canonical value index overflow");
    auto e = QEL_TRY(restore_entity(pool, static_cast<ValueId>(i)));
    // Several versions of one entity may share a key, for instance in an event and in an older
    // outcome, so only equal contents under that key are refused.
    auto& same = entities[model::entity_key(e)];
    for (const auto& other : same) {
      if (other == e) return invalid("canonical pool duplicates entity content");
    }
    same.push_back(std::move(e));
  }
  return {};
}

qel_error::Status check_event_indexes(const RecordDecision& d) {
  // The last event has index first + (n - 1), and that must fit 32 bits. A first index of
  // 4294967295 is fine with one change and refused with two. Testing n - 1 by itself first keeps
  // the 64-bit sum from wrapping, and the zero case is split off because n - 1 would wrap there.
  const std::uint64_t n = d.changes.size();
  if (n == 0) {
    if (d.first_event_index != 0) {
      return invalid("canonical empty changes have nonzero event index");
    }
  } else if (n - 1 > std::numeric_limits<std::uint32_t>::max() ||
             std::uint64_t{d.first_event_index} + (n - 1) >
                 std::numeric_limits<std::uint32_t>::max()) {
    return invalid("canonical event index overflow");
  }
  return {};
}

}  // namespace

// The order matters for cost and for the error reported: the budget bounds the list sizes before
// any of them is walked, and the pool's structure is settled before changes, outcomes and
// duplicates restore values from it.
qel_error::Status RecordDecision::validate() const {
  QEL_CHECK(check_budget(*this));
  QEL_CHECK(check_header(*this));
  QEL_CHECK(check_pool_order(*this));
  QEL_CHECK(check_node_epochs(*this));
  QEL_CHECK(check_changes(*this));
  QEL_CHECK(check_outcomes(*this));
  QEL_CHECK(check_reference_coverage(*this));
  QEL_CHECK(check_no_duplicates(*this));
  return check_event_indexes(*this);
}

// Checks that the decision puts exactly one layout and that its extents continue the predecessor
// without a gap. It reads the changes on its own and doesn't replace validate().
qel_error::Status RecordDecision::validate_layout_append(const AppendPredecessor& pred) const {
  std::optional<qel::dfs::LayoutRoot> found;
  for (const auto& c : changes) {
    if (c.kind != Change::kPut) continue;
    auto e = QEL_TRY(restore_entity(pool, c.value));
    const auto* cell = e.as<model::LayoutRootCell>();
    if (cell == nullptr) continue;
    if (found) return invalid("append decision has multiple layouts");
    found = **cell;
  }
  if (!found) return invalid("append decision lacks layout");
  // The new layout needs an id different from the predecessor's, otherwise the record would name
  // itself as its own base.
  if (operation != StoreOperation::DfsCommitFileVersion || pred.layout_root_id.empty() ||
      pred.layout_root_id == found->id.view()) {
    return invalid("invalid append decision layout");
  }
  // Follows the expected file offset through the extents. With a predecessor length of 100,
  // extents of 50 at offset 100 and 30 at offset 150 move the end to 150 and then 180, and the
  // layout's file length must be 180.
  std::uint64_t end = pred.length;
  for (const auto& x : found->inline_extents) {
    std::uint64_t tmp = 0;
    // Both checked additions write to tmp, and the second must stay last, because its result
    // becomes the new end. The first only makes sure that the extent's range within its chunk
    // doesn't overflow.
    if (x.file_offset != end || x.length == 0 ||
        __builtin_add_overflow(x.chunk_offset, x.length, &tmp) ||
        __builtin_add_overflow(end, x.length, &tmp)) {
      return invalid("invalid append decision layout");
    }
    end = tmp;
  }
  // The first comparison refuses a layout without any extents, for which the end never moved.
  if (end <= pred.length || end != found->file_length)
    return invalid("invalid append decision layout");
  return {};
}

// ---- records ----------------------------------------------------------------

StoreRevision Record::start_revision() const {
  if (auto* d = std::get_if<Decision>(&body)) return d->decision.base_revision;
  if (auto* a = std::get_if<LayoutAppend>(&body)) return a->decision.base_revision;
  return std::get<Retention>(body).delta.revision;
}

StoreRevision Record::end_revision() const {
  if (auto* d = std::get_if<Decision>(&body)) return d->decision.revision;
  if (auto* a = std::get_if<LayoutAppend>(&body)) return a->decision.revision;
  return std::get<Retention>(body).delta.revision;
}

namespace {
qel_error::Status validate_with_retention(const RecordDecision& d,
                                          const std::optional<Delta>& delta) {
  QEL_CHECK(d.validate());
  if (delta) {
    QEL_CHECK(delta->validate());
    // A delta stored with a decision has to carry the revision which that decision produces, not
    // its base.
    if (delta->revision != d.revision) {
      return fail(META_CATALOG_INVALID_REQUEST, "associated retention revision mismatch");
    }
  }
  return {};
}

void encode_opt_delta(codec::Sink& s, const std::optional<Delta>& d) {
  s.boolean(d.has_value());
  if (d) put_delta(s, *d);
}

codec::Decoded<std::optional<Delta>> decode_opt_delta(codec::Reader& r) {
  // Reads back the flag written by encode_opt_delta; an absent delta is a successful result
  // holding an empty optional, which is different from a decode failure.
  QEL_READ(tag, r.option());
  if (!*tag) return std::optional<Delta>{};
  QEL_READ(d, read_delta(r));
  return std::optional<Delta>{std::move(*d)};
}
}  // namespace

qel_error::Status Record::validate() const {
  if (auto* d = std::get_if<Decision>(&body))
    return validate_with_retention(d->decision, d->retention);
  if (auto* a = std::get_if<LayoutAppend>(&body)) {
    // The append rules come on top of the ordinary decision checks, which still run in the next
    // step.
    QEL_CHECK(a->decision.validate_layout_append(a->predecessor));
    return validate_with_retention(a->decision, a->retention);
  }
  return std::get<Retention>(body).delta.validate();
}

// Looks only at the record tag and the schema number, so that a version mismatch is reported as
// such and not as a decode failure. Empty, cut-off or unknown input counts as success here, as
// this function speaks only for the version; decode judges the rest.
qel_error::Status Record::check_schema(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  codec::Reader r(bytes);
  auto v = r.u32();
  if (!v) return {};
  // Tags 0 and 2 are the two record kinds that begin with a decision; a retention record has no
  // schema number at this place.
  if ((*v == 0 || *v == 2) && !r.empty()) {
    auto schema = r.u16();
    if (schema && *schema != kDecisionSchema) {
      return fail(STORAGE_FORMAT_INCOMPATIBLE,
                  format_refusal("Meta WAL record decision", "record", *schema, kDecisionSchema));
    }
  }
  return {};
}

void Record::encode(codec::Sink& s) const {
  // The tag is the position in the variant, and both decode and check_schema compare it with fixed
  // numbers, so the alternatives must keep their order.
  s.uvarint(body.index());
  if (auto* d = std::get_if<Decision>(&body)) {
    d->decision.encode(s);
    encode_opt_delta(s, d->retention);
  } else if (auto* a = std::get_if<LayoutAppend>(&body)) {
    a->decision.encode(s);
    encode_opt_delta(s, a->retention);
    // The predecessor comes after the part shared with a plain decision, which lets decode read
    // both kinds with the same code up to this point.
    s.text(a->predecessor.layout_root_id);
    s.uvarint(a->predecessor.length);
  } else {
    put_delta(s, std::get<Retention>(body).delta);
  }
}

codec::Decoded<Record> Record::decode(codec::Reader& r) {
  QEL_READ(v, r.variant(3));
  // Retention is dealt with first, since the other two kinds both go on with a decision and an
  // optional delta.
  if (*v == 1) {
    QEL_READ(d, read_delta(r));
    return Record{Retention{std::move(*d)}};
  }
  QEL_READ(dec, RecordDecision::decode(r));
  QEL_READ(ret, decode_opt_delta(r));
  // A plain decision ends here; for tag 2 the predecessor's id and length are still to be read.
  if (*v == 0) return Record{Decision{std::move(*dec), std::move(*ret)}};
  QEL_READ(id, r.text());
  QEL_READ(len, r.u64());
  return Record{
      LayoutAppend{std::move(*dec), std::move(*ret), AppendPredecessor{std::move(*id), *len}}};
}

}  // namespace qel::meta::store::records
