#pragma once
// The node's one client of the metadata server's DfsMeta service, shared by
// the DFS ports over one HTTP/2 channel. Every operation is synchronous: it
// may be called only from a thread that does not drive the node's runtime
// (a FUSE worker, a blocking-pool thread) and is bounded by the client's
// request timeout, shortened to the thread's call deadline.
//
// Calls carry no grpc-timeout header: the client's own timer bounds them and
// cancels the call when it fires. Replies are decoded by the strict codec.

#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/transport/tls_config.h"
#include "src/clock/clock.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qel::meta::v1 {
class DfsLookupRequest;
class DfsLookupReply;
class DfsMkdirRequest;
class DfsMkdirReply;
class GetDfsInodeRequest;
class GetDfsInodeReply;
class DfsReadDirRequest;
class DfsReadDirReply;
class DfsUnlinkRequest;
class DfsUnlinkReply;
class DfsRmdirRequest;
class DfsRmdirReply;
class DfsRenameRequest;
class DfsRenameReply;
}  // namespace qel::meta::v1

namespace qel::node::rpc::meta::dfs {

namespace v1 = qel::meta::v1;

struct Options {
  std::string endpoint;  // "https://host:port", "unix:/path", ...
  std::optional<qel_transport::grpc::security::TlsConfig> tls;
  std::chrono::nanoseconds request_timeout = std::chrono::milliseconds(5000);
};

class GrpcDfsMeta {
 public:
  // Builds the security layer and the channel (connected lazily).
  static qel_error::Result<std::shared_ptr<GrpcDfsMeta>> connect(
      const Options& options, const qel::clock::Clock& clock = *qel::clock::system_clock());
  ~GrpcDfsMeta();
  GrpcDfsMeta(const GrpcDfsMeta&) = delete;
  GrpcDfsMeta& operator=(const GrpcDfsMeta&) = delete;

  qel_error::Result<v1::DfsLookupReply> lookup(const v1::DfsLookupRequest& request);
  qel_error::Result<v1::DfsMkdirReply> mkdir(const v1::DfsMkdirRequest& request);
  qel_error::Result<v1::GetDfsInodeReply> get_inode(const v1::GetDfsInodeRequest& request);
  qel_error::Result<v1::DfsReadDirReply> read_dir_page(const v1::DfsReadDirRequest& request);
  qel_error::Result<v1::DfsUnlinkReply> unlink(const v1::DfsUnlinkRequest& request);
  qel_error::Result<v1::DfsRmdirReply> rmdir(const v1::DfsRmdirRequest& request);
  qel_error::Result<v1::DfsRenameReply> rename(const v1::DfsRenameRequest& request);

  // The blocking call runner: sends `request` to `method` (a full path such
  // as "/qel.meta.v1.DfsMeta/Lookup") and decodes the reply into `reply`.
  // Refused with CLIENT_WORKER_FAILED on a thread that drives the runtime;
  // an expired limit gives CLIENT_DEADLINE_EXCEEDED "DFS Meta request timed
  // out" and cancels the call (the server may or may not have run it).
  qel_error::Status run(std::string_view method, const google::protobuf::Message& request,
                        google::protobuf::Message* reply,
                        std::source_location where = std::source_location::current());

 private:
  struct Impl;
  explicit GrpcDfsMeta(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::node::rpc::meta::dfs
