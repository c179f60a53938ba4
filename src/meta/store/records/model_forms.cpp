/*
 * Converts store values to and from their encoded form, with put functions writing to a codec sink
 * and read functions taking the same fields back from a reader in the same order. Entities, keys
 * and tasks go through the store encoding of their own types, replica groups go through a field
 * walker, and the small structs are spelled out field by field. Reads hand the first failure to
 * the caller as a decode error. The digests and the key check at the end serve the value pool and
 * the decision checks.
 */
#include "src/meta/store/records/model_forms.h"

#include "src/dfs/codec_walk.h"
#include "src/meta/store/records/budget.h"

namespace qel::meta::store::records {

using codec::decode_fail;
using codec::DecodeFailure;

namespace {

// A record type with store forms, written through any of the sinks: the
// three pass sinks hand their primitive output to the record's own walker.
template <class T>
void put_store(codec::Sink& s, const T& v) {
  if (auto* z = dynamic_cast<codec::SizeSink*>(&s)) {
    z->add(store_size(v));
  } else if (auto* h = dynamic_cast<codec::HashSink*>(&s)) {
    store_hash(v, h->output().hasher());
  } else if (auto* b = dynamic_cast<codec::BufferSink*>(&s)) {
    store_write(v, b->output());
  } else if (auto bytes = qel::dfs::store_encode(v)) {
    // Any other sink gets the value encoded into a temporary buffer first and then copied in one
    // piece.
    s.put(bytes->data(), bytes->size());
  } else {
    // Nothing is returned here, so a value that can't be encoded is reported through the sink's
    // own failure state.
    s.fail();
  }
}

template <class T>
codec::Decoded<T> read_store(codec::Reader& r) {
  T v{};
  store_read(r.input(), v);
  // The record's decoder reports through the reader, so the status has to be tested before the
  // value is handed out; otherwise a half-filled value could pass as decoded.
  if (auto ok = r.status(); !ok) return decode_fail(ok.error());
  return v;
}

// Adapts a sink to the field walkers of the records.
struct WalkSink {
  // Held by reference, so the adapter must not outlive the sink; put_walked keeps it on the stack
  // for one call.
  codec::Sink& s;
  void put_byte(std::uint8_t b) { s.byte(b); }
  void put(const void* d, std::size_t n) { s.put(static_cast<const std::uint8_t*>(d), n); }
  void varint(std::uint64_t v) { s.uvarint(v); }
};

template <class T>
void put_walked(codec::Sink& s, const T& v) {
  WalkSink w{s};
  qel::dfs::codec::encode(w, v);
}

template <class T>
codec::Decoded<T> read_walked(codec::Reader& r) {
  T v{};
  qel::dfs::codec::decode(r.input(), v);
  if (auto ok = r.status(); !ok) return decode_fail(ok.error());
  return v;
}

}  // namespace

void put_key(codec::Sink& s, const MetaKey& key) { put_store(s, key); }
codec::Decoded<MetaKey> read_key(codec::Reader& r) { return read_store<MetaKey>(r); }
void put_entity(codec::Sink& s, const MetaEntity& e) { put_store(s, e); }
codec::Decoded<MetaEntity> read_entity(codec::Reader& r) { return read_store<MetaEntity>(r); }
void put_task(codec::Sink& s, const qel::dfs::ReplicationTask& t) { put_store(s, t); }
codec::Decoded<qel::dfs::ReplicationTask> read_task(codec::Reader& r) {
  return read_store<qel::dfs::ReplicationTask>(r);
}
void put_group(codec::Sink& s, const qel::dfs::ReplicaGroup& g) { put_walked(s, g); }
codec::Decoded<qel::dfs::ReplicaGroup> read_group(codec::Reader& r) {
  return read_walked<qel::dfs::ReplicaGroup>(r);
}

void put_request_key(codec::Sink& s, const RequestKey& k) {
  s.text(k.caller_id);
  s.text(k.request_id);
}

codec::Decoded<RequestKey> read_request_key(codec::Reader& r) {
  auto c = r.text();
  if (!c) return decode_fail(c.error());
  auto q = r.text();
  if (!q) return decode_fail(q.error());
  return RequestKey{std::move(*c), std::move(*q)};
}

void put_operation(codec::Sink& s, StoreOperation op) { s.uvarint(static_cast<std::uint32_t>(op)); }

codec::Decoded<StoreOperation> read_operation(codec::Reader& r) {
  // The bound is passed so that the cast below only sees numbers the enum covers.
  auto v = r.variant(static_cast<std::uint32_t>(txn::kStoreOperations));
  if (!v) return decode_fail(v.error());
  return static_cast<StoreOperation>(*v);
}

void put_completion(codec::Sink& s, const RequestCompletion& c) {
  s.uvarint(c.completed_at_ms);
  s.uvarint(c.revision);
}

codec::Decoded<RequestCompletion> read_completion(codec::Reader& r) {
  // The encoding carries no field names, so the order here must stay that of put_completion.
  auto a = r.u64();
  if (!a) return decode_fail(a.error());
  auto b = r.u64();
  if (!b) return decode_fail(b.error());
  return RequestCompletion{*a, *b};
}

void put_delta(codec::Sink& s, const Delta& d) {
  s.uvarint(d.revision);
  s.uvarint(d.prepared_at_ms);
  s.uvarint(d.watermark_before);
  s.uvarint(d.watermark_after);
  s.uvarint(d.removed.size());
  for (const auto& e : d.removed) {
    put_request_key(s, e.key);
    put_completion(s, e.completion);
  }
}

codec::Decoded<Delta> read_delta(codec::Reader& r) {
  Delta d;
  // The four numbers are read through pointers in exactly the order put_delta writes them;
  // reordering this list would swap fields without any decode error.
  for (std::uint64_t* f :
       {&d.revision, &d.prepared_at_ms, &d.watermark_before, &d.watermark_after}) {
    auto v = r.u64();
    if (!v) return decode_fail(v.error());
    *f = *v;
  }
  // Consumes the count and the entries that put_delta wrote, each entry being a request key
  // followed by its completion.
  auto list = bounded_items::read<RemovedRequest>(
      r, [](codec::Reader& rr) -> codec::Decoded<RemovedRequest> {
        auto k = read_request_key(rr);
        if (!k) return decode_fail(k.error());
        auto c = read_completion(rr);
        if (!c) return decode_fail(c.error());
        return RemovedRequest{std::move(*k), *c};
      });
  if (!list) return decode_fail(list.error());
  d.removed = std::move(*list);
  return d;
}

Digest32 entity_digest(const MetaEntity& e) { return qel::dfs::store_digest(e); }
Digest32 claim_digest(const qel::dfs::ReplicationClaim& c) { return qel::dfs::store_digest(c); }

bool matches_key(const MetaKey& key, const MetaEntity& entity) {
  if (model::entity_key(entity) == key) return true;
  // Both casts give null for other types, so any pair but a current-session key with a session of
  // the same node ends in false.
  const auto* current = key.as<model::key::CurrentNodeSession>();
  const auto* session = entity.as<model::NodeSession>();
  return current != nullptr && session != nullptr && current->node_id == session->node_id;
}

}  // namespace qel::meta::store::records
