/*
 * Answers ping, node registration and node lookup, in two layers. A MetaRpc entry point starts the
 * matching run_ coroutine, which checks the caller and the request fields, calls the Meta method
 * that does the work, and turns the result into a wire reply or a refusal. Meta talks to the store
 * and returns plain records or errors, without knowledge of gRPC types. The adapters share one
 * read-only Meta, and a missing store is reported by the methods that need it rather than at
 * start-up.
 */
#include "src/meta/server/meta.h"

#include <fmt/format.h>

#include "lib/logging/logging.h"
#include "lib/protocol/meta/status.h"
#include "lib/text/json.h"
#include "lib/tracing/tracer.h"
#include "src/config/node_id.h"
#include "src/format/format.h"
#include "src/meta/rpc/spawn.h"
#include "src/meta/store/engine/meta_store.h"
#include "src/meta/store/journal/log_types.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::server {

namespace v1 = qel::meta::v1;
namespace code = qel_error::code;
using qel_error::Error;
using qel_protocol::meta::Done;
using qel_protocol::meta::Outcome;
using qel_protocol::meta::Request;
using qel_protocol::meta::Response;
using qel_protocol::meta::RpcStatus;
using store::model::NodeSession;

namespace {

Error not_configured() {
  return Error::coded(code::META_STORE_UNIMPLEMENTED, "MetaStore backend is not configured");
}

// Turns an internal error into the status form the adapters return. The std::unexpected converts
// to the Outcome of whichever reply type the caller has, so one helper serves all three methods.
std::unexpected<RpcStatus> refuse(Error e) {
  return std::unexpected(qel_protocol::meta::error_status(std::move(e)));
}

// The empty second member of the response means the adapter adds nothing beside the reply itself.
template <class Rep>
Outcome<Rep> answer(Rep reply) {
  return Response<Rep>{std::move(reply), {}};
}

// Copies the session into the descriptor sent to clients. Lease epoch and expiry are not part of
// the descriptor, so the caller sets them on the reply itself.
void wire_descriptor(const NodeSession& s, v1::NodeDescriptor* out) {
  out->set_node_id(s.node_id);
  out->set_session_id(s.session_id);
  auto* e = out->mutable_endpoint();
  e->set_grpc_addr(s.grpc_addr);
  e->set_data_addr(s.data_addr);
  e->set_rest_addr(s.rest_addr);
  e->set_nfs_addr(s.nfs_addr);
  for (const auto& d : s.storage_devices) {
    auto* w = out->add_storage_devices();
    w->set_device_id(d.device_id);
    w->set_device_epoch(d.device_epoch);
    w->set_failure_domain(d.failure_domain);
    w->set_catalog_revision(d.catalog_revision);
  }
}

}  // namespace

qel_error::Result<std::string> Meta::ping(std::string_view caller) const {
  // The limit counts bytes, not characters: 128 bytes pass and 129 are refused. It is checked
  // before the text reaches the log.
  if (caller.size() > 128) {
    requests_total.with_labels({"meta", "ping", "error"}).inc();
    return qel_error::fail(code::META_CATALOG_INVALID_REQUEST, "node_id exceeds 128 bytes");
  }
  requests_total.with_labels({"meta", "ping", "ok"}).inc();
  // The process logger adds the instance id to every record.
  QEL_LOG(qel_logging::Level::Info, "meta.ping", {"caller", caller});
  return "pong from " + instance_id;
}

// Registers a session, or returns the one recorded earlier for the same request key. The store
// answers both cases with a saved outcome, and the session is taken from that outcome rather than
// from the arguments, so a repeated request gets what the first one was given.
Task<NodeSession> Meta::register_node(store::model::RequestKey key,
                                      store::model::NodeSessionLease session) const {
  if (!store) co_return std::unexpected(not_configured());
  // A copy in the coroutine frame keeps the store alive while the call is suspended.
  auto keep = store;
  auto outcome = co_await keep->register_node_session(std::move(key), std::move(session));
  if (!outcome) co_return std::unexpected(outcome.error());
  // Points into outcome, which lives in this frame, so it stays valid until the function returns.
  const store::txn::RequestOutcome* saved = nullptr;
  if (const auto* c = std::get_if<store::txn::outcome::Committed>(&*outcome)) {
    saved = &c->outcome;
  } else if (const auto* f = std::get_if<store::txn::outcome::ConditionFailed>(&*outcome)) {
    // A failed condition may still carry the outcome saved for this key; without one, saved stays
    // null and the request is refused below.
    if (f->outcome) saved = &*f->outcome;
  }
  // The operation is compared because a saved outcome could belong to a different kind of request
  // made under the same key.
  if (saved == nullptr || saved->operation != store::txn::StoreOperation::RegisterNode) {
    co_return std::unexpected(Error::coded(code::META_CATALOG_INVALID_REQUEST,
                                           "node registration request could not be committed"));
  }
  // The operation tag and the stored result are separate values, so the variant is checked before
  // it is dereferenced.
  const auto* registered = std::get_if<store::txn::result::NodeSession>(&saved->result.value);
  if (registered == nullptr) {
    co_return std::unexpected(Error::coded(code::META_CATALOG_INVALID_REQUEST,
                                           "node registration replay returned wrong result type"));
  }
  co_return registered->session;
}

