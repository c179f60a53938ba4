/*
 * Answers the Meta server's HTTP routes with JSON built from the store, plus a ping and a metrics
 * text. Handlers run on HTTP threads while the store is read by coroutines, so the store routes
 * hand a coroutine to the runtime through bridge and block until it finishes or a time limit
 * passes. Those coroutines return a Result<Json>, which from_result turns into a reply; health
 * builds its own from the readiness record. Ping and metrics use neither the bridge nor the store
 * pointer. RestServer ties it together: bind registers the routes and takes the port, start
 * serves, and stop must run before the state the handlers point to is freed.
 */
#include "src/meta/rest/rest.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lib/metrics/metrics.h"
#include "lib/rest/http_server.h"
#include "src/dfs/gc_records.h"
#include "src/dfs/placement.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/server/meta.h"
#include "src/meta/store/engine/meta_store.h"
#include "src/meta/store/journal/log_types.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rest {

namespace code = qel_error::code;
using qel_error::Error;
using qel_error::Result;
using Json = nlohmann::json;  // members in key order, as the routes answer them

namespace {

// The longest a route waits for the runtime before it answers 503.
constexpr std::chrono::seconds kBridgeLimit{10};

Error not_configured() {
  return Error::coded(code::META_STORE_UNIMPLEMENTED, "MetaStore backend is not configured");
}

// Errors from the routes pass through here, so RestError alone decides how a code becomes an HTTP
// status and body.
RestResponse failure(Error e) { return qel::error::RestError(std::move(e)).into_response(); }

RestResponse json_reply(const Json& body) {
  return RestResponse{200, "application/json", body.dump()};
}

// Runs `task` on the runtime and waits for it on this (HTTP) thread for at
// most `limit`; none when the limit passed first (the task runs on and
// keeps what it owns).
template <class T>
std::optional<T> bridge(const qel::runtime::Executor& runtime, asio::awaitable<T> task,
                        std::chrono::milliseconds limit) {
  // The task may outlive this call, so the coroutines given to bridge take shared pointers and
  // strings by value; a reference to something in the request could dangle after a timeout.
  std::future<T> f =
      asio::co_spawn(qel::runtime::unwrap(runtime), std::move(task), asio::use_future);
  // Blocks the calling thread, so it must not be called on a runtime thread the task may need.
  // Leaving early is cheap: the destructor of a future from use_future doesn't wait for the task.
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    // get() rethrows what the task threw. That becomes none as well, so the exception doesn't
    // reach the HTTP server and the caller answers it like a timeout.
    return f.get();
  } catch (...) {
    return std::nullopt;
  }
}

Error bridge_timeout() { return Error::coded(code::IO_UNAVAILABLE, "Meta REST request timed out"); }

std::string_view persistence_name(store::journal::Persistence p) {
  switch (p) {
    case store::journal::Persistence::Volatile:
      return "volatile";
    case store::journal::Persistence::Persistent:
      return "persistent";
    case store::journal::Persistence::Unknown:
      break;
  }
  // Reached for Unknown and for a value outside the enum; the switch has no default, so a compiler
  // can warn when an enumerator is added.
  return "unknown";
}

// Holds the store by value so that it lives until the probe is done, even if health() has already
// answered with a timeout.
asio::awaitable<store::model::BackendReadiness> readiness_of(
    std::shared_ptr<store::MetaStore> store) {
  auto r = co_await store->backend_readiness();
  co_return r;
}

// Takes the statistics and the GC record from the same view, so the two parts of the reply belong
// together. The "gc" key is added only when a GC record exists.
asio::awaitable<Result<Json>> statistics_of(std::shared_ptr<const server::Meta> meta) {
  auto view = co_await meta->store->read_view();
  if (!view) co_return std::unexpected(view.error());
  auto stats = view->statistics();
  if (!stats) co_return std::unexpected(stats.error());
  // Goes through text to get a value of this file's Json type, to which "gc" can then be added.
  Json out = Json::parse(stats->dump());
  store::MetaRead q = store::state::read::kind::DfsGc{};
  auto gc = view->read(std::move(q));
  if (!gc) co_return std::unexpected(gc.error());
  // Null both when the view has no entity and when the entity is of another type.
  const qel::dfs::gc::GcState* state =
      gc->entity ? gc->entity->as<qel::dfs::gc::GcState>() : nullptr;
  if (state != nullptr) {
    Json g = Json::object();
    g["generation"] = state->generation;
    g["pending_chunks"] = static_cast<std::uint64_t>(state->chunk_ids.size());
    g["waiting_nodes"] = state->waiting_nodes;
    // Stays 0 unless both the DFS part and the age callback are set.
    std::int64_t age = 0;
    if (meta->dfs && meta->gc_generation_age) age = meta->gc_generation_age();
    g["generation_age_seconds"] = age;
    out["gc"] = std::move(g);
  }
  co_return out;
}

