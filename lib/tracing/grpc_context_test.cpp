/*
 * Checks header formatting and parsing, metadata injection and the method-name rules directly,
 * then server spans end to end over a loopback port. The end-to-end tests share one process-wide
 * span collector, so each empties it before making calls. Roots are never sampled there, so a span
 * is collected only when a call brings a sampled parent. That parent is made current on the test
 * thread and travels through the client interceptor of the server fixture's channel.
 */
#include "lib/tracing/grpc_context.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/testing/echo_service.h"
#include "lib/tracing/test_support.h"
#include "lib/tracing/tracer.h"

namespace {

using namespace std::chrono_literals;
using namespace qel_tracing;
using qel_tracing::grpc::Metadata;
using qel_tracing::grpc::MetadataInjector;

TEST(TraceparentTest, FormatAndParse) {
  SpanContext c{*trace_id_from_hex("0af7651916cd43dd8448eb211c80319c"),
                *span_id_from_hex("b7ad6b7169203331"), kSampledFlag, "vendor=1", false};
  EXPECT_EQ(*format_traceparent(c), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  c.flags = 0;
  EXPECT_EQ(*format_traceparent(c), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
  // A default-constructed context has zero ids and so has no text form.
  EXPECT_FALSE(format_traceparent(SpanContext{}));

  // The accepted variants are another flag bit and a higher version with an extra field. The
  // rejected ones are version ff, upper-case digits, a zero trace or span id, an extra field under
  // version 00, a span id one digit short, and plain text.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-03", true},  // other flags dropped
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", true},
      {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-x", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333-01", false},
      {"garbage", false},
  };
  for (const auto& k : cases) {
    auto p = parse_traceparent(k.text, "a=b");
    EXPECT_EQ(p.has_value(), k.ok) << k.text;
    if (p) {
      EXPECT_TRUE(p->remote);
      EXPECT_EQ(p->trace_state, "a=b");
      // Matters for the "03" case, whose second bit must not survive parsing.
      EXPECT_EQ(p->flags & ~kSampledFlag, 0);
    }
  }
}

TEST(MetadataInjectorTest, NamesValuesAndReplacement) {
  // Two old values under one key show that set replaces all of them, not just the first.
  Metadata md{{"traceparent", "old-1"}, {"traceparent", "old-2"}};
  MetadataInjector inj(md);
  inj.set("TraceParent", "new");
  EXPECT_EQ(md.count("traceparent"), 1u);
  EXPECT_EQ(md.find("traceparent")->second, "new");
  // The next four entries must vanish silently: a space in the name, the binary suffix, a newline
  // in the value, and DEL in the value.
  inj.set("bad name", "v");
  inj.set("x-bin", "v");
  inj.set("x-ctl", "a\nb");
  inj.set("x-del", std::string("a\x7f", 2));
  inj.set("tracestate", "");
  inj.set("x-tab", "a\tb");
  // The three left are traceparent, the empty tracestate and x-tab.
  EXPECT_EQ(md.size(), 3u);
  EXPECT_EQ(md.count("tracestate"), 1u);
  EXPECT_EQ(md.count("x-tab"), 1u);
}

TEST(ServerLayerTest, PeriodicAndNames) {
  EXPECT_TRUE(server::is_periodic_method("/qel.node.v1.Ctl/Heartbeat"));
  EXPECT_TRUE(server::is_periodic_method("/Heartbeat"));
  // Nine characters without the slash, so it fails the suffix test.
  EXPECT_FALSE(server::is_periodic_method("Heartbeat"));
  EXPECT_FALSE(server::is_periodic_method("/qel.node.v1.Ctl/HeartbeatX"));
  EXPECT_EQ(server::server_span_name("/qel.meta.v1.DfsMeta/Rename"), "qel.meta.v1.DfsMeta.Rename");
  EXPECT_EQ(server::server_span_name("/qel.meta.v1.DfsMeta/AuthorizeExternalVersionRead"),
            "qel.meta.v1.DfsMeta.AuthorizeExternalVersionRead");
  EXPECT_EQ(server::server_span_name("/qel.meta.v1.DfsMeta/Lookup"), "qel.grpc.server");
  // A trailing slash is enough to miss the table, since paths are compared whole.
  EXPECT_EQ(server::server_span_name("/qel.meta.v1.DfsMeta/Rename/"), "qel.grpc.server");
}

// Server spans go to the process dispatcher: install once, with a
// collecting processor, roots never sampled (so only propagated parents
// decide).
using Collecting = qel_tracing::testing::CollectedSpans;

// The static initializer runs once, so the dispatcher is installed once however many tests call
// this. The raw pointer is taken before the processor moves into the provider, which owns it from
// then on.
Collecting* process_spans() {
  static Collecting* c = [] {
    auto p = std::make_unique<Collecting>();
    auto* raw = p.get();
    auto provider = std::make_shared<TracerProvider>(Sampler(0.0), Resource{}, std::move(p));
    EXPECT_TRUE(install_dispatcher(provider));
    return raw;
  }();
  return c;
}

struct TracedServer {
  // Declared before the server so that it is destroyed after it; the running server calls into
  // this service.
  qel_testing::EchoService service;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
  explicit TracedServer(bool include_periodic) {
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose a free one; gRPC stores the choice in port during
    // BuildAndStart, so it can be read only after that.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    server::GrpcServerTraceLayer{include_periodic}.apply(b);
    b.RegisterCallbackGenericService(service.generic());
    server = b.BuildAndStart();
  }
  // The deadline gives calls still running one second before they are cancelled, so a stuck call
  // cannot hang the test.
  ~TracedServer() { server->Shutdown(std::chrono::system_clock::now() + 1s); }
  // Each channel gets the client interceptor, so its calls carry whatever span is current on the
  // calling thread.
  std::shared_ptr<::grpc::Channel> channel() {
    std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> f;
    f.push_back(qel_tracing::grpc::trace_context_interceptor());
    return ::grpc::experimental::CreateCustomChannelWithInterceptors(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(),
        ::grpc::ChannelArguments(), std::move(f));
  }
};

// Expects a string attribute; std::get throws for any other type.
std::string attr(const SpanData& s, const std::string& k) {
  for (const auto& [key, v] : s.attributes)
    if (key == k) return std::get<std::string>(v);
  return "<absent>";
}

// A caller span that is sampled regardless of the process ratio.
SpanContext sampled_caller() {
  return SpanContext{random_trace_id(), random_span_id(), kSampledFlag, "v=1", true};
}

TEST(ServerSpanTest, PropagatedParentAndSpecialNames) {
  auto* spans = process_spans();
  // Throws away spans left by earlier tests, which would upset the count below.
  spans->take();
  TracedServer srv(false);
  auto ch = srv.channel();
  const SpanContext caller = sampled_caller();
  {
    // Makes the caller current on this thread for both calls; the interceptor reads it from there.
    ScopedSpan scope(caller);
    // A metadata-service method with a name of its own; the generic
    // service answers it with an error status.
    auto r = qel_testing::unary_call(ch, "/qel.meta.v1.DfsMeta/Rename", "x", 3000ms);
    EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    auto ok = qel_testing::unary_call(ch, "/qel.test.Echo/Unary", "x", 3000ms);
    EXPECT_TRUE(ok.status.ok());
  }
  std::vector<SpanData> got;
  // Spans may reach the collector slightly after the client has its reply, so this polls up to 200
  // times, 5 ms apart, about one second in all.
  for (int i = 0; i < 200 && got.size() < 2; ++i) {
    auto more = spans->take();
    got.insert(got.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
    if (got.size() < 2) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(got.size(), 2u);
  // Descending by name puts "qel.meta..." before "qel.grpc..." because 'm' sorts after 'g',
  // whichever span arrived first.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.name > b.name; });
  EXPECT_EQ(got[0].name, "qel.meta.v1.DfsMeta.Rename");
  EXPECT_EQ(attr(got[0], "rpc.method"), "qel.meta.v1.DfsMeta.Rename");
  // Holds although this call returned UNIMPLEMENTED: the attribute does not follow the call's
  // status.
  EXPECT_EQ(attr(got[0], "transport.result"), "ok");
  EXPECT_EQ(got[1].name, "qel.grpc.server");
  EXPECT_EQ(attr(got[1], "rpc.system"), "grpc");
  EXPECT_EQ(attr(got[1], "otel.kind"), "server");
  for (const auto& s : got) {
    EXPECT_EQ(s.kind, SpanKind::Server);
    // Both spans join the caller's trace as its direct children and inherit its trace state.
    EXPECT_EQ(s.context.trace_id, caller.trace_id);
    EXPECT_EQ(s.parent_span_id, caller.span_id);
    EXPECT_EQ(s.context.trace_state, "v=1");
    EXPECT_EQ(s.target, "qel_tracing::server");
  }
}

TEST(ServerSpanTest, MalformedParentGivesRootAndHeartbeatIsSkipped) {
  auto* spans = process_spans();
  spans->take();
  {
    TracedServer srv(false);
    ::grpc::GenericStub stub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(srv.port),
                                                   ::grpc::InsecureChannelCredentials()));
    // Root span under ratio 0: not sampled, nothing recorded.
    ::grpc::ClientContext ctx;
    // Far shorter than 55 characters, so parsing fails and the server starts a root, which ratio 0
    // leaves unsampled. The stub's channel has no interceptor, so this is the only traceparent
    // sent.
    ctx.AddMetadata("traceparent", "00-zz-b7ad6b7169203331-01");
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    ::grpc::Slice s(std::string("x"));
    ::grpc::ByteBuffer req(&s, 1), resp;
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&ctx, "/qel.test.Echo/Unary", ::grpc::StubOptions(), &req, &resp,
                   [&](::grpc::Status st) { done.set_value(st); });
    // Waiting for the callback here also keeps the context and both buffers alive until the call
    // is over.
    EXPECT_TRUE(done.get_future().get().ok());
    auto ch = srv.channel();
    // With a sampled parent the heartbeat would be collected if it were not excluded, so the empty
    // result below proves the exclusion.
    ScopedSpan scope(sampled_caller());
    qel_testing::unary_call(ch, "/qel.node.v1.NodeControl/Heartbeat", "x", 3000ms);
  }
  // Read after the block closes, when the server has already been shut down.
  EXPECT_TRUE(spans->take().empty());
  {
    // The same call with periodic methods included now yields exactly one span.
    TracedServer srv(true);
    auto ch = srv.channel();
    ScopedSpan scope(sampled_caller());
    qel_testing::unary_call(ch, "/qel.node.v1.NodeControl/Heartbeat", "x", 3000ms);
  }
  auto got = spans->take();
  ASSERT_EQ(got.size(), 1u);
  // Heartbeat has no entry in the name table, so it gets the general name.
  EXPECT_EQ(got[0].name, "qel.grpc.server");
}

}  // namespace
