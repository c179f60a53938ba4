/*
 * Adds up the bytes a record owns outside its own struct. Every heap overload adds to the caller's
 * running total without resetting it, so one total can cover many records. Texts go through
 * texts() and device lists through heap_storage_devices(); numbers and flags sit inside the struct
 * and add nothing.
 */
#include "src/meta/store/model/records.h"

#include "src/dfs/codec_walk.h"
#include "src/dfs/heap.h"

namespace qel::meta::store::model {

// NodeSessionLease has no entry here or in the header's list: it declares no fields() to walk.
QEL_DFS_DEFINE_STORE_FORMS(NodeSession)
QEL_DFS_DEFINE_STORE_FORMS(RootReservationRecord)
QEL_DFS_DEFINE_STORE_FORMS(RootRecord)
QEL_DFS_DEFINE_STORE_FORMS(RootAccessGrant)
QEL_DFS_DEFINE_STORE_FORMS(RootCommandRecord)
QEL_DFS_DEFINE_STORE_FORMS(RootCommandAck)

namespace {

// Texts of 3 and 5 bytes raise total by 8. If heap_add fails partway, the items before it are
// already in total.
qel_error::Status texts(std::uint64_t& total, std::initializer_list<std::string_view> items) {
  for (std::string_view t : items) QEL_CHECK(qel::dfs::heap_add(total, t.size()));
  return {};
}

}  // namespace

qel_error::Status heap_storage_devices(
    const std::vector<qel::dfs::StorageDeviceDescriptor>& devices, std::uint64_t& total) {
  // Slots are charged by size(), not capacity, in line with the header's exactly sized buffers.
  QEL_CHECK(qel::dfs::heap_slots(total, devices.size(), qel::dfs::kStorageDeviceSlotWeight));
  for (const auto& d : devices) QEL_CHECK(qel::dfs::heap(d, total));
  return {};
}

qel_error::Status heap(const NodeSession& v, std::uint64_t& total) {
  QEL_CHECK(
      texts(total, {v.node_id, v.session_id, v.grpc_addr, v.data_addr, v.rest_addr, v.nfs_addr}));
  return heap_storage_devices(v.storage_devices, total);
}

qel_error::Status heap(const NodeSessionLease& v, std::uint64_t& total) {
  QEL_CHECK(
      texts(total, {v.node_id, v.session_id, v.grpc_addr, v.data_addr, v.rest_addr, v.nfs_addr}));
  return heap_storage_devices(v.storage_devices, total);
}

qel_error::Status heap(const RootReservationRecord& v, std::uint64_t& total) {
  return texts(total, {v.root_id, v.home_node_id, v.session_id, v.create_intent_id, v.prepare_token,
                       v.requester_node_id, v.requester_session_id});
}

// home_nfs_addr is charged although fields() skips it: the total measures the record in memory,
// not its stored form.
qel_error::Status heap(const RootRecord& v, std::uint64_t& total) {
  return texts(total,
               {v.root_id, v.home_node_id, v.home_session_id, v.local_prepare_id, v.home_nfs_addr});
}

// Charging rights by count holds only while RootRight stays one byte wide.
qel_error::Status heap(const RootAccessGrant& v, std::uint64_t& total) {
  QEL_CHECK(texts(total, {v.root_id, v.home_node_id, v.home_session_id, v.holder_node_id,
                          v.session_id, v.fencing_token}));
  // One byte per right, charged by the list's length.
  return qel::dfs::heap_add(total, v.rights.size());
}

qel_error::Status heap(const RootCommandRecord& v, std::uint64_t& total) {
  return texts(total, {v.command_id, v.home_node_id, v.home_session_id, v.root_id});
}

qel_error::Status heap(const RootCommandAck& v, std::uint64_t& total) {
  return texts(total, {v.command_id, v.node_id, v.session_id, v.root_id, v.message});
}

}  // namespace qel::meta::store::model
