/*
 * Takes in one chunk replica from a client stream, stores it, passes it to the next hop if there
 * is one, and answers with the acknowledgements gathered. The handler authenticates and tries for
 * a slot at once, then leaves waiting, receiving and persisting to a blocking-pool job. One
 * deadline, fixed on arrival, covers both the wait for a slot and the transfer. The job and a
 * timer share a OnceReply, so the first to finish answers the peer.
 */
#include "src/node/rpc/data/dfs_replica.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "lib/protocol/meta/status.h"
#include "src/node/chunk/store.h"
#include "src/node/replication/acks.h"
#include "src/node/rpc/data/dfs_replica_wire.h"
#include "src/runtime/executor/executor_asio.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::node::rpc::data::dfs_replica {

namespace wire = dfs_replica_wire;
using dfs_replica_authz::ensure_replica_grant_live;
using dfs_replica_authz::replica_denied;
using dfs_replica_authz::ReplicaHeader;
using dfs_slots::Permit;
using qel::node::chunk::staged::StagedChunk;
using Clock = std::chrono::steady_clock;

namespace {

// The numbers are gRPC's standard status codes and must keep these values, since they are put into
// RpcStatus as plain integers.
enum GrpcCode : int {
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kInternal = 13,
  kUnavailable = 14,
};

RpcStatus plain(int code, std::string message) {
  return RpcStatus{code, std::move(message), {}, {}};
}
RpcStatus from_error(qel_error::Error e) { return qel_protocol::meta::error_status(std::move(e)); }

using Outcome = std::expected<Message, RpcStatus>;

// Completes the call once, whichever of the receive and the deadline timer
// comes first.
class OnceReply {
 public:
  explicit OnceReply(ReplyDone done) : done_(std::move(done)) {}
  void complete(Outcome outcome) {
    std::optional<ReplyDone> done;
    {
      std::lock_guard lock(mu_);
      if (!done_) return;
      // The swap leaves done_ empty, so a later call returns early; moving from the optional would
      // leave it engaged. The callback then runs after the lock is released.
      done.swap(done_);
    }
    (*done)(std::move(outcome));
  }

