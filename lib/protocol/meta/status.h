#pragma once
// Conversions between an Error and the status a handler operation answers
// with, for the implementations of the handler interfaces.

#include "lib/error/error.h"
#include "lib/protocol/meta/envelope.h"

namespace qel_protocol::meta {

// The status that carries `error` to the caller: the kind's gRPC code, the
// message, and details holding one qel.error.v1.ErrorDetail.
RpcStatus error_status(qel_error::Error error);

}  // namespace qel_protocol::meta
