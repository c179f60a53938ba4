/*
 * Sends requests as raw byte buffers over the channel and runs the codec on both sides itself, so
 * gRPC never parses a message. The unary methods are generated by macro and share `call`, which
 * encodes, sets deadline and metadata, blocks for the answer and checks the status before it
 * decodes the reply. The command watch uses the same helpers but decodes item by item and runs the
 * callback on the calling thread.
 */
#include "src/meta/rpc/client.h"

#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <string>
#include <vector>

#include "lib/error/grpc/error_status.h"
#include "lib/protocol/meta/codec.h"

namespace qel_protocol::meta::client {
namespace {

namespace v1 = qel::meta::v1;
using qel_error::Error;

// Joins the slices of a received buffer, since the decoder takes one contiguous string. An invalid
// buffer or a failed dump gives an empty string, which is then left to the decoder.
std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A request that cannot be encoded fails here as an invalid argument, before anything is sent.
qel_error::Result<grpc::ByteBuffer> encode_request(const google::protobuf::Message& request) {
  auto bytes = codec::encode(request);
  if (!bytes) {
    return qel_error::fail(qel_error::code::CLIENT_ARGUMENT_INVALID,
                           "Error encoding: " + bytes.error());
  }
  grpc::Slice slice(std::move(*bytes));
  return grpc::ByteBuffer(&slice, 1);
}

// Must run before the call starts, because gRPC takes the deadline and the metadata from the
// context at that point. A context serves one call, so each caller makes its own.
void prepare(grpc::ClientContext* ctx, const CallOptions& options) {
  // A relative deadline: gRPC anchors it on its own clock when the call starts.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options.timeout).count();
  // The default timeout of 30 seconds becomes 30,000,000,000 ns.
  ctx->set_deadline(gpr_time_from_nanos(ns, GPR_TIMESPAN));
  for (const auto& [k, v] : options.metadata) ctx->AddMetadata(k, v);
}

Error from(const grpc::Status& status) {
  return error_from_status(static_cast<int>(status.error_code()), status.error_message(),
                           status.error_details());
}

}  // namespace

Error error_from_status(int code, const std::string& message, const std::string& details) {
  return qel_transport::grpc::error_status::status_to_error(
      grpc::Status(static_cast<grpc::StatusCode>(code), message, details));
}

MetaClient::MetaClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
MetaClient::~MetaClient() = default;

qel_error::Status MetaClient::call(const char* path, const google::protobuf::Message& request,
                                   google::protobuf::Message* reply, const CallOptions& options) {
  grpc::ByteBuffer out = QEL_TRY(encode_request(request));
  grpc::ByteBuffer in;
  grpc::ClientContext ctx;
  prepare(&ctx, options);
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel_.get(), grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::NORMAL_RPC), &ctx,
      out, &in);
  // The reply buffer means nothing unless the status is ok, so the remote error is returned before
  // any decoding.
  if (!status.ok()) return std::unexpected(from(status));
  if (auto decoded = codec::decode(flatten(in), reply); !decoded) {
    return qel_error::fail(qel_error::code::CLIENT_PROTOCOL_VIOLATION, decoded.error());
  }
  return {};
}

// The names are turned into text to build the path: Service DfsMeta with Method Foo calls
// "/qel.meta.v1.DfsMeta/Foo". A failed `call` returns its error, so a partly filled reply never
// gets out.
#define QEL_DEFINE_CALL(Service, Method, op, Req, Rep)                                            \
  qel_error::Result<v1::Rep> MetaClient::op(const v1::Req& request, const CallOptions& options) { \
    v1::Rep reply;                                                                                \
    QEL_CHECK(call("/qel.meta.v1." #Service "/" #Method, request, &reply, options));              \
    return reply;                                                                                 \
  }
// The method tables pass four arguments and do not name their service; these wrappers add it.
// Pairing a table with the wrong wrapper would still compile but would call the wrong path.
#define QEL_META_CALL(Method, op, Req, Rep) QEL_DEFINE_CALL(Meta, Method, op, Req, Rep)
#define QEL_OWNER_ROOTS_CALL(Method, op, Req, Rep) QEL_DEFINE_CALL(OwnerRoots, Method, op, Req, Rep)
#define QEL_DFS_META_CALL(Method, op, Req, Rep) QEL_DEFINE_CALL(DfsMeta, Method, op, Req, Rep)
QEL_META_METHODS(QEL_META_CALL)
QEL_OWNER_ROOTS_UNARY_METHODS(QEL_OWNER_ROOTS_CALL)
QEL_DFS_META_METHODS(QEL_DFS_META_CALL)
#undef QEL_META_CALL
#undef QEL_OWNER_ROOTS_CALL
#undef QEL_DFS_META_CALL
#undef QEL_DEFINE_CALL

qel_error::Status MetaClient::watch_root_commands(
    const v1::WatchRootCommandsRequest& request,
    const std::function<bool(v1::RootCommand)>& on_command, const CallOptions& options) {
  grpc::ByteBuffer out = QEL_TRY(encode_request(request));
  grpc::ClientContext ctx;
  prepare(&ctx, options);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          channel_.get(),
          grpc::internal::RpcMethod("/qel.meta.v1.OwnerRoots/WatchRootCommands",
                                    grpc::internal::RpcMethod::SERVER_STREAMING),
          &ctx, out));
  grpc::ByteBuffer item;
  // Kept aside so that the stream can be cancelled and finished before the error is returned.
  std::optional<Error> violation;
  bool stopped = false;
  // `Read` returns false both at a normal end and on failure; only `Finish` below tells them
  // apart.
  while (reader->Read(&item)) {
    v1::RootCommand command;
    if (auto decoded = codec::decode(flatten(item), &command); !decoded) {
      violation = Error::coded(qel_error::code::CLIENT_PROTOCOL_VIOLATION, decoded.error());
      break;
    }
    if (!on_command(std::move(command))) {
      stopped = true;
      break;
    }
  }
  if (violation || stopped) {
    // Leaving early, the client must cancel first, or `Finish` could wait for a server that keeps
    // the stream open. The status that follows stems from our own cancel, so it is dropped: a
    // violation returns its own error, a stop by the callback returns Ok.
    ctx.TryCancel();
    reader->Finish();
    if (violation) return std::unexpected(std::move(*violation));
    return {};
  }
  grpc::Status status = reader->Finish();
  if (!status.ok()) return std::unexpected(from(status));
  return {};
}

}  // namespace qel_protocol::meta::client
