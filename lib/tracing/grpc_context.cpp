/*
 * Carries a span context across gRPC calls in both directions. On the client side a context,
 * usually the thread's current one, is formatted into "traceparent" and "tracestate" entries, by
 * explicit calls or by an interceptor that adds them just before initial metadata is sent. On the
 * server side an interceptor parses those headers, opens a span under the parsed parent and ends
 * it when response metadata or status is about to go out. Until the interceptor is destroyed, the
 * span's context sits in a mutex-guarded, process-wide registry keyed by the call context's
 * address, where handlers can look it up.
 */
#include "lib/tracing/grpc_context.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include <cctype>
#include <mutex>
#include <unordered_map>

#include "lib/tracing/init.h"

namespace qel_tracing {

namespace context {
std::optional<TraceContext> current_correlation() {
  // The qualifier is needed: an unqualified call would find this function itself and recurse.
  auto c = qel_tracing::current_correlation();
  if (!c) return std::nullopt;
  return TraceContext{c->trace_id, c->span_id};
}
}  // namespace context

std::optional<std::string> format_traceparent(const SpanContext& c) {
  if (!c.valid()) return std::nullopt;
  // Only the sampled bit is written, so the flags field is 01 or 00 whatever other bits c.flags
  // holds.
  return "00-" + to_hex(c.trace_id) + "-" + to_hex(c.span_id) + (c.sampled() ? "-01" : "-00");
}

namespace {

// True for an empty view as well; the callers pass exactly two characters.
bool is_hex_lower(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// The fixed part is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at 2, 35
// and 52. The size test runs first so that these indexes and the later substr calls stay in range.
std::optional<SpanContext> parse_traceparent(std::string_view tp, std::string_view tracestate) {
  // version "-" trace-id "-" parent-id "-" flags; later versions may append
  // fields after another "-".
  if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return std::nullopt;
  auto version = tp.substr(0, 2);
  // The standard forbids version ff, though it is well-formed hex.
  if (!is_hex_lower(version) || version == "ff") return std::nullopt;
  // Version 00 has no room for extra fields, so 56 characters or more fail here even when a dash
  // follows the flags.
  if (version == "00" && tp.size() != 55) return std::nullopt;
  if (tp.size() > 55 && tp[55] != '-') return std::nullopt;
  // Decoding accepts lower-case digits only, so an upper-case id makes the whole header invalid.
  auto tid = trace_id_from_hex(tp.substr(3, 32));
  auto sid = span_id_from_hex(tp.substr(36, 16));
  auto flags = tp.substr(53, 2);
  if (!tid || !sid || !is_hex_lower(flags)) return std::nullopt;
  SpanContext c;
  c.trace_id = *tid;
  c.span_id = *sid;
  // Relies on the is_hex_lower check above. Flags "03" decode to 3, and the mask then keeps the
  // sampled bit alone.
  auto nib = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'a' + 10; };
  c.flags = static_cast<std::uint8_t>((nib(flags[0]) << 4 | nib(flags[1])) & kSampledFlag);
  c.trace_state = std::string(tracestate);
  c.remote = true;
  // All-zero ids decode without error, so they are turned away only here.
  if (!c.valid()) return std::nullopt;
  return c;
}

namespace grpc {

namespace {

// The characters HTTP allows in a token. The parameter is unsigned because std::isalnum is
// undefined for negative values other than EOF.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Every check comes before the erase, so a refused entry leaves the values already stored under
// that name untouched.
void MetadataInjector::set(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  std::string key;
  key.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_token_char(c)) return;
    key.push_back(static_cast<char>(std::tolower(c)));
  }
  // Tested on the lower-cased key, so "X-BIN" is refused too; gRPC treats names with this suffix
  // as binary.
  if (key.ends_with("-bin")) return;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Refuses control characters other than tab, and DEL; bytes from 128 up pass.
    if ((c < 32 && c != '\t') || c == 127) return;
  }
  // Erasing by key removes all duplicates in the multimap, where emplace alone would add one more.
  metadata_.erase(key);
  metadata_.emplace(std::move(key), std::string(value));
}

// An invalid context changes nothing, so entries from an earlier injection stay in place.
void inject_context(const SpanContext& context, Metadata& metadata) {
  auto tp = format_traceparent(context);
  if (!tp) return;
  MetadataInjector injector(metadata);
  injector.set("traceparent", *tp);
  // Written even when empty, so that an older tracestate does not remain beside the new
  // traceparent.
  injector.set("tracestate", context.trace_state);
}

void inject_current_context(Metadata& metadata) {
  inject_context(current_span_context(), metadata);
}

// Builds the entries in a scratch map first, so the injector's checks apply before anything
// reaches the call.
void inject_context(const SpanContext& context, ::grpc::ClientContext& call) {
  Metadata md;
  inject_context(context, md);
  for (auto& [k, v] : md) call.AddMetadata(k, v);
}

void inject_current_context(::grpc::ClientContext& call) {
  inject_context(current_span_context(), call);
}

std::unique_ptr<::grpc::ClientContext> request_with_current_context() {
  auto c = std::make_unique<::grpc::ClientContext>();
  inject_current_context(*c);
  return c;
}

namespace {

class TraceContextInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            ::grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      // The current span is read when this hook runs, not when the channel is built, so one
      // channel can serve many spans.
      if (auto* md = methods->GetSendInitialMetadata()) inject_current_context(*md);
    }
    // Needed at every hook, not just the one handled above; without it the call would stall.
    methods->Proceed();
  }
};

