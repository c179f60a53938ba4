/*
 * Converts the store's keys, entities, operations and history cleanups to and from their encoded
 * form. Decoders read fields in a fixed order and return the first failure, so the order of reads
 * and writes is itself the format. An entity keeps its payload as encoded bytes: decoding parses
 * those bytes by variant and encodes them again, and entity_key later reads the leading fields
 * back to derive the key. Variant numbers index the tables here, which ties table order to stored
 * data.
 */
#include "src/meta/store/log/model_forms.h"

#include <algorithm>
#include <array>

#include "src/meta/store/log/budget.h"

namespace qel::meta::store::log {

using codec::decode_fail;
using codec::DecodeFailure;
using qel_error::code::META_CATALOG_INVALID_REQUEST;

codec::Decoded<RequestKey> RequestKey::decode(codec::Reader& r) {
  auto c = r.text();
  if (!c) return decode_fail(c.error());
  auto q = r.text();
  if (!q) return decode_fail(q.error());
  return RequestKey{std::move(*c), std::move(*q)};
}

namespace {
// Number of fields for each key variant, indexed by variant; variant 5, for example, has 3. The
// count is not stored with a key, so changing an entry makes decode split existing keys
// differently.
constexpr std::array<std::uint8_t, MetaKey::kVariants> kArity = {
    2, 1, 0, 1, 1, 3, 1, 3, 2, 3, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 3, 0, 0};
}

// An unknown variant gives 0, the same as a known one without fields, so callers must check the
// range themselves.
std::size_t MetaKey::arity(std::uint32_t variant) {
  return variant < kVariants ? kArity[variant] : 0;
}

// The range test matters: without it an unknown variant with no fields would pass, as its arity is
// 0 too.
bool MetaKey::well_formed() const { return variant < kVariants && fields.size() == arity(variant); }

// Writes neither a field count nor an error, so the key should be well_formed first. A key with
// the wrong number of fields would make decode stop early or run into the data that follows.
void MetaKey::encode(codec::Sink& s) const {
  s.uvarint(variant);
  for (const auto& f : fields) s.text(f);
}

codec::Decoded<MetaKey> MetaKey::decode(codec::Reader& r) {
  auto v = r.variant(kVariants);
  if (!v) return decode_fail(v.error());
  MetaKey k;
  k.variant = *v;
  const std::size_t n = arity(*v);
  k.fields.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (*v == kDfsDentry && i == 2) {
      // The entry name is a byte string, not a text.
      auto b = r.bytes();
      if (!b) return decode_fail(b.error());
      k.fields.emplace_back(b->begin(), b->end());
    } else {
      auto t = r.text();
      if (!t) return decode_fail(t.error());
      k.fields.push_back(std::move(*t));
    }
  }
  return k;
}

namespace {
// The position is the operation's index, so a new label belongs at the end and at its variant
// number. Too few labels would still compile and leave empty ones at the end.
constexpr std::array<std::string_view, StoreOperation::kVariants> kLabels = {
    "register_node",
    "reserve_root",
    "abort_root",
    "deactivate_root",
    "activate_root",
    "acquire_root",
    "recover_root",
    "begin_root_revocation",
    "commit_root_revocation",
    "ack_root_command",
    "dfs_create",
    "dfs_mkdir",
    "dfs_mknod",
    "dfs_initialize_namespace",
    "dfs_unlink",
    "dfs_rmdir",
    "dfs_rename",
    "dfs_link",
    "dfs_symlink",
    "dfs_set_inode_attributes",
    "dfs_set_xattr",
    "dfs_remove_xattr",
    "dfs_acquire_write_lease",
    "dfs_renew_write_lease",
    "dfs_sync_inode_metadata",
    "dfs_commit_file_version",
    "dfs_initialize_replication_config",
    "dfs_initialize_durability_policy",
    "dfs_claim_replication_task",
    "dfs_report_replication_task",
    "dfs_report_chunk_corruption",
    "cleanup_root_grants",
    "cleanup_root_commands",
    "dfs_update_reference",
    "dfs_collect_garbage",
    "dfs_initialize_replica_failure_config",
    "dfs_bind_lazy_source",
    "dfs_restore_file_chunk",
    "dfs_publish_read_cache",
    "dfs_retire_read_cache",
};
}  // namespace

// An index out of range gives an empty view. Other views point at constants and stay valid for the
// whole run.
std::string_view StoreOperation::label() const {
  return index < kVariants ? kLabels[index] : std::string_view{};
}

