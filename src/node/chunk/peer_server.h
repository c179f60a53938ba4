#pragma once
// The peer server of one local chunk store: the peer-serve lock with its
// `PeerServeState` and condition variable, the shared `PeerPayloadBudget`,
// the single flights and the range and group reads. It reads the store's
// catalog and files through the store's public operations and lives
// inside the store, which owns it; every reference it hands out (guards,
// leaders, `peer_reader`) keeps the store alive.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/config/types.h"
#include "src/node/chunk/outboard.h"
#include "src/node/chunk/peer_reader.h"
#include "src/node/chunk/peer_serve.h"
#include "src/node/chunk/record.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::chunk::peer_serve {

class PeerServer final : public PeerChunkReader {
 public:
  // `store` owns the server and outlives it.
  PeerServer(LocalChunkStore& store, std::shared_ptr<const qel::clock::Clock> clock);
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // A reference to this server that keeps its store alive.
  std::shared_ptr<PeerServer> self();

  // ---- PeerChunkReader ----
  [[nodiscard]] qel_error::Status ensure_peer_serve_open() override;
  [[nodiscard]] qel_error::Result<PeerReadPayload> read_peer_range_until(
      const std::string& chunk_id, std::uint64_t offset, std::uint64_t length, Deadline deadline,
      qel::config::DfsReadCrcMode mode) override;
  [[nodiscard]] qel_error::Result<std::optional<CrcTable>> peer_crc32c_table(
      const std::string& chunk_id) override;
  [[nodiscard]] qel_error::Result<LocalChunkRecord> peer_catalog_record(
      const std::string& chunk_id) override;
  [[nodiscard]] qel_error::Result<std::optional<PeerGroupReader>> open_peer_group_stream_until(
      const std::string& chunk_id, std::uint64_t offset, std::uint64_t length,
      Deadline deadline) override;

  // ---- admission, budget and residents (as the store's operations say) ----
  [[nodiscard]] qel_error::Result<PeerServeReadGuard> begin_peer_serve_read();
  [[nodiscard]] qel_error::Result<PeerReadReservation> reserve_peer_read_payload_until(
      std::uint64_t bytes, Deadline deadline);
  [[nodiscard]] qel_error::Result<PeerControlLease> reserve_peer_control_until(std::uint64_t bytes,
                                                                               Deadline deadline);
  void retire_observed_peer_resident(const ObjectRef& object);
  void remove_peer_resident(const std::string& chunk_id);
  [[nodiscard]] qel_error::Status with_peer_serve_config(std::uint64_t resident_objects,
                                                         std::uint64_t payload_bytes);
  [[nodiscard]] qel_error::Status with_peer_serve_wait(std::chrono::milliseconds wait);
  void close_peer_serve_admission();
  [[nodiscard]] qel_error::Status shutdown_peer_serve();

  const PeerPayloadBudget& budget() const { return *budget_; }
  const PeerServeEvents& events() const { return events_; }
  struct Counts {
    std::uint64_t residents = 0, flights = 0, readers = 0;
  };
  Counts counts() const;

 private:
  friend class PeerServeReadGuard;
  friend class PeerServeLeader;
  friend class PeerGroupReader;
  struct PeerRead;
  struct ExactRead;
  // Joins the flight of a chunk id: a leader, or the flight to wait on.
  struct Joined {
    std::optional<PeerServeLeader> leader;
    std::shared_ptr<PeerServeFlight> flight;
  };
  qel_error::Result<Joined> join_flight(const std::string& chunk_id, Deadline deadline);
  qel_error::Result<ObjectRef> wait_flight(PeerServeFlight& flight);
  qel_error::Result<PeerReadPayload> publish_whole(PeerServeLeader& leader,
                                                   PeerReadPayload payload);
  qel_error::Result<PeerReadPayload> read_peer_range_private(const std::string& chunk_id,
                                                             std::uint64_t offset,
                                                             std::uint64_t length, ObjectRef& slot,
                                                             bool shared, Deadline deadline,
                                                             qel::config::DfsReadCrcMode mode);
  qel_error::Result<bool> read_peer_resident(const ObjectRef& slot, const PeerRead& ctx,
                                             PeerReadPayload& out);
  qel_error::Result<PeerReadPayload> read_peer_crc_range(const PeerRead& ctx,
                                                         qel::config::DfsReadCrcMode mode);
  qel_error::Result<ExactRead> read_peer_exact_range(ObjectRef& slot, const PeerRead& ctx);
  qel_error::Result<PeerReadPayload> read_peer_full_fill(
      ObjectRef& slot, const PeerRead& ctx, bool fallback_mark,
      std::shared_ptr<outboard::ChunkOutboard>& built);
  qel_error::Result<ObjectRef> make_object(std::vector<std::uint8_t> bytes,
                                           PeerReadReservation payload, std::uint64_t control_bytes,
                                           std::optional<LocalChunkRecord> record,
                                           const reader::PeerFileIdentity& identity,
                                           Deadline deadline);
  qel_error::Result<std::vector<std::uint8_t>> payload_buffer(std::uint64_t size,
                                                              PeerReadReservation& reservation);

  LocalChunkStore& store_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  // Lock order: the store's catalog lock before peer_mu_; the payload
  // budget's lock is never taken while peer_mu_ is held, so objects taken
  // out of slots are dropped only after peer_mu_ is released.
  mutable std::mutex peer_mu_;
  std::condition_variable peer_cv_;
  PeerServeState state_;
  std::shared_ptr<PeerPayloadBudget> budget_;
  PeerServeEvents events_;
};

}  // namespace qel::node::chunk::peer_serve
