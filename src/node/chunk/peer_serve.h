// Serving verified bytes of local chunks to peers: the payload and control
// budgets that bound what is held for peers, the resident whole objects kept
// for the next reader, single flights so that concurrent reads of one chunk
// verify it once, and range-group streams that hand a whole BLAKE3 chunk out
// 32 KiB group by group through two reusable blocks. The server of these
// (`PeerServer`, peer_server.h) stands behind the store's peer-serving
// operations.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/node/chunk/outboard.h"
#include "src/node/chunk/reader.h"
#include "src/node/chunk/record.h"

namespace qel::node::chunk::peer_serve {

class PeerServer;

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::uint64_t kControlCapacity = 65536;
inline constexpr std::uint64_t kFixedControl = 412;
inline constexpr std::uint64_t kControlLimit = kControlCapacity - kFixedControl;  // 65,124
inline constexpr std::uint64_t kMinPayload = 4194304;
inline constexpr std::uint64_t kMaxPayload = 67108864;
inline constexpr std::uint64_t kDefaultPayload = 16777216;
inline constexpr std::size_t kResidentSlots = 16;
inline constexpr std::size_t kFlightSlots = 8;
inline constexpr std::uint64_t kFlightControl = 1792;
inline constexpr std::uint64_t kObjectControl = 2152;
inline constexpr std::uint64_t kStreamControl = 4344;
inline constexpr std::uint64_t kStreamBlock = 32768;
inline constexpr std::size_t kMaxFlightId = 512;
inline constexpr std::uint64_t kMaxWholeObject = 4194304;

class PeerPayloadBudget;

// A charge of payload bytes; dropping it releases them.
class PeerReadReservation {
 public:
  PeerReadReservation() = default;
  PeerReadReservation(std::shared_ptr<PeerPayloadBudget> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  PeerReadReservation(PeerReadReservation&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  PeerReadReservation& operator=(PeerReadReservation&& o) noexcept;
  ~PeerReadReservation();

  std::uint64_t bytes() const { return bytes_; }
  // Grows the charge to `bytes` (never shrinks it), within the limit, without
  // waiting or evicting.
  [[nodiscard]] qel_error::Status retain_capacity(std::uint64_t bytes);

 private:
  std::shared_ptr<PeerPayloadBudget> budget_;
  std::uint64_t bytes_ = 0;
};

// A charge of control bytes; dropping it releases them.
class PeerControlLease {
 public:
  PeerControlLease() = default;
  PeerControlLease(std::shared_ptr<PeerPayloadBudget> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  PeerControlLease(PeerControlLease&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  PeerControlLease& operator=(PeerControlLease&& o) noexcept;
  ~PeerControlLease();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<PeerPayloadBudget> budget_;
  std::uint64_t bytes_ = 0;
};

// The store's ledger of payload and control bytes held for peers.
class PeerPayloadBudget {
 public:
  std::chrono::milliseconds admission_wait() const { return admission_wait_; }
  std::uint64_t limit_bytes() const { return limit_bytes_; }
  std::uint64_t charged_bytes() const { return charged_.load(); }
  std::uint64_t peak_bytes() const { return peak_.load(); }
  std::uint64_t control_bytes() const { return control_.load(); }
  std::uint64_t control_peak_bytes() const { return control_peak_.load(); }
  bool stopped() const { return stopped_.load(); }

 private:
  friend class PeerServer;
  friend class PeerReadReservation;
  friend class PeerControlLease;

  // One attempt; the caller holds `mu_`.
  qel_error::Status try_charge_locked(std::uint64_t bytes);
  void release_payload(std::uint64_t bytes);
  void release_control(std::uint64_t bytes);

  std::chrono::milliseconds admission_wait_{20};
  std::uint64_t limit_bytes_ = kDefaultPayload;
  std::atomic<std::uint64_t> charged_{0};
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> control_{0};
  std::atomic<std::uint64_t> control_peak_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Verified bytes held for peers. A whole object (with `record`) may become
// resident; its charges last as long as any reference to it.
struct PeerVerifiedObject {
  // The charges are declared first so that they are released after the bytes
  // they pay for are freed.
  PeerReadReservation payload;
  PeerControlLease control;
  std::vector<std::uint8_t> bytes;
  std::optional<LocalChunkRecord> record;
  reader::PeerFileIdentity identity;
  std::shared_ptr<outboard::ChunkOutboard> outboard;
};
using ObjectRef = std::shared_ptr<PeerVerifiedObject>;

// One range of a verified object, handed to range streaming.
struct PeerReadPayload {
  ObjectRef object;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(object->bytes).subspan(offset, length);
  }
};

// A frame body: a read-only view of a verified object that keeps it (and
// its charges) alive until the transport releases the frame.
struct PeerObjectView {
  ObjectRef object;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  static PeerObjectView of(const PeerReadPayload& p, std::uint64_t at, std::uint64_t n);
  std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(object->bytes).subspan(offset, length);
  }
};

// The single flight of one chunk id: the leader verifies, waiters take its
// outcome.
class PeerServeFlight {
 public:
  enum class State : std::uint8_t { Pending, Published, Failed };
  PeerServeFlight(PeerControlLease control, std::string chunk_id)
      : control_(std::move(control)), chunk_id_(std::move(chunk_id)) {}
  const std::string& chunk_id() const { return chunk_id_; }

 private:
  friend class PeerServer;
  friend class PeerServeLeader;
  PeerControlLease control_;
  const std::string chunk_id_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Pending;
  ObjectRef object_;
  std::optional<qel_error::Error> error_;
};

// What the peer server keeps under its peer-serve lock.
struct PeerServeState {
  std::optional<Deadline> stop_deadline;
  std::uint64_t resident_limit = 2;
  std::array<ObjectRef, kResidentSlots> residents;
  std::array<std::shared_ptr<PeerServeFlight>, kFlightSlots> flights;
  std::uint64_t readers = 0;
  bool stopped = false;

  // Puts `object` in slot 0, shifting the others; returns the one pushed out
  // of slot `resident_limit` - 1 (dropped by the caller after unlocking).
  [[nodiscard]] ObjectRef install(ObjectRef object);
  [[nodiscard]] ObjectRef resident(const std::string& chunk_id) const;
  [[nodiscard]] ObjectRef remove_resident(const std::string& chunk_id);
  [[nodiscard]] ObjectRef take_resident(std::size_t slot);
  std::uint64_t resident_count() const;
  std::uint64_t flight_count() const;
};

// Counts one active peer read while held.
class PeerServeReadGuard {
 public:
  explicit PeerServeReadGuard(std::shared_ptr<PeerServer> server) : server_(std::move(server)) {}
  PeerServeReadGuard(PeerServeReadGuard&& o) noexcept = default;
  PeerServeReadGuard& operator=(PeerServeReadGuard&&) = delete;
  ~PeerServeReadGuard();

 private:
  std::shared_ptr<PeerServer> server_;
};

// The leader of a flight; finishes it exactly once (with "Peer object fill
// ended before completion" if dropped unfinished) and frees its slot.
class PeerServeLeader {
 public:
  PeerServeLeader(std::shared_ptr<PeerServer> server, std::shared_ptr<PeerServeFlight> flight)
      : server_(std::move(server)), flight_(std::move(flight)) {}
  PeerServeLeader(PeerServeLeader&& o) noexcept
      : server_(std::move(o.server_)),
        flight_(std::move(o.flight_)),
        finished_(std::exchange(o.finished_, true)) {}
  PeerServeLeader& operator=(PeerServeLeader&&) = delete;
  ~PeerServeLeader();

  void publish(ObjectRef object);
  void fail(const qel_error::Error& error);

 private:
  void finish(PeerServeFlight::State state, ObjectRef object,
              std::optional<qel_error::Error> error);
  std::shared_ptr<PeerServer> server_;
  std::shared_ptr<PeerServeFlight> flight_;
  bool finished_ = false;
};

// A stream block: a 32 KiB buffer and the payload reservation paying for it.
struct PeerStreamBlock {
  PeerReadReservation reservation;  // released after the buffer is freed
  std::vector<std::uint8_t> buffer;
  std::size_t filled = 0;
};

// The two blocks of one group stream, shared with the frames in flight.
class PeerStreamPool {
 public:
  explicit PeerStreamPool(PeerControlLease control) : control_(std::move(control)) {}
  // Takes the block of the first full slot, or nothing.
  std::unique_ptr<PeerStreamBlock> try_take();
  // Waits at most `slice` for a block to come back.
  void wait(std::chrono::milliseconds slice);
  // Into the first empty slot (waking one waiter); freed when both are full.
  void give_back(std::unique_ptr<PeerStreamBlock> block);
  std::size_t idle() const;

 private:
  PeerControlLease control_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<std::unique_ptr<PeerStreamBlock>, 2> slots_;
};

// One group handed out: returns its block to the pool when dropped.
class PeerStreamFrame {
 public:
  PeerStreamFrame(std::unique_ptr<PeerStreamBlock> block, std::shared_ptr<PeerStreamPool> pool)
      : block_(std::move(block)), pool_(std::move(pool)) {}
  PeerStreamFrame(PeerStreamFrame&&) noexcept = default;
  PeerStreamFrame& operator=(PeerStreamFrame&&) = delete;
  ~PeerStreamFrame();
  std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(block_->buffer.data(), block_->filled);
  }

 private:
  std::unique_ptr<PeerStreamBlock> block_;
  std::shared_ptr<PeerStreamPool> pool_;
};

// What the producer checks between groups: whether the receiving end of its
// frame channel is still there, and whether the request's grants still hold.
struct StreamChecks {
  std::function<bool()> receiver_alive;
  std::function<qel_error::Status()> validate_request;
};

// The group stream of one whole BLAKE3 chunk. Used by one thread.
class PeerGroupReader {
 public:
  PeerGroupReader(PeerGroupReader&&) noexcept = default;
  PeerGroupReader& operator=(PeerGroupReader&&) = delete;
  ~PeerGroupReader() = default;

  const std::shared_ptr<outboard::ChunkOutboard>& outboard() const { return outboard_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return length_; }
  // The next verified group; nothing once all have been handed out.
  [[nodiscard]] qel_error::Result<std::optional<PeerStreamFrame>> next_group(
      const StreamChecks& checks);
  [[nodiscard]] qel_error::Status check_identity(bool reopen);

 private:
  friend class PeerServer;
  // `server` is kept alive by `guard`.
  PeerGroupReader(std::shared_ptr<reader::PinnedChunkReader> reader, LocalChunkRecord record,
                  std::shared_ptr<outboard::ChunkOutboard> outboard,
                  std::shared_ptr<PeerStreamPool> pool, PeerServeReadGuard guard,
                  PeerServer* server, reader::PeerFileIdentity identity)
      : reader_(std::move(reader)),
        record_(std::move(record)),
        outboard_(std::move(outboard)),
        pool_(std::move(pool)),
        guard_(std::move(guard)),
        server_(server),
        identity_(identity),
        length_(record_.chunk.length) {}
  qel_error::Status stream_checks(const StreamChecks& checks) const;

  std::shared_ptr<reader::PinnedChunkReader> reader_;
  LocalChunkRecord record_;
  std::shared_ptr<outboard::ChunkOutboard> outboard_;
  std::shared_ptr<PeerStreamPool> pool_;
  PeerServeReadGuard guard_;
  PeerServer* server_;
  reader::PeerFileIdentity identity_;
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
};

// Counters of peer serving that tests and the metrics read.
struct PeerServeEvents {
  std::atomic<std::uint64_t> cache_hit{0};
  std::atomic<std::uint64_t> cache_miss{0};
  std::atomic<std::uint64_t> full_fills{0};
  std::atomic<std::uint64_t> exact_reads{0};
  std::atomic<std::uint64_t> stream_verified_group{0};
  std::atomic<std::uint64_t> stream_group_corrupt{0};
  std::atomic<std::uint64_t> stream_proof_retired{0};
};

// A copy of the error with its message cut to at most 512 bytes at a
// character boundary (what waiters of a failed flight receive).
qel_error::Error shortened(const qel_error::Error& error);

}  // namespace qel::node::chunk::peer_serve
