/*
 * Serves batched chunk range reads to peer nodes. A call is authenticated, decoded and checked on
 * the thread that delivers it, then handed to the blocking pool as a Producer, which waits for a
 * read slot if none was free, checks the request again, asks the authorizer and streams the
 * ranges. The Producer owns the reply sink and the slot permit, so once it exists each outcome
 * must go through its finish. The same decoding and authorizer also back a check that yields only
 * the caller's epoch.
 */
#include "src/node/rpc/data/dfs_chunks.h"

#include <grpcpp/support/status.h>

#include "lib/error/grpc/error_status.h"
#include "lib/protocol/codec/codec.h"
#include "lib/protocol/meta/status.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "src/dfs/wire/dfs_wire.h"
#include "src/node/chunk/store.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/rpc/data/dfs_range_stream.h"
#include "src/node/rpc/data/dfs_read_authz.h"

namespace qel::node::rpc::data {

namespace v1 = qel::node::data::v1;
namespace es = qel_transport::grpc::error_status;
using qel_error::Error;
using qel_error::code::NODE_TRANSFER_INVALID;
using qel_error::code::NODE_TRANSFER_UNAVAILABLE;

namespace {

// gRPC's canonical status numbers, kept as plain ints because plain_status takes an int code.
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kPermissionDenied = 7;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;

RpcStatus coded(qel_error::ErrorCode code, std::string message) {
  return qel_protocol::meta::error_status(Error::coded(code, std::move(message)));
}

void grant_to(const qel::dfs::DfsReadGrant& g, qel::meta::v1::DfsReadGrant* out) {
  out->set_namespace_id(g.namespace_id.str());
  out->set_file_version_id(g.file_version_id.str());
  out->set_layout_root_id(g.layout_root_id.str());
  out->set_caller_node_id(g.caller_node_id);
  out->set_caller_node_epoch(g.caller_node_epoch);
  out->set_expires_at_unix_ms(g.expires_at_unix_ms);
  out->set_fence(g.fence);
  out->set_token(g.token);
}

// The result is a view, not a copy, so the call's metadata must outlive it.
std::optional<std::string_view> last_header(const CallInfo& call, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : call.metadata)
    if (k == name) found = v;
  return found;
}

}  // namespace

