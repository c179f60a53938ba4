/*
 * Gives each kind of key its own struct and joins them in one variant, MetaKey, which carries the
 * ordering. A struct with data names its fields once, in a static fields visitor, so generic code
 * can walk a key without knowing its kind. Callers build keys through the static factories or by
 * wrapping a key struct directly, and read them back with as. Because the kind is part of the
 * value, two kinds may hold the same id without being equal.
 */
#pragma once
// The key of a stored entity. The variant index is part of the key's order
// and of its store encoding, so the variants keep exactly this order. Keys
// order by variant index, then field by field (texts and names as unsigned
// bytes, a shorter prefix first); comparison never allocates.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/error/error.h"
#include "src/dfs/codec.h"
#include "src/dfs/namespace.h"
#include "src/dfs/types.h"
#include "src/meta/store/model/request_key.h"

namespace qel::meta::store::model {

namespace key {

// The defaulted comparison goes through the members in declaration order, so reordering the
// members of a key struct changes how keys sort.
#define QEL_META_KEY_ORDER(T)                           \
  friend bool operator==(const T&, const T&) = default; \
  friend std::strong_ordering operator<=>(const T&, const T&) = default;

struct NodeSession {
  std::string node_id;
  std::string session_id;
  // Self is deduced as const or not, so one field list serves both reading a key and filling one
  // in. The structs below follow the same pattern.
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("node_id", s.node_id);
    v("session_id", s.session_id);
  }
  QEL_META_KEY_ORDER(NodeSession)
};
// Holds only the node, so there is one such key per node, while NodeSession has one for each
// session of it.
struct CurrentNodeSession {
  std::string node_id;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("node_id", s.node_id);
  }
  QEL_META_KEY_ORDER(CurrentNodeSession)
};
// Keeps position 2 in the variant occupied. Removing it would move Root from 3 to 2 and shift
// every later kind, in the sort order as well as in the encoding.
struct Reserved {
  QEL_META_KEY_ORDER(Reserved)
};
struct Root {
  std::string root_id;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("root_id", s.root_id);
  }
  QEL_META_KEY_ORDER(Root)
};
struct RootReservation {
  // The same id as in Root, but a separate kind: a root and its reservation can exist side by
  // side.
  std::string root_id;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("root_id", s.root_id);
  }
  QEL_META_KEY_ORDER(RootReservation)
};
// With root_id first, the grants of one root are neighbours in an ordered map, and within them
// those of one holder.
struct RootGrant {
  std::string root_id;
  std::string holder_node_id;
  std::string session_id;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("root_id", s.root_id);
    v("holder_node_id", s.holder_node_id);
    v("session_id", s.session_id);
  }
  QEL_META_KEY_ORDER(RootGrant)
};
struct RootCommand {
  std::string command_id;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("command_id", s.command_id);
  }
  QEL_META_KEY_ORDER(RootCommand)
};
// Sorted by command first, so the acknowledgements of one command lie together.
struct RootCommandAck {
  std::string command_id;
  std::string node_id;
  std::string session_id;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("command_id", s.command_id);
    v("node_id", s.node_id);
    v("session_id", s.session_id);
  }
  QEL_META_KEY_ORDER(RootCommandAck)
};
struct Request {
  RequestKey key;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    // Visits the two texts inside the RequestKey directly, so a visitor sees plain fields and not
    // a nested key.
    v("caller_id", s.key.caller_id);
    v("request_id", s.key.request_id);
  }
  QEL_META_KEY_ORDER(Request)
};
struct DfsDentry {
  qel::dfs::DentryKey key;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    // Passes the whole DentryKey as a single field; a visitor must handle that type besides texts
    // and ids.
    v("key", s.key);
  }
  friend bool operator==(const DfsDentry&, const DfsDentry&) = default;
  // Namespace, then parent, then name: the entries of one directory are contiguous and sorted by
  // the bytes of their names.
  friend std::strong_ordering operator<=>(const DfsDentry& a, const DfsDentry& b) {
    if (auto c = a.key.namespace_id <=> b.key.namespace_id; c != 0) return c;
    if (auto c = a.key.parent_inode_id <=> b.key.parent_inode_id; c != 0) return c;
    return a.key.name <=> b.key.name;
  }
};

