#pragma once
// An Error crossing gRPC: a failed status whose code is the kind's gRPC code,
// whose message is the error message and whose details bytes are an encoded
// google.rpc.Status holding one qel.error.v1.ErrorDetail, and back.

#include <string>

#include "lib/error/error.h"

namespace grpc {
class Status;
}  // namespace grpc

namespace qel_transport::grpc::error_status {

// The type URL of the packed ErrorDetail (44 bytes).
inline constexpr std::string_view kErrorDetailTypeUrl =
    "type.googleapis.com/qel.error.v1.ErrorDetail";

// The gRPC status code (its number) a kind is sent with.
int grpc_code(qel_error::ErrorKind kind);
// The kind of a gRPC status code received without details; OK and numbers
// outside the gRPC range give Unknown.
qel_error::ErrorKind kind_of_grpc_code(int code);

// The status that carries `error` to a peer.
::grpc::Status error_to_status(qel_error::Error error);
// The Error a received status carries. Never fails: a status without details
// becomes CLIENT_REMOTE_STATUS, a malformed detail
// CLIENT_PROTOCOL_INVALID_ERROR_DETAIL.
qel_error::Error status_to_error(::grpc::Status status);
// error_to_status of Error::coded(code, message).
::grpc::Status coded_status(qel_error::ErrorCode code, std::string message);

}  // namespace qel_transport::grpc::error_status
