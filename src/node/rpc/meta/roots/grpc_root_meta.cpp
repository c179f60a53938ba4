/*
 * Asks Meta to reserve, activate, acquire, recover and look up roots, and checks the replies
 * before callers see them. Public calls build a request and pass it to Impl::run, which makes one
 * unary call; shared helpers then turn grants, reservations and locations into records. Creating a
 * root takes two calls in order: reserve_root returns a reservation, and activate_root sends it
 * back, or abort_root gives it up. Requests other than the command poll carry an id drawn from an
 * atomic counter, so concurrent calls get different numbers.
 */
#include "src/node/rpc/meta/roots/grpc_root_meta.h"

#include <grpcpp/grpcpp.h>

#include <atomic>

#include "lib/protocol/meta/methods.h"
#include "qel/meta/v1/meta.pb.h"
#include "qel/meta/v1/owner_roots.pb.h"
#include "src/node/bridge/bridge.h"
#include "src/node/rpc/meta/call/unary.h"
#include "src/node/rpc/meta/channel/channel.h"

namespace qel::node::rpc::meta::roots {

namespace {

using qel_error::Error;
using qel_error::Result;
using qel_error::code::CLIENT_PROTOCOL_VIOLATION;

constexpr std::string_view kTimedOut = "Meta control request timed out";

std::unexpected<Error> violation(std::string text) {
  return qel_error::fail(CLIENT_PROTOCOL_VIOLATION, std::move(text));
}

std::unexpected<Error> missing(std::string_view path) {
  return violation("Meta reply missing " + std::string(path));
}

// The fields are filled by position, and several neighbours are strings, so a swapped pair would
// still compile. Keep this order in step with the struct.
RootLocation location_of(const v1::RootLocation& l) {
  return RootLocation{l.root_id(), l.home_node_id(), l.home_session_id(), l.root_epoch()};
}

// The reverse of reservation_from_wire. All eight fields go back, including the prepare token and
// the requester's identity, so Meta receives the reservation as it was issued.
void fill(v1::RootReservation* out, const RootReservation& r) {
  out->set_root_id(r.root_id);
  out->set_root_epoch(r.root_epoch);
  out->set_home_node_id(r.home_node_id);
  out->set_session_id(r.session_id);
  out->set_create_intent_id(r.create_intent_id);
  out->set_prepare_token(r.prepare_token);
  out->set_requester_node_id(r.requester_node_id);
  out->set_requester_session_id(r.requester_session_id);
}

// Works for any reply type with an `access` field. `path` serves only to name the missing field in
// the error text.
template <class Reply>
Result<RootGrant> access_of(const Reply& reply, std::string_view path) {
  if (!reply.has_access()) return missing(path);
  return grant_from_wire(reply.access());
}

}  // namespace

Result<RootGrant> grant_from_wire(const v1::RootAccess& access) {
  RootGrant out;
  out.rights.reserve(static_cast<std::size_t>(access.rights_size()));
  for (int v : access.rights()) {
    // Wire rights run from 1 to 4 and are stored from 0 to 3, so wire 4 becomes 3, the number
    // acquire_root takes for the manage right. The check comes before the subtraction, since 0
    // would otherwise wrap to 255 in the 8-bit result.
    if (v < 1 || v > 4) return violation("Meta returned invalid root right");
    out.rights.push_back(static_cast<std::uint8_t>(v - 1));
  }
  // A grant must name its root, carry a fencing token and give at least one right. The other
  // fields are copied as they came.
  if (access.root_id().empty() || access.fencing_token().empty() || out.rights.empty())
    return violation("Meta returned incomplete root access");
  out.root_id = access.root_id();
  out.home_node_id = access.home_node_id();
  out.home_session_id = access.home_session_id();
  out.holder_node_id = access.holder_node_id();
  out.session_id = access.session_id();
  out.fencing_token = access.fencing_token();
  out.root_epoch = access.root_epoch();
  out.access_generation = access.access_generation();
  return out;
}

// Accepts a reservation only if it is complete, because activate_root and abort_root send these
// values back later. Checking here reports a gap when the reservation arrives, not halfway through
// creating the root.
Result<RootReservation> reservation_from_wire(const v1::RootReservation& w) {
  // Filled by position, so the order must follow the struct. Mixing up two of the strings would
  // not be caught by the compiler.
  RootReservation out{w.root_id(),           w.root_epoch(),          w.home_node_id(),
                      w.session_id(),        w.create_intent_id(),    w.prepare_token(),
                      w.requester_node_id(), w.requester_session_id()};
  if (out.root_id.empty() || out.home_node_id.empty() || out.session_id.empty() ||
      out.create_intent_id.empty() || out.prepare_token.empty() || out.requester_node_id.empty() ||
      out.requester_session_id.empty() || out.root_epoch == 0)
    return violation("workspace reservation identity is incomplete");
  return out;
}

// Turns a poll reply into one of three outcomes: unsupported, events or compacted. Events are
// accepted as a whole or not at all, so one bad command discards the batch. `after` is the
// revision the caller asked from, and the reply is held to it.
Result<RootCommandBatch> check_command_batch(const v1::RootCommandBatchReply& reply,
                                             std::uint64_t after) {
  switch (reply.result_case()) {
    case v1::RootCommandBatchReply::kUnsupported:
      // A server without this feature is reported as a value, not an error, so the caller can tell
      // it from a broken reply.
      return RootCommandBatch(RootCommandsUnsupported{reply.unsupported().message()});
    case v1::RootCommandBatchReply::kEvents: {
      const auto& e = reply.events();
      // The batch must begin at the revision that was asked for; otherwise it could skip commands
      // or answer a different request.
      if (e.start_revision() != after)
        return violation("RootCommandBatchEvents start revision does not match request");
      // The cursor has to move forward, even when the batch holds no commands. After revision 10,
      // a next revision of 11 is accepted and 10 is refused, so a poller cannot be kept on the
      // same spot.
      if (e.next_revision() <= after)
        return violation("RootCommandBatchEvents has invalid next revision");
      RootCommandEvents out;
      out.start_revision = e.start_revision();
      out.next_revision = e.next_revision();
      // Catches repeated ids within this batch only; nothing is remembered from one poll to the
      // next.
      std::set<std::string> seen;
      std::uint64_t last = after;
      for (const auto& c : e.commands()) {
        if (c.command_id().empty() || !seen.insert(c.command_id()).second)
          return violation("RootCommand has an empty or duplicate command id");
        // Equal revisions may follow each other: 11, 11, 12 passes, while 12, 11 is refused.
        if (c.revision() < last) return violation("RootCommand revisions are not ordered");
        last = c.revision();
        // Both ends are exclusive. With a start of 10 and a next revision of 14, commands may
        // carry 11, 12 or 13.
        if (c.revision() <= e.start_revision() || c.revision() >= e.next_revision())
          return violation("RootCommand revision is outside the batch range");
        // The switch is on the plain number, so values outside the known enum reach the default
        // case. Type 1 is the one accepted type.
        switch (static_cast<int>(c.command_type())) {
          case 1:
            break;
          case 0:
            return violation("RootCommand has unspecified command type");
          case 2:
            return violation("RootCommand InvalidateCache is not implemented by OwnerFs");
          default:
            return violation("RootCommand has an unknown command type");
        }
        if (!c.has_access()) return violation("RootCommand is missing root access");
        const auto& a = c.access();
        // A command identifies a root and the access generation it applies to. It reuses the
        // access message of a grant, but rights and fencing token are not asked for here, so
        // grant_from_wire would be the wrong check.
        if (a.root_id().empty() || a.home_node_id().empty() || a.home_session_id().empty() ||
            a.root_epoch() == 0 || a.access_generation() == 0)
          return violation("RootCommand has invalid root identity");
        out.commands.push_back({c.command_id(), a.root_id(), a.home_node_id(), a.home_session_id(),
                                c.revision(), a.root_epoch(), a.access_generation()});
      }
      return RootCommandBatch(std::move(out));
    }
    case v1::RootCommandBatchReply::kCompacted: {
      const auto& c = reply.compacted();
      if (!c.has_recovery_cursor())
        return violation("RootCommandBatchCompacted is missing recovery cursor");
      const auto& cursor = c.recovery_cursor();
      // The reply must echo the requested revision, and both the compaction point and the resume
      // point must lie past it. For a request after 10, compacted_to 20 with resume_after 20
      // passes, while resume_after 10 is refused because recovery would make no progress.
      if (!(c.requested_after() < cursor.resume_after() && c.requested_after() == after &&
            c.requested_after() < c.compacted_to()))
        return violation("RootCommandBatchCompacted has invalid diagnostic cursor");
      const int reason = static_cast<int>(cursor.reason());
      // The reason keeps its wire number, unlike rights, which are shifted down by one. The range
      // check is what makes the direct cast below valid.
      if (reason < 1 || reason > 3)
        return violation("RootCommandBatchCompacted has invalid recovery reason");
      return RootCommandBatch(RootCommandsCompacted{c.requested_after(), c.compacted_to(),
                                                    cursor.resume_after(),
                                                    static_cast<RecoveryReason>(reason)});
    }
    // Reached when the reply sets none of the three results, which must not pass for an empty
    // batch.
    default:
      return violation("RootCommandBatchReply is empty");
  }
}

struct GrpcRootMeta::Impl {
  // Borrowed, not owned. The clock handed to connect() must outlive this object.
  const qel::clock::Clock* clock = nullptr;
  std::chrono::nanoseconds request_timeout{};
  std::shared_ptr<channel::MetaChannel> channel;
  std::string local_node_id;
  std::string process_session_id;
  // Handing out distinct numbers is its one task and it orders no other data, so relaxed
  // increments are enough.
  std::atomic<std::uint64_t> next_request{1};

