#pragma once
// The error side of every REST handler: an Error turned into an HTTP status
// chosen by kind and the compact JSON body
// {"error":{"code":<decimal identity>,"kind":"...","message":"..."}}.
// Independent of the HTTP server: handlers copy the response value into
// their server's response.

#include <string>

#include "lib/error/error.h"
#include "lib/logging/logging.h"

namespace qel::error {

struct RestResponse {
  int status = 500;
  std::string content_type;
  std::string body;
};

class RestError {
 public:
  RestError(qel_error::Error error) : error_(std::move(error)) {}  // NOLINT: any Error converts

  const qel_error::Error& error() const { return error_; }

  // Logs "request failed" (when its level is enabled) through the correlated
  // logger, then builds the response.
  RestResponse into_response() &&;

 private:
  qel_error::Error error_;
};

// HTTP status of a kind.
int http_status(qel_error::ErrorKind kind);
// Level of the "request failed" record: debug for NotFound; warn for
// AlreadyExists, Aborted and PermissionDenied; error otherwise.
qel_logging::Level failure_log_level(qel_error::ErrorKind kind);
// The compact JSON body.
std::string rest_body(const qel_error::Error& error);

}  // namespace qel::error
