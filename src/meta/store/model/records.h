#pragma once
// Node sessions and owner-root records, as the metadata store keeps them.
// Each record declares its fields in stored order; the store encoding walks
// them (no names, no tags).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/codec.h"
#include "src/dfs/placement.h"

namespace qel::meta::store::model {

// One registered session of a node.
struct NodeSession {
  std::string node_id;
  std::string session_id;
  std::string grpc_addr;
  std::string data_addr;
  std::string rest_addr;
  std::string nfs_addr;
  bool ownerfs_capable = false;
  std::vector<qel::dfs::StorageDeviceDescriptor> storage_devices;
  std::uint64_t lease_epoch = 0;
  std::uint64_t expires_at_unix_ms = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("node_id", s.node_id);
    v("session_id", s.session_id);
    v("grpc_addr", s.grpc_addr);
    v("data_addr", s.data_addr);
    v("rest_addr", s.rest_addr);
    v("nfs_addr", s.nfs_addr);
    v("ownerfs_capable", s.ownerfs_capable);
    v("storage_devices", s.storage_devices);
    v("lease_epoch", s.lease_epoch);
    v("expires_at_unix_ms", s.expires_at_unix_ms);
  }
  // Live while now is strictly below the expiry.
  bool live_at(std::uint64_t now_unix_ms) const { return now_unix_ms < expires_at_unix_ms; }
  friend bool operator==(const NodeSession&, const NodeSession&) = default;
};

// What a node asks for when it registers: a session's fields with the
// requested lease time to live in place of the epoch and expiry.
struct NodeSessionLease {
  std::string node_id;
  std::string session_id;
  std::string grpc_addr;
  std::string data_addr;
  std::string rest_addr;
  std::string nfs_addr;
  bool ownerfs_capable = false;
  std::vector<qel::dfs::StorageDeviceDescriptor> storage_devices;
  std::uint64_t lease_ttl_seconds = 0;
  std::uint32_t lease_ttl_nanos = 0;
  friend bool operator==(const NodeSessionLease&, const NodeSessionLease&) = default;
};

struct RootReservationRecord {
  std::string root_id;
  std::uint64_t root_epoch = 0;
  std::string home_node_id;
  std::string session_id;
  std::string create_intent_id;
  std::string prepare_token;
  std::string requester_node_id;
  std::string requester_session_id;
  std::uint64_t reservation_aux = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("root_id", s.root_id);
    v("root_epoch", s.root_epoch);
    v("home_node_id", s.home_node_id);
    v("session_id", s.session_id);
    v("create_intent_id", s.create_intent_id);
    v("prepare_token", s.prepare_token);
    v("requester_node_id", s.requester_node_id);
    v("requester_session_id", s.requester_session_id);
    v("reservation_aux", s.reservation_aux);
  }
  friend bool operator==(const RootReservationRecord&, const RootReservationRecord&) = default;
};

struct RootRecord {
  std::string root_id;
  std::uint64_t root_epoch = 0;
  std::string home_node_id;
  std::string home_session_id;
  std::string local_prepare_id;
  // Not stored: the store encoding skips it and a decoded record has it
  // empty. Equality still compares it.
  std::string home_nfs_addr;
  std::uint64_t aux_a = 0;
  std::uint64_t aux_b = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("root_id", s.root_id);
    v("root_epoch", s.root_epoch);
    v("home_node_id", s.home_node_id);
    v("home_session_id", s.home_session_id);
    v("local_prepare_id", s.local_prepare_id);
    v("aux_a", s.aux_a);
    v("aux_b", s.aux_b);
  }
  friend bool operator==(const RootRecord&, const RootRecord&) = default;
};

// One right on a root; its meaning belongs to the owner roots authority and
// the node. Stored as its index, sent on the wire as index + 1.
enum class RootRight : std::uint8_t { Right0 = 0, Right1 = 1, Right2 = 2, Right3 = 3 };
constexpr std::array<std::string_view, 4> variant_names(RootRight) {
  return {"Right0", "Right1", "Right2", "Right3"};
}

struct RootAccessGrant {
  std::string root_id;
  std::uint64_t root_epoch = 0;
  std::string home_node_id;
  std::string home_session_id;
  std::string holder_node_id;
  std::string session_id;
  std::uint64_t access_generation = 0;
  std::vector<RootRight> rights;
  std::string fencing_token;
  std::uint64_t grant_aux = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("root_id", s.root_id);
    v("root_epoch", s.root_epoch);
    v("home_node_id", s.home_node_id);
    v("home_session_id", s.home_session_id);
    v("holder_node_id", s.holder_node_id);
    v("session_id", s.session_id);
    v("access_generation", s.access_generation);
    v("rights", s.rights);
    v("fencing_token", s.fencing_token);
    v("grant_aux", s.grant_aux);
  }
  friend bool operator==(const RootAccessGrant&, const RootAccessGrant&) = default;
};

struct RootCommandRecord {
  std::string command_id;
  std::string home_node_id;
  std::string home_session_id;
  std::string root_id;
  std::uint64_t root_epoch = 0;
  std::uint64_t access_generation = 0;
  // false: a revocation (wire type 1); true: a cache invalidation (type 2).
  bool invalidate_cache = false;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("command_id", s.command_id);
    v("home_node_id", s.home_node_id);
    v("home_session_id", s.home_session_id);
    v("root_id", s.root_id);
    v("root_epoch", s.root_epoch);
    v("access_generation", s.access_generation);
    v("invalidate_cache", s.invalidate_cache);
  }
  friend bool operator==(const RootCommandRecord&, const RootCommandRecord&) = default;
};

struct RootCommandAck {
  std::string command_id;
  std::string node_id;
  std::string session_id;
  std::string root_id;
  std::uint64_t root_epoch = 0;
  std::uint64_t access_generation = 0;
  bool success = false;
  std::string message;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("command_id", s.command_id);
    v("node_id", s.node_id);
    v("session_id", s.session_id);
    v("root_id", s.root_id);
    v("root_epoch", s.root_epoch);
    v("access_generation", s.access_generation);
    v("success", s.success);
    v("message", s.message);
  }
  friend bool operator==(const RootCommandAck&, const RootCommandAck&) = default;
};

// Owned-byte charges (exactly sized buffers).
qel_error::Status heap(const NodeSession& value, std::uint64_t& total);
qel_error::Status heap(const NodeSessionLease& value, std::uint64_t& total);
qel_error::Status heap(const RootReservationRecord& value, std::uint64_t& total);
qel_error::Status heap(const RootRecord& value, std::uint64_t& total);
qel_error::Status heap(const RootAccessGrant& value, std::uint64_t& total);
qel_error::Status heap(const RootCommandRecord& value, std::uint64_t& total);
qel_error::Status heap(const RootCommandAck& value, std::uint64_t& total);
// A list of storage devices: 64-byte slots, each device its two texts.
qel_error::Status heap_storage_devices(
    const std::vector<qel::dfs::StorageDeviceDescriptor>& devices, std::uint64_t& total);

QEL_DFS_STORE_FORMS(NodeSession)
QEL_DFS_STORE_FORMS(RootReservationRecord)
QEL_DFS_STORE_FORMS(RootRecord)
QEL_DFS_STORE_FORMS(RootAccessGrant)
QEL_DFS_STORE_FORMS(RootCommandRecord)
QEL_DFS_STORE_FORMS(RootCommandAck)

}  // namespace qel::meta::store::model
