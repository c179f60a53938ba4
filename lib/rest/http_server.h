#pragma once
// The REST listener both programs serve their routes on: bound at once (port
// 0 picks a free one), then served on its own thread until stopped. Each
// handler gets the path's captured groups and the request body and answers
// a RestResponse; the router answers 404 and 405 itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/rest/rest_error.h"

namespace qel::rest {

struct RestRequest {
  std::vector<std::string> matches;  // the pattern's groups, in order
  std::string body;
};

using RestHandler = std::function<qel::error::RestResponse(const RestRequest&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes, registered before `bind`; `pattern` is a regular expression of
  // the whole path.
  void get(const std::string& pattern, RestHandler handler);
  void post(const std::string& pattern, RestHandler handler);

  // Binds host:port; the operating-system error when it cannot.
  [[nodiscard]] qel_error::Status bind(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  // Serves on a thread named `thread_name` until `stop`; fails when no
  // thread starts.
  [[nodiscard]] qel_error::Status start(const std::string& thread_name);
  // Stops accepting, lets open requests finish and joins. Blocking;
  // idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::rest