// Finds the root, then the session that the root names as its home, and calls the root serving
// while that session is unexpired. These are two separate store reads, and the `revision` in the
// reply is that of the first.
asio::awaitable<Result<Json>> root_of(std::shared_ptr<const server::Meta> meta,
                                      std::string root_id) {
  auto store = meta->store;
  // An unhealthy store ends the request with its own error before a record is read.
  auto healthy = co_await store->health();
  if (!healthy) co_return std::unexpected(healthy.error());
  store::MetaRead q = store::state::read::kind::Root{root_id};
  auto snap = co_await store->read(std::move(q));
  if (!snap) co_return std::unexpected(snap.error());
  const auto* root = snap->entity ? snap->entity->as<store::model::RootRecord>() : nullptr;
  if (root == nullptr) {
    co_return std::unexpected(
        Error::coded(code::IO_NOT_FOUND, "root " + root_id + " is not registered"));
  }
  // Asks for the session by node id and session id as the root record has them, not for the node's
  // current session as the chunk route does.
  store::MetaRead sq =
      store::state::read::kind::NodeSession{root->home_node_id, root->home_session_id};
  auto session_snap = co_await store->read(std::move(sq));
  if (!session_snap) co_return std::unexpected(session_snap.error());
  const auto* session =
      session_snap->entity ? session_snap->entity->as<store::model::NodeSession>() : nullptr;
  const std::uint64_t now = qel::clock::now_unix_ms(*meta->clock);
  // The expiry moment itself no longer counts: a session expiring at 5000 is serving at 4999 and
  // unavailable at 5000.
  const bool serving = session != nullptr && session->expires_at_unix_ms > now;
  Json out = Json::object();
  out["root_id"] = root->root_id;
  out["status"] = serving ? "serving" : "unavailable";
  out["home_serving"] = serving;
  out["owner"] = root->home_node_id;
  out["root_epoch"] = root->root_epoch;
  out["home_node_id"] = root->home_node_id;
  out["home_session_id"] = root->home_session_id;
  // Depends on the record being there, not on `serving`, so an expired session still shows its
  // addresses and expiry time.
  if (session != nullptr) {
    out["home_lease_epoch"] = session->lease_epoch;
    out["home_session_expires_at_unix_ms"] = session->expires_at_unix_ms;
    out["home_grpc_addr"] = session->grpc_addr;
    out["home_data_addr"] = session->data_addr;
    out["home_rest_addr"] = session->rest_addr;
  } else {
    // The same five keys as above, set to null, so that the reply has one shape with or without a
    // session.
    for (const char* k : {"home_lease_epoch", "home_session_expires_at_unix_ms", "home_grpc_addr",
                          "home_data_addr", "home_rest_addr"}) {
      out[k] = nullptr;
    }
  }
  out["checked_at_unix_ms"] = now;
  out["revision"] = snap->revision;
  co_return out;
}

// The entity of type T the view holds under `q`, or none.
template <class T>
Result<std::optional<T>> view_record(const store::read_view::MetaReadView& view,
                                     store::MetaRead q) {
  auto snap = view.read(std::move(q));
  if (!snap) return std::unexpected(snap.error());
  const T* v = snap->entity ? snap->entity->as<T>() : nullptr;
  // A missing entity and one of another type both give an empty optional; an error is kept for a
  // failed read. Callers therefore check twice, first the Result and then the optional.
  if (v == nullptr) return std::optional<T>{};
  // Copies the record, because `v` points into the snapshot, which ends with this function.
  return std::optional<T>(*v);
}