// Tag only keeps the types apart. DfsInode and DfsWriteLease both hold an InodeId, and without
// different tags they would be one type, which as could no longer look up in the variant. The
// numbers used below equal the variant positions, but the position itself comes from the order in
// EnumVariant.
template <class Id, int Tag>
struct ById {
  Id id;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("id", s.id);
  }
  friend bool operator==(const ById&, const ById&) = default;
  friend std::strong_ordering operator<=>(const ById&, const ById&) = default;
};
using DfsInode = ById<qel::dfs::InodeId, 10>;
using DfsFileVersion = ById<qel::dfs::FileVersionId, 11>;
using DfsLayoutRoot = ById<qel::dfs::LayoutRootId, 12>;
using DfsChunk = ById<qel::dfs::ChunkId, 13>;
// Without fields all values are equal, so a map holds at most one such key.
struct DfsReplicationConfig {
  QEL_META_KEY_ORDER(DfsReplicationConfig)
};
struct DfsDurabilityPolicy {
  QEL_META_KEY_ORDER(DfsDurabilityPolicy)
};
using DfsPlacement = ById<qel::dfs::ChunkId, 16>;
using DfsCopy = ById<qel::dfs::CopyId, 17>;
using DfsReplicationTask = ById<qel::dfs::ReplicationTaskId, 18>;
using DfsWriteLease = ById<qel::dfs::InodeId, 19>;
struct RootEpochWatermark {
  QEL_META_KEY_ORDER(RootEpochWatermark)
};
// Sorted by node, then session, so the references of one session are adjacent.
struct DfsReference {
  std::string node_id;
  std::string session_id;
  std::string reference_id;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("node_id", s.node_id);
    v("session_id", s.session_id);
    v("reference_id", s.reference_id);
  }
  QEL_META_KEY_ORDER(DfsReference)
};
struct DfsGc {
  QEL_META_KEY_ORDER(DfsGc)
};
struct DfsReplicaFailureConfig {
  QEL_META_KEY_ORDER(DfsReplicaFailureConfig)
};

#undef QEL_META_KEY_ORDER

}  // namespace key

// An aggregate on purpose of its use: the factories return a braced key struct straight into
// value.
struct MetaKey {
  using EnumVariant =
      std::variant<key::NodeSession, key::CurrentNodeSession, key::Reserved, key::Root,
                   key::RootReservation, key::RootGrant, key::RootCommand, key::RootCommandAck,
                   key::Request, key::DfsDentry, key::DfsInode, key::DfsFileVersion,
                   key::DfsLayoutRoot, key::DfsChunk, key::DfsReplicationConfig,
                   key::DfsDurabilityPolicy, key::DfsPlacement, key::DfsCopy,
                   key::DfsReplicationTask, key::DfsWriteLease, key::RootEpochWatermark,
                   key::DfsReference, key::DfsGc, key::DfsReplicaFailureConfig>;
  // Must equal the number of alternatives above. Valid indexes are 0 to 23, from NodeSession to
  // DfsReplicaFailureConfig.
  static constexpr std::size_t kVariants = 24;
  EnumVariant value;

  std::size_t index() const { return value.index(); }
  // Returns null when the key is of another kind. The pointer refers into this key and lasts only
  // as long as its value is unchanged.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // The text factories copy their views into owned strings, so a key does not depend on the
  // arguments' lifetime.
  static MetaKey node_session(std::string_view node, std::string_view session) {
    return {key::NodeSession{std::string(node), std::string(session)}};
  }
  static MetaKey current_node_session(std::string_view node) {
    return {key::CurrentNodeSession{std::string(node)}};
  }
  static MetaKey root(std::string_view id) { return {key::Root{std::string(id)}}; }
  static MetaKey root_reservation(std::string_view id) {
    return {key::RootReservation{std::string(id)}};
  }
  static MetaKey root_grant(std::string_view root, std::string_view holder,
                            std::string_view session) {
    return {key::RootGrant{std::string(root), std::string(holder), std::string(session)}};
  }
  static MetaKey root_command(std::string_view id) { return {key::RootCommand{std::string(id)}}; }
  static MetaKey root_command_ack(std::string_view command, std::string_view node,
                                  std::string_view session) {
    return {key::RootCommandAck{std::string(command), std::string(node), std::string(session)}};
  }
  // Takes the key by value and moves it on, so a caller that passes a temporary avoids copying the
  // name.
  static MetaKey dentry(qel::dfs::DentryKey k) { return {key::DfsDentry{std::move(k)}}; }
  static MetaKey inode(qel::dfs::InodeId id) { return {key::DfsInode{std::move(id)}}; }
  static MetaKey file_version(qel::dfs::FileVersionId id) {
    return {key::DfsFileVersion{std::move(id)}};
  }
  static MetaKey layout_root(qel::dfs::LayoutRootId id) {
    return {key::DfsLayoutRoot{std::move(id)}};
  }
  static MetaKey root_epoch_watermark() { return {key::RootEpochWatermark{}}; }

  // Defined once in meta_key.cpp: the comparisons of the 24-way variant are
  // heavy and every map of keys uses them.
  friend bool operator==(const MetaKey&, const MetaKey&);
  friend std::strong_ordering operator<=>(const MetaKey& a, const MetaKey& b);
};

// Owned bytes of the key's texts.
qel_error::Status heap(const MetaKey& key, std::uint64_t& total);

// Store encoding: the variant index, then the fields.
QEL_DFS_STORE_FORMS(MetaKey)
void encode_to(qel::dfs::codec::Sizer& s, const MetaKey& key);
void encode_to(qel::dfs::codec::Writer& s, const MetaKey& key);
void encode_to(qel::dfs::codec::Hashing& s, const MetaKey& key);

}  // namespace qel::meta::store::model