codec::Decoded<StoreOperation> StoreOperation::decode(codec::Reader& r) {
  auto v = r.variant(kVariants);
  if (!v) return decode_fail(v.error());
  return StoreOperation{*v};
}

codec::Decoded<RequestCompletion> RequestCompletion::decode(codec::Reader& r) {
  auto a = r.u64();
  if (!a) return decode_fail(a.error());
  auto b = r.u64();
  if (!b) return decode_fail(b.error());
  return RequestCompletion{*a, *b};
}

codec::Decoded<RemovedRequest> RemovedRequest::decode(codec::Reader& r) {
  auto k = RequestKey::decode(r);
  if (!k) return decode_fail(k.error());
  auto c = RequestCompletion::decode(r);
  if (!c) return decode_fail(c.error());
  return RemovedRequest{std::move(*k), *c};
}

// Checks the rules that decode does not: the watermark may not fall or pass the revision, and the
// cleanup must achieve something. Going from 5 to 5 with nothing removed is refused, and so is
// going from 5 to 8 at revision 7.
qel_error::Status Delta::validate() const {
  if (watermark_before > watermark_after || watermark_after > revision ||
      removed.size() > bounded_items::kBound ||
      (watermark_before == watermark_after && removed.empty())) {
    return qel_error::fail(META_CATALOG_INVALID_REQUEST, "invalid history cleanup revision/count");
  }
  const RequestKey* prev = nullptr;
  for (const auto& e : removed) {
    // Keys must rise strictly, which rules out duplicates as well as disorder. A completion
    // revision must lie between 1 and the revision of the cleanup.
    if (e.key.caller_id.empty() || e.key.request_id.empty() || e.completion.revision == 0 ||
        e.completion.revision > revision || (prev != nullptr && !(*prev < e.key))) {
      return qel_error::fail(META_CATALOG_INVALID_REQUEST, "invalid history cleanup identity/order");
    }
    // Points into the removed list, which does not change during the loop, so no key is copied.
    prev = &e.key;
  }
  return {};
}

void Delta::encode(codec::Sink& s) const {
  s.uvarint(revision);
  s.uvarint(prepared_at_ms);
  s.uvarint(watermark_before);
  s.uvarint(watermark_after);
  s.uvarint(removed.size());
  for (const auto& e : removed) e.encode(s);
}

codec::Decoded<Delta> Delta::decode(codec::Reader& r) {
  Delta d;
  // The order of these pointers is the order in which encode writes the numbers; change both
  // together.
  for (std::uint64_t* f : {&d.revision, &d.prepared_at_ms, &d.watermark_before, &d.watermark_after}) {
    auto v = r.u64();
    if (!v) return decode_fail(v.error());
    *f = *v;
  }
  auto list = bounded_items::read<RemovedRequest>(r, RemovedRequest::decode);
  if (!list) return decode_fail(list.error());
  d.removed = std::move(*list);
  return d;
}

MetaEntity MetaEntity::root_epoch_watermark(std::uint64_t epoch) {
  MetaEntity e;
  e.variant = kRootEpochWatermark;
  codec::VectorSink s(e.payload);
  s.uvarint(epoch);
  return e;
}

namespace {
// The id has to stay first, because entity_key takes the first text of the payload as the key. The
// extent count goes before the extents so that read_layout knows when to stop.
void encode_layout(codec::Sink& s, const LayoutView& v) {
  s.text(v.id);
  s.uvarint(v.file_length);
  s.uvarint(v.extents.size());
  for (const auto& e : v.extents) {
    s.uvarint(e.file_offset);
    s.uvarint(e.length);
    s.text(e.chunk_id);
    s.uvarint(e.chunk_offset);
  }
}

codec::Decoded<LayoutView> read_layout(codec::Reader& r) {
  LayoutView v;
  auto id = r.text();
  if (!id) return decode_fail(id.error());
  v.id = std::move(*id);
  auto len = r.u64();
  if (!len) return decode_fail(len.error());
  v.file_length = *len;
  auto n = r.u64();
  if (!n) return decode_fail(n.error());
  // Reserve only what the remaining input could hold, at most 1 MiB worth.
  if (r.remaining() >= *n) {
    v.extents.reserve(std::min<std::uint64_t>(*n, (1u << 20) / sizeof(LayoutView::Extent)));
  }
  for (std::uint64_t i = 0; i < *n; ++i) {
    LayoutView::Extent e;
    auto a = r.u64();
    if (!a) return decode_fail(a.error());
    auto b = r.u64();
    if (!b) return decode_fail(b.error());
    auto c = r.text();
    if (!c) return decode_fail(c.error());
    auto d = r.u64();
    if (!d) return decode_fail(d.error());
    e.file_offset = *a;
    e.length = *b;
    e.chunk_id = std::move(*c);
    e.chunk_offset = *d;
    v.extents.push_back(std::move(e));
  }
  return v;
}
}  // namespace

