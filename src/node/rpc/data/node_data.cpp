/*
 * Serves reads and writes of named storage at an offset. node_data_methods decodes each request on
 * the calling thread, copies it into a plain DataRead or DataWrite and hands the work to the
 * blocking pool, where NodeDataService checks the request before it touches the storage. Only
 * inline transfers succeed: RDMA requests go through their checks and are then refused as
 * unsupported. validate_read_session checks a session's owner and state, and read calls it for
 * RDMA requests.
 */
#include "src/node/rpc/data/node_data.h"

#include <limits>

#include "lib/protocol/meta/status.h"
#include "lib/protocol/node_data/methods.h"
#include "lib/tracing/tracer.h"
#include "qel/node/data/v1/node_data.pb.h"
#include "src/node/rpc/data/proto_glue.h"

namespace qel::node::rpc::data {

namespace {

namespace code = qel_error::code;
namespace data_pb = qel::node::data::v1;
using qel_error::Error;

constexpr std::string_view kTarget = "qel::node::rpc::data";

// Returns only the error half, so functions with different result types can return it as it is.
std::unexpected<RpcStatus> refuse(qel_error::ErrorCode c, std::string message) {
  return std::unexpected(qel_protocol::meta::error_status(Error::coded(c, std::move(message))));
}

std::unexpected<RpcStatus> storage_refusal(qel_error::Error e) {
  return std::unexpected(qel_protocol::meta::error_status(std::move(e)));
}

}  // namespace

// The checks run from existence through ownership to state, and the session is touched only after
// all of them pass, so a refused request does not count as use of the session.
std::expected<void, RpcStatus> validate_read_session(
    const qel::node::rpc::control::RdmaSessionRegistry& registry, std::uint64_t session_id,
    const std::optional<qel::node::rpc::control::PeerSessionIdentity>& caller) {
  auto session = registry.lookup(session_id);
  if (!session) return std::unexpected(qel_protocol::meta::error_status(session.error()));
  // Ownership comes before state, so another peer is not told whether the session is poisoned or
  // ready. A caller of nullopt does not match a session that has an identity.
  if ((*session)->identity() != caller) {
    // 7 is the gRPC status PERMISSION_DENIED.
    return std::unexpected(
        RpcStatus{7, "RDMA session belongs to another peer or transport scope", {}, {}});
  }
  // Tested before readiness, so a session that is both poisoned and not ready is reported as
  // poisoned.
  if ((*session)->poisoned())
    return refuse(code::NODE_RDMA_SESSION_POISONED, "RDMA session poisoned");
  if (!(*session)->ready()) return refuse(code::NODE_RDMA_NOT_READY, "RDMA session is not ready");
  (*session)->touch(registry.clock()->steady_now());
  return {};
}

std::expected<std::uint32_t, RpcStatus> NodeDataService::write(const DataWrite& request) const {
  auto span = qel_tracing::start_span("node.data.write", kTarget);
  switch (request.transfer) {
    case kTransferRdma:
      // The shape of the request is checked although RDMA is refused anyway, so a malformed one
      // gets the invalid code and not the unsupported one.
      if (request.length > kProbeTransferLimit) {
        return refuse(code::NODE_TRANSFER_INVALID, "transfer exceeds 1MiB");
      }
      if (!request.data.empty()) {
        return refuse(code::NODE_TRANSFER_INVALID, "RDMA write must not include inline data");
      }
      return refuse(code::NODE_TRANSFER_UNSUPPORTED, "RDMA feature is not enabled");
    case kTransferInline: {
      // A length of 0 means that none was given. With 5 bytes of data, lengths 0 and 5 pass and 4
      // is refused.
      if (request.length != 0 && request.length != request.data.size()) {
        return refuse(code::NODE_TRANSFER_INVALID, "inline length/data mismatch");
      }
      // Measures the data itself, because the length may be 0 here.
      if (request.data.size() > kProbeTransferLimit) {
        return refuse(code::NODE_TRANSFER_INVALID, "transfer exceeds 1MiB");
      }
      auto written = storage_->write(request.name, request.offset, request.data);
      if (!written) return storage_refusal(written.error());
      return static_cast<std::uint32_t>(*written);
    }
    case kTransferUnset:
      return refuse(code::NODE_TRANSFER_INVALID, "transfer is required");
    default:
      return refuse(code::NODE_TRANSFER_INVALID, "unknown transfer mode");
  }
}

std::expected<std::vector<std::uint8_t>, RpcStatus> NodeDataService::read(
    const DataRead& request) const {
  auto span = qel_tracing::start_span("node.data.read", kTarget);
  // Comes before the transfer checks, so a read that is too long and also lacks a transfer mode is
  // refused for its length.
  if (request.length > kProbeTransferLimit) {
    return refuse(code::NODE_TRANSFER_INVALID, "transfer exceeds 1MiB");
  }
  if (request.transfer == kTransferUnset) {
    return refuse(code::NODE_TRANSFER_INVALID, "transfer is required");
  }
  if (request.transfer != kTransferInline && request.transfer != kTransferRdma) {
    return refuse(code::NODE_TRANSFER_INVALID, "unknown transfer mode");
  }
  if (request.transfer == kTransferRdma) {
    // No caller identity reaches this method, so nullopt is passed, and a session bound to a peer
    // is refused.
    if (auto valid = validate_read_session(registry_, request.session_id, std::nullopt); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // Runs for RDMA reads too, ahead of their refusal below, so a storage error is reported in
  // preference to the unsupported transfer.
  auto bytes = storage_->read(request.name, request.offset, request.length);
  if (!bytes) return storage_refusal(bytes.error());
  // Lets the read handler below cast the size to 32 bits for the reply's length without losing
  // bits.
  if (bytes->size() > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(code::NODE_TRANSFER_INTERNAL, "read length exceeds u32");
  }
  if (request.transfer == kTransferRdma) {
    return refuse(code::NODE_TRANSFER_UNSUPPORTED, "RDMA feature is not enabled");
  }
  // Moves the buffer into the result; returning the dereferenced value plainly would copy it.
  return std::move(*bytes);
}

namespace {

// Runs `work` on the blocking pool and completes `done` with its reply; a
// pool that takes no work fails the call as a failed storage task.
template <class Work>
void on_blocking_pool(const qel::node::runtime::Handle& runtime, ReplyDone done, Work work) {
  // Both the job and the refusal branch need the callback, and the job has been moved away by the
  // time a refusal is known. Only one of them uses it: a refused job does not run.
  auto shared = std::make_shared<ReplyDone>(std::move(done));
  auto job = [shared, work = std::move(work)]() mutable { (*shared)(work()); };
  if (auto spawned = runtime.spawn_blocking(std::move(job)); !spawned) {
    (*shared)(refuse(code::NODE_STORAGE_TASK_FAILED, spawned.error().message()));
  }
}

}  // namespace

// Both handlers share the service and keep a copy of the runtime handle. Malformed requests are
// answered at once, without taking a place in the blocking pool.
std::vector<Method> node_data_methods(std::shared_ptr<const NodeDataService> service,
                                      qel::node::runtime::Handle runtime) {
  std::vector<Method> methods;
  methods.push_back(
      {std::string(qel_protocol::node_data::MethodOf<data_pb::DataReadRequest>::path),
       UnaryHandler([service, runtime](CallInfo, Message request, ReplyDone done) {
         data_pb::DataReadRequest decoded;
         if (auto bad = decode_request(request, decoded)) return done(std::unexpected(*bad));
         // The fields are copied out because the decoded message ends with the handler, while the
         // job may run later.
         DataRead read{decoded.session_id(), decoded.transfer(), decoded.name(), decoded.offset(),
                       decoded.length()};
         on_blocking_pool(runtime, std::move(done),
                          [service, read = std::move(read)]() -> std::expected<Message, RpcStatus> {
                            auto bytes = service->read(read);
                            if (!bytes) return std::unexpected(bytes.error());
                            data_pb::DataReadReply reply;
                            reply.set_data(bytes->data(), bytes->size());
                            reply.set_length(static_cast<std::uint32_t>(bytes->size()));
                            return encode_reply(reply);
                          });
       })});
  // Refers to the entry appended last, so it has to stay directly after its push_back.
  methods.back().check_further = further_as<data_pb::DataReadRequest>();
  methods.push_back(
      {std::string(qel_protocol::node_data::MethodOf<data_pb::DataWriteRequest>::path),
       UnaryHandler([service, runtime](CallInfo, Message request, ReplyDone done) {
         data_pb::DataWriteRequest decoded;
         if (auto bad = decode_request(request, decoded)) return done(std::unexpected(*bad));
         // The payload is copied into a vector that the job owns. The length travels as sent, so
         // that write can compare it with the data's real size.
         DataWrite write{decoded.session_id(),
                         decoded.transfer(),
                         decoded.name(),
                         decoded.offset(),
                         std::vector<std::uint8_t>(decoded.data().begin(), decoded.data().end()),
                         decoded.length()};
         on_blocking_pool(
             runtime, std::move(done),
             [service, write = std::move(write)]() -> std::expected<Message, RpcStatus> {
               auto written = service->write(write);
               if (!written) return std::unexpected(written.error());
               data_pb::DataWriteReply reply;
               // Reports the count that the storage returned, not the size that was asked for.
               reply.set_written(*written);
               return encode_reply(reply);
             });
       })});
  methods.back().check_further = further_as<data_pb::DataWriteRequest>();
  return methods;
}

}  // namespace qel::node::rpc::data