// A record's JSON form as a JSON value.
template <class T>
Result<Json> json_form(const T& record) {
  std::string text;
  if (auto s = qel::dfs::json_append(record, text); !s) return std::unexpected(s.error());
  return Json::parse(text);
}

// Reads placement, chunk, policy, copies, sessions and tasks from one pinned view, so the counts
// and the health can't mix two states of the store. A failed read along the way ends the request
// with that error instead of giving a partial reply.
asio::awaitable<Result<Json>> chunk_replication_of(std::shared_ptr<const server::Meta> meta,
                                                   std::string chunk_id) {
  namespace kind = store::state::read::kind;
  auto store = meta->store;
  auto healthy = co_await store->health();
  if (!healthy) co_return std::unexpected(healthy.error());
  auto pinned = co_await store->read_view();
  if (!pinned) co_return std::unexpected(pinned.error());
  const store::read_view::MetaReadView& view = *pinned;

  auto placement = view_record<qel::dfs::PlacementRecord>(view, kind::DfsPlacement{chunk_id});
  if (!placement) co_return std::unexpected(placement.error());
  // No placement means the chunk isn't known here and is answered as not found. A placement
  // without its chunk record, checked next, is reported as invalid storage, since the two records
  // contradict each other.
  if (!*placement) {
    co_return std::unexpected(
        Error::coded(code::NODE_VFS_NOT_FOUND, "DFS chunk placement was not found"));
  }
  auto chunk = view_record<qel::dfs::ChunkObject>(view, kind::DfsChunk{chunk_id});
  if (!chunk) co_return std::unexpected(chunk.error());
  if (!*chunk) {
    co_return std::unexpected(Error::coded(code::NODE_STORAGE_INVALID,
                                           "DFS placement references missing chunk metadata"));
  }
  auto policy = view_record<qel::dfs::DfsDurabilityPolicy>(view, kind::DfsDurabilityPolicy{});
  if (!policy) co_return std::unexpected(policy.error());
  // Without a policy record the chunk is treated as stored on nodes. The choice holds for the
  // whole request and decides how the copies below are judged.
  const bool external = *policy && (*policy)->external() != nullptr;
  const std::uint64_t now = qel::clock::now_unix_ms(*meta->clock);

  Json copies = Json::array();
  // Sets, so that duplicates count once. Node copies are counted by node id: two good copies on
  // node-a and one on node-b give 2 available copies, not 3. External copies are counted by copy
  // id.
  std::set<std::string> nodes;
  std::set<std::string> external_copies;
  for (const qel::dfs::CopyId& id : (*placement)->copies) {
    auto copy = view_record<qel::dfs::CopyRecord>(view, kind::DfsCopy{id.str()});
    if (!copy) co_return std::unexpected(copy.error());
    // A copy id in the placement that has no record is left out of the reply and of the count.
    if (!*copy) continue;
    bool available = false;
    if (external) {
      auto matches = dfs::read_auth::external_copy_matches(**policy, **copy, **chunk);
      if (!matches) co_return std::unexpected(matches.error());
      if (*matches) {
        available = true;
        external_copies.insert((*copy)->id.str());
      }
    } else if (const auto* node = (*copy)->location.node()) {
      auto session =
          view_record<store::model::NodeSession>(view, kind::CurrentNodeSession{node->node_id});
      if (!session) co_return std::unexpected(session.error());
      // The copy must belong to this chunk and match its full length and digest, so a partly
      // written or differing copy isn't counted even when its node is serving.
      const bool same = (*copy)->chunk_id.str() == chunk_id &&
                        (*copy)->persisted_bytes == (*chunk)->length &&
                        (*copy)->verified_digest == (*chunk)->content_digest;
      // *session is tested first because it may be empty and is dereferenced in the last
      // condition.
      if (*session && same && dfs::read_auth::serving_read_copy(**copy, **session, now)) {
        available = true;
        nodes.insert(node->node_id);
      }
    }
    // Copies that are not available are listed too, with `available` false, so a reader can see
    // which ones are failing.
    auto record = json_form(**copy);
    if (!record) co_return std::unexpected(record.error());
    Json entry = Json::object();
    entry["record"] = std::move(*record);
    entry["available"] = available;
    copies.push_back(std::move(entry));
  }

  auto tasks_snap = view.read(kind::DfsReplicationTasks{});
  if (!tasks_snap) co_return std::unexpected(tasks_snap.error());
  Json tasks = Json::array();
  for (const auto& e : tasks_snap->entities) {
    const auto* t = e.as<qel::dfs::ReplicationTask>();
    // The read returns replication tasks without regard to the chunk, so those of other chunks are
    // skipped here.
    if (t == nullptr || t->chunk_id.str() != chunk_id) continue;
    auto task = json_form(*t);
    if (!task) co_return std::unexpected(task.error());
    tasks.push_back(std::move(*task));
  }

  // One of the two sets is empty, because `external` is the same for the whole loop.
  const std::uint64_t available_copies = nodes.size() + external_copies.size();
  auto placement_json = json_form(**placement);
  if (!placement_json) co_return std::unexpected(placement_json.error());
  Json out = Json::object();
  out["chunk_id"] = chunk_id;
  // Zero is tested first, so no available copy means BlockedNoSource whatever number is desired.
  // With 3 desired copies, 1 or 2 give UnderReplicated and 3 or more give Satisfied.
  out["health"] = available_copies == 0                             ? "BlockedNoSource"
                  : available_copies < (*placement)->desired_copies ? "UnderReplicated"
                                                                    : "Satisfied";
  out["available_copies"] = available_copies;
  out["placement"] = std::move(*placement_json);
  out["copies"] = std::move(copies);
  out["tasks"] = std::move(tasks);
  out["checked_at_unix_ms"] = now;
  out["revision"] = tasks_snap->revision;
  // A constant: nothing in this route establishes a loss, not even when no copy is available.
  out["loss_confirmed"] = false;
  if (external) {
    // External copies were judged from the policy, copy and chunk records alone, and these two
    // keys tell the reader that the backend was not contacted.
    out["availability_scope"] = "external_committed_catalog_eligibility";
    out["backend_reachability"] = "not_probed";
  }
  co_return out;
}

