// Copies of chunks and the proofs of durability: copy records with their role,
// location and state, replica acknowledgements, external commit receipts and
// the chunk receipts a commit or restore presents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/codec.h"
#include "src/dfs/types.h"

namespace qel::dfs {

enum class CopyRole : std::uint8_t { DurableReplica = 0, VerifiedCache = 1, ExternalCommitted = 2 };
constexpr std::array<std::string_view, 3> variant_names(CopyRole) {
  return {"DurableReplica", "VerifiedCache", "ExternalCommitted"};
}

enum class CopyState : std::uint8_t { Staging = 0, Ready = 1, Corrupt = 2, Deleting = 3 };
constexpr std::array<std::string_view, 4> variant_names(CopyState) {
  return {"Staging", "Ready", "Corrupt", "Deleting"};
}

// Alternatives of CopyLocation, declared outside it so that they are complete
// where the variant needs them.
namespace copy_location {
struct Node {
  static constexpr std::string_view kName = "Node";
  std::string node_id;
  std::uint64_t node_epoch = 0;
  std::string device_id;
  std::uint64_t device_epoch = 0;
  std::uint64_t catalog_revision = 0;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("node_id", s.node_id);
    v("node_epoch", s.node_epoch);
    v("device_id", s.device_id);
    v("device_epoch", s.device_epoch);
    v("catalog_revision", s.catalog_revision);
  }
  friend bool operator==(const Node&, const Node&) = default;
};
struct External {
  static constexpr std::string_view kName = "External";
  std::string store_id;
  std::string object_key;
  std::string object_revision;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("store_id", s.store_id);
    v("object_key", s.object_key);
    v("object_revision", s.object_revision);
  }
  friend bool operator==(const External&, const External&) = default;
};
}  // namespace copy_location

struct CopyLocation {
  using Node = copy_location::Node;
  using External = copy_location::External;
  using EnumVariant = std::variant<Node, External>;
  EnumVariant value;

  CopyLocation() = default;
  template <class A>
  requires std::is_constructible_v<EnumVariant, A> CopyLocation(A alt)
      : value(std::move(alt)) {}  // NOLINT: implicit by design

  const Node* node() const { return std::get_if<Node>(&value); }
  const External* external() const { return std::get_if<External>(&value); }

  friend bool operator==(const CopyLocation&, const CopyLocation&) = default;
};

struct CopyRecord {
  CopyId id;
  ChunkId chunk_id;
  CopyRole role = CopyRole::DurableReplica;
  CopyLocation location;
  CopyState state = CopyState::Staging;
  std::uint64_t persisted_bytes = 0;
  ContentDigest verified_digest;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("id", s.id);
    v("chunk_id", s.chunk_id);
    v("role", s.role);
    v("location", s.location);
    v("state", s.state);
    v("persisted_bytes", s.persisted_bytes);
    v("verified_digest", s.verified_digest);
  }
  friend bool operator==(const CopyRecord&, const CopyRecord&) = default;
};

struct ReplicaAck {
  OperationId operation_id;
  ChunkId chunk_id;
  std::uint64_t placement_revision = 0;
  std::uint64_t placement_epoch = 0;
  std::string node_id;
  std::uint64_t node_epoch = 0;
  std::string device_id;
  std::uint64_t device_epoch = 0;
  std::uint64_t catalog_revision = 0;
  std::uint64_t persisted_bytes = 0;
  ContentDigest verified_digest;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("operation_id", s.operation_id);
    v("chunk_id", s.chunk_id);
    v("placement_revision", s.placement_revision);
    v("placement_epoch", s.placement_epoch);
    v("node_id", s.node_id);
    v("node_epoch", s.node_epoch);
    v("device_id", s.device_id);
    v("device_epoch", s.device_epoch);
    v("catalog_revision", s.catalog_revision);
    v("persisted_bytes", s.persisted_bytes);
    v("verified_digest", s.verified_digest);
  }
  friend bool operator==(const ReplicaAck&, const ReplicaAck&) = default;
};

struct ExternalCommitReceipt {
  std::string store_id;
  std::string generation;
  std::string object_key;
  std::uint64_t persisted_bytes = 0;
  ContentDigest verified_digest;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("store_id", s.store_id);
    v("generation", s.generation);
    v("object_key", s.object_key);
    v("persisted_bytes", s.persisted_bytes);
    v("verified_digest", s.verified_digest);
  }
  friend bool operator==(const ExternalCommitReceipt&, const ExternalCommitReceipt&) = default;
};

struct ChunkReceipt {
  OperationId operation_id;
  ChunkObject chunk;
  std::uint64_t placement_revision = 0;
  std::uint64_t placement_epoch = 0;
  std::string replica_group_id;
  std::vector<ReplicaAck> durable_acks;
  std::optional<ExternalCommitReceipt> external_commit;  // left out of JSON when absent

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("operation_id", s.operation_id);
    v("chunk", s.chunk);
    v("placement_revision", s.placement_revision);
    v("placement_epoch", s.placement_epoch);
    v("replica_group_id", s.replica_group_id);
    v("durable_acks", s.durable_acks);
    v("external_commit", s.external_commit, omit_if_absent);
  }
  friend bool operator==(const ChunkReceipt&, const ChunkReceipt&) = default;
};

// The copy record of a verified read-cache copy published with ack as its
// receipt. Its id is "cache:" and the hex BLAKE3 of the JSON array
// [chunk_id, node_id, device_id, device_epoch], so it names the chunk on one
// device epoch. Fails with "read cache identity cannot be encoded" (IO_INVALID).
qel_error::Result<CopyRecord> read_cache_copy(const ReplicaAck& ack);

// The receipt that describes a copy held on a node, as `operation_id`'s:
// the copy's node location, bytes and digest, and no placement (revision
// and epoch 0). None for a copy that is not on a node.
std::optional<ReplicaAck> node_copy_receipt(const CopyRecord& copy, OperationId operation_id);

QEL_DFS_STORE_FORMS(CopyRecord)
QEL_DFS_JSON_FORM(CopyRecord)
QEL_DFS_JSON_FORM(CopyLocation)
QEL_DFS_JSON_FORM(ReplicaAck)
QEL_DFS_JSON_FORM(ExternalCommitReceipt)
QEL_DFS_JSON_FORM(ChunkReceipt)

}  // namespace qel::dfs
