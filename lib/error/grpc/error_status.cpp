#include "lib/error/grpc/error_status.h"

#include <google/protobuf/any.pb.h>
#include <grpcpp/support/status.h>

#include <string_view>
#include <utility>

#include "google/rpc/status.pb.h"
#include "lib/text/utf8.h"
#include "qel/error/v1/error_detail.pb.h"

namespace qel_transport::grpc::error_status {

namespace {

using qel_error::Error;
using qel_error::ErrorKind;

Error invalid_detail(const char* text) {
  return Error(qel_error::code::CLIENT_PROTOCOL_INVALID_ERROR_DETAIL, ErrorKind::Internal, text);
}

// protobuf refuses to decode a string field that is not UTF-8, and an Error
// message may hold any bytes: each invalid sequence becomes U+FFFD, so the
// status and its detail stay decodable and carry the same text.
std::string valid_utf8(std::string message) {
  std::string out;
  std::size_t i = 0;
  bool changed = false;
  while (i < message.size()) {
    const auto seq = qel::text::utf8_sequence(message, i);
    if (seq.valid > 0) {
      out.append(message, i, seq.valid);
      i += seq.valid;
    } else {
      out.append("\xef\xbf\xbd");
      i += seq.invalid;
      changed = true;
    }
  }
  return changed ? out : message;
}

}  // namespace

namespace {

::grpc::StatusCode status_code(ErrorKind kind) {
  using ::grpc::StatusCode;
  switch (kind) {
    case ErrorKind::Unknown:
      return StatusCode::UNKNOWN;
    case ErrorKind::Cancelled:
      return StatusCode::CANCELLED;
    case ErrorKind::OutOfRange:
      return StatusCode::OUT_OF_RANGE;
    case ErrorKind::InvalidArgument:
      return StatusCode::INVALID_ARGUMENT;
    case ErrorKind::NotFound:
      return StatusCode::NOT_FOUND;
    case ErrorKind::AlreadyExists:
      return StatusCode::ALREADY_EXISTS;
    case ErrorKind::PermissionDenied:
      return StatusCode::PERMISSION_DENIED;
    case ErrorKind::ResourceExhausted:
      return StatusCode::RESOURCE_EXHAUSTED;
    case ErrorKind::FailedPrecondition:
      return StatusCode::FAILED_PRECONDITION;
    case ErrorKind::Aborted:
      return StatusCode::ABORTED;
    case ErrorKind::Unimplemented:
      return StatusCode::UNIMPLEMENTED;
    case ErrorKind::Internal:
      return StatusCode::INTERNAL;
    case ErrorKind::Unavailable:
      return StatusCode::UNAVAILABLE;
    case ErrorKind::DataLoss:
      return StatusCode::DATA_LOSS;
    case ErrorKind::Unauthenticated:
      return StatusCode::UNAUTHENTICATED;
    case ErrorKind::DeadlineExceeded:
      return StatusCode::DEADLINE_EXCEEDED;
  }
  return StatusCode::UNKNOWN;
}

}  // namespace

int grpc_code(ErrorKind kind) { return static_cast<int>(status_code(kind)); }

ErrorKind kind_of_grpc_code(int code) {
  switch (code) {
    case 1:
      return ErrorKind::Cancelled;
    case 2:
      return ErrorKind::Unknown;
    case 3:
      return ErrorKind::InvalidArgument;
    case 4:
      return ErrorKind::DeadlineExceeded;
    case 5:
      return ErrorKind::NotFound;
    case 6:
      return ErrorKind::AlreadyExists;
    case 7:
      return ErrorKind::PermissionDenied;
    case 8:
      return ErrorKind::ResourceExhausted;
    case 9:
      return ErrorKind::FailedPrecondition;
    case 10:
      return ErrorKind::Aborted;
    case 11:
      return ErrorKind::OutOfRange;
    case 12:
      return ErrorKind::Unimplemented;
    case 13:
      return ErrorKind::Internal;
    case 14:
      return ErrorKind::Unavailable;
    case 15:
      return ErrorKind::DataLoss;
    case 16:
      return ErrorKind::Unauthenticated;
    default:
      return ErrorKind::Unknown;
  }
}

::grpc::Status error_to_status(Error error) {
  const ::grpc::StatusCode code = status_code(error.kind());
  const std::string message = valid_utf8(error.message());

  // proto3 leaves fields at their default out of the encoding.
  qel::error::v1::ErrorDetail detail;
  detail.set_qel_code(error.code().value);
  detail.set_kind(static_cast<std::int32_t>(error.kind()));
  detail.set_message(message);

  google::rpc::Status rich;
  rich.set_code(static_cast<std::int32_t>(code));
  rich.set_message(message);
  google::protobuf::Any* any = rich.add_details();
  any->set_type_url(std::string(kErrorDetailTypeUrl));
  detail.SerializeToString(any->mutable_value());

  std::string details;
  rich.SerializeToString(&details);
  return ::grpc::Status(code, message, std::move(details));
}

Error status_to_error(::grpc::Status status) {
  const int code = static_cast<int>(status.error_code());
  const std::string& message = status.error_message();
  const std::string& details = status.error_details();

  if (details.empty()) {
    return Error(qel_error::code::CLIENT_REMOTE_STATUS, kind_of_grpc_code(code), message);
  }

  google::rpc::Status rich;
  if (!rich.ParseFromString(details)) return invalid_detail("invalid google.rpc.Status");
  if (rich.code() != code || rich.message() != message) {
    return invalid_detail("inconsistent outer and inner gRPC status");
  }

  const google::protobuf::Any* found = nullptr;
  for (const google::protobuf::Any& any : rich.details()) {
    if (any.type_url() != kErrorDetailTypeUrl) continue;
    if (found != nullptr) return invalid_detail("duplicate QEL ErrorDetail");
    found = &any;
  }
  if (found == nullptr) return invalid_detail("missing QEL ErrorDetail");

  qel::error::v1::ErrorDetail detail;
  if (!detail.ParseFromString(found->value())) return invalid_detail("invalid QEL ErrorDetail");

  const qel_error::ErrorCode qel_code{detail.qel_code()};
  if (qel_code.value == 0 || detail.message() != message) {
    return invalid_detail("invalid QEL error identity or message");
  }

  ErrorKind kind = ErrorKind::Unknown;
  const bool kind_known = qel_error::kind::from_number(detail.kind(), &kind);
  if (kind_known && static_cast<int>(grpc_code(kind)) != code) {
    return invalid_detail("QEL kind disagrees with gRPC code");
  }

  const qel_error::code::CatalogEntry* entry = qel_error::code::lookup(qel_code);
  if (entry != nullptr && qel_code != qel_error::code::CLIENT_REMOTE_STATUS &&
      (!kind_known || kind != entry->kind)) {
    return invalid_detail("known QEL code disagrees with catalog kind");
  }

  return Error(qel_code, kind_known ? kind : ErrorKind::Unknown, detail.message());
}

::grpc::Status coded_status(qel_error::ErrorCode code, std::string message) {
  return error_to_status(Error::coded(code, std::move(message)));
}

}  // namespace qel_transport::grpc::error_status