class TraceContextInterceptorFactory final
    : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  ::grpc::experimental::Interceptor* CreateClientInterceptor(
      ::grpc::experimental::ClientRpcInfo*) override {
    // gRPC takes ownership of the returned pointer and deletes it with the call.
    return new TraceContextInterceptor();
  }
};

}  // namespace

std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>
trace_context_interceptor() {
  return std::make_unique<TraceContextInterceptorFactory>();
}

}  // namespace grpc

namespace server {

// The suffix is itself 10 bytes, so a bare "/Heartbeat" counts while "Heartbeat" does not.
bool is_periodic_method(std::string_view path) {
  return path.size() >= 10 && path.ends_with("/Heartbeat");
}

// Compares whole paths; anything outside the table shares one general name, which keeps the set of
// span names small. The returned views point at literals and outlive the path.
std::string_view server_span_name(std::string_view path) {
  static constexpr std::string_view kNamed[][2] = {
      {"/qel.meta.v1.DfsMeta/GetInode", "qel.meta.v1.DfsMeta.GetInode"},
      {"/qel.meta.v1.DfsMeta/Rename", "qel.meta.v1.DfsMeta.Rename"},
      {"/qel.meta.v1.DfsMeta/CommitFileVersion", "qel.meta.v1.DfsMeta.CommitFileVersion"},
      {"/qel.meta.v1.DfsMeta/ValidateExternalReadGrants",
       "qel.meta.v1.DfsMeta.ValidateExternalReadGrants"},
      {"/qel.meta.v1.DfsMeta/AuthorizeCurrentExternalRead",
       "qel.meta.v1.DfsMeta.AuthorizeCurrentExternalRead"},
      {"/qel.meta.v1.DfsMeta/AuthorizeExternalVersionRead",
       "qel.meta.v1.DfsMeta.AuthorizeExternalVersionRead"},
  };
  for (const auto& n : kNamed)
    if (path == n[0]) return n[1];
  return "qel.grpc.server";
}

std::optional<std::string> HeaderExtractor::get(std::string_view name) const {
  // The comparison is case-sensitive, so callers pass lower-case names, the form in which gRPC
  // delivers metadata keys.
  auto it = headers_.find(::grpc::string_ref(name.data(), name.size()));
  if (it == headers_.end()) return std::nullopt;
  std::string v(it->second.data(), it->second.size());
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    // One unprintable or non-ASCII byte discards the whole value, as if the header were absent.
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  }
  return v;
}

// A header sent several times appears once per value.
std::vector<std::string> HeaderExtractor::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers_) out.emplace_back(k.data(), k.size());
  return out;
}

