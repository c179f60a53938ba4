#pragma once
// The node's client of the metadata server's OwnerRoots service: one unary
// call per operation over one channel, each bounded by the client's request
// timeout. Owner-root requests carry no trace context.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/error/error.h"
#include "lib/transport/tls_config.h"
#include "src/clock/clock.h"

namespace qel::meta::v1 {
class AcquireRootRequest;
class AcquireRootReply;
class AbortRootRequest;
class AbortRootReply;
class LookupRootRequest;
class LookupRootReply;
}  // namespace qel::meta::v1

namespace qel::node::rpc::meta::roots {

namespace v1 = qel::meta::v1;

struct Options {
  std::string endpoint;
  std::optional<qel_transport::grpc::security::TlsConfig> tls;
  std::chrono::nanoseconds request_timeout = std::chrono::milliseconds(5000);
};

class GrpcRootMeta {
 public:
  static qel_error::Result<std::shared_ptr<GrpcRootMeta>> connect(
      const Options& options, const qel::clock::Clock& clock = *qel::clock::system_clock());
  ~GrpcRootMeta();
  GrpcRootMeta(const GrpcRootMeta&) = delete;
  GrpcRootMeta& operator=(const GrpcRootMeta&) = delete;

  // An expired call: CLIENT_DEADLINE_EXCEEDED "Meta control request timed out".
  qel_error::Result<v1::LookupRootReply> lookup_root(const v1::LookupRootRequest& request);
  // A reply without `access`: CLIENT_PROTOCOL_VIOLATION
  // "Meta reply missing AcquireRoot.access".
  qel_error::Result<v1::AcquireRootReply> acquire_root(const v1::AcquireRootRequest& request);
  qel_error::Result<v1::AbortRootReply> abort_root(const v1::AbortRootRequest& request);

 private:
  struct Impl;
  explicit GrpcRootMeta(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::node::rpc::meta::roots