// Only translates: empty ids, a zero length or a missing grant pass through here and are left to
// validate_dfs_read_request. Bytes that don't decode give INTERNAL, not an invalid-argument
// status.
std::expected<DfsReadRangesRequest, RpcStatus> decode_read_ranges_request(const Message& message) {
  std::string bytes;
  // The decoder takes one contiguous buffer, so a message that arrived in several slices is joined
  // first.
  for (const auto& s : message.slices)
    bytes.append(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
  v1::DfsReadRangesRequest m;
  if (auto decoded = qel_protocol::codec::decode(bytes, &m); !decoded)
    return std::unexpected(plain_status(kInternal, std::move(decoded).error()));
  DfsReadRangesRequest r;
  r.read_id = m.read_id();
  r.attempt_id = m.attempt_id();
  r.file_version_id = m.file_version_id();
  r.layout_root_id = m.layout_root_id();
  r.include_blake3_outboard = m.include_blake3_outboard();
  r.operations.reserve(m.operations_size());
  for (const auto& o : m.operations()) {
    DfsChunkReadOp op;
    op.operation_index = o.operation_index();
    op.chunk_id = o.chunk_id();
    op.chunk_offset = o.chunk_offset();
    op.length = o.length();
    op.destination_offset = o.destination_offset();
    op.source_copy_id = o.source_copy_id();
    // A grant missing on the wire stays an empty optional, which validation can tell apart from a
    // grant with blank fields.
    if (o.has_grant()) op.grant = qel::meta::rpc::dfs_wire::domain_read_grant(o.grant());
    r.operations.push_back(std::move(op));
  }
  return r;
}

std::string encode_read_ranges_request(const DfsReadRangesRequest& r) {
  v1::DfsReadRangesRequest m;
  m.set_read_id(r.read_id);
  m.set_attempt_id(r.attempt_id);
  m.set_file_version_id(r.file_version_id);
  m.set_layout_root_id(r.layout_root_id);
  m.set_include_blake3_outboard(r.include_blake3_outboard);
  for (const auto& op : r.operations) {
    auto* o = m.add_operations();
    o->set_operation_index(op.operation_index);
    o->set_chunk_id(op.chunk_id);
    o->set_chunk_offset(op.chunk_offset);
    o->set_length(op.length);
    o->set_destination_offset(op.destination_offset);
    o->set_source_copy_id(op.source_copy_id);
    // Leaving the field unset keeps an absent grant absent when the peer decodes the request.
    if (op.grant) grant_to(*op.grant, o->mutable_grant());
  }
  return m.SerializeAsString();
}

// Returns the first refusal found, or none when the request passes. For each operation the grant
// is checked before the shape, so an operation with both an expired grant and a zero length is
// answered PERMISSION_DENIED. Passing guarantees at least one operation and a grant on each, which
// lets later code dereference the grants.
std::optional<RpcStatus> validate_dfs_read_request(const DfsReadRangesRequest& r,
                                                   const qel::clock::Clock& clock) {
  if (r.read_id.empty() || r.attempt_id.empty() || r.file_version_id.empty() ||
      r.layout_root_id.empty() || r.operations.empty() || r.operations.size() > kMaxReadOperations)
    return coded(NODE_TRANSFER_INVALID, "DFS read batch identity or operation count is invalid");
  // unix_ms reads a clock before the epoch as 0.
  const std::uint64_t now = qel::clock::unix_ms(clock.wall_now());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < r.operations.size(); ++i) {
    const auto& op = r.operations[i];
    if (!op.grant) return plain_status(kPermissionDenied, "DFS read operation has no grant");
    const auto& g = *op.grant;
    // Expiry is exclusive: a grant expiring at 1000 ms is good at 999 and refused at 1000. The
    // file version and layout root must equal those of the batch, so one request can't mix grants
    // for different files.
    if (g.namespace_id.str().empty() || g.file_version_id.str() != r.file_version_id ||
        g.layout_root_id.str() != r.layout_root_id || g.caller_node_id.empty() ||
        g.caller_node_epoch == 0 || now >= g.expires_at_unix_ms || g.token.empty())
      return plain_status(kPermissionDenied,
                          "DFS read operation grant identity or expiry is invalid");
    std::uint64_t end = 0;
    // Indexes must run 0, 1, 2 in list order, which also rules out duplicates and gaps. The
    // addition is there only for its overflow check: an offset of 2^64-1 with length 1 is refused,
    // while 2^64-2 with length 1 still fits.
    if (op.chunk_id.empty() || op.source_copy_id.empty() || op.operation_index != i ||
        op.length == 0 || __builtin_add_overflow(op.chunk_offset, op.length, &end))
      return coded(NODE_TRANSFER_INVALID, "DFS read operation is invalid");
    // The overflow test comes first because a wrapped total could land below the budget and pass.
    // A total exactly equal to kMaxReadBatchBytes is accepted.
    if (__builtin_add_overflow(total, op.length, &total) || total > kMaxReadBatchBytes)
      return coded(NODE_TRANSFER_INVALID, "DFS read batch exceeds byte budget");
  }
  return std::nullopt;
}

// Reduces the batch to the one node epoch its grants agree on. With grants for epochs 7, 7 and 7
// the result is 7; with 7, 7 and 8, or with a grant naming a node other than peer, the whole batch
// is refused.
std::expected<std::uint64_t, RpcStatus> dfs_read_caller_epoch(const std::string& peer,
                                                              const DfsReadRangesRequest& r,
                                                              const qel::clock::Clock& clock) {
  if (auto refused = validate_dfs_read_request(r, clock)) return std::unexpected(*refused);
  if (!r.operations.front().grant)
    return std::unexpected(plain_status(kPermissionDenied, "DFS grant is absent"));
  const auto epoch = r.operations.front().grant->caller_node_epoch;
  for (const auto& op : r.operations)
    if (!op.grant || op.grant->caller_node_id != peer || op.grant->caller_node_epoch != epoch)
      return std::unexpected(
          plain_status(kPermissionDenied, "RDMA batch has inconsistent authenticated peer epochs"));
  return epoch;
}

