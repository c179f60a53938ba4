#include "src/node/rpc/meta/call/unary.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/grpc/error_status.h"
#include "lib/protocol/meta/codec.h"
#include "lib/tracing/grpc_context.h"

namespace qel::node::rpc::meta::call {

namespace {

// Where gRPC's completion leaves the call's status. The completion owns a
// reference, so it signals after releasing the lock: a waiter woken while
// the completion still held it would block on the lock at once and be
// woken a second time.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<::grpc::Status> status;
};

// The call's own state, on the caller's stack.
struct CallState {
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer reply;
};

qel_error::Error status_error(const ::grpc::Status& status, std::string_view timeout_message) {
  if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED &&
      status.error_details().empty())
    return qel_error::Error::coded(qel_error::code::CLIENT_DEADLINE_EXCEEDED,
                                   std::string(timeout_message));
  return qel_transport::grpc::error_status::status_to_error(status);
}

}  // namespace

qel_error::Status unary(const std::shared_ptr<::grpc::Channel>& channel, std::string_view method,
                        const google::protobuf::Message& request, google::protobuf::Message* reply,
                        const UnaryOptions& options) {
  // No time left: nothing is sent. A call sent with a zero wait could still
  // reach the server and change state, and its reply could even arrive
  // before the wait looks.
  if (options.limit <= std::chrono::nanoseconds::zero()) {
    return qel_error::fail(qel_error::code::CLIENT_DEADLINE_EXCEEDED,
                           std::string(options.timeout_message));
  }
  auto encoded = qel_protocol::meta::codec::encode(request);
  if (!encoded) return qel_error::fail(qel_error::code::CLIENT_REMOTE_STATUS, encoded.error());
  // The caller owns the call's state and destroys it only after gRPC has
  // run the completion: a context released from inside gRPC's own callback
  // (the last owner being the callback) trips gRPC's reference counts.
  CallState call;
  CallState* state = &call;
  ::grpc::Slice slice(encoded->data(), encoded->size());
  state->request = ::grpc::ByteBuffer(&slice, 1);
  if (options.trace_context) qel_tracing::grpc::inject_current_context(state->context);
  ::grpc::GenericStub stub(channel);
  auto outcome = std::make_shared<Outcome>();
  stub.UnaryCall(&state->context, std::string(method), ::grpc::StubOptions(), &state->request,
                 &state->reply, [outcome](::grpc::Status s) {
                   {
                     std::lock_guard lock(outcome->mu);
                     outcome->status = std::move(s);
                   }
                   outcome->cv.notify_one();
                 });
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_for(lock, options.limit, [&] { return outcome->status.has_value(); })) {
    // Cancelled calls complete promptly; the state must outlive that.
    lock.unlock();
    state->context.TryCancel();
    lock.lock();
    outcome->cv.wait(lock, [&] { return outcome->status.has_value(); });
    return qel_error::fail(qel_error::code::CLIENT_DEADLINE_EXCEEDED,
                           std::string(options.timeout_message));
  }
  if (!outcome->status->ok())
    return std::unexpected(status_error(*outcome->status, options.timeout_message));
  std::vector<::grpc::Slice> slices;
  if (auto dumped = state->reply.Dump(&slices); !dumped.ok())
    return std::unexpected(status_error(dumped, options.timeout_message));
  std::string payload;
  for (const auto& s : slices) payload.append(reinterpret_cast<const char*>(s.begin()), s.size());
  if (auto decoded = qel_protocol::meta::codec::decode(payload, reply); !decoded) {
    return std::unexpected(status_error(
        ::grpc::Status(::grpc::StatusCode::INTERNAL, decoded.error()), options.timeout_message));
  }
  return {};
}

}  // namespace qel::node::rpc::meta::call