// Separates three results: an error when the store is missing or the read fails, an empty optional
// when there is no live session, and a copy of the session otherwise.
Task<std::optional<NodeSession>> Meta::lookup_node(std::string node_id) const {
  if (!store) co_return std::unexpected(not_configured());
  auto keep = store;
  store::MetaRead q = store::state::read::kind::CurrentNodeSession{std::move(node_id)};
  auto snap = co_await keep->read(std::move(q));
  if (!snap) co_return std::unexpected(snap.error());
  // The pointer refers to data owned by snap, which is why the session is copied out on return.
  const NodeSession* s = snap->entity ? snap->entity->as<NodeSession>() : nullptr;
  if (s == nullptr) co_return std::optional<NodeSession>{};
  // A clock before 1970 reads as 0, so any non-zero expiry is then live.
  const std::uint64_t now = qel::clock::now_unix_ms(*clock);
  // The expiry instant itself is already too late: a session that expires at 5000 is live at 4999
  // and gone at 5000.
  if (now < s->expires_at_unix_ms) co_return std::optional<NodeSession>{*s};
  co_return std::optional<NodeSession>{};
}

// Each call runs its body, on the gRPC thread until it waits and on the
// runtime after that, and completes `done` once.
#define QEL_DEFINE_META_SPAWN(Method, op, Req, Rep)                                          \
  void MetaRpc::op(Request<v1::Req> request, Done<v1::Rep> done) {                           \
    rpc::spawn_caller_first(executor_,                                                       \
                            rpc::run_to_done<v1::Rep>(                                       \
                                run_##op(std::move(request)),                                \
                                [self = shared_from_this(), done = std::move(done)](         \
                                    Outcome<v1::Rep> out) mutable { done(std::move(out)); }, \
                                "Meta operation failed"));                                   \
  }
// Expands to one entry point per method in the table. The callback's copy of self keeps the
// adapter alive until done has been called, which the run_ coroutine relies on because it uses
// members after its waits.
QEL_META_METHODS(QEL_DEFINE_META_SPAWN)
#undef QEL_DEFINE_META_SPAWN

asio::awaitable<Outcome<v1::PingReply>> MetaRpc::run_ping(Request<v1::PingRequest> request) {
  auto span = qel_tracing::start_span("meta.ping", "qel::meta::rpc::node");
  auto node = authenticated_node(meta_->identity, request.extensions.get());
  if (!node) co_return refuse(std::move(node).error());
  // The text from the request is only logged and measured here; it is not compared with the
  // authenticated node.
  auto text = meta_->ping(request.message.node_id());
  if (!text) co_return refuse(std::move(text).error());
  v1::PingReply reply;
  reply.set_message(std::move(*text));
  reply.set_instance(meta_->instance_id);
  co_return answer(std::move(reply));
}