// An absent header means Both, but a header that is present and empty is refused as unknown, since
// it matches none of the names. Matching is exact and case-sensitive.
std::expected<DfsReadCrcMode, RpcStatus> requested_crc_read_mode(const CallInfo& call) {
  const auto value = last_header(call, "x-qel-read-crc-mode");
  if (!value) return DfsReadCrcMode::Both;
  for (const char ch : *value)
    if (ch < 0x21 || ch > 0x7e)
      return std::unexpected(coded(NODE_TRANSFER_INVALID, "invalid read CRC mode metadata"));
  if (*value == "both") return DfsReadCrcMode::Both;
  if (*value == "receiver") return DfsReadCrcMode::Receiver;
  if (*value == "off") return DfsReadCrcMode::Off;
  return std::unexpected(coded(NODE_TRANSFER_INVALID, "unknown read CRC mode"));
}

// The empty details are what status_error uses to recognise a status without an error code.
RpcStatus plain_status(int code, std::string message) {
  return RpcStatus{code, std::move(message), {}, {}};
}

// A plain status rides as an Error without a code; a status with the error
// detail as the Error it carries.
qel_error::Error status_error(const RpcStatus& status) {
  if (status.details.empty())
    return Error(qel_error::ErrorCode{}, es::kind_of_grpc_code(status.code), status.message);
  return es::status_to_error(
      ::grpc::Status(static_cast<::grpc::StatusCode>(status.code), status.message, status.details));
}

// Goes the other way from status_error: an error without a code becomes a plain status built from
// its kind and message, and one with a code keeps it in the error detail.
RpcStatus error_to_rpc_status(const qel_error::Error& error) {
  if (error.code() == qel_error::ErrorCode{})
    return plain_status(es::grpc_code(error.kind()), error.message());
  return qel_protocol::meta::error_status(error);
}

// ---- slots ----

SlotSemaphore::Permit& SlotSemaphore::Permit::operator=(Permit&& o) noexcept {
  // The slot already held goes back before the new one is taken over, otherwise it would be lost
  // to the semaphore. The self-assignment test keeps a permit from releasing the slot it still
  // holds.
  if (this != &o) {
    if (owner_) owner_->release();
    owner_ = std::move(o.owner_);
  }
  return *this;
}

SlotSemaphore::Permit::~Permit() {
  if (owner_) owner_->release();
}

// Shared ownership is required: each permit is built from shared_from_this, which keeps the
// semaphore alive until the slot is returned.
std::shared_ptr<SlotSemaphore> SlotSemaphore::create(std::size_t permits) {
  return std::shared_ptr<SlotSemaphore>(new SlotSemaphore(permits));
}

std::optional<SlotSemaphore::Permit> SlotSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (closed_ || free_ == 0) return std::nullopt;
  --free_;
  return Permit(shared_from_this());
}

// Blocks the calling thread until a slot is free, the semaphore is closed or the deadline passes,
// so it belongs on a blocking-pool thread.
std::pair<SlotSemaphore::Wait, std::optional<SlotSemaphore::Permit>> SlotSemaphore::acquire_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate decides, not the clock: a free slot is taken even if the deadline has already
  // passed, and a spurious wakeup just waits again.
  const bool woke = cv_.wait_until(lock, deadline, [&] { return closed_ || free_ > 0; });
  // Tested before anything else, so a closed semaphore hands out no slot even when one is free.
  if (closed_) return {Wait::Closed, std::nullopt};
  if (!woke) return {Wait::DeadlineReached, std::nullopt};
  --free_;
  return {Wait::Taken, Permit(shared_from_this())};
}

void SlotSemaphore::close() {
  {
    // Setting the flag under the mutex means a waiter can't miss it between testing the predicate
    // and going to sleep. All waiters are then woken, since each must return Closed.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t SlotSemaphore::available() const {
  std::lock_guard lock(mu_);
  // Permits returned after closing still raise free_, but none can be taken any more, so 0 is
  // reported.
  return closed_ ? 0 : free_;
}

void SlotSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // One returned slot can serve only one waiter, so waking one is enough.
  cv_.notify_one();
}

// ---- the service ----

