/*
 * Converts finished spans to OTLP protobuf messages and sends each batch as one blocking gRPC
 * call. make_exporter checks the endpoint, picks credentials by its scheme and creates the
 * channel; export_batch then builds the request from the stored resource, the scope name and the
 * spans. The resource has to be set before the first batch for its attributes to be included, and
 * a mutex lets that happen on a different thread from the exports. A failed call is returned as a
 * result with its message and is not repeated here.
 */
#include "lib/tracing/otlp.h"

#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace qel_tracing::otlp {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otrace = opentelemetry::proto::trace::v1;
namespace common = opentelemetry::proto::common::v1;

void fill(common::KeyValue* kv, const std::string& key, const AttributeValue& v) {
  kv->set_key(key);
  auto* any = kv->mutable_value();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The branches follow the alternatives of AttributeValue. The last one takes double, so a
        // new alternative needs its own branch before it.
        if constexpr (std::is_same_v<T, std::string>)
          any->set_string_value(x);
        else if constexpr (std::is_same_v<T, bool>)
          any->set_bool_value(x);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          any->set_int_value(x);
        else
          any->set_double_value(x);
      },
      v);
}

otrace::Span::SpanKind kind_of(SpanKind k) {
  switch (k) {
    case SpanKind::Server:
      return otrace::Span::SPAN_KIND_SERVER;
    case SpanKind::Client:
      return otrace::Span::SPAN_KIND_CLIENT;
    case SpanKind::Internal:
      return otrace::Span::SPAN_KIND_INTERNAL;
  }
  // Reached only by a value outside the enumerators.
  return otrace::Span::SPAN_KIND_INTERNAL;
}

class OtlpExporter final : public SpanExporter {
 public:
  OtlpExporter(std::shared_ptr<grpc::Channel> channel, ExporterConfig config)
      : stub_(collector::TraceService::NewStub(channel)), config_(std::move(config)) {}

  void set_resource(const Resource& r) override {
    std::lock_guard lock(mu_);
    resource_ = r;
  }

  ExportResult export_batch(std::vector<SpanData> batch) override {
    collector::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    {
      // Held just while the resource is copied, so a slow collector does not block set_resource.
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : resource_.attributes)
        fill(rs->mutable_resource()->add_attributes(), k, v);
    }
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(config_.scope_name);
    for (const auto& s : batch) {
      auto* o = ss->add_spans();
      // Ids go out as raw bytes, 16 and 8 of them, not as hex text.
      o->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
      o->set_span_id(s.context.span_id.data(), s.context.span_id.size());
      o->set_trace_state(s.context.trace_state);
      // A root span has an all-zero parent id; the field then stays unset, which is how OTLP marks
      // a root.
      if (!is_zero(s.parent_span_id))
        o->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
      o->set_name(s.name);
      o->set_kind(kind_of(s.kind));
      o->set_start_time_unix_nano(s.start_unix_nanos);
      o->set_end_time_unix_nano(s.end_unix_nanos);
      for (const auto& [k, v] : s.attributes) fill(o->add_attributes(), k, v);
    }
    grpc::ClientContext ctx;
    // A gRPC deadline is a point in time, so the timeout is added to the current time. The cast is
    // needed because the system clock's tick may be coarser than a nanosecond.
    ctx.set_deadline(
        config_.clock->wall_now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(config_.timeout));
    collector::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&ctx, req, &resp);
    if (!st.ok()) return ExportResult{false, st.error_message()};
    return ExportResult{};
  }

 private:
  std::unique_ptr<collector::TraceService::Stub> stub_;
  ExporterConfig config_;
  std::mutex mu_;
  Resource resource_;
};

}  // namespace

std::expected<std::string, std::string> endpoint_target(const std::string& endpoint) {
  std::string_view rest = endpoint;
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else
    return std::unexpected("endpoint must use the http or https scheme: " + endpoint);
  // Drops any path: "h:1/v1" becomes "h:1". Without a slash, find gives npos and substr keeps
  // everything.
  rest = rest.substr(0, rest.find('/'));
  // Catches a bare scheme and a port without a host, as in ":4317".
  if (rest.empty() || rest.front() == ':')
    return std::unexpected("endpoint has no host: " + endpoint);
  return std::string(rest);
}

std::expected<std::unique_ptr<SpanExporter>, std::string> make_exporter(
    const ExporterConfig& config) {
  auto target = endpoint_target(config.endpoint);
  if (!target) return std::unexpected(target.error());
  // endpoint_target dropped the scheme, so the choice between TLS and plaintext reads the endpoint
  // again.
  std::shared_ptr<grpc::ChannelCredentials> creds =
      config.endpoint.starts_with("https://") ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                              : grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateChannel(*target, creds);
  if (!channel) return std::unexpected(std::string("channel creation failed"));
  return std::unique_ptr<SpanExporter>(new OtlpExporter(std::move(channel), config));
}

}  // namespace qel_tracing::otlp
