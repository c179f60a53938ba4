/*
 * Instantiates the store and JSON forms of the copy records, and converts between a node's
 * acknowledgement and a copy record in both directions. The way back through node_copy_receipt is
 * not exact: it takes the operation id from its caller and carries no placement.
 */
#include "src/dfs/copy.h"

#include <new>

#include "src/dfs/codec_walk.h"

namespace qel::dfs {

QEL_DFS_DEFINE_STORE_FORMS(CopyRecord)
QEL_DFS_DEFINE_JSON_FORM(CopyRecord)
QEL_DFS_DEFINE_JSON_FORM(CopyLocation)
QEL_DFS_DEFINE_JSON_FORM(ReplicaAck)
QEL_DFS_DEFINE_JSON_FORM(ExternalCommitReceipt)
QEL_DFS_DEFINE_JSON_FORM(ChunkReceipt)

std::optional<ReplicaAck> node_copy_receipt(const CopyRecord& copy, OperationId operation_id) {
  const auto* node = copy.location.node();
  if (node == nullptr) return std::nullopt;
  ReplicaAck ack;
  ack.operation_id = std::move(operation_id);
  ack.chunk_id = copy.chunk_id;
  ack.node_id = node->node_id;
  ack.node_epoch = node->node_epoch;
  ack.device_id = node->device_id;
  ack.device_epoch = node->device_epoch;
  ack.catalog_revision = node->catalog_revision;
  ack.persisted_bytes = copy.persisted_bytes;
  ack.verified_digest = copy.verified_digest;
  return ack;
}

qel_error::Result<CopyRecord> read_cache_copy(const ReplicaAck& ack) {
  std::string identity;
  try {
    // The hashed text is a fixed format: other spacing, order or fields would give existing cache
    // copies new ids. Chunk c on node n, device d at epoch 7 hashes ["c","n","d",7].
    identity.push_back('[');
    codec::json_string(identity, ack.chunk_id.view());
    identity.push_back(',');
    codec::json_string(identity, ack.node_id);
    identity.push_back(',');
    codec::json_string(identity, ack.device_id);
    identity.push_back(',');
    codec::json_number(identity, ack.device_epoch);
    identity.push_back(']');
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_INVALID, "read cache identity cannot be encoded");
  } catch (const std::length_error&) {
    return qel_error::fail(qel_error::code::IO_INVALID, "read cache identity cannot be encoded");
  }
  CopyRecord copy;
  copy.id = CopyId("cache:" + qel::blake3::to_hex(qel::blake3::hash(identity)));
  copy.chunk_id = ack.chunk_id;
  copy.role = CopyRole::VerifiedCache;
  // node_epoch and catalog_revision are recorded here but are not hashed, so a copy keeps its id
  // when they change.
  copy.location = CopyLocation::Node{ack.node_id, ack.node_epoch, ack.device_id, ack.device_epoch,
                                     ack.catalog_revision};
  copy.state = CopyState::Ready;
  copy.persisted_bytes = ack.persisted_bytes;
  copy.verified_digest = ack.verified_digest;
  return copy;
}

}  // namespace qel::dfs
