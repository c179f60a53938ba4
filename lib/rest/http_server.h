#pragma once
// The REST listener both programs serve their routes on: bound at once (port
// 0 picks a free one), then served until stopped. One event thread accepts
// connections and reads every request in full, under one deadline for its
// head and body together, before a worker sees it; it also writes the
// answers. A client that sends slowly, or not at all, therefore holds only
// its socket and buffer, never a worker, and is cut off at its deadline.
// Each handler gets the path's captured groups, the body and the peer and
// answers a RestResponse; the router itself answers an unknown path with
// 404 and a known path with another method with 405 (with "Allow").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/rest/rest_error.h"

namespace qel::rest {

struct RestRequest {
  std::vector<std::string> matches;  // the pattern's groups, in order
  std::string body;
  std::string peer;  // "address:port" of the client
};

using RestHandler = std::function<qel::error::RestResponse(const RestRequest&)>;

struct HttpLimits {
  // From the moment a connection waits for a request (accepted, or its last
  // answer written) until the request's head and body are in; past it the
  // connection is answered 408 (or closed when nothing arrived) and closed.
  std::chrono::milliseconds request_deadline{10000};
  // Writing one answer; a client that does not read is closed after it.
  std::chrono::milliseconds write_deadline{10000};
  std::size_t max_head_bytes = 16384;  // request line and header fields
  std::size_t max_target_bytes = 4096;
  std::size_t max_body_bytes = 65536;
  // Open connections in all and from one address; more are answered 503
  // and closed at once.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_peer = 128;
  std::size_t workers = 8;
  // Complete requests waiting for a worker; more are answered 503.
  std::size_t max_queued = 256;
};

class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits = {}, std::shared_ptr<const qel::clock::Clock> clock = {});
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes, registered before `bind`; `pattern` is a regular expression of
  // the whole (percent-decoded) path.
  void get(const std::string& pattern, RestHandler handler);
  void post(const std::string& pattern, RestHandler handler);

  // Binds host:port; the operating-system error when it cannot.
  [[nodiscard]] qel_error::Status bind(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  // Serves on an event thread named `thread_name` and workers named after
  // it with their index, until `stop`; fails when a thread does not start.
  [[nodiscard]] qel_error::Status start(const std::string& thread_name);
  // Stops accepting, closes connections that have no request in progress,
  // lets the requests in progress finish (their answers are written under
  // the write deadline) and joins. Blocking; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::rest
