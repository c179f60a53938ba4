/*
 * Answers the node's REST requests by turning the state reachable from one shared RestNode into
 * JSON or metrics text. The handlers are free functions over a const RestNode, so they can be
 * called without a listener; RestServer only binds them to routes. Health combines the readiness
 * checks into one flag, which picks the status code. The routes are registered in bind, requests
 * are served after start, and the server keeps the RestNode alive for as long as its handlers can
 * run.
 */
#include "src/node/api/rest/rest.h"

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/rest/http_server.h"

namespace qel::node::api::rest {

namespace {

using qel_error::Error;
using qel_error::Result;
// Sorted keys: the endpoint's objects come out in ascending byte order.
using Json = nlohmann::json;

// Only reported in the JSON; whether an observation is stale is decided with readiness::kFreshFor,
// so a change to one needs the same change to the other.
constexpr std::uint64_t kFreshForMs = 30000;

RestResponse json_reply(int status, const Json& body) {
  // Compact output. The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler
  // would throw, so odd bytes in a path or an error text cannot make the reply fail.
  return RestResponse{status, "application/json",
                      body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

const char* persistence_text(readiness::MetaBackendPersistence k) {
  switch (k) {
    case readiness::MetaBackendPersistence::Volatile:
      return "volatile";
    case readiness::MetaBackendPersistence::Persistent:
      return "persistent";
    default:
      return "unknown";
  }
}

// One observation check; `ready` is the observation being ok and fresh.
Json observation(const readiness::ReadinessObservation& o, readiness::Instant now, bool& ready) {
  Json out = Json::object();
  std::optional<std::uint64_t> age;
  if (o.observed_at) {
    // An observation can be stamped after `now` was taken. Its age is then 0, since a negative
    // difference cast to unsigned would become a huge number.
    age = now > *o.observed_at
              ? static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - *o.observed_at)
                        .count())
              : 0;
  }
  // Never observed counts as stale. The comparison is strict, so an age of exactly kFreshFor is
  // still fresh, and an observation stamped after `now` gives a negative difference and is fresh
  // too.
  const bool stale = !o.observed_at || now - *o.observed_at > readiness::kFreshFor;
  ready = o.ok && !stale;
  out["source"] = o.source;
  out["observed"] = o.observed_at.has_value();
  out["observed_age_ms"] = age ? Json(*age) : Json(nullptr);
  out["fresh_for_ms"] = kFreshForMs;
  out["stale"] = stale;
  out["error"] = text_or_null(o.error(now));
  return out;
}

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(text).str();
  return true;
}

// One mount's check: ready only when the mount visible at its path is a
// FUSE mount of the expected source with the id captured at start-up.
Json mount_check(const std::optional<readiness::QelMountIdentity>& identity,
                 const char* expected_source, const std::string& mountinfo_path, bool& ready) {
  // A mount that is not configured counts as ready, so it cannot hold back the overall result.
  if (!identity) {
    ready = true;
    return Json{{"configured", false}, {"ready", true}};
  }
  std::string text;
  ready = false;
  // Without an id captured at start-up there is nothing to compare with, so the mount stays not
  // ready and the table is not read. An unreadable table ends the same way.
  if (identity->startup_mount_id && read_text(mountinfo_path, text)) {
    auto visible = readiness::current_visible_qel_mount_id_in_mountinfo(text, identity->path,
                                                                        identity->source);
    // The id must match as well as path and source: a mount that was replaced by a new one at the
    // same path gets another id and is reported as not ready.
    ready = visible && *visible == *identity->startup_mount_id;
  }
  Json out = Json::object();
  out["configured"] = true;
  out["ready"] = ready;
  out["path"] = identity->path;
  out["startup_mount_id"] = text_or_null(identity->startup_mount_id);
  out["startup_capture_error"] = text_or_null(identity->startup_capture_error);
  out["expected_source"] = expected_source;
  out["expected_fstype"] = "fuse";
  out["source"] = "/proc/self/mountinfo";
  // One text covers every cause, including a missing start-up id; startup_capture_error above
  // helps to tell them apart.
  out["error"] =
      ready ? Json(nullptr) : Json("path is not an active QEL FUSE mount with the expected source");
  return out;
}

}  // namespace

