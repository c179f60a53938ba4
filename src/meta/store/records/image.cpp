/*
 * Converts a captured metadata state to and from its checkpoint bytes. Encoding gathers entity
 * values into a pool, refers to them by index, validates the finished image and only then writes
 * it. Reading goes the other way: parse checks size, version and structure, validate checks the
 * meaning, and decode_image rebuilds the maps from the pool. The validation steps build on each
 * other, since later ones index the pool and search sorted lists that earlier ones have checked.
 * CaptureCharge separately prices a state from its encoded sizes and item counts.
 */
#include "src/meta/store/records/image.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "src/meta/store/codec/codec.h"
#include "src/meta/store/records/capture_charge.h"
#include "src/meta/store/records/pool.h"

namespace qel::meta::store::records {

using codec::decode_fail;
using codec::DecodeFailure;
using qel_error::fail;
using qel_error::code::META_CATALOG_INVALID_REQUEST;
using qel_error::code::STORAGE_FORMAT_INCOMPATIBLE;

namespace {

// A list of at most 2^28 entries; room is reserved only when the remaining
// input could hold the announced count.
template <typename T, typename F>
codec::Decoded<std::vector<T>> read_list(codec::Reader& r, F&& element) {
  auto n = r.u64();
  if (!n) return decode_fail(n.error());
  std::vector<T> out;
  if (r.remaining() >= *n) {
    if (*n > kImageListBound) return decode_fail(DecodeFailure::InvalidValue);
    try {
      out.reserve(*n);
    } catch (...) {
      return decode_fail(DecodeFailure::InvalidValue);
    }
  }
  for (std::uint64_t i = 0; i < *n; ++i) {
    // A count larger than the remaining input skips the check above, so the bound is applied again
    // for each element.
    if (out.size() >= kImageListBound) return decode_fail(DecodeFailure::InvalidValue);
    auto e = element(r);
    if (!e) return decode_fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Reads the fields in exactly the order StateImage::encode writes them and stops at the first
// failure. Only the structure is decoded here: magic, version, order and references are stored as
// read and left to validate.
codec::Decoded<StateImage> read_image(codec::Reader& r) {
  StateImage img;
  auto magic = r.fixed<4>();
  if (!magic) return decode_fail(magic.error());
  img.magic = *magic;
  auto version = r.u16();
  if (!version) return decode_fail(version.error());
  img.version = *version;
  for (std::uint64_t* f : {&img.revision, &img.compacted_revision, &img.event_base}) {
    auto v = r.u64();
    if (!v) return decode_fail(v.error());
    *f = *v;
  }
  auto ec = read_list<EventCompletion>(r, [](codec::Reader& rr) -> codec::Decoded<EventCompletion> {
    auto a = rr.u64();
    if (!a) return decode_fail(a.error());
    auto b = rr.u64();
    if (!b) return decode_fail(b.error());
    return EventCompletion{*a, *b};
  });
  if (!ec) return decode_fail(ec.error());
  img.event_completions = std::move(*ec);
  auto pool = read_list<PooledValue>(r, PooledValue::decode);
  if (!pool) return decode_fail(pool.error());
  img.pool = std::move(*pool);
  auto ents = read_list<ImageEntity>(r, [](codec::Reader& rr) -> codec::Decoded<ImageEntity> {
    auto k = read_key(rr);
    if (!k) return decode_fail(k.error());
    auto rev = rr.u64();
    if (!rev) return decode_fail(rev.error());
    auto id = rr.u32();
    if (!id) return decode_fail(id.error());
    return ImageEntity{std::move(*k), *rev, *id};
  });
  if (!ents) return decode_fail(ents.error());
  img.entities = std::move(*ents);
  auto reqs = read_list<ImageRequest>(r, [](codec::Reader& rr) -> codec::Decoded<ImageRequest> {
    auto o = SavedOutcome::decode(rr);
    if (!o) return decode_fail(o.error());
    auto c = read_completion(rr);
    if (!c) return decode_fail(c.error());
    return ImageRequest{std::move(*o), *c};
  });
  if (!reqs) return decode_fail(reqs.error());
  img.requests = std::move(*reqs);
  auto evs = read_list<ImageEvent>(r, ImageEvent::decode);
  if (!evs) return decode_fail(evs.error());
  img.events = std::move(*evs);
  auto eps = read_list<NodeEpoch>(r, [](codec::Reader& rr) -> codec::Decoded<NodeEpoch> {
    auto id = rr.text();
    if (!id) return decode_fail(id.error());
    auto ep = rr.u64();
    if (!ep) return decode_fail(ep.error());
    return NodeEpoch{std::move(*id), *ep};
  });
  if (!eps) return decode_fail(eps.error());
  img.node_epochs = std::move(*eps);
  return img;
}
}  // namespace

// The field order is the format. read_image must consume the same sequence, with each list
// preceded by its count, so a change here needs the matching change there and a new version.
void StateImage::encode(codec::Sink& s) const {
  s.fixed(magic);
  s.uvarint(version);
  s.uvarint(revision);
  s.uvarint(compacted_revision);
  s.uvarint(event_base);
  s.uvarint(event_completions.size());
  for (const auto& c : event_completions) {
    s.uvarint(c.revision);
    s.uvarint(c.decided_at_ms);
  }
  s.uvarint(pool.size());
  for (const auto& v : pool) v.encode(s);
  s.uvarint(entities.size());
  for (const auto& e : entities) {
    put_key(s, e.key);
    s.uvarint(e.revision);
    s.uvarint(e.value);
  }
  s.uvarint(requests.size());
  for (const auto& q : requests) {
    q.outcome.encode(s);
    put_completion(s, q.completion);
  }
  s.uvarint(events.size());
  for (const auto& e : events) e.encode(s);
  s.uvarint(node_epochs.size());
  for (const auto& e : node_epochs) {
    s.text(e.node_id);
    s.uvarint(e.epoch);
  }
}

// On overflow bytes_ is left holding the wrapped sum, so a charge whose add has failed must be
// dropped, as capture_charge does by returning at once.
qel_error::Status CaptureCharge::add(std::uint64_t n) {
  if (__builtin_add_overflow(bytes_, n, &bytes_)) {
    return invalid("checkpoint capture charge overflow");
  }
  return {};
}

// The size comes from running the regular entity encoder into a SizeSink, so the price follows the
// encoding if that changes.
qel_error::Status CaptureCharge::add_entity(const MetaEntity& entity) {
  codec::SizeSink s;
  put_entity(s, entity);
  return add(s.size());
}

qel_error::Status CaptureCharge::add_outcome(const RequestOutcome& outcome) {
  return add(store_size(outcome));
}

// Counts the whole entity with each event, although the image stores only a pool index there.
// Several events with the same value are therefore each charged in full.
qel_error::Status CaptureCharge::add_event(const WatchEvent& ev) {
  // A watch event: its key, optional entity, revision and index.
  codec::SizeSink s;
  put_key(s, ev.key);
  s.boolean(ev.entity.has_value());
  if (ev.entity) put_entity(s, *ev.entity);
  s.uvarint(ev.revision);
  s.uvarint(ev.index);
  return add(s.size());
}

qel_error::Result<std::uint64_t> CaptureCharge::finish(std::initializer_list<std::uint64_t> counts,
                                                       std::uint64_t base) const {
  std::uint64_t items = 0;
  for (std::uint64_t n : counts) {
    if (__builtin_add_overflow(items, n, &items)) return invalid("checkpoint item charge overflow");
  }
  std::uint64_t charge = 0;
  // The two bounds come first because they keep the products below 2^64: 4 * 2^62 and 512 * 2^55
  // would both be exactly 2^64. With base 100, 10 bytes and 2 items the charge is 100 + 40 + 1024
  // = 1164.
  if (bytes_ >= (std::uint64_t{1} << 62) || items >= (std::uint64_t{1} << 55) ||
      __builtin_add_overflow(base, 4 * bytes_, &charge) ||
      __builtin_add_overflow(charge, 512 * items, &charge)) {
    return invalid("checkpoint capture charge overflow");
  }
  return charge;
}

// Request completions are not counted as items of their own; encoding demands exactly one for each
// outcome. The command index charge enters as the base, neither multiplied nor counted.
qel_error::Result<std::uint64_t> StateImage::capture_charge(const CapturedState& st,
                                                            std::uint64_t command_index_charge) {
  CaptureCharge charge;
  for (const auto& [key, ve] : st.entities) QEL_CHECK(charge.add_entity(ve.entity));
  for (const auto& [key, outcome] : st.outcomes) QEL_CHECK(charge.add_outcome(outcome));
  for (const auto& ev : st.events) QEL_CHECK(charge.add_event(ev));
  return charge.finish({std::uint64_t{st.entities.size()}, std::uint64_t{st.outcomes.size()},
                        std::uint64_t{st.events.size()}, std::uint64_t{st.event_completions.size()},
                        std::uint64_t{st.node_epochs.size()}},
                       command_index_charge);
}

namespace {
// Goes from cheap checks to costly ones: counts, pooling, encoded size, validation, and the output
// bytes last. The passes over entities, outcomes and events feed one pool, so reordering them can
// change the indexes and with them the bytes for an unchanged state.
qel_error::Result<std::vector<std::uint8_t>> encode_image(const CapturedState& st,
                                                          std::uint64_t limit) {
  // 1. Counts, before any pool work.
  const std::uint64_t counts[] = {st.entities.size(), st.outcomes.size(), st.events.size(),
                                  st.event_completions.size(), st.node_epochs.size()};
  std::uint64_t sum = 0;
  // Equal sizes, together with the lookup of each outcome's completion below, prove that both maps
  // hold the same keys. Without this test a completion with no outcome would be dropped silently.
  bool ok = st.completions.size() == st.outcomes.size();
  for (std::uint64_t c : counts) {
    if (c > kImageListBound || __builtin_add_overflow(sum, c, &sum)) ok = false;
  }
  // Each counted item encodes to at least one byte, so more items than the byte limit can never
  // fit.
  if (!ok || sum > limit) return invalid("checkpoint counts or completion coverage invalid");

  StateImage img;
  Pool pool(limit, kImageListBound, nullptr);
  // 3. Entities in key order.
  img.entities.reserve(st.entities.size());
  for (const auto& [key, ve] : st.entities) {
    const ValueId id = QEL_TRY(pool.insert(ve.entity));
    img.entities.push_back(ImageEntity{key, ve.revision, id});
  }
  // 4. Retained outcomes in request-key order.
  img.requests.reserve(st.outcomes.size());
  for (const auto& [key, outcome] : st.outcomes) {
    // Only the outcome's own key is stored, and decoding uses it as the map key again. A differing
    // map key would be lost.
    if (!(outcome.key == key)) return invalid("checkpoint request key mismatch");
    auto c = st.completions.find(key);
    if (c == st.completions.end()) return invalid("checkpoint completion missing");
    auto saved = QEL_TRY(SavedOutcome::save(outcome, pool));
    img.requests.push_back(ImageRequest{std::move(saved), c->second});
  }
  // 5. Events in event order.
  img.events.reserve(st.events.size());
  for (const auto& e : st.events) {
    // A deletion carries no value, so it adds nothing to the pool.
    Change ch = e.entity ? Change::put(e.key, QEL_TRY(pool.insert(*e.entity))) : Change::del(e.key);
    img.events.push_back(ImageEvent{e.revision, e.index, std::move(ch)});
  }
  // 6.
  for (const auto& [rev, ms] : st.event_completions) img.event_completions.push_back({rev, ms});
  for (const auto& [node, epoch] : st.node_epochs) img.node_epochs.push_back({node, epoch});
  // 7.
  img.revision = st.revision;
  img.compacted_revision = st.compacted_revision;
  img.event_base = st.event_base;
  // The pool is taken only after the last insert, when every index handed out above refers to a
  // value in it.
  img.pool = pool.take();
  // 8. - 10.
  const std::uint64_t size = QEL_TRY(codec::encoded_size(img));
  if (size > limit) return invalid("checkpoint exceeds encoded byte limit");
  // Applies the same checks that decoding will, so a state whose image would be refused on reading
  // is refused now, while the live state still exists.
  QEL_CHECK(img.validate());
  return codec::encode_bounded(img, limit);
}
}  // namespace

// Turns a failed allocation anywhere in the encoding into an error result; other exceptions pass
// through.
qel_error::Result<std::vector<std::uint8_t>> StateImage::encode(const CapturedState& st,
                                                                std::uint64_t limit) {
  try {
    return encode_image(st, limit);
  } catch (const std::bad_alloc&) {
    return fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
}

// Checks the size limit, format version and structure only. The caller must still run validate
// before it follows any index in the result.
qel_error::Result<StateImage> StateImage::parse(std::span<const std::uint8_t> bytes,
                                                std::uint64_t limit) {
  if (bytes.size() > limit) return invalid("checkpoint exceeds encoded byte limit");
  // Looks at the version before the full decode, because another version may have another layout
  // and would otherwise be reported as a plain decode error. A wrong magic skips this step and is
  // refused by validate if the rest decodes.
  if (bytes.size() >= 5 && std::equal(bytes.begin(), bytes.begin() + 4, "QELC")) {
    codec::Reader vr(bytes.subspan(4));
    auto v = vr.u16();
    if (v && *v != kImageVersion) {
      return fail(STORAGE_FORMAT_INCOMPATIBLE,
                  format_refusal("Meta checkpoint state image", "payload", *v, kImageVersion));
    }
  }
  codec::Reader r(bytes);
  auto img = read_image(r);
  if (!img) return invalid(fmt::format("decode checkpoint: {}", codec::describe(img.error())));
  // Leftover input means the bytes are not exactly one image, even though a complete one was read.
  if (!r.empty()) return invalid("checkpoint trailing bytes");
  return std::move(*img);
}

// An index outside the pool counts as a mismatch, so callers may use the index on the pool once
// this returns true. Entities and tasks can match a key; any other kind of pooled value, such as a
// claim, cannot.
bool StateImage::matches_key(std::span<const PooledValue> values, const MetaKey& key, ValueId id) {
  if (id >= values.size()) return false;
  const auto& v = values[id].value;
  // The namespace is spelled out because this member hides the free function of the same name.
  if (const auto* e = std::get_if<PooledValue::Entity>(&v))
    return records::matches_key(key, e->entity);
  if (const auto* t = std::get_if<PooledValue::Task>(&v)) {
    return key == MetaKey{model::key::DfsReplicationTask{t->task.id}};
  }
  return false;
}

namespace {

// The checks of StateImage::validate, in the order they run. Each refuses
// with its own fixed text; `Marks` records which pool values are reachable.
using Marks = std::vector<std::uint8_t>;
using Latest = std::map<MetaKey, const ImageEvent*>;

// Runs first, so that no later check spends work on an image with a foreign header or an oversized
// list. The bound on event completions is tested in the next check.
qel_error::Status check_schema_and_counts(const StateImage& img) {
  if (img.magic != std::array<std::uint8_t, 4>{'Q', 'E', 'L', 'C'} ||
      img.version != kImageVersion || img.compacted_revision > img.revision ||
      img.pool.size() > kImageListBound || img.entities.size() > kImageListBound ||
      img.requests.size() > kImageListBound || img.events.size() > kImageListBound ||
      img.node_epochs.size() > kImageListBound) {
    return invalid("checkpoint schema/count/revision invalid");
  }
  return {};
}

qel_error::Status check_event_ordinals(const StateImage& img) {
  std::uint64_t tmp = 0;
  // The sum is needed only for its overflow test: base plus event count must fit in 64 bits. A
  // nonzero base is refused when nothing has been compacted.
  if (img.event_completions.size() > kImageListBound ||
      __builtin_add_overflow(img.event_base, img.events.size(), &tmp) ||
      (img.compacted_revision == 0 && img.event_base != 0)) {
    return invalid("checkpoint event ordinal bound invalid");
  }
  return {};
}

// One completion per run of equal revisions.
qel_error::Status check_completion_count(const StateImage& img) {
  // Events at revisions 5, 5, 7 form two runs and need two completions. Only neighbours are
  // compared; the order of the events is checked later.
  std::uint64_t runs = 0;
  for (std::size_t i = 0; i < img.events.size(); ++i) {
    if (i == 0 || img.events[i].revision != img.events[i - 1].revision) ++runs;
  }
  if (runs != img.event_completions.size()) {
    return invalid("checkpoint event original completion coverage missing");
  }
  return {};
}

// Each completion names, in rising order, a revision that has events.
qel_error::Status check_completion_revisions(const StateImage& img) {
  // With no events there are no runs, so the count check has already shown the completions to be
  // empty.
  if (img.events.empty()) return {};
  const auto& events = img.events;
  for (std::size_t i = 0; i < img.event_completions.size(); ++i) {
    const StoreRevision rv = img.event_completions[i].revision;
    bool good = rv > img.compacted_revision && rv <= img.revision &&
                (i == 0 || rv > img.event_completions[i - 1].revision);
    if (good) {
      // Finds the first event after rv, so the event just before it must carry rv itself. With
      // events at 5, 5, 7, revision 5 lands on the second event and passes, while revision 6 lands
      // there too and is refused.
      auto it =
          std::upper_bound(events.begin(), events.end(), rv,
                           [](StoreRevision v, const ImageEvent& e) { return v < e.revision; });
      good = it != events.begin() && std::prev(it)->revision == rv;
    }
    if (!good) return invalid("checkpoint event completion coverage invalid");
  }
  return {};
}

// Pool order, types and duplicates.
qel_error::Status check_pool(const StateImage& img) {
  const auto& pool = img.pool;
  std::map<Digest32, std::vector<std::size_t>> digests;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    for (ValueId ref : pool[i].references()) {
      // A value may refer only to earlier ones, which rules out cycles. This comes before the
      // restore below, which follows those references.
      if (ref >= i) return invalid("checkpoint forward/cyclic pool reference");
    }
    if (i > std::numeric_limits<std::uint32_t>::max())
      return invalid("canonical value index overflow");
    // The restored value is discarded; restoring serves only to prove that this entry and what it
    // refers to form a valid claim or entity.
    if (std::holds_alternative<PooledValue::Claim>(pool[i].value)) {
      QEL_CHECK(restore_claim(pool, static_cast<ValueId>(i)));
    } else {
      QEL_CHECK(restore_entity(pool, static_cast<ValueId>(i)));
    }
    // Only entries with the same digest are compared, which avoids testing each pair in the pool.
    // The full comparison still decides, so a digest collision between different values is not
    // taken for a duplicate.
    auto& same = digests[codec::digest(pool[i])];
    for (std::size_t j : same) {
      if (pool[j] == pool[i]) return invalid("checkpoint duplicate content in pool");
    }
    same.push_back(i);
  }
  return {};
}

qel_error::Status check_entities(const StateImage& img, Marks& marked) {
  const auto& entities = img.entities;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const auto& e = entities[i];
    // Keys must rise strictly, which also excludes duplicates and lets later checks use binary
    // search on this list.
    if ((i > 0 && !(entities[i - 1].key < e.key)) || e.revision == 0 || e.revision > img.revision) {
      return invalid("checkpoint entity order/revision invalid");
    }
    // Must precede the marking below, since it also proves that the value index lies inside the
    // pool.
    if (!StateImage::matches_key(img.pool, e.key, e.value)) {
      return invalid("checkpoint entity key/value mismatch");
    }
    marked[e.value] = 1;
  }
  return {};
}

qel_error::Status check_requests(const StateImage& img, Marks& marked) {
  const auto& requests = img.requests;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& q = requests[i];
    // Strictly rising request keys make each request unique, so no entry is lost when decoding
    // fills its maps.
    if (q.outcome.request.caller_id.empty() || q.outcome.request.request_id.empty() ||
        (i > 0 && !(requests[i - 1].outcome.request < q.outcome.request)) ||
        q.completion.revision == 0 || q.completion.revision > img.revision) {
      return invalid("checkpoint outcome order/completion invalid");
    }
    // Restored only to see whether it can be; the outcome itself is dropped.
    QEL_CHECK(q.outcome.restore(img.pool));
    for (ValueId id : q.outcome.references()) {
      if (id >= img.pool.size()) return invalid("checkpoint reference out of range");
      marked[id] = 1;
    }
  }
  return {};
}

// Event order and values; gathers the latest event of every key.
qel_error::Status check_events(const StateImage& img, Marks& marked, Latest& latest) {
  const auto& events = img.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    bool good = e.revision > img.compacted_revision && e.revision <= img.revision;
    // Within one revision each index must be the previous plus one: after index 0 at revision 5
    // comes index 1 or a later revision. The first index of a revision is not constrained here.
    // The test against the maximum keeps p.index + 1 from wrapping to 0 and letting a restart
    // pass.
    if (good && i > 0) {
      const auto& p = events[i - 1];
      good = e.revision >= p.revision &&
             (e.revision != p.revision ||
              (p.index != std::numeric_limits<std::uint32_t>::max() && e.index == p.index + 1));
    }
    if (!good) return invalid("checkpoint event order/revision invalid");
    if (e.change.kind == Change::kPut) {
      if (!StateImage::matches_key(img.pool, e.change.key, e.change.value)) {
        return invalid("checkpoint event key/value mismatch");
      }
      marked[e.change.value] = 1;
    }
    // Later events overwrite earlier ones, leaving the last for each key. The pointers refer into
    // img.events, so the image must outlive this map.
    latest[e.change.key] = &e;
  }
  return {};
}

// The latest event of every key agrees with the entities.
qel_error::Status check_latest_events(const StateImage& img, const Latest& latest) {
  const auto& entities = img.entities;
  // Starts from the events, so an entity with no retained event is not examined here. The search
  // relies on the key order proved by check_entities.
  for (const auto& [key, ev] : latest) {
    auto it = std::lower_bound(entities.begin(), entities.end(), key,
                               [](const ImageEntity& a, const MetaKey& k) { return a.key < k; });
    const bool present = it != entities.end() && it->key == key;
    if (ev->change.kind == Change::kPut) {
      if (!present) return invalid("checkpoint latest put missing from authority");
      // Comparing pool indexes is enough to compare contents, because check_pool refuses two
      // entries that are equal.
      if (it->revision != ev->revision || it->value != ev->change.value) {
        return invalid("checkpoint latest event disagrees with authority");
      }
    } else if (present) {
      return invalid("checkpoint latest delete disagrees with authority");
    }
  }
  return {};
}

qel_error::Status check_node_epochs(const StateImage& img) {
  const auto& node_epochs = img.node_epochs;
  for (std::size_t i = 0; i < node_epochs.size(); ++i) {
    // Strict order by node id gives each node one epoch and allows the binary search in
    // check_sessions.
    if (node_epochs[i].node_id.empty() || node_epochs[i].epoch == 0 ||
        (i > 0 && !(node_epochs[i - 1].node_id < node_epochs[i].node_id))) {
      return invalid("checkpoint node epoch order/value invalid");
    }
  }
  return {};
}

// Sessions against the node epochs, and each current session an alias of
// the session it names.
qel_error::Status check_sessions(const StateImage& img) {
  const auto& entities = img.entities;
  const auto& node_epochs = img.node_epochs;
  for (const auto& e : entities) {
    // The pool can be indexed directly here because check_entities has already matched every
    // entity to a value inside it.
    const auto* value = std::get_if<PooledValue::Entity>(&img.pool[e.value].value);
    const auto* session = value != nullptr ? value->entity.as<model::NodeSession>() : nullptr;
    if (session == nullptr) continue;
    auto it =
        std::lower_bound(node_epochs.begin(), node_epochs.end(), session->node_id,
                         [](const NodeEpoch& a, const std::string& n) { return a.node_id < n; });
    // The node must have a recorded epoch, and the lease epoch must lie between 1 and that epoch.
    if (it == node_epochs.end() || it->node_id != session->node_id || session->lease_epoch == 0 ||
        session->lease_epoch > it->epoch) {
      return invalid("checkpoint session exceeds node epoch");
    }
    // A current session needs a second entity under its own session key that shares the same pool
    // value, and its lease must be at the node's latest epoch. With node epoch 4, a session at
    // lease 3 may remain under its own key but cannot be the current one.
    if (e.key.as<model::key::CurrentNodeSession>() != nullptr) {
      const MetaKey own = MetaKey::node_session(session->node_id, session->session_id);
      auto alias =
          std::lower_bound(entities.begin(), entities.end(), own,
                           [](const ImageEntity& a, const MetaKey& k) { return a.key < k; });
      if (alias == entities.end() || !(alias->key == own) || alias->value != e.value ||
          session->lease_epoch != it->epoch) {
        return invalid("checkpoint current session alias/epoch mismatch");
      }
    }
  }
  return {};
}

// Every pooled value is reached from an entity, an outcome, an event or
// another pooled value.
qel_error::Status check_reachability(const StateImage& img, Marks& marked) {
  // One pass is enough. A value referenced only by an unreachable value does get marked, but since
  // references point only to earlier entries, the last entry of such a chain stays unmarked and
  // the image is refused.
  for (const auto& v : img.pool) {
    for (ValueId id : v.references()) {
      if (id >= img.pool.size()) return invalid("checkpoint reference out of range");
      marked[id] = 1;
    }
  }
  if (std::find(marked.begin(), marked.end(), 0) != marked.end()) {
    return invalid("checkpoint contains unreachable pooled content");
  }
  return {};
}

}  // namespace

