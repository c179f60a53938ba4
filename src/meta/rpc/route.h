#pragma once
// One routed method of a qel.meta.v1 router: its exact path and the call
// pipeline steps that follow routing, free of gRPC types so that the routers
// and the reactors that drive them stay apart.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/meta/codec.h"
#include "lib/protocol/meta/envelope.h"
#include "src/meta/rpc/command_stream.h"

namespace qel_protocol::meta::route {

// gRPC status codes the pipeline answers with.
inline constexpr int kCancelled = 1;
inline constexpr int kResourceExhausted = 8;
inline constexpr int kOutOfRange = 11;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;

struct CallInput {
  std::optional<std::string> payload;  // the first request message; none when the body had none
  Metadata metadata;
  std::shared_ptr<const Extensions> extensions;
};

struct UnaryResult {
  std::optional<RpcStatus> status;  // set when the call fails
  std::string reply;
  Metadata reply_metadata;
};

using UnaryFinish = std::move_only_function<void(UnaryResult)>;

struct Method {
  std::string path;
  // Where the transport keeps the connections it handed to gRPC; null when
  // gRPC terminates the connections itself.
  const qel_transport::grpc::authenticated::ConnectionTable* connections = nullptr;
  bool streaming = false;
  std::size_t request_limit = kDefaultRequestLimit;
  std::optional<std::size_t> reply_limit;
  // Size limit and decoding of one request message.
  std::function<std::optional<RpcStatus>(std::string_view)> check;
  std::function<void(CallInput, UnaryFinish)> unary;
  std::function<void(CallInput, owner_roots_server::StreamDone)> stream;
};

// The method of a router's table with exactly this path, or null.
inline const Method* find_method(const std::vector<Method>& methods, std::string_view path) {
  for (const auto& m : methods) {
    if (m.path == path) return &m;
  }
  return nullptr;
}

// Points every method of a table at the transport's connection table.
inline void attach_connections(
    std::vector<Method>& methods,
    const qel_transport::grpc::authenticated::ConnectionTable* connections) {
  for (auto& m : methods) m.connections = connections;
}

inline RpcStatus status(int code, std::string message) {
  return RpcStatus{code, std::move(message), {}, {}};
}

inline RpcStatus request_too_large(std::size_t found, std::size_t limit) {
  return status(kOutOfRange, fmt::format("Error, decoded message length too large: found {} "
                                         "bytes, the limit is: {} bytes",
                                         found, limit));
}

inline RpcStatus missing_request() { return status(kInternal, "Missing request message."); }

// Checks an encoded reply or stream item against the reply limit and the
// 32-bit length prefix.
inline std::optional<RpcStatus> reply_size_error(std::size_t size,
                                                 std::optional<std::size_t> limit) {
  if (limit && size > *limit) {
    return status(kOutOfRange, fmt::format("Error, encoded message length too large: found {} "
                                           "bytes, the limit is: {} bytes",
                                           size, *limit));
  }
  if (size > 0xFFFFFFFFull) {
    return status(
        kResourceExhausted,
        fmt::format("Cannot return body with more than 4GB of data but got {} bytes", size));
  }
  return std::nullopt;
}

template <class Req>
std::function<std::optional<RpcStatus>(std::string_view)> checker(std::size_t limit) {
  return [limit](std::string_view payload) -> std::optional<RpcStatus> {
    if (payload.size() > limit) return request_too_large(payload.size(), limit);
    Req prototype;
    auto valid = codec::validate(payload, prototype);
    if (!valid) return status(kInternal, std::move(valid).error());
    return std::nullopt;
  };
}

// Builds the unary pipeline of one method around its adapter `svc`, whose
// `call(Request<Req>, Done<Rep>)` reaches the handler operation.
template <class Req, class Rep, class Svc>
Method unary_method(std::string path, Svc svc, const RouterOptions& options) {
  Method m;
  m.path = std::move(path);
  m.request_limit = options.request_limit.value_or(kDefaultRequestLimit);
  m.reply_limit = options.reply_limit;
  m.check = checker<Req>(m.request_limit);
  m.unary = [svc = std::move(svc), limit = m.request_limit, reply_limit = m.reply_limit](
                CallInput in, UnaryFinish finish) {
    if (!in.payload) return finish(UnaryResult{missing_request(), {}, {}});
    if (in.payload->size() > limit) {
      return finish(UnaryResult{request_too_large(in.payload->size(), limit), {}, {}});
    }
    Req message;
    if (auto decoded = codec::decode(*in.payload, &message); !decoded) {
      return finish(UnaryResult{status(kInternal, std::move(decoded).error()), {}, {}});
    }
    in.payload.reset();
    svc.call(Request<Req>{std::move(message), std::move(in.metadata), std::move(in.extensions)},
             [finish = std::move(finish), reply_limit](Outcome<Rep> outcome) mutable {
               if (!outcome) return finish(UnaryResult{std::move(outcome).error(), {}, {}});
               auto encoded = codec::encode(outcome->message);
               if (!encoded) {
                 return finish(
                     UnaryResult{status(kInternal, "Error encoding: " + encoded.error()), {}, {}});
               }
               if (auto bad = reply_size_error(encoded->size(), reply_limit)) {
                 return finish(UnaryResult{std::move(bad), {}, {}});
               }
               finish(UnaryResult{std::nullopt, std::move(*encoded), std::move(outcome->metadata)});
             });
  };
  return m;
}

}  // namespace qel_protocol::meta::route