MetaEntity LayoutView::entity(const LayoutView& v) {
  MetaEntity e;
  e.variant = MetaEntity::kDfsLayoutRoot;
  codec::VectorSink s(e.payload);
  encode_layout(s, v);
  return e;
}

// Gives nothing for another variant, for an unreadable payload and for one with bytes left over;
// the caller cannot tell these apart.
std::optional<LayoutView> layout_view(const MetaEntity& e) {
  if (e.variant != MetaEntity::kDfsLayoutRoot) return std::nullopt;
  codec::Reader r(e.payload);
  auto v = read_layout(r);
  if (!v || !r.empty()) return std::nullopt;
  return std::move(*v);
}

// Parses the payload and encodes it again instead of copying the input, so equal values end up
// with equal bytes. Parsing is also what finds the payload's end, as no length is read here. A
// variant without a branch fails as Invalid, so a new one needs its own.
codec::Decoded<std::vector<std::uint8_t>> read_entity_payload(std::uint32_t variant,
                                                              codec::Reader& r) {
  if (variant == MetaEntity::kDfsLayoutRoot) {
    auto v = read_layout(r);
    if (!v) return decode_fail(v.error());
    std::vector<std::uint8_t> out;
    codec::VectorSink s(out);
    encode_layout(s, *v);
    return out;
  }
  if (variant == MetaEntity::kRootEpochWatermark) {
    auto v = r.u64();
    if (!v) return decode_fail(v.error());
    std::vector<std::uint8_t> out;
    codec::VectorSink s(out);
    s.uvarint(*v);  // canonical form, whatever width was read
    return out;
  }
  return decode_fail(DecodeFailure::Invalid);
}

// The variant must be read first, because it decides how the payload is parsed.
codec::Decoded<MetaEntity> MetaEntity::decode(codec::Reader& r) {
  auto v = r.variant(kVariants);
  if (!v) return decode_fail(v.error());
  auto p = read_entity_payload(*v, r);
  if (!p) return decode_fail(p.error());
  return MetaEntity{*v, std::move(*p)};
}

namespace {
// The leading texts of a payload (a node session begins with node id and
// session id).
std::optional<std::vector<std::string>> leading_texts(const std::vector<std::uint8_t>& payload,
                                                      std::size_t n) {
  // Whatever follows the first n texts is left unread and unchecked. A payload with fewer readable
  // texts gives nothing.
  codec::Reader r(payload);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = r.text();
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  return out;
}
}  // namespace

// Derives the key from the payload, so the two cannot disagree. The epoch watermark has a key
// without fields, which means one entry for the whole store. No result means either a variant
// without a rule here or a payload whose leading texts cannot be read.
std::optional<MetaKey> MetaEntity::entity_key() const {
  switch (variant) {
    case kRootEpochWatermark:
      return MetaKey{MetaKey::kRootEpochWatermark, {}};
    case kDfsLayoutRoot: {
      auto t = leading_texts(payload, 1);
      if (!t) return std::nullopt;
      return MetaKey{MetaKey::kDfsLayoutRoot, std::move(*t)};
    }
    case kNodeSession: {
      auto t = leading_texts(payload, 2);
      if (!t) return std::nullopt;
      return MetaKey{MetaKey::kNodeSession, std::move(*t)};
    }
    default:
      return std::nullopt;
  }
}

// A node session answers to two keys. With node "n1" and session "s7" it matches the session key
// with both texts and the current-session key with "n1" alone, but not the current-session key of
// "n2".
bool matches_key(const MetaKey& key, const MetaEntity& entity) {
  auto own = entity.entity_key();
  if (own && *own == key) return true;
  if (key.variant == MetaKey::kCurrentNodeSession && key.fields.size() == 1 &&
      entity.variant == MetaEntity::kNodeSession) {
    // Only the node id is compared. Whether this session really is the node's current one is not
    // decided here.
    auto t = leading_texts(entity.payload, 1);
    return t && (*t)[0] == key.fields[0];
  }
  return false;
}

}  // namespace qel::meta::store::log