// Builds each check as its own JSON object while collecting plain flags, then derives the overall
// result from the flags alone. When registration is not required, the meta checks pass without
// asking the meta state.
HealthReport node_health_report(const RestNode& node) {
  const auto& r = *node.readiness;
  const bool required = r.registration_required();

  Json meta = Json::object();
  // The overall result uses this flag, not persistent_ready: a node can report meta "ready" as
  // false and still be ready as a whole if the backend is functional.
  const bool functional = !required || r.meta_functional_ready();
  meta["required"] = required;
  meta["ready"] = !required || r.persistent_ready();
  meta["persistent_ready"] = !required || r.persistent_ready();
  meta["functional_ready"] = functional;
  meta["allow_volatile_meta"] = r.allow_volatile_meta();
  meta["backend_persistence"] = persistence_text(r.meta_backend_persistence());
  meta["backend_healthy"] = !required || r.backend_healthy();
  meta["source"] = "Meta store durability capability reported by registration heartbeat";
  meta["last_error"] = text_or_null(r.meta_persistence_error());

  Json registration = Json::object();
  const bool registered = r.node_registration_ready();
  registration["required"] = required;
  registration["ready"] = registered;
  registration["session_id"] = node.session_id;
  registration["lease_epoch"] = r.lease_epoch() ? Json(*r.lease_epoch()) : Json(nullptr);
  const auto age = r.node_registration_age_ms();
  registration["last_success_age_ms"] = age ? Json(*age) : Json(nullptr);
  registration["fresh_for_ms"] = kFreshForMs;
  registration["last_error"] = text_or_null(r.node_registration_error());

  // One instant serves both observations, so the data device and RDMA ages in a report are
  // measured from the same point.
  const auto now = r.clock().steady_now();
  bool data_ready = false;
  // observation fills in the common fields; the fields added afterwards are specific to this
  // check.
  Json data = observation(r.data_device_snapshot(), now, data_ready);
  data["configured"] = true;
  data["ready"] = data_ready;
  data["path"] = node.data_dir;

  bool ownerfs_ready = true, dfs_ready = true;
  Json ownerfs = mount_check(r.ownerfs_mount(), "qel-ownerfs", node.mountinfo_path, ownerfs_ready);
  Json dfs = mount_check(r.dfs_mount(), "qel-dfs", node.mountinfo_path, dfs_ready);
  const bool mounts_configured = r.ownerfs_mount().has_value() || r.dfs_mount().has_value();
  // Example: with only dfs configured and its mount gone, ownerfs_ready is true and dfs_ready
  // false, so this is false and the node is degraded.
  const bool mounts_ready = ownerfs_ready && dfs_ready;
  Json mounts = Json::object();
  mounts["configured"] = mounts_configured;
  mounts["ready"] = mounts_ready;
  mounts["ownerfs"] = std::move(ownerfs);
  mounts["dfs"] = std::move(dfs);

  bool rdma_available = false;
  Json rdma = observation(r.rdma_available_snapshot(), now, rdma_available);
  // Missing RDMA matters only when it is required; otherwise "available" can be false while
  // "ready" is true.
  const bool rdma_ready = rdma_available || !r.rdma_required();
  rdma["required"] = r.rdma_required();
  rdma["configured"] = r.rdma_configured();
  rdma["available"] = rdma_available;
  rdma["ready"] = rdma_ready;
  rdma["device"] = text_or_null(r.rdma_device());

  const bool ready = registered && functional && mounts_ready && data_ready && rdma_ready;
  // Unlike mounts_ready, this needs at least one configured mount. A node without mounts can be
  // "ready" and answer 200, yet its scope is "foundation".
  const bool filesystems_ready = mounts_configured && mounts_ready;
  Json out = Json::object();
  out["status"] = ready ? "ready" : "degraded";
  out["role"] = "node";
  out["id"] = node.node_id;
  out["scope"] = filesystems_ready ? "configured_fs" : "foundation";
  out["ownerfs"] = node.ownerfs;
  out["dfs"] = node.dfs;
  out["configured_filesystems_ready"] = filesystems_ready;
  out["checks"] = Json{{"meta_persistence", std::move(meta)},
                       {"node_registration", std::move(registration)},
                       {"data_device", std::move(data)},
                       {"mounts", std::move(mounts)},
                       {"rdma", std::move(rdma)}};
  return {out.dump(-1, ' ', false, Json::error_handler_t::replace), ready};
}

