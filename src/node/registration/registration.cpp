/*
 * Carries out a single RegisterNode call and turns the reply into a readiness value that expires
 * by the local clock. register_node_blocking reads the monotonic clock once at the start, and the
 * connection limit, the call deadline and the lease lifetime are all measured from that instant.
 * The protobuf reply is copied into the plain RegisterReply, so checked_registration_readiness can
 * judge it without a network. The one state shared between calls is the atomic sequence counter
 * that feeds the request ids.
 */
#include "src/node/registration/registration.h"

#include <grpcpp/client_context.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>

#include "lib/error/grpc/error_status.h"
#include "lib/tracing/grpc_context.h"
#include "lib/transport/security_manager.h"
#include "qel/meta/v1/meta.grpc.pb.h"
#include "src/node/rpc/meta/channel/channel.h"

namespace qel::node::registration {

namespace {

using qel_error::Error;
using qel_error::IoCategory;
using qel_error::Result;
using qel_error::code::CLIENT_ARGUMENT_INVALID;
using qel_error::code::CLIENT_CONNECTION_UNAVAILABLE;
using qel_error::code::CLIENT_DEADLINE_EXCEEDED;
using qel_transport::error::GrpcError;
namespace security = qel_transport::grpc::security;
namespace grpc_config = qel_transport::grpc::config;

// Same length as kMaxLifetime. Asking for more would gain nothing, because the reply check cuts
// the lifetime to 30 s anyway.
constexpr std::uint64_t kLeaseSeconds = 30;
constexpr std::uint32_t kProtocolVersion = 7;
constexpr std::chrono::milliseconds kMaxLifetime{30000};

std::atomic<std::uint64_t> g_register_sequence{1};

// A connection failure: a refused setting is an argument error; a transport
// failure follows its first operating-system error.
Error connect_error(const GrpcError& e) {
  if (e.variant() != GrpcError::Variant::Transport) {
    return Error::coded(CLIENT_ARGUMENT_INVALID, e.display());
  }
  // Stays in force when there is no operating-system cause, or when its category is none of those
  // tested below.
  auto code = CLIENT_CONNECTION_UNAVAILABLE;
  if (const auto* io = e.source()) {
    if (io->category == IoCategory::InvalidInput || io->category == IoCategory::InvalidData) {
      code = CLIENT_ARGUMENT_INVALID;
    } else if (io->category == IoCategory::TimedOut) {
      code = CLIENT_DEADLINE_EXCEEDED;
    }
  }
  std::string text = e.display();
  if (const auto* io = e.source()) {
    const std::string cause = io->display();
    // The cause is added only when the text lacks it: "connect failed" with cause "timed out"
    // becomes "connect failed: timed out", while a text that already holds the cause stays as it
    // is.
    if (text.find(cause) == std::string::npos) text += ": " + cause;
  }
  return Error::coded(code, std::move(text));
}

grpc_config::GrpcConfig client_literal(std::chrono::nanoseconds timeout) {
  return qel::node::rpc::meta::channel::node_grpc_config(timeout, timeout);
}

// Expects a fresh message: capabilities and devices are appended, so filling the same message
// twice would list them twice. Labels are set by key and would only be overwritten.
void fill(const NodeDescriptor& d, qel::meta::v1::NodeDescriptor* out) {
  out->set_node_id(d.node_id);
  for (const auto& c : d.capabilities) out->add_capabilities(c);
  out->set_session_id(d.session_id);
  auto* ep = out->mutable_endpoint();
  ep->set_grpc_addr(d.grpc_addr);
  ep->set_data_addr(d.data_addr);
  ep->set_rest_addr(d.rest_addr);
  ep->set_nfs_addr(d.nfs_addr);
  for (const auto& [k, v] : d.labels) (*out->mutable_labels())[k] = v;
  for (const auto& s : d.storage_devices) {
    auto* dev = out->add_storage_devices();
    dev->set_device_id(s.device_id);
    dev->set_device_epoch(s.device_epoch);
    dev->set_catalog_revision(s.catalog_revision);
    dev->set_failure_domain(s.failure_domain);
  }
}

}  // namespace

std::vector<std::string> served_capabilities(bool ownerfs, bool dfs) {
  std::vector<std::string> out;
  if (ownerfs) out.emplace_back("ownerfs");
  if (dfs) out.emplace_back("dfs");
  return out;
}

Result<NodeRegistrationReadiness> checked_registration_readiness(const RegisterReply& reply,
                                                                 Instant started, Instant now) {
  if (reply.lease_epoch == 0) {
    return qel_error::fail(CLIENT_ARGUMENT_INVALID, "Meta returned a zero Node registration epoch");
  }
  // The inner limit is applied while the value is still unsigned. Converted directly to signed
  // milliseconds, UINT64_MAX would turn negative and look expired; this way it becomes 30000, and
  // 29999 stays 29999.
  const auto lifetime = std::min<std::chrono::milliseconds>(
      std::chrono::milliseconds(std::min<std::uint64_t>(reply.lease_remaining_ms, 30000)),
      kMaxLifetime);
  // Counted from the start of the call, not from the arrival of the reply, so time spent waiting
  // shortens the lease and the node does not believe in it longer than the server granted.
  const Instant live_until = started + lifetime;
  // The end instant itself is already too late: 100 ms remaining with a reply after exactly 100 ms
  // is refused, and so is a remaining time of 0.
  if (now >= live_until) {
    return qel_error::fail(qel_error::code::IO_PERMISSION_DENIED,
                           "Meta Node registration lifetime is missing or expired");
  }
  NodeRegistrationReadiness r;
  r.lease_epoch = reply.lease_epoch;
  r.expires_at_unix_ms = reply.expires_at_unix_ms;
  r.live_until = live_until;
  using Kind = MetaPersistenceCapability::Kind;
  // Values other than 2 and 3 fall to Unknown, so a number this code does not know can't pass as
  // persistent.
  r.persistence.kind = reply.meta_backend_persistence == 2   ? Kind::Volatile
                       : reply.meta_backend_persistence == 3 ? Kind::Persistent
                                                             : Kind::Unknown;
  r.persistence.healthy = reply.meta_backend_healthy;
  // The server's ready flag alone is not enough: kind 3 with ready true but healthy false still
  // gives false.
  r.persistence.persistent_ready = r.persistence.kind == Kind::Persistent &&
                                   reply.meta_backend_healthy && reply.meta_persistence_ready;
  r.persistence.detail = reply.meta_persistence_detail;
  return r;
}

std::string request_id(const qel::clock::Clock& clock, const std::string& session_id,
                       std::uint64_t sequence) {
  return qel::clock::timed_request_id(clock,
                                      "register-" + session_id + "-" + std::to_string(sequence));
}

Result<NodeRegistrationReadiness> register_node_blocking(const Attempt& attempt,
                                                         const qel::clock::Clock& clock) {
  const Instant started = clock.steady_now();
  auto timeout = attempt.request_timeout;
  if (attempt.not_after) {
    // Compared before subtracting, so a limit that has already passed gives zero and not a
    // negative duration. With a 5 s request timeout and 2 s left of the outer limit, the attempt
    // gets 2 s.
    const auto left =
        *attempt.not_after > started
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(*attempt.not_after - started)
            : std::chrono::nanoseconds::zero();
    timeout = std::min(timeout, left);
  }
  auto manager = security::SecurityManager::create(attempt.tls);
  if (!manager)
    return std::unexpected(Error::coded(CLIENT_ARGUMENT_INVALID, manager.error().display()));
  grpc_config::ChannelEndpoint endpoint(manager->endpoint_uri(attempt.endpoint));
  endpoint = client_literal(attempt.request_timeout).configure_client(std::move(endpoint));
  // Set after configure_client, which works from the full request_timeout, so that the possibly
  // shorter limit of this attempt is the one that holds.
  endpoint.connect_timeout = timeout;
  auto channel = manager->connect(endpoint);
  if (!channel) return std::unexpected(connect_error(channel.error()));
  auto grpc_channel = (*channel)->get(started + timeout);
  if (!grpc_channel) return std::unexpected(connect_error(grpc_channel.error()));

  // Relaxed order is enough because only the uniqueness of the number matters; no other data is
  // published through the counter.
  const std::uint64_t sequence = g_register_sequence.fetch_add(1, std::memory_order_relaxed);
  qel::meta::v1::RegisterNodeRequest request;
  request.set_request_id(request_id(clock, attempt.descriptor.session_id, sequence));
  fill(attempt.descriptor, request.mutable_node());
  request.set_lease_seconds(kLeaseSeconds);
  request.set_protocol_version(kProtocolVersion);

  auto stub = qel::meta::v1::Meta::NewStub(*grpc_channel);
  ::grpc::ClientContext context;
  // The call carries the caller's trace context.
  qel_tracing::grpc::inject_current_context(context);
  // The call gets what connecting has left over: with a 5 s timeout and 2 s spent, 3 s remain. The
  // remainder is measured on the monotonic clock and then added to wall time, because the gRPC
  // deadline is set here as a system_clock time.
  const auto now = clock.steady_now();
  const auto left = started + timeout > now ? started + timeout - now : Instant::duration::zero();
  context.set_deadline(clock.wall_now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  qel::meta::v1::RegisterNodeReply reply;
  const ::grpc::Status status = stub->RegisterNode(&context, request, &reply);
  if (!status.ok()) {
    return std::unexpected(qel_transport::grpc::error_status::status_to_error(status));
  }
  RegisterReply fields;
  fields.node_id = reply.node_id();
  fields.lease_epoch = reply.lease_epoch();
  fields.expires_at_unix_ms = reply.expires_at_unix_ms();
  fields.meta_backend_persistence = static_cast<std::int32_t>(reply.meta_backend_persistence());
  fields.meta_backend_healthy = reply.meta_backend_healthy();
  fields.meta_persistence_ready = reply.meta_persistence_ready();
  fields.meta_persistence_detail = reply.meta_persistence_detail();
  fields.lease_remaining_ms = reply.lease_remaining_ms();
  // The clock is read again after the call, so a reply that took longer than its own lease is
  // refused.
  return checked_registration_readiness(fields, started, clock.steady_now());
}

}  // namespace qel::node::registration
