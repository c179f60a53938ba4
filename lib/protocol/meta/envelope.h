#pragma once
// Request and reply envelopes of the qel.meta.v1 handler operations, and the
// gRPC status a failed operation answers with.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/transport/authenticated.h"

namespace qel_protocol::meta {

// Header entries in arrival order; a name may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Typed values the server attaches to every request. `connection` is the
// authenticated transport's connection information: the caller's remote
// address and verified certificate chain (DER, own certificate first; empty
// without TLS). It is absent when the peer's address is not a socket address.
struct Extensions {
  std::optional<qel_transport::grpc::authenticated::AuthenticatedConnection> connection;
  std::string peer;  // the peer as gRPC reports it
};

template <class M>
struct Request {
  M message;
  Metadata metadata;
  std::shared_ptr<const Extensions> extensions;
};

template <class M>
struct Response {
  M message;
  Metadata metadata;
};

// A gRPC status: code, message, the serialized google.rpc.Status details
// (carrying the qel.error.v1.ErrorDetail) and trailing metadata.
struct RpcStatus {
  int code = 0;
  std::string message;
  std::string details;
  Metadata metadata;

  bool operator==(const RpcStatus&) const = default;
};

template <class M>
using Outcome = std::expected<Response<M>, RpcStatus>;

// One-shot completion of a handler operation. It may be called from any
// thread; after the caller has gone away it is still safe to call and does
// nothing.
template <class M>
using Done = std::move_only_function<void(Outcome<M>)>;

// Options of a router, copied into every call. Unset limits take the
// server's defaults: requests of at most kDefaultRequestLimit bytes, replies
// bounded only by the 32-bit length prefix. No compression encoding exists in
// the metadata services, so both encoding sets stay empty.
struct RouterOptions {
  std::vector<std::string> accepted_request_encodings;
  std::vector<std::string> offered_reply_encodings;
  std::optional<std::size_t> request_limit;
  std::optional<std::size_t> reply_limit;
};

inline constexpr std::size_t kDefaultRequestLimit = 4194304;

}  // namespace qel_protocol::meta