// Checks the request from the outside in, registers the session, then reports the lease together
// with the store's health. Nothing is written until every check has passed, so a refused request
// leaves no session behind.
asio::awaitable<Outcome<v1::RegisterNodeReply>> MetaRpc::run_register_node(
    Request<v1::RegisterNodeRequest> request) {
  meta_->requests_total.with_labels({"meta", "register_node", "ok"}).inc();
  auto node = authenticated_node(meta_->identity, request.extensions.get());
  if (!node) co_return refuse(std::move(node).error());
  const auto& m = request.message;
  // The version comes before the field checks, so a node speaking another protocol learns of the
  // mismatch instead of getting a complaint about a field.
  if (m.protocol_version() != kNodeMetaProtocol) {
    std::string subject = "from node ";
    // The node id is still unchecked at this point, so it is written as a JSON string; a request
    // without a node shows an empty one.
    qel::text::append_json_string(subject, m.has_node() ? m.node().node_id() : std::string());
    co_return refuse(qel::format::mismatch(qel::format::FormatId::NodeMetaProtocol, subject,
                                           m.protocol_version()));
  }
  if (!m.has_node()) co_return refuse(invalid("node descriptor is required"));
  const auto& d = m.node();
  if (auto s = require_text(m.request_id(), "request_id"); !s) co_return refuse(s.error());
  if (auto s = require_text(d.node_id(), "node.node_id"); !s) co_return refuse(s.error());
  if (!qel::config::is_safe_node_id(d.node_id())) {
    co_return refuse(invalid("node.node_id must contain 1..128 letters, digits, _ or -"));
  }
  // Ties the id in the descriptor to the authenticated node. node holds no value when the identity
  // check is not in force.
  if (auto s = rpc::bound_to_node(*node, "node.node_id", d.node_id()); !s) {
    co_return refuse(s.error());
  }
  if (auto s = require_text(d.session_id(), "node.session_id"); !s) co_return refuse(s.error());
  if (!d.has_endpoint()) co_return refuse(invalid("node.endpoint is required"));

  // Request ids are scoped to a session: node n1 with session s1 uses the scope n1/s1, so another
  // session may reuse the same request id without meeting this one's saved outcome.
  store::model::RequestKey key(d.node_id() + "/" + d.session_id(), m.request_id());
  store::model::NodeSessionLease lease;
  lease.node_id = d.node_id();
  lease.session_id = d.session_id();
  lease.grpc_addr = d.endpoint().grpc_addr();
  lease.data_addr = d.endpoint().data_addr();
  lease.rest_addr = d.endpoint().rest_addr();
  lease.nfs_addr = d.endpoint().nfs_addr();
  // Capabilities other than ownerfs are ignored, so a node may announce ones this server does not
  // know.
  for (const auto& c : d.capabilities()) {
    if (c == "ownerfs") lease.ownerfs_capable = true;
  }
  for (const auto& w : d.storage_devices()) {
    qel::dfs::StorageDeviceDescriptor dev;
    dev.device_id = w.device_id();
    dev.device_epoch = w.device_epoch();
    dev.catalog_revision = w.catalog_revision();
    dev.failure_domain = w.failure_domain();
    lease.storage_devices.push_back(std::move(dev));
  }
  // A request for zero seconds gets a lease of one second; other values are passed on unchanged.
  lease.lease_ttl_seconds = m.lease_seconds() == 0 ? 1 : m.lease_seconds();
  auto registered = co_await meta_->register_node(std::move(key), std::move(lease));
  if (!registered) co_return refuse(std::move(registered).error());
  auto keep = meta_->store;
  auto readiness = co_await keep->backend_readiness();
  // Read after both waits, so the remaining time below does not include the time spent in them.
  const std::uint64_t now = qel::clock::now_unix_ms(*meta_->clock);
  v1::RegisterNodeReply reply;
  reply.set_node_id(registered->node_id);
  reply.set_lease_epoch(registered->lease_epoch);
  reply.set_expires_at_unix_ms(registered->expires_at_unix_ms);
  // The values are unsigned, so the comparison keeps an expired lease from wrapping to a huge
  // number. With expiry 10000, a clock at 4000 gives 6000, and a clock at 10000 or later gives 0.
  reply.set_lease_remaining_ms(
      now < registered->expires_at_unix_ms ? registered->expires_at_unix_ms - now : 0);
  reply.set_meta_backend_healthy(readiness.backend_healthy);
  reply.set_meta_persistence_ready(readiness.persistence_ready);
  reply.set_meta_persistence_detail(readiness.detail);
  // The wire enum is numbered one above the store's, so 0 is sent as 1 and 1 as 2. The two enums
  // must keep the same order for this cast to hold.
  reply.set_meta_backend_persistence(
      static_cast<v1::MetaBackendPersistence>(static_cast<int>(readiness.persistence) + 1));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::LookupNodeReply>> MetaRpc::run_lookup_node(
    Request<v1::LookupNodeRequest> request) {
  auto node = authenticated_node(meta_->identity, request.extensions.get());
  if (!node) co_return refuse(std::move(node).error());
  if (auto s = require_text(request.message.node_id(), "node_id"); !s) {
    co_return refuse(s.error());
  }
  auto found = co_await meta_->lookup_node(request.message.node_id());
  if (!found) co_return refuse(std::move(found).error());
  v1::LookupNodeReply reply;
  // Without a live session the reply stays at its defaults, so an unknown node and an expired one
  // look the same to the client and neither is an error.
  if (*found) {
    // A session with lease epoch 0 is reported as not found, although its descriptor and expiry
    // are still filled in.
    reply.set_found((*found)->lease_epoch != 0);
    wire_descriptor(**found, reply.mutable_node());
    reply.set_lease_epoch((*found)->lease_epoch);
    reply.set_expires_at_unix_ms((*found)->expires_at_unix_ms);
  }
  co_return answer(std::move(reply));
}

}  // namespace qel::meta::server