namespace {

// Server spans of calls in progress, by call context.
class SpanRegistry {
 public:
  void put(const ::grpc::ServerContextBase* c, SpanContext s) {
    std::lock_guard lock(mu_);
    map_[c] = std::move(s);
  }
  void drop(const ::grpc::ServerContextBase* c) {
    std::lock_guard lock(mu_);
    map_.erase(c);
  }
  // Returns a copy, so the caller holds nothing inside the map once the lock is released.
  std::optional<SpanContext> get(const ::grpc::ServerContextBase* c) {
    std::lock_guard lock(mu_);
    auto it = map_.find(c);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const ::grpc::ServerContextBase*, SpanContext> map_;
};

SpanRegistry& registry() {
  static SpanRegistry r;
  return r;
}

class ServerTraceInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  ServerTraceInterceptor(::grpc::experimental::ServerRpcInfo* info, bool include_periodic)
      : info_(info), include_periodic_(include_periodic) {}

  // Removes the entry so that a later call whose context lands on the same address cannot find
  // this span.
  ~ServerTraceInterceptor() override {
    if (registered_) registry().drop(info_->server_context());
  }

  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    using ::grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      open(methods);
    }
    // Either hook can come first: a call may send its status without having sent metadata
    // separately. The recording() test skips calls that opened no span.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      if (span_.recording()) {
        // Set without looking at the call's status, so a call that returns an error carries it
        // too.
        span_.set_attribute("transport.result", std::string("ok"));
        span_.end();
      }
    }
    methods->Proceed();
  }

 private:
  // The cheap exclusions come first, so a skipped call costs no header parsing. Without a usable
  // traceparent the parent stays default-constructed and the span starts a trace of its own.
  void open(::grpc::experimental::InterceptorBatchMethods* methods) {
    const std::string_view path =
        info_->method() ? std::string_view(info_->method()) : std::string_view();
    if (!include_periodic_ && is_periodic_method(path)) return;
    if (!dispatcher_active()) return;  // disabled: no span, no header read
    const std::string name(server_span_name(path));
    SpanOptions opts;
    opts.kind = SpanKind::Server;
    opts.level = Level::Info;
    opts.attributes = {{"otel.name", name},
                       {"otel.kind", std::string("server")},
                       {"rpc.system", std::string("grpc")},
                       {"rpc.method", name}};
    SpanContext parent;
    if (auto* md = methods->GetRecvInitialMetadata()) {
      HeaderExtractor headers(*md);
      if (auto tp = headers.get("traceparent")) {
        // The temporary string behind the tracestate view lives until the end of this full
        // expression, and parse_traceparent copies it.
        if (auto p = parse_traceparent(*tp, headers.get("tracestate").value_or(""))) parent = *p;
      }
    }
    span_ = start_span_with_parent(name, "qel_tracing::server", parent, std::move(opts));
    if (span_.enabled()) {
      registry().put(info_->server_context(), span_.context());
      // Set only together with the put, so the destructor drops just what this call added.
      registered_ = true;
    }
  }

  ::grpc::experimental::ServerRpcInfo* info_;
  bool include_periodic_;
  bool registered_ = false;
  Span span_;
};

class ServerTraceFactory final : public ::grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit ServerTraceFactory(bool include_periodic) : include_periodic_(include_periodic) {}
  ::grpc::experimental::Interceptor* CreateServerInterceptor(
      ::grpc::experimental::ServerRpcInfo* info) override {
    return new ServerTraceInterceptor(info, include_periodic_);
  }

 private:
  bool include_periodic_;
};

}  // namespace

// The flag is copied into the factory, so the layer object may be a temporary.
std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>
GrpcServerTraceLayer::factory() const {
  return std::make_unique<ServerTraceFactory>(include_periodic);
}

// SetInterceptorCreators replaces the builder's whole list, so other server interceptors have to
// be set in the same call as this one.
void GrpcServerTraceLayer::apply(::grpc::ServerBuilder& builder) const {
  std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>> v;
  v.push_back(factory());
  builder.experimental().SetInterceptorCreators(std::move(v));
}

// Empty for calls that got no entry, such as excluded periodic ones, and again once the
// interceptor is gone.
std::optional<SpanContext> server_span_context(const ::grpc::ServerContextBase& context) {
  return registry().get(&context);
}

}  // namespace server

}  // namespace qel_tracing