// What one admitted (or admitting) ReadRanges call hands to the blocking
// pool. Ends the reply stream exactly once: a producer that is dropped
// without an answer ends it with INTERNAL.
struct DfsChunksService::Producer {
  std::string peer;
  DfsReadRangesRequest request;
  DfsReadCrcMode mode = DfsReadCrcMode::Both;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<StreamSink> sink;
  std::optional<SlotSemaphore::Permit> permit;  // none until the slot is taken
  bool answered = false;

  // The slot is free again before the caller learns the outcome.
  void finish(std::optional<RpcStatus> status) {
    answered = true;
    permit.reset();
    sink->finish(std::move(status));
  }
  ~Producer() {
    if (!answered) sink->finish(plain_status(kInternal, "DFS read authorization producer stopped"));
  }
};

DfsChunksService::DfsChunksService(DfsChunksOptions options)
    : options_(std::move(options)),
      replica_slots_(SlotSemaphore::create(kReplicaSlots)),
      read_slots_(SlotSemaphore::create(kReadSlots)) {}

std::shared_ptr<DfsChunksService> DfsChunksService::create(DfsChunksOptions options) {
  return std::shared_ptr<DfsChunksService>(new DfsChunksService(std::move(options)));
}

std::shared_ptr<DfsChunksService> make_dfs_chunks_server_with_transport(DfsChunksOptions options) {
  return DfsChunksService::create(std::move(options));
}

void DfsChunksService::read_ranges(CallInfo call, Message message,
                                   std::shared_ptr<StreamSink> sink) {
  const auto& o = options_;
  const auto& clock = *o.clock;
  auto deadline = clock.steady_now();
  // The admission deadline is fixed on arrival, so time spent decoding and queueing for the pool
  // counts against it. Without a store it is simply the arrival time.
  if (o.store) deadline += o.store->peer_budget().admission_wait();
  auto peer = o.authenticate_peer
                  ? o.authenticate_peer(call)
                  : std::expected<std::string, RpcStatus>(std::unexpected(
                        plain_status(kUnavailable, "DFS peer authentication is not wired")));
  // Authentication comes before decoding, so a caller that fails it is refused before its request
  // bytes are parsed.
  if (!peer) return sink->finish(peer.error());
  auto mode = requested_crc_read_mode(call);
  if (!mode) return sink->finish(mode.error());
  auto request = decode_read_ranges_request(message);
  if (!request) return sink->finish(request.error());
  if (o.read_work_metrics) o.read_work_metrics->read_check("request_validate");
  if (auto refused = validate_dfs_read_request(*request, clock)) return sink->finish(*refused);
  // The authenticated peer must be the node each grant was issued to; a grant passed on to another
  // node doesn't work there.
  for (const auto& op : request->operations)
    if (!op.grant || op.grant->caller_node_id != *peer)
      return sink->finish(plain_status(
          kPermissionDenied, "DFS read grant caller does not match the authenticated peer"));
  if (o.store) {
    if (auto open = o.store->ensure_peer_serve_open(); !open)
      return sink->finish(qel_protocol::meta::error_status(open.error()));
  }
  auto producer = std::make_shared<Producer>();
  producer->peer = std::move(*peer);
  producer->request = std::move(*request);
  producer->mode = *mode;
  producer->deadline = deadline;
  producer->sink = std::move(sink);
  // Tries without waiting, because this handler must not block its thread. If the slots are full
  // but time remains, the producer goes to the pool without a permit and waits there; with an
  // admission wait of zero the deadline has already been reached and the call is refused at once.
  producer->permit = read_slots_->try_acquire();
  if (!producer->permit && clock.steady_now() >= deadline)
    return producer->finish(plain_status(kResourceExhausted, "DFS peer read slots are full"));
  if (!o.spawn_blocking) return producer->finish(plain_status(kUnavailable, "no blocking pool"));
  // The job holds the service as well as the producer, since it uses the options and the slots
  // after this method has returned.
  auto self = shared_from_this();
  auto started =
      o.spawn_blocking([self, producer]() mutable { self->run_producer(std::move(producer)); });
  // A job that could not start was dropped with its producer, which has
  // answered INTERNAL.
  (void)started;
}

