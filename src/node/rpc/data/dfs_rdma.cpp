/*
 * Builds the unary handlers of the service's RDMA methods for a node without an RDMA data plane.
 * The data methods authenticate, decode and then refuse, and replica confirmation is refused at
 * once. Negotiation takes a read slot and moves to the blocking pool, where check_authority
 * derives a session epoch from the put or read authority in the request; the reply then names
 * handshake version 1 and no session. Closing hands the peer, its epoch and the session id to the
 * close_session hook. The handlers that need RdmaMethods keep it alive through a shared pointer.
 */
#include "src/node/rpc/data/dfs_rdma.h"

#include <exception>

#include "lib/protocol/meta/status.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "src/node/rpc/data/dfs_replica_wire.h"

namespace qel::node::rpc::data::dfs_rdma {

namespace pb = qel::node::data::v1;
using dfs_replica_wire::decode_request;
using dfs_replica_wire::encoded;

namespace {

constexpr int kPermissionDenied = 7;
constexpr int kResourceExhausted = 8;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;

RpcStatus plain(int code, std::string message) {
  return RpcStatus{code, std::move(message), {}, {}};
}

// Shared by negotiation and closing, so that both refuse an empty peer name or a zero epoch in the
// same words.
RpcStatus incomplete() {
  return plain(kPermissionDenied, "RDMA peer identity/epoch is incomplete");
}

// Authenticates, decodes the request into a message that is then dropped,
// and refuses: the data methods never run without an RDMA data plane.
template <class Request>
UnaryHandler never_compiled(std::shared_ptr<const RdmaMethods> methods) {
  // The order decides which refusal a caller sees: failed authentication comes before a malformed
  // request, and that before UNIMPLEMENTED.
  return [methods = std::move(methods)](CallInfo info, Message request, ReplyDone done) {
    auto peer = methods->authenticate(info);
    if (!peer) return done(std::unexpected(std::move(peer).error()));
    Request message;
    if (auto decoded = decode_request(request, message); !decoded) {
      return done(std::unexpected(std::move(decoded).error()));
    }
    done(std::unexpected(plain(kUnimplemented, "DFS RDMA is not compiled")));
  };
}

// The session epoch of an authority, or its refusal; on the blocking pool.
std::expected<std::uint64_t, RpcStatus> check_authority(
    const RdmaMethods& m, const std::string& peer, const pb::DfsNegotiateRdmaRequest& request) {
  // The caller has already refused a request without an authority, so whatever is not put_replica
  // is handled as read_ranges further down.
  if (request.has_put_replica()) {
    // decode_header takes wire bytes, so the parsed submessage is serialised again to go through
    // that decoder.
    const std::string bytes = request.put_replica().SerializeAsString();
    auto header = dfs_replica_wire::decode_header(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!header) return std::unexpected(std::move(header).error());
    auto write = m.replica_authorizer->authorize(peer, *header);
    if (!write) return std::unexpected(qel_protocol::meta::error_status(std::move(write).error()));
    if (auto shape = write->op.validate_shape(); !shape) {
      return std::unexpected(qel_protocol::meta::error_status(std::move(shape).error()));
    }
    // The member that sends to this position: the initiator at 0.
    const auto& op = write->op;
    // The epoch wanted is that of the previous member in the chain: target_index 0 gives the
    // initiator, target_index 2 gives ordered_targets[1]. at() throws on an index beyond the list,
    // which the negotiation job turns into an INTERNAL reply.
    if (op.target_index == 0) return op.initiator_node_epoch;
    return op.ordered_targets.at(op.target_index - 1).node_epoch;
  }
  // An unset hook denies the read with a coded error instead of letting it pass unchecked.
  if (!m.read_authority) {
    return std::unexpected(qel_protocol::meta::error_status(
        qel_error::Error::coded(qel_error::code::NODE_TRANSFER_UNSUPPORTED,
                                "DFS read grant authority is not wired; peer reads are denied")));
  }
  // Held by a shared pointer so that the slice owns the bytes its span points to.
  auto bytes = std::make_shared<std::string>(request.read_ranges().SerializeAsString());
  const Slice slice{
      bytes, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size())};
  auto epoch = m.read_authority(peer, slice);
  if (!epoch) return std::unexpected(qel_protocol::meta::error_status(std::move(epoch).error()));
  return *epoch;
}

}  // namespace

UnaryHandler confirm_replica() {
  return [](CallInfo, Message, ReplyDone done) {
    done(std::unexpected(
        plain(kUnimplemented,
              "DFS replica confirmation is not implemented; no durable acknowledgement exists")));
  };
}