// Unpacks two layers: an empty optional means that bridge got no result, and an error inside the
// Result comes from the store or the route itself.
RestResponse from_result(std::optional<Result<Json>> r) {
  if (!r) return failure(bridge_timeout());
  if (!*r) return failure(std::move(*r).error());
  return json_reply(**r);
}

}  // namespace

// Uses its own limit, kHealthProbeLimit, in place of the general one, and names that limit in the
// timeout message. A probe that finishes but finds the backend unhealthy is answered as
// unavailable with the backend's own detail.
RestResponse health(const std::shared_ptr<const server::Meta>& meta,
                    const qel::runtime::Executor& runtime) {
  if (!meta->store) return failure(not_configured());
  auto readiness = bridge(runtime, readiness_of(meta->store), kHealthProbeLimit);
  if (!readiness) {
    return failure(
        Error::coded(code::IO_UNAVAILABLE, "backend health probe timed out after " +
                                               std::to_string(kHealthProbeLimit.count()) + " ms"));
  }
  if (!readiness->backend_healthy) {
    return failure(Error::coded(code::IO_UNAVAILABLE, readiness->detail));
  }
  const std::string_view persistence = persistence_name(readiness->persistence);
  Json out = Json::object();
  out["status"] = "ready";
  out["role"] = "meta";
  out["id"] = meta->instance_id;
  out["scope"] = "foundation";
  // The same value is given again as `durability` below; keep the two in step.
  out["backend_persistence"] = persistence;
  out["backend_health"] = "healthy";
  out["durability"] = persistence;
  out["persistent_ready"] = readiness->persistence_ready;
  // A constant, since nothing in this probe tests it.
  out["physical_power_loss_proven"] = false;
  out["detail"] = readiness->detail;
  return json_reply(out);
}

RestResponse ping(const server::Meta& meta) {
  auto text = meta.ping("rest");
  if (!text) return failure(std::move(text).error());
  Json out = Json::object();
  out["message"] = *text;
  return json_reply(out);
}

