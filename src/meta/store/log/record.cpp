/*
 * Encodes, decodes and checks log records. Each encode writes its fields in a fixed order without
 * naming them, so the matching decode must read them in that same order. Decoding settles the form
 * of the bytes; validate() then checks that ids, keys, revisions and event indexes agree with each
 * other. Entities sit in the decision's pool, and changes and outcomes point to them by position
 * through restore_entity. A layout append has one more check, validate_layout_append, which ties
 * the new extents to the end of the predecessor.
 */
#include "src/meta/store/log/record.h"

#include <limits>
#include <set>

#include <fmt/format.h>

namespace qel::meta::store::log {

using codec::decode_fail;
using codec::DecodeFailure;
using qel_error::fail;
using qel_error::code::META_CATALOG_INVALID_REQUEST;
using qel_error::code::STORAGE_FORMAT_INCOMPATIBLE;

namespace {
constexpr std::string_view kStoredNote =
    "stored data is retained and not migrated or deleted; rebuild the data directory or run a "
    "binary that matches it";

auto invalid(std::string_view text) { return fail(META_CATALOG_INVALID_REQUEST, std::string(text)); }
}  // namespace

std::string format_refusal(std::string_view entry, std::string_view subject, std::uint16_t found,
                           std::uint16_t supported) {
  return fmt::format("{} {}: unsupported format version {}, this binary supports version {}; {}",
                     entry, subject, found, supported, kStoredNote);
}

// ---- pooled values and saved outcomes -------------------------------------

codec::Decoded<PooledValue> PooledValue::decode(codec::Reader& r) {
  auto v = r.variant(kVariants);
  if (!v) return decode_fail(v.error());
  // Task and claim values need the replication records, which this build
  // does not read; they are refused as invalid content.
  if (*v != kEntity) return decode_fail(DecodeFailure::Invalid);
  auto e = MetaEntity::decode(r);
  if (!e) return decode_fail(e.error());
  return PooledValue{std::move(*e)};
}

// Returns a copy, so the result does not depend on the pool staying alive. Ids count from 0, which
// makes an id equal to the pool size already out of range.
qel_error::Result<MetaEntity> restore_entity(std::span<const PooledValue> values, ValueId id) {
  if (id >= values.size()) return invalid("canonical entity reference has wrong type/range");
  return values[id].entity;
}

void SavedResult::encode(codec::Sink& s) const {
  s.uvarint(variant);
  switch (variant) {
    case Empty:
      return;
    case InodeWithLease:
      // Both ids are written without a presence flag, unlike the optional second id of Rename. A
      // missing second id counts as 0 here and in references() alike.
      s.uvarint(first);
      s.uvarint(second.value_or(0));
      return;
    case ReplicationClaim:
      s.fixed(request_digest);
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
  auto v = r.variant(kVariants);
  if (!v) return decode_fail(v.error());
  SavedResult out;
  out.variant = *v;
  // Reads an optional id into out.second; false on failure (kept in `err`).
  DecodeFailure err = DecodeFailure::Invalid;
  // Both failures return false, so the reason is left in err for the caller to pass on. An absent
  // id is a success that leaves out.second empty.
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
    case InodeWithLease: {
      auto a = r.u32();
      if (!a) return decode_fail(a.error());
      auto b = r.u32();
      if (!b) return decode_fail(b.error());
      out.first = *a;
      out.second = *b;
      break;
    }
    case ReplicationClaim: {
      auto d = r.fixed<32>();
      if (!d) return decode_fail(d.error());
      out.request_digest = *d;
      if (!opt_id()) return decode_fail(err);
      break;
    }
    case Rename: {
      auto a = r.u32();
      if (!a) return decode_fail(a.error());
      out.first = *a;
      if (!opt_id()) return decode_fail(err);
      break;
    }
    default: {
      auto a = r.u32();
      if (!a) return decode_fail(a.error());
      out.first = *a;
    }
  }
  return out;
}

// The order matters: restore_outcome rebuilds records in it, and check_restore pairs it with
// expected_kinds. A variant listed in one of these functions has to be listed to match in the
// other.
std::vector<ValueId> SavedOutcome::references() const {
  switch (result.variant) {
    case SavedResult::Empty:
      return {};
    case SavedResult::InodeWithLease:
      return {result.first, result.second.value_or(0)};
    case SavedResult::ReplicationClaim:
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
// Entity kinds each saved reference must restore to, in reference order.
std::vector<std::uint32_t> expected_kinds(const SavedResult& r) {
  // The numbers are MetaEntity variant indexes, such as 0 for kNodeSession and 15 for
  // kDfsReplicationTask. InodeWithLease gives {7, 16}, so its first id must restore to kind 7 and
  // its second to kind 16.
  switch (r.variant) {
    case SavedResult::NodeSession:
      return {0};
    case SavedResult::RootReservation:
      return {1};
    case SavedResult::Root:
      return {2};
    case SavedResult::RootAccessGrant:
      return {3};
    case SavedResult::RootCommand:
      return {4};
    case SavedResult::RootCommandAck:
      return {5};
    case SavedResult::Inode:
      return {7};
    case SavedResult::InodeWithLease:
      return {7, 16};
    case SavedResult::WriteLease:
      return {16};
    case SavedResult::ReplicationTask:
      return {15};
    case SavedResult::Rename:
      return r.second ? std::vector<std::uint32_t>{7, 7} : std::vector<std::uint32_t>{7};
    default:
      return {};
  }
}
}  // namespace

qel_error::Status SavedOutcome::check_restore(std::span<const PooledValue> values) const {
  if (result.variant == SavedResult::ReplicationClaim) {
    // A claim is a claim value of the pool, which this build cannot hold.
    if (result.second) return invalid("canonical claim reference has wrong type/range");
  } else {
    auto refs = references();
    auto kinds = expected_kinds(result);
    // kinds[i] is read without a bounds check, so expected_kinds must return at least as many
    // entries as references() for the same result.
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto e = QEL_TRY(restore_entity(values, refs[i]));
      if (e.variant != kinds[i]) return invalid("canonical outcome reference has wrong entity type");
    }
  }
  if (namespace_digests.size() > kMaxDigests) {
    return invalid("canonical namespace digest depth exceeds limit");
  }
  return {};
}

void SavedOutcome::encode(codec::Sink& s) const {
  request.encode(s);
  operation.encode(s);
  s.uvarint(namespace_digests.size());
  for (const auto& d : namespace_digests) s.fixed(d);
  result.encode(s);
}

codec::Decoded<SavedOutcome> SavedOutcome::decode(codec::Reader& r) {
  SavedOutcome o;
  auto k = RequestKey::decode(r);
  if (!k) return decode_fail(k.error());
  o.request = std::move(*k);
  auto op = StoreOperation::decode(r);
  if (!op) return decode_fail(op.error());
  o.operation = *op;
  // The digests are read through a bounded reader, but the kMaxDigests limit itself is tested in
  // check_restore, which validate() calls for each outcome.
  auto d = bounded_items::read<Digest32>(r, [](codec::Reader& rr) { return rr.fixed<32>(); });
  if (!d) return decode_fail(d.error());
  o.namespace_digests = std::move(*d);
  auto res = SavedResult::decode(r);
  if (!res) return decode_fail(res.error());
  o.result = *res;
  return o;
}

// ---- changes and events ---------------------------------------------------

void Change::encode(codec::Sink& s) const {
  s.uvarint(kind);
  key.encode(s);
  // A deletion ends after its key. Writing an id for it as well would shift the fields that
  // follow, because decode returns early for kDelete.
  if (kind == kPut) s.uvarint(value);
}

codec::Decoded<Change> Change::decode(codec::Reader& r) {
  auto v = r.variant(2);
  if (!v) return decode_fail(v.error());
  auto k = MetaKey::decode(r);
  if (!k) return decode_fail(k.error());
  if (*v == kDelete) return Change::del(std::move(*k));
  auto id = r.u32();
  if (!id) return decode_fail(id.error());
  return Change::put(std::move(*k), *id);
}

// An image event spells out its own revision and index, while a change inside a decision gets both
// from the decision and its position there.
void ImageEvent::encode(codec::Sink& s) const {
  s.uvarint(revision);
  s.uvarint(index);
  change.encode(s);
}

codec::Decoded<ImageEvent> ImageEvent::decode(codec::Reader& r) {
  auto rev = r.u64();
  if (!rev) return decode_fail(rev.error());
  auto idx = r.u32();
  if (!idx) return decode_fail(idx.error());
  auto c = Change::decode(r);
  if (!c) return decode_fail(c.error());
  return ImageEvent{*rev, *idx, std::move(*c)};
}

// ---- decisions --------------------------------------------------------------

void RecordDecision::encode(codec::Sink& s) const {
  s.uvarint(schema);
  request.encode(s);
  operation.encode(s);
  s.uvarint(base_revision);
  s.uvarint(revision);
  s.uvarint(decided_at_unix_ms);
  s.uvarint(first_event_index);
  // Each list is written as its count and then its items. The pool comes before the changes and
  // outcomes that refer to it by position.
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

// One budget is shared by the four list reads, so together they draw on the same allowance. The
// relations between the fields are left to validate().
codec::Decoded<RecordDecision> RecordDecision::decode(codec::Reader& r) {
  RecordDecision d;
  RecordBudget budget;
  auto schema = r.u16();
  if (!schema) return decode_fail(schema.error());
  d.schema = *schema;
  auto k = RequestKey::decode(r);
  if (!k) return decode_fail(k.error());
  d.request = std::move(*k);
  auto op = StoreOperation::decode(r);
  if (!op) return decode_fail(op.error());
  d.operation = *op;
  // The three fields are listed in the order encode writes them; changing the order here alone
  // would swap their values without an error.
  for (std::uint64_t* f : {&d.base_revision, &d.revision, &d.decided_at_unix_ms}) {
    auto v = r.u64();
    if (!v) return decode_fail(v.error());
    *f = *v;
  }
  auto fei = r.u32();
  if (!fei) return decode_fail(fei.error());
  d.first_event_index = *fei;
  auto pool = read_budgeted<PooledValue>(r, budget, ListKind::Pool, PooledValue::decode);
  if (!pool) return decode_fail(pool.error());
  d.pool = std::move(*pool);
  auto changes = read_budgeted<Change>(r, budget, ListKind::Changes, Change::decode);
  if (!changes) return decode_fail(changes.error());
  d.changes = std::move(*changes);
  auto outcomes = read_budgeted<SavedOutcome>(r, budget, ListKind::Outcomes, SavedOutcome::decode);
  if (!outcomes) return decode_fail(outcomes.error());
  d.outcomes = std::move(*outcomes);
  auto reply = r.u32();
  if (!reply) return decode_fail(reply.error());
  d.reply = *reply;
  auto epochs = read_budgeted<NodeEpoch>(
      r, budget, ListKind::NodeEpochs, [](codec::Reader& rr) -> codec::Decoded<NodeEpoch> {
        auto id = rr.text();
        if (!id) return decode_fail(id.error());
        auto ep = rr.u64();
        if (!ep) return decode_fail(ep.error());
        return NodeEpoch{std::move(*id), *ep};
      });
  if (!epochs) return decode_fail(epochs.error());
  d.node_epochs = std::move(*epochs);
  return d;
}

// The steps build on each other. Pool entries are checked before changes and outcomes look them
// up, and the coverage step needs to know which ids those two use. The first failing step decides
// the error returned.
qel_error::Status RecordDecision::validate() const {
  // 1. Budget.
  RecordBudget budget;
  QEL_CHECK(budget.charge_existing(ListKind::Pool, pool.size()));
  QEL_CHECK(budget.charge_existing(ListKind::Changes, changes.size()));
  QEL_CHECK(budget.charge_existing(ListKind::Outcomes, outcomes.size()));
  QEL_CHECK(budget.charge_existing(ListKind::NodeEpochs, node_epochs.size()));

  // 2. Header.
  if (schema != kDecisionSchema || request.caller_id.empty() || request.request_id.empty() ||
      base_revision == std::numeric_limits<std::uint64_t>::max() ||
      revision != base_revision + 1 || reply >= outcomes.size()) {
    // The maximum base revision is refused before 1 is added, since the sum would wrap to 0. A
    // base of 41 therefore requires revision 42. The reply test also refuses a decision without
    // outcomes, as no position is below 0.
    return invalid("invalid canonical schema/identity/revision/length");
  }

  // 3. Pool order and types.
  for (std::size_t i = 0; i < pool.size(); ++i) {
    for (ValueId ref : pool[i].references()) {
      // A value may refer just to values stored before it: entry 3 may use 0, 1 or 2. That rules
      // out cycles and lets a reader build the pool in one pass.
      if (ref >= i) return invalid("canonical value graph has a forward/cyclic reference");
    }
    if (i > std::numeric_limits<std::uint32_t>::max()) return invalid("canonical value index overflow");
    QEL_CHECK(restore_entity(pool, static_cast<ValueId>(i)));
  }

  // 4. Node epochs.
  {
    std::set<std::string_view> seen;
    for (const auto& e : node_epochs) {
      // The insert is the duplicate test: its second member is false when the node id was seen
      // before. It comes last, so an entry with an empty id or a zero epoch is refused without
      // being added.
      if (e.node_id.empty() || e.epoch == 0 || !seen.insert(e.node_id).second) {
        return invalid("invalid canonical epoch changes");
      }
    }
  }

  // 5. Changes.
  for (const auto& c : changes) {
    if (c.kind != Change::kPut) continue;
    auto e = QEL_TRY(restore_entity(pool, c.value));
    // Checked again although new_with_append checks its events, because a decoded record never
    // went through that path and an append stores a trimmed layout in place of the event's entity.
    if (!matches_key(c.key, e)) return invalid("canonical put reference key/value mismatch");
  }

  // 6. Outcomes.
  bool own = false;
  for (const auto& o : outcomes) {
    // The request and the operation must match within a single outcome; two outcomes that match
    // one each do not count.
    if (o.request == request && o.operation == operation) own = true;
  }
  if (!own) return invalid("canonical decision lacks matching operation outcome");
  for (const auto& o : outcomes) {
    if (o.request.caller_id.empty() || o.request.request_id.empty()) {
      return invalid("invalid canonical outcome identity");
    }
    QEL_CHECK(o.check_restore(pool));
  }

  // 7. Reference coverage.
  std::vector<std::uint8_t> marked(pool.size(), 0);
  // Marking an id twice is fine, since a change and an outcome may share one entity. What must not
  // happen is an entry left at 0, a value that nothing refers to.
  auto mark = [&](ValueId id) -> qel_error::Status {
    if (id >= pool.size()) return invalid("canonical reference out of range");
    marked[id] = 1;
    return {};
  };
  for (const auto& c : changes) {
    if (c.kind == Change::kPut) QEL_CHECK(mark(c.value));
  }
  for (const auto& o : outcomes) {
    for (ValueId id : o.references()) QEL_CHECK(mark(id));
  }
  for (const auto& v : pool) {
    for (ValueId id : v.references()) QEL_CHECK(mark(id));
  }
  for (auto m : marked) {
    if (m == 0) return invalid("canonical value pool contains an unreferenced entity");
  }

  // 8. No duplicate content (equal entities share their key, so equal
  // encodings are the duplicates).
  {
    // std::span has no ordering of its own, so the comparator orders by variant and then by
    // payload bytes. The set holds views into the pool's payloads and copies nothing, which works
    // because the pool does not change while the set exists.
    std::set<std::pair<std::uint32_t, std::span<const std::uint8_t>>,
             decltype([](const auto& a, const auto& b) {
               if (a.first != b.first) return a.first < b.first;
               return std::lexicographical_compare(a.second.begin(), a.second.end(),
                                                   b.second.begin(), b.second.end());
             })>
        seen;
    for (const auto& v : pool) {
      if (!seen.insert({v.entity.variant, std::span<const std::uint8_t>(v.entity.payload)}).second) {
        return invalid("canonical pool duplicates entity content");
      }
    }
  }

  // 9. Event indexes.
  const std::uint64_t n = changes.size();
  if (n == 0) {
    if (first_event_index != 0) return invalid("canonical empty changes have nonzero event index");
  } else if (n - 1 > std::numeric_limits<std::uint32_t>::max() ||
             std::uint64_t{first_event_index} + (n - 1) > std::numeric_limits<std::uint32_t>::max()) {
    // The last event's index is first_event_index + (n - 1), added in 64 bits so that the sum
    // cannot wrap before the comparison. Starting at 4294967290, 6 changes end at 4294967295 and
    // pass, while 7 are refused.
    return invalid("canonical event index overflow");
  }
  return {};
}

// Checks that the decision commits a file version and puts exactly one layout root, whose id
// differs from the predecessor's. Its extents must then continue the file from pred.length without
// a gap or an overlap.
qel_error::Status RecordDecision::validate_layout_append(const AppendPredecessor& pred) const {
  std::optional<LayoutView> found;
  for (const auto& c : changes) {
    if (c.kind != Change::kPut) continue;
    auto e = QEL_TRY(restore_entity(pool, c.value));
    if (e.variant != MetaEntity::kDfsLayoutRoot) continue;
    if (found) return invalid("append decision has multiple layouts");
    auto v = layout_view(e);
    if (!v) return invalid("invalid append decision layout");
    found = std::move(*v);
  }
  if (!found) return invalid("append decision lacks layout");
  if (operation.index != StoreOperation::kDfsCommitFileVersion || pred.layout_root_id.empty() ||
      pred.layout_root_id == found->id) {
    return invalid("invalid append decision layout");
  }
  // Traced with a predecessor length of 100: extents (100, length 50) and (150, length 30) move
  // end to 150 and then 180, so file_length must be 180. An extent at 160 instead of 150 would
  // fail the offset test.
  std::uint64_t end = pred.length;
  for (const auto& x : found->extents) {
    std::uint64_t tmp = 0;
    if (x.file_offset != end || x.length == 0 ||
        __builtin_add_overflow(x.chunk_offset, x.length, &tmp) ||
        __builtin_add_overflow(end, x.length, &tmp)) {
      return invalid("invalid append decision layout");
    }
    // tmp holds the new file end here because that addition is the last one in the condition. The
    // chunk offset sum is computed only to catch an overflow and is then overwritten.
    end = tmp;
  }
  // Without extents, end stays at pred.length and the append is refused, so an append has to make
  // the file longer.
  if (end <= pred.length || end != found->file_length) return invalid("invalid append decision layout");
  return {};
}

// ---- records ----------------------------------------------------------------

StoreRevision Record::start_revision() const {
  // A decision leads from its base revision to the next one, for example from 41 to 42. A
  // retention record reports its delta's revision as both start and end, so it does not advance
  // the revision.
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
qel_error::Status validate_with_retention(const RecordDecision& d, const std::optional<Delta>& delta) {
  QEL_CHECK(d.validate());
  if (delta) {
    QEL_CHECK(delta->validate());
    // The delta belongs to the revision the decision produces, not to its base: with a base of 41
    // and a revision of 42, the delta must carry 42.
    if (delta->revision != d.revision) {
      return fail(META_CATALOG_INVALID_REQUEST, "associated retention revision mismatch");
    }
  }
  return {};
}
}  // namespace

qel_error::Status Record::validate() const {
  if (auto* d = std::get_if<Decision>(&body)) return validate_with_retention(d->decision, d->retention);
  if (auto* a = std::get_if<LayoutAppend>(&body)) {
    // This can run ahead of the decision's own validation because restore_entity checks the range
    // of each id it is given.
    QEL_CHECK(a->decision.validate_layout_append(a->predecessor));
    return validate_with_retention(a->decision, a->retention);
  }
  return std::get<Retention>(body).delta.validate();
}

// Looks at the start of the bytes alone, to tell a record of another format version from one that
// is damaged. Empty or unreadable input returns success, so success does not mean that the record
// will decode.
qel_error::Status Record::check_schema(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  codec::Reader r(bytes);
  auto v = r.u32();
  if (!v) return {};
  // Tags 0 and 2 are the two record kinds that open with a decision, whose first field is the
  // schema. Tag 1 is a bare retention delta, which carries no schema to compare.
  if ((*v == 0 || *v == 2) && !r.empty()) {
    auto schema = r.u16();
    if (schema && *schema != kDecisionSchema) {
      return fail(STORAGE_FORMAT_INCOMPATIBLE,
                  format_refusal("Meta WAL record decision", "record", *schema, kDecisionSchema));
    }
  }
  return {};
}

namespace {
void encode_opt_delta(codec::Sink& s, const std::optional<Delta>& d) {
  s.boolean(d.has_value());
  if (d) d->encode(s);
}

codec::Decoded<std::optional<Delta>> decode_opt_delta(codec::Reader& r) {
  auto tag = r.option();
  if (!tag) return decode_fail(tag.error());
  if (!*tag) return std::optional<Delta>{};
  auto d = Delta::decode(r);
  if (!d) return decode_fail(d.error());
  return std::optional<Delta>{std::move(*d)};
}
}  // namespace

void Record::encode(codec::Sink& s) const {
  // The position of the alternative in body is the stored tag. decode takes 0 as Decision, 1 as
  // Retention and 2 as LayoutAppend, so reordering the alternatives would change the stored
  // format.
  s.uvarint(body.index());
  if (auto* d = std::get_if<Decision>(&body)) {
    d->decision.encode(s);
    encode_opt_delta(s, d->retention);
  } else if (auto* a = std::get_if<LayoutAppend>(&body)) {
    a->decision.encode(s);
    encode_opt_delta(s, a->retention);
    // The predecessor follows the parts shared with a plain decision, which lets decode read both
    // kinds with the same code and branch afterwards.
    s.text(a->predecessor.layout_root_id);
    s.uvarint(a->predecessor.length);
  } else {
    std::get<Retention>(body).delta.encode(s);
  }
}

codec::Decoded<Record> Record::decode(codec::Reader& r) {
  auto v = r.variant(3);
  if (!v) return decode_fail(v.error());
  if (*v == 1) {
    auto d = Delta::decode(r);
    if (!d) return decode_fail(d.error());
    return Record{Retention{std::move(*d)}};
  }
  auto dec = RecordDecision::decode(r);
  if (!dec) return decode_fail(dec.error());
  auto ret = decode_opt_delta(r);
  if (!ret) return decode_fail(ret.error());
  // For tag 0 the record ends here. Only tag 2 is left below, and it still has the predecessor's
  // id and length to read.
  if (*v == 0) return Record{Decision{std::move(*dec), std::move(*ret)}};
  auto id = r.text();
  if (!id) return decode_fail(id.error());
  auto len = r.u64();
  if (!len) return decode_fail(len.error());
  return Record{LayoutAppend{std::move(*dec), std::move(*ret), AppendPredecessor{std::move(*id), *len}}};
}

}  // namespace qel::meta::store::log