// A degraded node answers 503 with the full report, so a probe can go by the status code and a
// person can still read which check failed.
RestResponse health(const RestNode& node) {
  auto report = node_health_report(node);
  return RestResponse{report.ready ? 200 : 503, "application/json", std::move(report.body)};
}

RestResponse ping(const RestNode& node) {
  Json out = Json::object();
  out["message"] = "pong from " + node.node_id;
  auto reply = json_reply(200, out);
  node.requests_total.with_labels({"node", "rest_ping", "ok"}).inc();
  return reply;
}

RestResponse metrics(const RestNode& node) {
  // Runs before the encoding so that this very scrape sees the refreshed gauges.
  if (node.before_metrics) node.before_metrics();
  auto text = qel_metrics::encode_text(*node.registry);
  if (!text) {
    return qel::error::RestError(
               Error::coded(qel_error::code::METRICS_FAILED, text.error().display()))
        .into_response();
  }
  return RestResponse{200, "text/plain; charset=utf-8", std::move(*text)};
}

// The body is joined as text, so the snapshot's to_json must itself be valid JSON. Without a table
// the snapshot is the literal null.
RestResponse read_timing(const RestNode& node) {
  std::string body =
      R"({"clock":"CLOCK_MONOTONIC","scope":"coarse client intervals; overlap is not additive","snapshot":)";
  body += node.read_diagnostics ? node.read_diagnostics->snapshot().to_json() : "null";
  body += "}";
  return RestResponse{200, "application/json", std::move(body)};
}

// A missing probe is turned into an error result first, so it is counted, logged and answered on
// the same path as a failed run.
RestResponse diagnostics(const RestNode& node) {
  qel_error::Result<std::string> report =
      node.diagnose ? node.diagnose()
                    : qel_error::Result<std::string>(
                          std::unexpected(Error::coded(qel_error::code::DIAGNOSTICS_NOT_CONFIGURED,
                                                       "diagnostics requires meta_endpoint")));
  node.requests_total.with_labels({"node", "diagnostics", report ? "ok" : "error"}).inc();
  if (!report) {
    // Must come before the return below, which moves the error out of the report.
    QEL_LOG(qel_logging::Level::Error, "node.diagnostics failed",
            {"error", report.error().display()});
    return qel::error::RestError(std::move(report).error()).into_response();
  }
  return RestResponse{200, "application/json", std::move(*report)};
}

// The handlers hold a raw pointer into `node`. Members are destroyed in reverse order, so `http`
// goes first, while the RestNode is still there; keep this order.
struct RestServer::Impl {
  std::shared_ptr<const RestNode> node;
  qel::rest::HttpServer http;
};

RestServer::RestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RestServer::~RestServer() { stop(); }

Result<std::unique_ptr<RestServer>> RestServer::bind(const std::string& host, std::uint16_t port,
                                                     std::shared_ptr<const RestNode> node) {
  auto impl = std::make_unique<Impl>();
  impl->node = std::move(node);
  // Points at the RestNode itself, not at the Impl, so it stays valid when the Impl pointer moves
  // into the RestServer.
  const RestNode* n = impl->node.get();
  using qel::rest::RestRequest;
  impl->http.get("/health", [n](const RestRequest&) { return health(*n); });
  impl->http.get("/v1/ping", [n](const RestRequest&) { return ping(*n); });
  impl->http.get("/metrics", [n](const RestRequest&) { return metrics(*n); });
  // The node is filled in after the listener is bound: whether the route
  // exists is read per request (the flag is set before the server starts).
  impl->http.get("/v1/diagnostics/dfs-read-timing", [n](const RestRequest&) {
    if (!n->dfs_read_diagnostics_enabled) return RestResponse{404, "text/plain", ""};
    return read_timing(*n);
  });
  impl->http.post("/v1/diagnostics", [n](const RestRequest&) { return diagnostics(*n); });
  // Routes are in place before the port is bound. If binding fails, the Impl is destroyed here and
  // the caller gets the listener's error.
  if (auto bound = impl->http.bind(host, port); !bound) return std::unexpected(bound.error());
  return std::unique_ptr<RestServer>(new RestServer(std::move(impl)));
}

std::uint16_t RestServer::port() const { return impl_->http.port(); }

qel_error::Status RestServer::start() { return impl_->http.start("qel-node-rest"); }

// Also called by the destructor, so an explicit stop is followed by a second one on destruction.
void RestServer::stop() {
  if (impl_) impl_->http.stop();
}

}  // namespace qel::node::api::rest