  // Taken before the thread check: a refused call still uses its number.
  std::string request_id() {
    const auto n = next_request.fetch_add(1, std::memory_order_relaxed);
    // The session id and the number are joined, so the first call of session "s" passes "s-1" on
    // to be combined with the time.
    return qel::clock::timed_request_id(*clock, process_session_id + "-" + std::to_string(n));
  }

  // The call frame: thread check, one call under the request timeout alone,
  // no trace context.
  // The method and its reply come from the method tables.
  template <class Req>
  Result<qel_protocol::meta::ReplyOf<Req>> run(const Req& request) {
    // Comes before the channel is fetched, so a refused thread never starts any network work.
    if (auto entry = qel::node::bridge::check_sync_entry(); !entry)
      return std::unexpected(entry.error());
    qel_protocol::meta::ReplyOf<Req> reply;
    // Fetched anew for each call instead of being kept, and a failure here is returned before
    // anything is sent.
    auto ch = channel->get();
    if (!ch) return std::unexpected(std::move(ch).error());
    // The path follows from the request type, so a request cannot be sent to the wrong method or
    // read into the wrong reply.
    const std::string_view method = qel_protocol::meta::MethodOf<Req>::path;
    if (auto r = call::unary(*ch, method, request, &reply, {request_timeout, false, kTimedOut}); !r)
      return std::unexpected(r.error());
    return reply;
  }
};

GrpcRootMeta::GrpcRootMeta(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because the unique_ptr must be able to delete it.
GrpcRootMeta::~GrpcRootMeta() = default;

// Builds the client in two steps: the channel first, then the state around it, so a failed
// connection returns an error and no half-made object. The address of `clock` is kept, so a
// temporary must not be passed.
Result<std::shared_ptr<GrpcRootMeta>> GrpcRootMeta::connect(const Options& options,
                                                            const qel::clock::Clock& clock) {
  auto grpc_channel =
      channel::connect_meta({options.endpoint, options.tls, options.request_timeout, {}}, clock);
  if (!grpc_channel) return std::unexpected(std::move(grpc_channel).error());
  auto impl = std::make_unique<Impl>();
  impl->clock = &clock;
  impl->request_timeout = options.request_timeout;
  impl->channel = *grpc_channel;
  impl->local_node_id = options.local_node_id;
  impl->process_session_id = options.process_session_id;
  return std::shared_ptr<GrpcRootMeta>(new GrpcRootMeta(std::move(impl)));
}

Result<RootReservation> GrpcRootMeta::reserve_root(const std::string& root_id,
                                                   const std::string& create_intent_id) {
  v1::ReserveRootRequest request;
  request.set_request_id(impl_->request_id());
  request.set_root_id(root_id);
  request.set_preferred_home_node_id(impl_->local_node_id);
  request.set_session_id(impl_->process_session_id);
  // Asks for all four rights, the same range that grant_from_wire accepts.
  for (int r = 1; r <= 4; ++r) request.add_rights(static_cast<v1::RootRight>(r));
  request.set_create_intent_id(create_intent_id);
  request.set_expected_root_epoch(0);
  request.set_conflict_policy(v1::ROOT_CONFLICT_POLICY_STANDARD);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->has_reservation()) return missing("ReserveRoot.reservation");
  return reservation_from_wire(reply->reservation());
}

Result<RootGrant> GrpcRootMeta::activate_root(const PreparedRoot& prepared) {
  v1::ActivateRootRequest request;
  request.set_request_id(impl_->request_id());
  fill(request.mutable_reservation(), prepared.reservation);
  request.set_local_prepare_id(prepared.local_prepare_id);
  request.set_parent_fsync_generation(prepared.parent_fsync_generation);
  // Sent as true without any check here. The caller must have finished syncing the parent
  // directory before calling, since Meta is told that it is done.
  request.set_parent_fsync_complete(true);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  return access_of(*reply, "ActivateRoot.access");
}

// Gives up a reservation after local preparation failed. It sends the fields that identify the
// reservation, token included, but not the home node or the requester. The reply's contents are
// not read, so success means that the call went through.
qel_error::Status GrpcRootMeta::abort_root(const RootReservation& reservation) {
  v1::AbortRootRequest request;
  request.set_request_id(impl_->request_id());
  request.set_root_id(reservation.root_id);
  request.set_root_epoch(reservation.root_epoch);
  request.set_session_id(reservation.session_id);
  request.set_create_intent_id(reservation.create_intent_id);
  request.set_prepare_token(reservation.prepare_token);
  request.set_reason("local root preparation failed");
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The identity of the home comes from the arguments, not from this process, so the caller must
// pass the node, session and epoch that the root is registered under.
qel_error::Status GrpcRootMeta::deactivate_root(const std::string& root_id,
                                                std::uint64_t root_epoch,
                                                const std::string& home_node_id,
                                                const std::string& home_session_id) {
  v1::DeactivateRootRequest request;
  request.set_request_id(impl_->request_id());
  request.set_root_id(root_id);
  request.set_root_epoch(root_epoch);
  request.set_home_node_id(home_node_id);
  request.set_home_session_id(home_session_id);
  request.set_reason("root directory deleted");
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// `right` uses the zero-based numbering of RootGrant::rights. Only the value 3 changes the
// request: wire rights 1 to 3 are asked for in any case, so 0, 1 and 2 send the same set.
Result<RootGrant> GrpcRootMeta::acquire_root(const std::string& root_id, std::uint8_t right) {
  v1::AcquireRootRequest request;
  request.set_request_id(impl_->request_id());
  request.set_root_id(root_id);
  request.set_requester_node_id(impl_->local_node_id);
  request.set_session_id(impl_->process_session_id);
  for (int r = 1; r <= 3; ++r) request.add_rights(static_cast<v1::RootRight>(r));
  // Zero-based 3 is wire 4. Manage is requested only when the caller wants it, so ordinary access
  // does not ask for more than it needs.
  if (right == 3) request.add_rights(v1::ROOT_RIGHT_MANAGE);
  request.set_expected_root_epoch(0);
  request.set_expected_access_generation(0);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  return access_of(*reply, "AcquireRoot.access");
}

// Takes a root back for this node from its local record. The epoch on record is sent as the
// expected one, and the session comes from the argument rather than from the process session held
// in Impl.
Result<RootGrant> GrpcRootMeta::recover_root(const LocalRootRecord& record,
                                             const std::string& home_session_id) {
  v1::RecoverRootRequest request;
  request.set_request_id(impl_->request_id());
  request.set_root_id(record.root_id);
  request.set_home_node_id(impl_->local_node_id);
  request.set_home_session_id(home_session_id);
  request.set_local_prepare_id(record.local_prepare_id);
  request.set_expected_root_epoch(record.root_epoch);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  return access_of(*reply, "RecoverRoot.access");
}

Result<std::optional<RootLocation>> GrpcRootMeta::lookup_root(const std::string& root_id) {
  v1::LookupRootRequest request;
  request.set_request_id(impl_->request_id());
  request.set_root_id(root_id);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  // An unknown root is a normal answer and gives an empty optional. A root that is found but has
  // no location is a broken reply.
  if (!reply->found()) return std::optional<RootLocation>();
  if (!reply->has_location()) return missing("LookupRoot.location");
  return std::optional<RootLocation>(location_of(reply->location()));
}

// Sends the same request as lookup_root but also keeps the reservation. The two parts are read
// independently, so the result can hold a location, a reservation, both or neither.
Result<RootLookupState> GrpcRootMeta::lookup_root_state(const std::string& root_id) {
  v1::LookupRootRequest request;
  request.set_request_id(impl_->request_id());
  request.set_root_id(root_id);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  RootLookupState out;
  if (reply->found()) {
    if (!reply->has_location()) return missing("LookupRoot.location");
    out.location = location_of(reply->location());
  }
  if (reply->has_reservation()) {
    // A reservation that is present must be complete. An incomplete one fails the whole lookup,
    // even if the location was good.
    auto reservation = reservation_from_wire(reply->reservation());
    if (!reservation) return std::unexpected(std::move(reservation).error());
    out.reservation = std::move(*reservation);
  }
  return out;
}

Result<OwnerRoots> GrpcRootMeta::list_owner_roots(const std::string& home_node_id) {
  v1::ListOwnerRootsRequest request;
  request.set_request_id(impl_->request_id());
  request.set_home_node_id(home_node_id);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  OwnerRoots out;
  for (const auto& l : reply->active_roots()) out.active.push_back(location_of(l));
  for (const auto& r : reply->pending_reservations()) {
    // One incomplete reservation refuses the whole list, so the caller never works from a partial
    // set of pending roots.
    auto reservation = reservation_from_wire(r);
    if (!reservation) return std::unexpected(std::move(reservation).error());
    out.pending.push_back(std::move(*reservation));
  }
  return out;
}

Result<ActiveOutletRoots> GrpcRootMeta::list_active_outlet_roots(
    const std::optional<std::string>& known_digest) {
  v1::ListActiveOutletRootsRequest request;
  request.set_request_id(impl_->request_id());
  // With no digest known yet, an empty one is sent.
  request.set_known_digest(known_digest.value_or(""));
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  ActiveOutletRoots out;
  for (const auto& l : reply->active_roots())
    out.roots.push_back({l.root_id(), l.home_node_id(), l.home_nfs_addr(), l.root_epoch()});
  out.digest = reply->digest();
  // Passed on as received, next to whatever roots the reply listed. The caller has to look at this
  // flag before reading the list as the current set.
  out.unchanged = reply->unchanged();
  return out;
}

// Asks Meta to confirm access that a peer presented to this node. The presented fields are copied
// as they are, with no local judgement, and the grant returned is built from Meta's reply, not
// from what the peer claimed.
Result<RootGrant> GrpcRootMeta::validate_root_access(const PresentedRootAccess& p,
                                                     const std::string& peer_node_id) {
  v1::ValidateRootAccessRequest request;
  request.set_request_id(impl_->request_id());
  auto* w = request.mutable_presented_access();
  w->set_root_id(p.root_id);
  w->set_root_epoch(p.root_epoch);
  w->set_access_generation(p.access_generation);
  w->set_holder_node_id(p.holder_node_id);
  w->set_home_node_id(p.home_node_id);
  w->set_session_id(p.session_id);
  w->set_home_session_id(p.home_session_id);
  w->set_fencing_token(p.fencing_token);
  // The peer as the caller observed it, sent beside the holder that the access claims, so the
  // request carries both.
  request.set_observed_peer_node_id(peer_node_id);
  request.set_validator_home_node_id(impl_->local_node_id);
  request.set_validator_home_session_id(impl_->process_session_id);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  return access_of(*reply, "ValidateRootAccess.access");
}

// Checks the reply from the outside in. Reading an absent protobuf submessage gives default
// values, so without the presence checks a missing node would look like one with an empty address.
Result<GrpcRootMeta::NodeLocation> GrpcRootMeta::lookup_node_location(const std::string& node_id) {
  v1::LookupNodeRequest request;
  request.set_request_id(impl_->request_id());
  request.set_node_id(node_id);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->found())
    return qel_error::fail(qel_error::code::NODE_VFS_NOT_FOUND, "Home Node is not registered");
  if (!reply->has_node()) return missing("LookupNode.node");
  if (!reply->node().has_endpoint()) return missing("LookupNode.node.endpoint");
  if (reply->node().endpoint().grpc_addr().empty())
    return violation("Home Node has no gRPC endpoint");
  // The lease epoch is read from the reply itself, not from the node record.
  return NodeLocation{reply->node().endpoint().grpc_addr(), reply->lease_epoch()};
}

// Drops the lease epoch, so a caller that must notice a change of lease should use
// lookup_node_location instead.
Result<std::string> GrpcRootMeta::lookup_node_endpoint(const std::string& node_id) {
  auto location = lookup_node_location(node_id);
  if (!location) return std::unexpected(std::move(location).error());
  return std::move(location->grpc_addr);
}

Result<std::optional<std::string>> GrpcRootMeta::current_node_session(const std::string& node_id) {
  v1::LookupNodeRequest request;
  request.set_request_id(impl_->request_id());
  request.set_node_id(node_id);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  // An unregistered node is an empty optional here, whereas lookup_node_location treats it as an
  // error.
  if (!reply->found()) return std::optional<std::string>();
  if (!reply->has_node()) return missing("LookupNode.node");
  // Refusing an empty session means that a returned value always names a real one, and absence has
  // a single form.
  if (reply->node().session_id().empty())
    return violation("LookupNode returned an empty process session");
  return std::optional<std::string>(reply->node().session_id());
}

Result<RootCommandBatch> GrpcRootMeta::poll_root_command_batch(std::uint64_t after_revision) {
  v1::PollRootCommandBatchRequest request;
  // This request has no request id, so polling does not use up numbers from the counter.
  request.set_node_id(impl_->local_node_id);
  request.set_session_id(impl_->process_session_id);
  request.set_after_revision(after_revision);
  auto reply = impl_->run(request);
  if (!reply) return std::unexpected(reply.error());
  // The same revision goes into the request and the check, which is how a reply meant for another
  // position is caught.
  return check_command_batch(*reply, after_revision);
}

}  // namespace qel::node::rpc::meta::roots