 private:
  std::mutex mu_;
  std::optional<ReplyDone> done_;
};

// A zero or negative wait gives a deadline that has already come. A wait too long for the clock is
// cut to its maximum, as the plain addition would overflow.
Clock::time_point deadline_after(Clock::time_point now, std::chrono::nanoseconds wait) {
  if (wait.count() <= 0) return now;
  if (Clock::time_point::max() - now < wait) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

RpcStatus deadline_passed() {
  return plain(kDeadlineExceeded, "DFS replica transfer total deadline exceeded");
}

// Steps after admission, on one blocking-pool thread. `permit` is released
// at once when authorisation refuses, else when the persistence ends.
Outcome receive(const ReplicaReceiver& r, const std::string& peer, Permit permit,
                Clock::time_point deadline, StreamSource& source) {
  // Looks at the clock between steps and cannot interrupt one. While a step blocks, the timer
  // started in run_call is what answers the peer.
  const auto late = [&] { return r.clock->steady_now() >= deadline; };
  auto first = source.next();
  if (!first) return std::unexpected(std::move(first).error());
  // An error, the end of the stream and a frame are three separate results: the outer value tells
  // failure, the inner one whether a frame came.
  if (!*first) return std::unexpected(plain(kInvalidArgument, "replica stream requires a header"));
  auto decoded = wire::decode_frame(**first);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  auto* header_frame = std::get_if<wire::HeaderFrame>(&*decoded);
  if (header_frame == nullptr) {
    return std::unexpected(plain(kInvalidArgument, "first replica frame must be the header"));
  }
  const ReplicaHeader header = std::move(header_frame->header);
  // Computed before authorisation, so a header whose digest cannot be had costs no authority
  // check. The value is compared with the staged content further down.
  auto expected = dfs_replica_authz::replica_header_digest(header);
  if (!expected) return std::unexpected(from_error(std::move(expected).error()));
  if (late()) return std::unexpected(deadline_passed());

  std::optional<qel_error::Result<AuthorizedReplicaWrite>> authorized;
  try {
    authorized.emplace(r.authorizer->authorize(peer, header));
  } catch (const std::exception& e) {
    return std::unexpected(plain(kInternal, e.what()));
  } catch (...) {
    return std::unexpected(plain(kInternal, "replica authorization task failed"));
  }
  if (!*authorized) {
    permit.reset();  // the slot is free before the refusal reaches the peer
    return std::unexpected(from_error(std::move(*authorized).error()));
  }
  if (late()) return std::unexpected(deadline_passed());

  const std::uint64_t length = header.chunk_length;
  std::vector<std::uint8_t> body;
  try {
    // Room for the declared length is taken after the write is authorised, so a refused peer
    // causes no such allocation.
    body.reserve(length);
  } catch (const std::bad_alloc&) {
    return std::unexpected(plain(kResourceExhausted, "replica body buffer cannot be allocated"));
  }
  for (;;) {
    auto next = source.next();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) break;
    auto frame = wire::decode_frame(**next);
    if (!frame) return std::unexpected(std::move(frame).error());
    auto* data = std::get_if<wire::DataFrame>(&*frame);
    // A second header counts as size zero and is refused like an empty data frame.
    const std::size_t n = data == nullptr ? 0 : data->size;
    // The subtraction cannot wrap while accepted frames keep the body within length. With length
    // 10 and 8 bytes held, a frame of 2 passes and one of 3 is refused.
    if (n == 0 || n > kMaxDataFrame || n > length - body.size()) {
      return std::unexpected(
          plain(kInvalidArgument, "replica stream has an invalid or oversized frame"));
    }
    if (r.counters) r.counters->received(n);
    for (const auto& part : data->parts) {
      body.insert(body.end(), part.bytes.begin(), part.bytes.end());
    }
    if (late()) return std::unexpected(deadline_passed());
  }
  // The loop already refuses excess bytes, so this catches a stream that ended early.
  if (body.size() != length) {
    return std::unexpected(plain(kInvalidArgument, "replica stream length differs from header"));
  }

  qel::dfs::ChunkObject descriptor;
  descriptor.id = qel::dfs::ChunkId(header.chunk_id);
  descriptor.length = length;
  descriptor.content_digest = *expected;
  auto staged = StagedChunk::from_replica(header.operation_id, descriptor, std::move(body));
  if (!staged) return std::unexpected(from_error(std::move(staged).error()));
  if (staged->object.id.str() != header.chunk_id || staged->object.content_digest != *expected) {
    return std::unexpected(
        plain(kInvalidArgument, "replica content differs from immutable identity"));
  }
  // The last look at the deadline. Once persistence starts it runs to its end, so a replica may be
  // stored although the peer was told that the deadline had passed.
  if (late()) return std::unexpected(deadline_passed());

  std::optional<qel_error::Result<std::vector<qel::dfs::ReplicaAck>>> acks;
  try {
    acks.emplace(persist_dfs_replica(*r.store, r.plane.get(), **authorized, *staged, *r.clock));
  } catch (const std::exception& e) {
    return std::unexpected(plain(kInternal, e.what()));
  } catch (...) {
    return std::unexpected(plain(kInternal, "replica persistence task failed"));
  }
  // The slot is freed before the acknowledgements are encoded, so the next transfer need not wait
  // for the reply.
  permit.reset();
  if (!*acks) return std::unexpected(from_error(std::move(*acks).error()));
  return wire::encoded(wire::encode_reply(**acks));
}

// The parameters are taken by value because the detached coroutine can outlive run_call. The sleep
// gives true when the transfer finished first, and then there is nothing to answer.
asio::awaitable<void> answer_at_deadline(Clock::time_point deadline,
                                         std::shared_ptr<const qel::clock::Clock> clock,
                                         qel::runtime::ShutdownReceiver finished,
                                         std::shared_ptr<OnceReply> reply) {
  const bool done = co_await qel::runtime::sleep_until_or_shutdown(deadline, *clock, finished);
  if (!done) reply->complete(std::unexpected(deadline_passed()));
}

// The whole call after authentication, on a blocking-pool thread.
void run_call(std::shared_ptr<const ReplicaReceiver> r, qel::node::runtime::Handle runtime,
              std::string peer, Permit permit, Clock::time_point deadline,
              std::shared_ptr<StreamSource> source, std::shared_ptr<OnceReply> reply) {
  if (!permit) {
    // No slot was free on arrival, so this thread blocks for one. The time spent here comes off
    // the transfer, as both share the deadline.
    auto waited = r->slots->take_until(deadline);
    if (auto* end = std::get_if<dfs_slots::WaitEnd>(&waited)) {
      // A closed gate is reported as unavailable and not counted as a rejection; running out of
      // time is counted.
      if (*end == dfs_slots::WaitEnd::Closed) {
        reply->complete(std::unexpected(plain(kUnavailable, "DFS replica admission is closed")));
        return;
      }
      if (r->counters) r->counters->admission("rejected");
      reply->complete(
          std::unexpected(plain(kResourceExhausted, "DFS replica admission deadline exceeded")));
      return;
    }
    permit = std::get<Permit>(std::move(waited));
    if (r->counters) r->counters->admission("waited");
  }
  if (!r->store) {
    reply->complete(
        std::unexpected(plain(kFailedPrecondition, "local chunk store is not configured")));
    return;
  }
  // The timer is needed from here on, as the wait for a slot was bounded by the deadline itself.
  qel::runtime::ShutdownSender finished;
  asio::co_spawn(qel::runtime::unwrap(runtime.executor()),
                 answer_at_deadline(deadline, r->clock, finished.subscribe(), reply),
                 asio::detached);
  auto outcome = receive(*r, peer, std::move(permit), deadline, *source);
  // Wakes the timer so that it need not sleep on to the deadline. If it has already answered, the
  // outcome completed below is dropped.
  finished.set(true);
  reply->complete(std::move(outcome));
}

}  // namespace

