/*
 * Answers a peer's request to verify a stored chunk again. The handler authenticates the peer,
 * decodes the request, checks that there is a store and asks the gate for a permit, in that order,
 * then moves the verification to the blocking pool. There the result of open_verified becomes a
 * reply or an error status, the permit is given back and the call completes.
 */
#include "src/node/rpc/data/dfs_suspect.h"

#include <exception>
#include <optional>

#include "lib/protocol/meta/status.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "src/node/chunk/store.h"
#include "src/node/rpc/data/dfs_replica_wire.h"

namespace qel::node::rpc::data::dfs_suspect {

namespace pb = qel::node::data::v1;
using dfs_replica_wire::decode_request;
using dfs_replica_wire::encoded;

namespace {

constexpr int kInternal = 13;
constexpr int kUnavailable = 14;

// `invalid` carries meaning only when `reviewed` is true: (false, false) is a review the gate
// refused, (true, false) a copy that verified, (true, true) one that is missing or damaged.
Message answer(bool reviewed, bool invalid) {
  pb::DfsReviewSuspectChunkReply reply;
  reply.set_reviewed(reviewed);
  reply.set_copy_invalid(invalid);
  return encoded(reply.SerializeAsString());
}

}  // namespace

UnaryHandler review_suspect_chunk(std::shared_ptr<const SuspectReviews> reviews,
                                  qel::node::runtime::Handle runtime) {
  return [reviews = std::move(reviews), runtime](CallInfo info, Message request, ReplyDone done) {
    auto peer = reviews->authenticate(info);
    if (!peer) return done(std::unexpected(std::move(peer).error()));
    pb::DfsReviewSuspectChunkRequest message;
    if (auto decoded = decode_request(request, message); !decoded) {
      return done(std::unexpected(std::move(decoded).error()));
    }
    if (!reviews->store) {
      return done(
          std::unexpected(RpcStatus{kUnavailable, "DFS chunk store is not available", {}, {}}));
    }
    auto permit = reviews->gate->admit(message.chunk_id());
    if (!permit) return done(answer(false, false));
    // The permit lives in the task and ends with it; the task holds the
    // gate (through `reviews`) for at least as long.
    auto held =
        std::make_shared<std::optional<qel::node::fault::suspect::SuspectReviewGate::Permit>>(
            std::move(permit));
    // Shared because the job is moved away on spawning, yet the branch for a refused job still has
    // to complete the call.
    auto shared_done = std::make_shared<ReplyDone>(std::move(done));
    auto job = [reviews, held, chunk_id = message.chunk_id(), shared_done]() {
      std::expected<Message, RpcStatus> out;
      try {
        auto opened = reviews->store->open_verified(chunk_id);
        if (opened) {
          out = answer(true, false);
        } else if (opened.error().kind() == qel_error::ErrorKind::NotFound ||
                   opened.error().kind() == qel_error::ErrorKind::DataLoss) {
          out = answer(true, true);
        } else {
          // Other errors do not settle whether the copy is good, so they go out as a status and
          // not as a verdict.
          out = std::unexpected(qel_protocol::meta::error_status(std::move(opened).error()));
        }
      } catch (const std::exception& e) {
        out = std::unexpected(RpcStatus{kInternal, e.what(), {}, {}});
      }
      // Given back before the reply goes out, so a peer that asks again on receiving it does not
      // run into this review's permit.
      held->reset();  // the next review may start
      (*shared_done)(std::move(out));
    };
    auto spawned = runtime.spawn_blocking(std::move(job));
    if (!spawned) {
      // A job the pool refused will not run, so its permit and its reply are dealt with here.
      held->reset();
      (*shared_done)(std::unexpected(RpcStatus{kInternal, spawned.error().message(), {}, {}}));
    }
  };
}

}  // namespace qel::node::rpc::data::dfs_suspect