RestResponse store_statistics(const std::shared_ptr<const server::Meta>& meta,
                              const qel::runtime::Executor& runtime) {
  // Checked before the task starts, because statistics_of uses meta->store without testing it;
  // root_location and chunk_replication do the same for their tasks.
  if (!meta->store) return failure(not_configured());
  return from_result(bridge(runtime, statistics_of(meta), kBridgeLimit));
}

RestResponse root_location(const std::shared_ptr<const server::Meta>& meta,
                           const qel::runtime::Executor& runtime, const std::string& root_id) {
  // Can happen: the route pattern takes an empty last segment, so /v1/roots/ arrives here with an
  // empty id and gets this error. The chunk pattern needs at least one character and has no such
  // check.
  if (root_id.empty()) {
    return failure(Error::coded(code::META_CATALOG_INVALID_REQUEST, "root_id is required"));
  }
  if (!meta->store) return failure(not_configured());
  return from_result(bridge(runtime, root_of(meta, root_id), kBridgeLimit));
}

namespace {

// The chunk's placement, its copies with their availability now, its
// repair tasks and the health they add up to, all read at one revision.
RestResponse chunk_replication(const std::shared_ptr<const server::Meta>& meta,
                               const asio::any_io_executor& runtime, const std::string& chunk_id) {
  if (!meta->store) return failure(not_configured());
  return from_result(bridge(runtime, chunk_replication_of(meta, chunk_id), kBridgeLimit));
}

}  // namespace

// The one route whose success reply is not JSON; a failure to encode still goes out through
// failure().
RestResponse metrics(const server::Meta& meta) {
  auto text = qel_metrics::encode_text(meta.registry);
  if (!text) return failure(Error::coded(code::METRICS_FAILED, text.error().display()));
  return RestResponse{200, "text/plain; charset=utf-8", std::move(*text)};
}

// ---- the listener

struct RestServer::Impl {
  std::shared_ptr<const server::Meta> meta;
  qel::runtime::Executor runtime;
  // Declared last and so destroyed first, while `meta` and `runtime`, which its handlers use,
  // still exist.
  qel::rest::HttpServer http;
};

RestServer::RestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the listener while impl_ is intact, since the handlers reach into it through a raw
// pointer.
RestServer::~RestServer() { stop(); }

// Registers the routes before it takes the port, and serves nothing until start(). If the port
// can't be bound, the half-built state is freed on return and the error is passed on.
Result<std::unique_ptr<RestServer>> RestServer::bind(const std::string& host, std::uint16_t port,
                                                     std::shared_ptr<const server::Meta> meta,
                                                     qel::runtime::Executor runtime) {
  auto impl = std::make_unique<Impl>();
  impl->meta = std::move(meta);
  impl->runtime = std::move(runtime);
  // Points at the object, not at the unique_ptr, so it stays valid when impl is moved into the
  // server below.
  Impl* s = impl.get();
  using qel::rest::RestRequest;
  // The six routes, in this order.
  s->http.get("/health", [s](const RestRequest&) { return health(s->meta, s->runtime); });
  s->http.get("/v1/ping", [s](const RestRequest&) { return ping(*s->meta); });
  s->http.get("/v1/store",
              [s](const RestRequest&) { return store_statistics(s->meta, s->runtime); });
  s->http.get(R"(/v1/roots/([^/]*))", [s](const RestRequest& req) {
    return root_location(s->meta, s->runtime, req.matches[0]);
  });
  s->http.get(R"(/v1/dfs/chunks/([^/]+)/replication)", [s](const RestRequest& req) {
    return chunk_replication(s->meta, s->runtime, req.matches[0]);
  });
  s->http.get("/metrics", [s](const RestRequest&) { return metrics(*s->meta); });
  if (auto bound = s->http.bind(host, port); !bound) return std::unexpected(bound.error());
  return std::unique_ptr<RestServer>(new RestServer(std::move(impl)));
}

std::uint16_t RestServer::port() const { return impl_->http.port(); }

qel_error::Status RestServer::start() { return impl_->http.start("qel-meta-rest"); }

void RestServer::stop() {
  // An explicit stop() is followed by another from the destructor, so HttpServer::stop has to
  // accept repeated calls.
  if (impl_) impl_->http.stop();
}

}  // namespace qel::meta::rest
