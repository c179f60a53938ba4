#pragma once
// The metadata server's REST endpoint: read-only GET routes for readiness,
// ping, store statistics, owner-root serving state and metrics, served as
// plain HTTP. It is unauthenticated by design and belongs on loopback or a
// management network (the listener defaults to loopback).
//
// The HTTP server runs its own threads; each handler reaches the runtime
// through a bridge under a deadline and never runs on a runtime thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/error/error.h"
#include "lib/rest/rest_error.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::server {
class Meta;
}

namespace qel::meta::rest {

using qel::error::RestResponse;

inline constexpr std::chrono::milliseconds kHealthProbeLimit{2000};

// The route handlers. Each runs on an HTTP thread and reaches the store on
// `runtime` through the bridge, under a deadline; `root_id` is the decoded
// path parameter.
RestResponse health(const std::shared_ptr<const server::Meta>& meta,
                    const qel::runtime::Executor& runtime);
RestResponse ping(const server::Meta& meta);
RestResponse store_statistics(const std::shared_ptr<const server::Meta>& meta,
                              const qel::runtime::Executor& runtime);
RestResponse root_location(const std::shared_ptr<const server::Meta>& meta,
                           const qel::runtime::Executor& runtime, const std::string& root_id);
RestResponse metrics(const server::Meta& meta);

// The REST listener: bound at creation, served by `start` until `stop`.
class RestServer {
 public:
  // Binds host:port (port 0 picks one); an operating-system error when the
  // address cannot be bound.
  static qel_error::Result<std::unique_ptr<RestServer>> bind(
      const std::string& host, std::uint16_t port, std::shared_ptr<const server::Meta> meta,
      qel::runtime::Executor runtime);
  ~RestServer();

  std::uint16_t port() const;
  // Serves on its own threads until `stop`; fails when no thread starts.
  [[nodiscard]] qel_error::Status start();
  // Stops accepting, lets requests in progress finish and joins.
  void stop();

  struct Impl;

 private:
  explicit RestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::meta::rest