UnaryHandler read_ranges_rdma(std::shared_ptr<const RdmaMethods> methods) {
  return never_compiled<pb::DfsReadRangesRdmaRequest>(std::move(methods));
}

UnaryHandler put_replica_rdma(std::shared_ptr<const RdmaMethods> methods) {
  return never_compiled<pb::DfsPutReplicaRdmaRequest>(std::move(methods));
}

UnaryHandler negotiate_rdma(std::shared_ptr<const RdmaMethods> methods,
                            qel::node::runtime::Handle runtime) {
  return [methods = std::move(methods), runtime](CallInfo info, Message request, ReplyDone done) {
    auto peer = methods->authenticate(info);
    if (!peer) return done(std::unexpected(std::move(peer).error()));
    auto message = std::make_shared<pb::DfsNegotiateRdmaRequest>();
    if (auto decoded = decode_request(request, *message); !decoded) {
      return done(std::unexpected(std::move(decoded).error()));
    }
    // The permit is copied into the job, so it lives as long as the authority check and not just
    // as long as this handler. With no slot free the caller is refused at once instead of queued.
    auto permit = methods->take_read_slot();
    if (!permit)
      return done(std::unexpected(plain(kResourceExhausted, "DFS RDMA authority slots are full")));
    if (message->authority_case() == pb::DfsNegotiateRdmaRequest::AUTHORITY_NOT_SET) {
      return done(
          std::unexpected(plain(kPermissionDenied, "DFS RDMA negotiation authority is absent")));
    }
    // Shared because either the job or the failed spawn at the end has to answer; `done` itself is
    // moved from after this line.
    auto shared_done = std::make_shared<ReplyDone>(std::move(done));
    auto job = [methods, peer = std::move(*peer), message, permit, shared_done]() mutable {
      std::expected<std::uint64_t, RpcStatus> epoch;
      // An exception must not leave the job, or the caller would get no reply.
      try {
        epoch = check_authority(*methods, peer, *message);
      } catch (const std::exception& e) {
        epoch = std::unexpected(plain(kInternal, e.what()));
      }
      if (!epoch) return (*shared_done)(std::unexpected(std::move(epoch).error()));
      // Comes after the authority check because the epoch is its result; a zero epoch is refused
      // even when the authority was accepted.
      if (peer.empty() || *epoch == 0) return (*shared_done)(std::unexpected(incomplete()));
      // Looked at last, so a request with handshake version 2 and a refused grant gets the grant's
      // refusal, not the version error.
      if (message->handshake_version() != 1) {
        return (*shared_done)(std::unexpected(qel_protocol::meta::error_status(qel_error::Error(
            qel_error::code::NODE_RDMA_HANDSHAKE_VERSION, qel_error::ErrorKind::FailedPrecondition,
            "unsupported RDMA handshake version"))));
      }
      // Without an RDMA data plane every negotiation gets the same reply,
      // with or without a configured device: no session, version 1.
      pb::DfsNegotiateRdmaReply reply;
      reply.set_handshake_version(1);
      (*shared_done)(encoded(reply.SerializeAsString()));
    };
    auto spawned = runtime.spawn_blocking(std::move(job));
    // When the pool does not take the job, this is the one place left that can answer the call.
    if (!spawned) (*shared_done)(std::unexpected(plain(kInternal, spawned.error().message())));
  };
}

UnaryHandler close_rdma(std::shared_ptr<const RdmaMethods> methods) {
  return [methods = std::move(methods)](CallInfo info, Message request, ReplyDone done) {
    auto peer = methods->authenticate(info);
    if (!peer) return done(std::unexpected(std::move(peer).error()));
    pb::DfsCloseRdmaRequest message;
    if (auto decoded = decode_request(request, message); !decoded) {
      return done(std::unexpected(std::move(decoded).error()));
    }
    if (peer->empty() || message.peer_node_epoch() == 0) return done(std::unexpected(incomplete()));
    // The hook returns a value only to refuse. When it is unset, a request with a peer and a
    // nonzero epoch gets the empty success reply, whatever its session id.
    if (methods->close_session) {
      if (auto refused =
              methods->close_session(*peer, message.peer_node_epoch(), message.session_id())) {
        return done(std::unexpected(std::move(*refused)));
      }
    }
    done(encoded(pb::DfsCloseRdmaReply().SerializeAsString()));
  };
}

}  // namespace qel::node::rpc::data::dfs_rdma
