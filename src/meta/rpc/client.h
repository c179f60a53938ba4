#pragma once
// The node's half of qel.meta.v1: a blocking client of the Meta, OwnerRoots
// and DfsMeta services over one gRPC channel. Requests go out as encoded;
// replies are decoded by the strict codec, so a malformed reply is a
// protocol violation rather than a silently defaulted value.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/error/error.h"
#include "lib/protocol/meta/envelope.h"
#include "lib/protocol/meta/method_tables.h"
#include "qel/meta/v1/dfs.pb.h"
#include "qel/meta/v1/meta.pb.h"
#include "qel/meta/v1/owner_roots.pb.h"

namespace grpc {
class Channel;
class Status;
}  // namespace grpc

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qel_protocol::meta::client {

struct CallOptions {
  // Deadline of the call, measured from its start; every remote call has one.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  Metadata metadata;
};

class MetaClient {
 public:
  explicit MetaClient(std::shared_ptr<grpc::Channel> channel);
  ~MetaClient();

#define QEL_DECLARE_CALL(Method, op, Req, Rep)                                \
  qel_error::Result<qel::meta::v1::Rep> op(const qel::meta::v1::Req& request, \
                                           const CallOptions& options = CallOptions{});
  QEL_META_METHODS(QEL_DECLARE_CALL)
  QEL_OWNER_ROOTS_UNARY_METHODS(QEL_DECLARE_CALL)
  QEL_DFS_META_METHODS(QEL_DECLARE_CALL)
#undef QEL_DECLARE_CALL

  // Reads the command stream until it ends (Ok) or fails (its error).
  // `on_command` returns false to stop reading; the call is then cancelled
  // and the result is Ok.
  qel_error::Status watch_root_commands(
      const qel::meta::v1::WatchRootCommandsRequest& request,
      const std::function<bool(qel::meta::v1::RootCommand)>& on_command,
      const CallOptions& options = CallOptions{});

  // One unary call on `path` with an already built request.
  qel_error::Status call(const char* path, const google::protobuf::Message& request,
                         google::protobuf::Message* reply, const CallOptions& options);

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// The error a failed call reports (the error-status conversion of the
// process foundation): the qel.error.v1.ErrorDetail carried in the status
// details, or CLIENT_REMOTE_STATUS for a status without details.
qel_error::Error error_from_status(int code, const std::string& message,
                                   const std::string& details);

}  // namespace qel_protocol::meta::client