// The order matters: check_pool bounds the references before they are followed, check_entities
// proves the sorting that the latest-event and session searches need, and the marks are complete
// only when reachability is tested last.
qel_error::Status StateImage::validate() const {
  QEL_CHECK(check_schema_and_counts(*this));
  QEL_CHECK(check_event_ordinals(*this));
  QEL_CHECK(check_completion_count(*this));
  QEL_CHECK(check_completion_revisions(*this));
  QEL_CHECK(check_pool(*this));
  Marks marked(pool.size(), 0);
  QEL_CHECK(check_entities(*this, marked));
  QEL_CHECK(check_requests(*this, marked));
  Latest latest;
  QEL_CHECK(check_events(*this, marked, latest));
  QEL_CHECK(check_latest_events(*this, latest));
  QEL_CHECK(check_node_epochs(*this));
  QEL_CHECK(check_sessions(*this));
  return check_reachability(*this, marked);
}

// Gives the same verdict on form and content as a full decode, but returns only the revision and
// does not rebuild the state.
qel_error::Result<StoreRevision> StateImage::validate_encoded(std::span<const std::uint8_t> bytes,
                                                              std::uint64_t limit) {
  try {
    auto img = QEL_TRY(parse(bytes, limit));
    QEL_CHECK(img.validate());
    return img.revision;
  } catch (const std::bad_alloc&) {
    return fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
}

namespace {
qel_error::Result<CapturedState> decode_image(std::span<const std::uint8_t> bytes,
                                              std::uint64_t limit) {
  auto img = QEL_TRY(StateImage::parse(bytes, limit));
  // Everything below depends on this: emplace silently ignores a repeated key, and only the strict
  // ordering checks guarantee that there is none.
  QEL_CHECK(img.validate());
  CapturedState st;
  st.revision = img.revision;
  st.compacted_revision = img.compacted_revision;
  st.event_base = img.event_base;
  for (const auto& e : img.entities) {
    st.entities.emplace(e.key,
                        VersionedEntity{QEL_TRY(restore_entity(img.pool, e.value)), e.revision});
  }
  for (const auto& q : img.requests) {
    // The map key is taken from the saved outcome, which is why encoding insists that the two
    // agree.
    st.outcomes.emplace(q.outcome.request, QEL_TRY(q.outcome.restore(img.pool)));
    st.completions.emplace(q.outcome.request, q.completion);
  }
  st.events.reserve(img.events.size());
  for (const auto& e : img.events) {
    // Starts without an entity, and a deletion stays that way; only a put restores its value from
    // the pool.
    WatchEvent w{e.change.key, std::nullopt, e.revision, e.index};
    if (e.change.kind == Change::kPut) w.entity = QEL_TRY(restore_entity(img.pool, e.change.value));
    st.events.push_back(std::move(w));
  }
  for (const auto& c : img.event_completions)
    st.event_completions.emplace(c.revision, c.decided_at_ms);
  for (const auto& n : img.node_epochs) st.node_epochs.emplace(n.node_id, n.epoch);
  return st;
}

}  // namespace

qel_error::Result<CapturedState> StateImage::decode_captured(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t limit) {
  try {
    return decode_image(bytes, limit);
  } catch (const std::bad_alloc&) {
    return fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
}

}  // namespace qel::meta::store::records
