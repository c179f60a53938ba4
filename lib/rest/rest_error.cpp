/*
 * Turns an Error into an HTTP answer, with the error's kind deciding both the status and the level
 * of the log record. RestError::into_response joins the pieces: it looks up status and level, logs
 * when that level is enabled, and returns the status with the JSON from rest_body. The other
 * functions keep no state and can be called on their own.
 */
#include "lib/rest/rest_error.h"

#include "lib/logging/json_writer.h"

namespace qel::error {

using qel_error::ErrorKind;

int http_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unknown:
    case ErrorKind::Internal:
    case ErrorKind::DataLoss:
      return 500;
    case ErrorKind::Cancelled:
      return 408;
    case ErrorKind::OutOfRange:
    case ErrorKind::InvalidArgument:
      return 400;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::AlreadyExists:
    case ErrorKind::Aborted:
      return 409;
    case ErrorKind::PermissionDenied:
      return 403;
    case ErrorKind::ResourceExhausted:
      return 429;
    case ErrorKind::FailedPrecondition:
      return 412;
    case ErrorKind::Unimplemented:
      return 501;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::Unauthenticated:
      return 401;
    case ErrorKind::DeadlineExceeded:
      return 504;
  }
  // Reached by a value that matches no case. The switch has no default, so a compiler that checks
  // enum switches can point out a kind left out.
  return 500;
}

qel_logging::Level failure_log_level(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return qel_logging::Level::Debug;
    case ErrorKind::AlreadyExists:
    case ErrorKind::Aborted:
    case ErrorKind::PermissionDenied:
      return qel_logging::Level::Warn;
    default:
      return qel_logging::Level::Error;
  }
}

std::string rest_body(const qel_error::Error& error) {
  std::string body = "{\"error\":{\"code\":";
  qel_logging::json::append_uint(body, error.code().value);
  body.append(",\"kind\":");
  qel_logging::json::append_string(body, qel_error::kind::name(error.kind()));
  body.append(",\"message\":");
  // The message is quoted and escaped here, so quotes or newlines in it cannot break the JSON.
  qel_logging::json::append_string(body, error.message());
  body.append("}}");
  return body;
}

RestResponse RestError::into_response() && {
  const int status = http_status(error_.kind());
  const auto level = failure_log_level(error_.kind());
  // Skips building the fields when the level is off; the response is the same either way.
  if (qel_logging::level_enabled(level)) {
    qel_logging::correlated_logger().log(level, "request failed",
                                         {{"message", std::string_view(error_.message())},
                                          {"kind", qel_error::kind::name(error_.kind())},
                                          {"code", error_.code().value},
                                          {"status", status}});
  }
  return RestResponse{status, "application/json", rest_body(error_)};
}

}  // namespace qel::error
