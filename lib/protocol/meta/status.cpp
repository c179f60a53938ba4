/*
 * Builds a handler's failure status from an Error by way of a gRPC status, whose code the shared
 * converter chooses.
 */
#include "lib/protocol/meta/status.h"

#include <grpcpp/support/status.h>

#include "lib/error/grpc/error_status.h"

namespace qel_protocol::meta {

RpcStatus error_status(qel_error::Error error) {
  ::grpc::Status s = qel_transport::grpc::error_status::error_to_status(std::move(error));
  // Trailing metadata starts empty; the error's structured part travels in the details bytes.
  return RpcStatus{static_cast<int>(s.error_code()), s.error_message(), s.error_details(), {}};
}

}  // namespace qel_protocol::meta
