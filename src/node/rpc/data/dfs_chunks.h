#pragma once
// The DfsChunks service of a node: one shared object behind every method of
// "qel.node.data.v1.DfsChunks", and the ReadRanges half of it. ReadRanges
// authenticates the peer, validates the batch, takes one of eight read
// slots and hands the batch to a producer on the runtime's blocking pool,
// which has the grants authorised and streams verified frames into the
// call's reply stream (capacity 4).
//
// Also here: the checks every holder of a ReadRanges batch applies to it,
// the read CRC mode a caller chooses with "x-qel-read-crc-mode", and the
// payload and admission counters of the chunk streams.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/metrics/metrics.h"
#include "src/config/types.h"
#include "src/dfs/policy.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/rpc/data/call.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::rpc::data {

using DfsReadCrcMode = qel::config::DfsReadCrcMode;

inline constexpr std::string_view kReadRangesPath = "/qel.node.data.v1.DfsChunks/ReadRanges";
inline constexpr std::size_t kMaxReadOperations = 128;
inline constexpr std::uint64_t kMaxReadBatchBytes = 8388608;
inline constexpr std::size_t kReadSlots = 8;
inline constexpr std::size_t kReplicaSlots = 8;
inline constexpr std::size_t kReadFrameCapacity = 4;

// One operation of a ReadRanges batch, as decoded from the wire.
struct DfsChunkReadOp {
  std::uint32_t operation_index = 0;
  std::string chunk_id;
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t destination_offset = 0;
  std::string source_copy_id;
  std::optional<qel::dfs::DfsReadGrant> grant;
};

struct DfsReadRangesRequest {
  std::string read_id;
  std::string attempt_id;
  std::string file_version_id;
  std::string layout_root_id;
  std::vector<DfsChunkReadOp> operations;
  bool include_blake3_outboard = false;
};

// The request from its wire bytes (the strict codec); a malformed message is
// INTERNAL with the codec's text.
[[nodiscard]] std::expected<DfsReadRangesRequest, RpcStatus> decode_read_ranges_request(
    const Message& message);
// The wire bytes of a request (the peer transfer client's and the tests' side).
[[nodiscard]] std::string encode_read_ranges_request(const DfsReadRangesRequest& request);

// Nothing when the batch is acceptable at `now_unix_ms` (the wall clock),
// otherwise the status that refuses it.
[[nodiscard]] std::optional<RpcStatus> validate_dfs_read_request(
    const DfsReadRangesRequest& request, const qel::clock::Clock& clock);
// The caller epoch all grants of the batch share, for the peer `peer`.
[[nodiscard]] std::expected<std::uint64_t, RpcStatus> dfs_read_caller_epoch(
    const std::string& peer, const DfsReadRangesRequest& request, const qel::clock::Clock& clock);
// The mode the header "x-qel-read-crc-mode" asks for (absent: Both).
[[nodiscard]] std::expected<DfsReadCrcMode, RpcStatus> requested_crc_read_mode(
    const CallInfo& call);

// A status without the error detail.
RpcStatus plain_status(int code, std::string message);

// A status that travels inside an Error and comes out unchanged: plain
// statuses (no error detail) stay plain.
qel_error::Error status_error(const RpcStatus& status);
RpcStatus error_to_rpc_status(const qel_error::Error& error);

// The payload and admission counters; clones share the families.
class DfsPayloadMetrics {
 public:
  // The process instance of `registry` (families registered once, with their
  // known series at 0).
  static std::expected<DfsPayloadMetrics, qel_metrics::MetricsError> register_in(
      qel_metrics::Registry& registry);
  static std::expected<DfsPayloadMetrics, qel_metrics::MetricsError> build(
      qel_metrics::Registry& registry);

  void record(std::string_view transport, std::string_view direction, std::string_view operation,
              std::uint64_t bytes) const;
  // outcome: "immediate", "waited" or "rejected".
  void admission(std::string_view operation, std::string_view outcome) const;

  qel_metrics::CounterFamily payload_bytes;
  qel_metrics::CounterFamily peer_admissions;

 private:
  DfsPayloadMetrics(qel_metrics::CounterFamily bytes, qel_metrics::CounterFamily admissions)
      : payload_bytes(std::move(bytes)), peer_admissions(std::move(admissions)) {}
};

// A counting semaphore whose permits are shared handles: a permit can travel
// to another thread and frees its slot when dropped.
class SlotSemaphore : public std::enable_shared_from_this<SlotSemaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<SlotSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    std::shared_ptr<SlotSemaphore> owner_;
  };
  enum class Wait : std::uint8_t { Taken, DeadlineReached, Closed };

  static std::shared_ptr<SlotSemaphore> create(std::size_t permits);
  [[nodiscard]] std::optional<Permit> try_acquire();
  // Blocks (a blocking-pool thread) until a permit is free, the deadline
  // passes or the semaphore closes; wakes on release and on close.
  [[nodiscard]] std::pair<Wait, std::optional<Permit>> acquire_until(
      std::chrono::steady_clock::time_point deadline);
  void close();
  std::size_t available() const;

 private:
  explicit SlotSemaphore(std::size_t permits) : free_(permits) {}
  void release();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  bool closed_ = false;
};

// Maps the caller of one call to its node id (the peer authentication of the
// node's peer services), or the status that refuses it.
using AuthenticatePeer = std::function<std::expected<std::string, RpcStatus>(const CallInfo&)>;

class DfsReadAuthorizer;

// What the service is built from (the replica, suspect and RDMA methods
// keep their inputs beside their own handlers).
struct DfsChunksOptions {
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store;  // none: the node stores no chunks
  AuthenticatePeer authenticate_peer;
  std::shared_ptr<DfsReadAuthorizer> read_authorizer;
  std::optional<DfsPayloadMetrics> payload_metrics;
  // The node's data-path metrics (read checks, frame events, diagnostics).
  std::optional<qel::node::metrics::ReadWorkMetrics> read_work_metrics;
  // Where producers run (the node's runtime); required.
  std::function<qel_error::Status(std::move_only_function<void()>)> spawn_blocking;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

// The one handler object of the DfsChunks service; shared by every call.
class DfsChunksService : public std::enable_shared_from_this<DfsChunksService> {
 public:
  // Creates the replica slots, then the read slots, 8 permits each.
  static std::shared_ptr<DfsChunksService> create(DfsChunksOptions options);

  const DfsChunksOptions& options() const { return options_; }
  const std::shared_ptr<SlotSemaphore>& read_slots() const { return read_slots_; }
  const std::shared_ptr<SlotSemaphore>& replica_slots() const { return replica_slots_; }

  // The ReadRanges handler: never blocks its thread; the reply stream gets
  // either one status or the frames of the batch (and a last status on a
  // failure while streaming).
  void read_ranges(CallInfo call, Message request, std::shared_ptr<StreamSink> sink);

 private:
  explicit DfsChunksService(DfsChunksOptions options);
  struct Producer;
  void run_producer(std::shared_ptr<Producer> producer);

  DfsChunksOptions options_;
  std::shared_ptr<SlotSemaphore> replica_slots_;
  std::shared_ptr<SlotSemaphore> read_slots_;
};

// The service as node start-up builds it (the read and replica slots, 8
// permits each, are created here). Cannot fail.
std::shared_ptr<DfsChunksService> make_dfs_chunks_server_with_transport(DfsChunksOptions options);

// The DfsChunks methods this side serves, for the node's router.
std::vector<Method> dfs_chunks_read_methods(const std::shared_ptr<DfsChunksService>& service);

}  // namespace qel::node::rpc::data