void DfsChunksService::run_producer(std::shared_ptr<Producer> p) {
  const auto& o = options_;
  const auto& clock = *o.clock;
  if (!p->permit) {
    auto span = o.read_work_metrics ? o.read_work_metrics->coarse_diagnostic("peer_slot_wait", 0)
                                    : std::optional<qel::node::metrics::ReadCoarseDiagnosticSpan>{};
    auto [outcome, permit] = read_slots_->acquire_until(p->deadline);
    // Ends the span here so that it covers the wait for a slot and not the read that follows.
    span.reset();
    if (o.store) {
      // The store may have stopped serving peers during the wait, so it is asked again; its error
      // takes precedence over the outcome of the wait.
      if (auto open = o.store->ensure_peer_serve_open(); !open)
        return p->finish(qel_protocol::meta::error_status(open.error()));
    }
    if (outcome == SlotSemaphore::Wait::DeadlineReached)
      return p->finish(
          plain_status(kResourceExhausted, "DFS peer read admission deadline exceeded"));
    if (outcome == SlotSemaphore::Wait::Closed)
      return p->finish(plain_status(kUnavailable, "DFS peer read admission is closed"));
    // Moved into the producer so that finish can give the slot back before it ends the stream.
    p->permit = std::move(permit);
  }
  if (o.read_work_metrics) o.read_work_metrics->read_check("request_validate");
  // Repeated because time has passed since the first check: a grant expiring at 1000 ms that
  // passed at 990 is refused if the job gets here at 1005.
  if (auto refused = validate_dfs_read_request(p->request, clock)) return p->finish(*refused);
  if (o.read_work_metrics) o.read_work_metrics->peer_read_event("blocking_combined");
  if (!o.read_authorizer)
    return p->finish(plain_status(kInternal, "DFS read authorization producer stopped"));
  if (auto authorized = o.read_authorizer->authorize(p->peer, p->request); !authorized)
    return p->finish(error_to_rpc_status(authorized.error()));
  // Checked after authorization, so a caller without authority gets that refusal even on a node
  // that has no store.
  if (!o.store)
    return p->finish(qel_protocol::meta::error_status(
        Error::coded(NODE_TRANSFER_UNAVAILABLE, "DFS local ChunkStore is not available")));
  auto reader = o.store->peer_reader();
  const RangeStreamContext context{
      reader,      p->request, *p->sink, o.payload_metrics, o.read_work_metrics,
      p->deadline, p->mode,    clock,    o.spawn_blocking};
  // Streaming runs to its end before finish is entered, so the slot stays taken for the whole
  // transfer. The context refers to the local reader and to the producer's request and sink, which
  // outlive the call.
  p->finish(stream_dfs_ranges_until(context));
}

std::vector<Method> dfs_chunks_read_methods(const std::shared_ptr<DfsChunksService>& service) {
  std::vector<Method> methods;
  // The handler captures the shared pointer, so the service lives as long as the method table or a
  // copy of the handler does.
  ServerStreamHandler read = [service](CallInfo call, Message request,
                                       std::shared_ptr<StreamSink> sink) {
    service->read_ranges(std::move(call), std::move(request), std::move(sink));
  };
  methods.push_back(Method{std::string(kReadRangesPath), std::move(read), kReadFrameCapacity});
  return methods;
}

// Decides whether peer may perform the encoded batch without reading any data or taking a slot.
// Both the authorizer and the request and epoch checks must pass; the result is the node epoch
// shared by the grants.
qel_error::Result<std::uint64_t> authorize_read_authority(DfsChunksService& service,
                                                          const std::string& peer,
                                                          const Slice& request) {
  auto decoded = decode_read_ranges_request(Message{{request}});
  if (!decoded) return std::unexpected(status_error(decoded.error()));
  const auto& o = service.options();
  if (!o.read_authorizer) {
    return std::unexpected(qel_error::Error::coded(qel_error::code::IO_PERMISSION_DENIED,
                                                   "DFS read authority is not configured"));
  }
  if (auto authorized = o.read_authorizer->authorize(peer, *decoded); !authorized)
    return std::unexpected(std::move(authorized).error());
  auto epoch = dfs_read_caller_epoch(peer, *decoded, *o.clock);
  if (!epoch) return std::unexpected(status_error(epoch.error()));
  return *epoch;
}

}  // namespace qel::node::rpc::data
