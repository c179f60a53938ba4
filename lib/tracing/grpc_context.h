#pragma once
// W3C Trace Context ("traceparent", "tracestate") in gRPC metadata: client
// injection (explicit or from the thread's current span), the client
// interceptor, and the server layer that opens one span per incoming call.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tracing/tracer.h"

namespace grpc {
class ClientContext;
class ServerContextBase;
class string_ref;
class ServerBuilder;
namespace experimental {
class ClientInterceptorFactoryInterface;
class ServerInterceptorFactoryInterface;
}  // namespace experimental
}  // namespace grpc

namespace qel_tracing {

namespace context {
// The correlation ids of a span as text.
struct TraceContext {
  std::string trace_id;  // 32 lower-case hex digits
  std::string span_id;   // 16 lower-case hex digits
};
// The ids of the thread's current valid, sampled span.
std::optional<TraceContext> current_correlation();
// The context to propagate from synchronous code: the thread's current span
// (empty when there is none).
inline SpanContext current_otel_context() { return current_span_context(); }
}  // namespace context

// "00-<trace id>-<span id>-<flags>"; nothing for an invalid context.
std::optional<std::string> format_traceparent(const SpanContext& context);
// A remote context from the two headers; nothing when "traceparent" is
// absent or malformed.
std::optional<SpanContext> parse_traceparent(std::string_view traceparent,
                                             std::string_view tracestate);

namespace grpc {

using Metadata = std::multimap<std::string, std::string>;

// Writes entries into outgoing metadata, replacing earlier values; names
// and values that metadata cannot carry are dropped silently.
class MetadataInjector {
 public:
  explicit MetadataInjector(Metadata& metadata) : metadata_(metadata) {}
  void set(std::string_view name, std::string_view value);

 private:
  Metadata& metadata_;
};

void inject_context(const SpanContext& context, Metadata& metadata);
void inject_current_context(Metadata& metadata);
// On a fresh call context (gRPC cannot remove metadata already added).
void inject_context(const SpanContext& context, ::grpc::ClientContext& call);
void inject_current_context(::grpc::ClientContext& call);
// A call context carrying only the current trace context.
std::unique_ptr<::grpc::ClientContext> request_with_current_context();

// Interceptor factory for channels: every call carries the current context.
std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>
trace_context_interceptor();

}  // namespace grpc

namespace server {

// True when the path is at least 10 bytes long and ends with "/Heartbeat".
bool is_periodic_method(std::string_view path);
// The server span name of a path.
std::string_view server_span_name(std::string_view path);

// Reads headers of one incoming request.
class HeaderExtractor {
 public:
  explicit HeaderExtractor(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& headers)
      : headers_(headers) {}
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> keys() const;

 private:
  const std::multimap<::grpc::string_ref, ::grpc::string_ref>& headers_;
};

// Server middleware: one "qel.grpc.server" span per call (periodic calls
// excluded unless asked), parented on the caller's context, ended when the
// response headers are ready.
struct GrpcServerTraceLayer {
  bool include_periodic = false;
  std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface> factory() const;
  // Adds the layer to a server builder.
  void apply(::grpc::ServerBuilder& builder) const;
};

// The server span of a call in progress (to parent the handler's spans).
std::optional<SpanContext> server_span_context(const ::grpc::ServerContextBase& context);

}  // namespace server

}  // namespace qel_tracing
