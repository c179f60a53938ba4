/*
 * Dispatches on the active alternative of an entity's variant to produce its stored bytes, its
 * key, its root epoch and its heap charge. One template walk feeds the sizing, writing and hashing
 * sinks, so all three see the same sequence: the variant index, then the payload. Reading reverses
 * it by checking the index and then picking the matching alternative to decode. The variant's
 * order is thus part of the stored format, while the key, epoch and heap functions choose by
 * payload type and do not depend on it.
 */
#include "src/meta/store/model/meta_entity.h"

#include <utility>

#include "src/dfs/codec_walk.h"
#include "src/dfs/heap.h"

namespace qel::meta::store::model {

namespace {

// For example, RootEpochWatermark{300} is alternative 17 and gives 0x11, then 300 as the varint
// 0xac 0x02.
template <class S>
void encode_entity(S& s, const MetaEntity& entity) {
  s.varint(entity.value.index());
  std::visit(
      [&s](const auto& payload) {
        using P = std::remove_cvref_t<decltype(payload)>;
        // The layout is written through the pointer, so the cell must not be null and sharing
        // leaves no trace in the bytes.
        if constexpr (std::is_same_v<P, LayoutRootCell>) {
          qel::dfs::codec::encode(s, *payload.layout);
        } else if constexpr (std::is_same_v<P, RootEpochWatermark>) {
          s.varint(payload.epoch);
        } else {
          qel::dfs::codec::encode(s, payload);
        }
      },
      entity.value);
}

// Turns the runtime index into a compile-time type: the fold below calls the lambda once per
// alternative, and all but the matching one return at once. An index outside the sequence would
// match nothing and leave v as it was, without a failure on the reader.
template <std::size_t... I>
void decode_payload(qel::dfs::codec::Reader& r, MetaEntity::Variant& v, std::size_t index,
                    std::index_sequence<I...>) {
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (index != K) return;
    using P = std::variant_alternative_t<K, MetaEntity::Variant>;
    if constexpr (std::is_same_v<P, LayoutRootCell>) {
      // The cell holds a const layout, so decoding goes into a local first. If the reader fails, v
      // keeps the alternative it had.
      qel::dfs::LayoutRoot layout;
      qel::dfs::codec::decode(r, layout);
      if (r.ok()) v.template emplace<K>(std::move(layout));
    } else if constexpr (std::is_same_v<P, RootEpochWatermark>) {
      std::uint64_t epoch = 0;
      if (r.varint(64, epoch)) v.template emplace<K>(RootEpochWatermark{epoch});
    } else {
      // Here the alternative is emplaced before it is decoded, so after a failure v already holds
      // kind K, possibly half filled. Callers must check the reader before using the entity.
      qel::dfs::codec::decode(r, v.template emplace<K>());
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

}  // namespace

std::uint64_t store_size(const MetaEntity& value) {
  qel::dfs::codec::Sizer s;
  encode_entity(s, value);
  return s.size();
}
void store_write(const MetaEntity& value, qel::dfs::codec::Writer& out) {
  encode_entity(out, value);
}
void store_hash(const MetaEntity& value, qel::blake3::Hasher& hasher) {
  // finish comes after the whole walk. The encode_to overload for Hashing below does not call it
  // and leaves that to the owner of the sink.
  qel::dfs::codec::Hashing sink(hasher);
  encode_entity(sink, value);
  sink.finish();
}
// Reports failure only through the reader; a caller that does not look at it cannot tell a decoded
// entity from an untouched one.
void store_read(qel::dfs::codec::Reader& in, MetaEntity& out) {
  std::uint64_t index = 0;
  if (!in.varint(32, index)) return;
  // Indexes 0 to 20 are valid and 21 is the first one refused. The check has to come before
  // decode_payload, which would silently do nothing for such an index.
  if (index >= MetaEntity::kVariants) {
    in.fail(qel::dfs::codec::DecodeFailure::InvalidValue);
    return;
  }
  decode_payload(in, out.value, static_cast<std::size_t>(index),
                 std::make_index_sequence<MetaEntity::kVariants>{});
}

void encode_to(qel::dfs::codec::Sizer& s, const MetaEntity& e) { encode_entity(s, e); }
void encode_to(qel::dfs::codec::Writer& s, const MetaEntity& e) { encode_entity(s, e); }
void encode_to(qel::dfs::codec::Hashing& s, const MetaEntity& e) { encode_entity(s, e); }

std::uint64_t MetaEntity::root_epoch() const {
  return std::visit(
      [](const auto& p) -> std::uint64_t {
        using P = std::remove_cvref_t<decltype(p)>;
        // RootEpochWatermark is not in this list, so it yields 0 although it holds an epoch. A
        // result of 0 also does not tell a kind without an epoch from a root record whose epoch is
        // 0.
        if constexpr (std::is_same_v<P, RootReservationRecord> || std::is_same_v<P, RootRecord> ||
                      std::is_same_v<P, RootAccessGrant> || std::is_same_v<P, RootCommandRecord> ||
                      std::is_same_v<P, RootCommandAck>) {
          return p.root_epoch;
        } else {
          return 0;
        }
      },
      value);
}

// The key is built from the payload's own id fields, so changing one of them in an entity changes
// the key it belongs under. Entity and key indexes are different numbers: a layout root is entity
// 9 but key 12. Three key kinds are never produced here: CurrentNodeSession, Reserved and Request.
MetaKey entity_key(const MetaEntity& entity) {
  return std::visit(
      [](const auto& p) -> MetaKey {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, NodeSession>) {
          return MetaKey::node_session(p.node_id, p.session_id);
        } else if constexpr (std::is_same_v<P, RootReservationRecord>) {
          return MetaKey::root_reservation(p.root_id);
        } else if constexpr (std::is_same_v<P, RootRecord>) {
          return MetaKey::root(p.root_id);
        } else if constexpr (std::is_same_v<P, RootAccessGrant>) {
          return MetaKey::root_grant(p.root_id, p.holder_node_id, p.session_id);
        } else if constexpr (std::is_same_v<P, RootCommandRecord>) {
          return MetaKey::root_command(p.command_id);
        } else if constexpr (std::is_same_v<P, RootCommandAck>) {
          return MetaKey::root_command_ack(p.command_id, p.node_id, p.session_id);
        } else if constexpr (std::is_same_v<P, qel::dfs::Dentry>) {
          return MetaKey::dentry(p.key);
        } else if constexpr (std::is_same_v<P, qel::dfs::InodeRecord>) {
          return MetaKey::inode(p.inode_id);
        } else if constexpr (std::is_same_v<P, qel::dfs::FileVersion>) {
          return MetaKey::file_version(p.id);
        } else if constexpr (std::is_same_v<P, LayoutRootCell>) {
          return MetaKey::layout_root(p.layout->id);
        } else if constexpr (std::is_same_v<P, qel::dfs::ChunkObject>) {
          return {key::DfsChunk{p.id}};
        } else if constexpr (std::is_same_v<P, qel::dfs::ReplicationConfig>) {
          // A key without fields: two entities of this kind share the same key, whatever they
          // contain.
          return {key::DfsReplicationConfig{}};
        } else if constexpr (std::is_same_v<P, qel::dfs::DfsDurabilityPolicy>) {
          return {key::DfsDurabilityPolicy{}};
        } else if constexpr (std::is_same_v<P, qel::dfs::PlacementRecord>) {
          return {key::DfsPlacement{p.chunk_id}};
        } else if constexpr (std::is_same_v<P, qel::dfs::CopyRecord>) {
          return {key::DfsCopy{p.id}};
        } else if constexpr (std::is_same_v<P, qel::dfs::ReplicationTask>) {
          return {key::DfsReplicationTask{p.id}};
        } else if constexpr (std::is_same_v<P, qel::dfs::WriteLease>) {
          // Keyed by the inode, so two leases on one inode collide. The inode record itself uses
          // the same id under another key kind.
          return {key::DfsWriteLease{p.inode_id}};
        } else if constexpr (std::is_same_v<P, RootEpochWatermark>) {
          return MetaKey::root_epoch_watermark();
        } else if constexpr (std::is_same_v<P, qel::dfs::gc::GcReference>) {
          return {key::DfsReference{p.node_id, p.session_id, p.reference_id}};
        } else if constexpr (std::is_same_v<P, qel::dfs::gc::GcState>) {
          return {key::DfsGc{}};
        } else {
          // A new alternative without a branch above stops the build here instead of getting this
          // key.
          static_assert(std::is_same_v<P, qel::dfs::ReplicaFailureConfig>);
          return {key::DfsReplicaFailureConfig{}};
        }
      },
      entity.value);
}

// Adds to total and does not reset it, so one counter can run over many entities.
qel_error::Status heap(const MetaEntity& entity, std::uint64_t& total) {
  return std::visit(
      [&total](const auto& p) -> qel_error::Status {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, LayoutRootCell>) {
          // Only the value's owned bytes; the shared cell itself is free.
          return qel::dfs::heap(*p.layout, total);
        } else if constexpr (std::is_same_v<P, qel::dfs::ReplicationConfig> ||
                             std::is_same_v<P, RootEpochWatermark> ||
                             std::is_same_v<P, qel::dfs::ReplicaFailureConfig>) {
          // These kinds are charged nothing and leave total unchanged.
          return {};
        } else if constexpr (std::is_same_v<P, qel::dfs::gc::GcReference> ||
                             std::is_same_v<P, qel::dfs::gc::GcState>) {
          return qel::dfs::gc::heap(p, total);
        } else if constexpr (std::is_same_v<P, NodeSession> ||
                             std::is_same_v<P, RootReservationRecord> ||
                             std::is_same_v<P, RootRecord> || std::is_same_v<P, RootAccessGrant> ||
                             std::is_same_v<P, RootCommandRecord> ||
                             std::is_same_v<P, RootCommandAck>) {
          // Each of these records needs its own model::heap overload. MetaEntity converts
          // implicitly from a payload, so without one this call would pick the function it stands
          // in and recurse.
          return model::heap(p, total);
        } else {
          return qel::dfs::heap(p, total);
        }
      },
      entity.value);
}

bool operator==(const MetaEntity&, const MetaEntity&) = default;

}  // namespace qel::meta::store::model