qel_error::Result<std::vector<qel::dfs::ReplicaAck>> persist_dfs_replica(
    qel::node::chunk::LocalChunkStore& store, qel::node::replication::ReplicaDataPlane* plane,
    const AuthorizedReplicaWrite& write, const StagedChunk& chunk, const qel::clock::Clock& clock) {
  // Receiving the body takes time, so the grant is checked again just before the write.
  QEL_CHECK(ensure_replica_grant_live(write.grant_expiry_unix_ms, clock));
  const auto& op = write.op;
  // The local copy is written before anything is forwarded. A later failure returns an error but
  // does not undo this write.
  auto own = QEL_TRY(store.persist(chunk, op.receiver, op.placement_revision, op.placement_epoch));
  std::vector<qel::dfs::ReplicaAck> acks{std::move(own)};
  auto next = QEL_TRY(op.next_hop());
  if (next) {
    if (plane == nullptr) {
      return std::unexpected(replica_denied("replica forwarding is not configured"));
    }
    auto tail = QEL_TRY(plane->put_peer_replica(*next, chunk));
    // The tail is checked against the next hop's own operation before it is merged, and the joined
    // list against this one below. For a chain B, C, D seen from B, the tail is C, D and the
    // result B, C, D.
    QEL_CHECK(qel::node::replication::acks::validate_peer_acks(*next, chunk, tail));
    acks.insert(acks.end(), std::make_move_iterator(tail.begin()),
                std::make_move_iterator(tail.end()));
  }
  QEL_CHECK(qel::node::replication::acks::validate_peer_acks(op, chunk, acks));
  return acks;
}

ClientStreamHandler put_replica_stream(std::shared_ptr<const ReplicaReceiver> receiver,
                                       qel::node::runtime::Handle runtime) {
  return [receiver = std::move(receiver), runtime](
             CallInfo info, std::shared_ptr<StreamSource> source, ReplyDone done) {
    auto peer = receiver->authenticate(info);
    if (!peer) {
      done(std::unexpected(std::move(peer).error()));
      return;
    }
    // The deadline is fixed before the slot is tried and the job queued, so time spent in the
    // pool's queue counts against it.
    const auto deadline = deadline_after(receiver->clock->steady_now(), receiver->admission_wait);
    // Does not wait, so the calling thread is not held up; an empty permit tells run_call to do
    // the waiting on the pool.
    Permit permit = receiver->slots->try_take();
    if (permit && receiver->counters) receiver->counters->admission("immediate");
    // Shared with the job, so that a failed spawn can still be answered here after done has been
    // moved away.
    auto reply = std::make_shared<OnceReply>(std::move(done));
    auto job = [receiver, runtime, peer = std::move(*peer), permit = std::move(permit), deadline,
                source = std::move(source), reply]() mutable {
      run_call(std::move(receiver), std::move(runtime), std::move(peer), std::move(permit),
               deadline, std::move(source), std::move(reply));
    };
    auto spawned = runtime.spawn_blocking(std::move(job));
    if (!spawned) reply->complete(std::unexpected(plain(kInternal, spawned.error().message())));
  };
}

}  // namespace qel::node::rpc::data::dfs_replica
