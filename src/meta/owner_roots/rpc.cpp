/*
 * Serves the root calls of the metadata service over gRPC, turning wire messages into inputs for
 * the owner root authority and its answers back into replies. A handler identifies the caller,
 * checks fields, then starts a coroutine that awaits the authority and calls `done`; a failed
 * check answers at once and starts nothing. Unary calls go through `Impl::spawn`. Watch and poll
 * calls first reserve a lease from the shared watch budget, then race the authority against the
 * lease deadline on a strand, where a shared `Race` decides which side answers.
 */
#include "src/meta/owner_roots/rpc.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "lib/protocol/meta/status.h"
#include "src/meta/rpc/caller.h"
#include "src/meta/rpc/spawn.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::owner_roots {

namespace {

namespace v1 = qel::meta::v1;
namespace code = qel_error::code;
namespace srv = qel_protocol::meta::owner_roots_server;
using qel_error::Error;
using qel_protocol::meta::Done;
using qel_protocol::meta::Outcome;
using qel_protocol::meta::Request;
using qel_protocol::meta::Response;
using qel_protocol::meta::RpcStatus;

// Unwraps a result into a new local `var`, or ends the coroutine with its error. It expands to
// several statements, so it cannot be the body of an unbraced `if`, and `var` must be unused in
// the scope.
#define QEL_CO_TRY(var, expr)                                                    \
  auto var##_result = (expr);                                                    \
  if (!var##_result) co_return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

using Caller = std::optional<std::string>;

// Returns `std::unexpected`, which converts to a failed result of whatever value type the calling
// function has; callers that need the bare error take `.error()` from it.
std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error::coded(code::META_CATALOG_INVALID_REQUEST, std::move(message)));
}
std::unexpected<Error> denied(std::string message) {
  return std::unexpected(Error::coded(code::CLIENT_PERMISSION_DENIED, std::move(message)));
}
// Gives a bare `Error`, unlike `invalid` and `denied`, because the watch and poll paths wrap it in
// different result types.
Error unavailable(std::string message) {
  return Error::coded(code::IO_UNAVAILABLE, std::move(message));
}

const char* const kStreamExpired =
    "watch response expired or failed; poll again from last complete revision";

// `name` goes into the message as the caller would write it, so nested fields are passed with
// their path, such as "reservation.root_id".
qel_error::Status require(const std::string& value, std::string_view name) {
  if (!value.empty()) return {};
  return invalid(std::string(name) + " is required");
}

// When the caller has a node id it must be `value`.
qel_error::Status caller_is(const Caller& caller, const std::string& value,
                            std::string_view field) {
  return qel::meta::rpc::bound_to_node(caller, field, value);
}

// An empty `Caller` in a successful result means that no node id is known; handlers then skip
// their own caller comparisons, and `lookup` withholds reservations.
qel_error::Result<Caller> identify(const CallerPolicy& policy,
                                   const qel_protocol::meta::Extensions* ext) {
  return qel::meta::rpc::authenticated_node(policy.bind_callers, policy.trusted_nodes, ext);
}

// Wire rights (right + 1; 0 unspecified) to the authority's, first
// occurrence kept; none at all means rights 0, 1 and 2.
template <class List>
qel_error::Result<std::vector<RootRight>> domain_rights(const List& wire) {
  // Wire values 3, 0, 1, 3 come out as rights 2 and 0: the zero is skipped and the second 3 is a
  // duplicate. A 5 fails the whole list.
  std::vector<RootRight> out;
  for (int v : wire) {
    if (v == 0) continue;
    if (v < 1 || v > 4) return invalid("unknown root right");
    const auto r = static_cast<RootRight>(v - 1);
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  // A list holding only zeros ends up here as well, like an empty one. Right 3 is not in the
  // default, so a caller gets it only by naming it.
  if (out.empty()) out = {RootRight::Right0, RootRight::Right1, RootRight::Right2};
  return out;
}

// Adds 1 to each right, the inverse of `domain_rights`, because 0 on the wire means unspecified.
// The two shifts must change together.
v1::RootAccess wire_access(const RootAccessGrant& g) {
  v1::RootAccess a;
  a.set_root_id(g.root_id);
  a.set_root_epoch(g.root_epoch);
  a.set_home_node_id(g.home_node_id);
  a.set_home_session_id(g.home_session_id);
  a.set_holder_node_id(g.holder_node_id);
  a.set_session_id(g.session_id);
  a.set_fencing_token(g.fencing_token);
  a.set_access_generation(g.access_generation);
  for (RootRight r : g.rights) a.add_rights(static_cast<v1::RootRight>(static_cast<int>(r) + 1));
  return a;
}

// Carries only where the root lives; the reservation and access details of a root travel in their
// own messages.
v1::RootLocation wire_location(const RootRecord& r) {
  v1::RootLocation l;
  l.set_root_id(r.root_id);
  l.set_root_epoch(r.root_epoch);
  l.set_home_node_id(r.home_node_id);
  l.set_home_session_id(r.home_session_id);
  l.set_home_nfs_addr(r.home_nfs_addr);
  return l;
}

// Includes the prepare token, so whoever receives this message can present it in a later abort.
// `lookup` therefore limits who is sent one.
v1::RootReservation wire_reservation(const RootReservationRecord& r) {
  v1::RootReservation w;
  w.set_root_id(r.root_id);
  w.set_root_epoch(r.root_epoch);
  w.set_home_node_id(r.home_node_id);
  w.set_session_id(r.session_id);
  w.set_create_intent_id(r.create_intent_id);
  w.set_prepare_token(r.prepare_token);
  w.set_requester_node_id(r.requester_node_id);
  w.set_requester_session_id(r.requester_session_id);
  return w;
}

// Mirror of `wire_reservation`, used when a client hands its reservation back to activate the
// root. A field added to one must be added to the other, or it is lost on the round trip.
RootReservationRecord domain_reservation(const v1::RootReservation& w) {
  RootReservationRecord r;
  r.root_id = w.root_id();
  r.root_epoch = w.root_epoch();
  r.home_node_id = w.home_node_id();
  r.session_id = w.session_id();
  r.create_intent_id = w.create_intent_id();
  r.prepare_token = w.prepare_token();
  r.requester_node_id = w.requester_node_id();
  r.requester_session_id = w.requester_session_id();
  return r;
}

// Fills only part of the access message: holder, session, fencing token and rights stay at their
// protobuf defaults, since the command does not carry them here. The revision comes from the watch
// entry and not from the command itself.
v1::RootCommand wire_command(const WatchedRootCommand& w) {
  v1::RootCommand c;
  c.set_command_id(w.command.command_id);
  c.set_command_type(w.command.invalidate_cache ? v1::ROOT_COMMAND_TYPE_INVALIDATE_CACHE
                                                : v1::ROOT_COMMAND_TYPE_REVOKE);
  v1::RootAccess* a = c.mutable_access();
  a->set_root_id(w.command.root_id);
  a->set_root_epoch(w.command.root_epoch);
  a->set_access_generation(w.command.access_generation);
  a->set_home_node_id(w.command.home_node_id);
  a->set_home_session_id(w.command.home_session_id);
  c.set_revision(w.revision);
  return c;
}

// Sets exactly one of the reply's three outcomes, which `poll` relies on when it asks
// `has_events`.
v1::RootCommandBatchReply wire_batch(const RootCommandBatch& b) {
  v1::RootCommandBatchReply reply;
  if (const auto* e = std::get_if<batch::Events>(&b)) {
    auto* out = reply.mutable_events();
    for (const auto& c : e->commands) *out->add_commands() = wire_command(c);
    out->set_start_revision(e->start_revision);
    out->set_next_revision(e->next_revision);
  } else if (const auto* c = std::get_if<batch::Compacted>(&b)) {
    auto* out = reply.mutable_compacted();
    out->set_requested_after(c->requested_after);
    out->set_compacted_to(c->compacted_to);
    // The cursor tells a client whose position was compacted away where to resume. Its reason is
    // shifted by one for the wire, so a reason of 0 is sent as 1.
    out->mutable_recovery_cursor()->set_resume_after(c->resume_after);
    out->mutable_recovery_cursor()->set_reason(
        static_cast<v1::RootCommandRecoveryReason>(c->reason + 1));
  } else {
    // `std::get` throws if the variant holds something else, so a new alternative in
    // `RootCommandBatch` needs its own branch above.
    reply.mutable_unsupported()->set_message(std::get<batch::Unsupported>(b).message);
  }
  return reply;
}

// The deadline itself already counts as spent: a lease due at 500 is spent when the clock reads
// 500.
bool lease_spent(const watch::Lease& lease, const clock::Clock& clock) {
  return lease.budget_failed() || clock.steady_now() >= lease.deadline();
}

// The gRPC side of one watch answer: the commands stay in the budget's
// slot and are taken from there one by one, so a stream that is not read
// holds none of them once the budget retires its slot.
class CommandStream final : public srv::RootCommandStream {
 public:
  explicit CommandStream(watch::ResponseStream stream) : stream_(std::move(stream)) {}

  // The wake-up callback is ignored because the whole batch is in place before the stream exists:
  // a poll yields a command, an error or the end, and does not report that it is waiting. The
  // mutex keeps overlapping polls from advancing `stream_` together.
  srv::Poll poll(std::function<void()>) override {
    std::lock_guard lock(mu_);
    v1::RootCommand next;
    Error error;
    switch (stream_.next(next, error)) {
      case watch::ResponseStream::Next::Command:
        return srv::Poll::item(std::move(next));
      case watch::ResponseStream::Next::Error:
        return srv::Poll::failed(qel_protocol::meta::error_status(std::move(error)));
      case watch::ResponseStream::Next::End:
        break;
    }
    return srv::Poll::end();
  }

 private:
  std::mutex mu_;
  watch::ResponseStream stream_;
};

// Turns a domain result into the single `done` call of a unary RPC, mapping an error to an RPC
// status on the way.
template <class Rep>
void finish(Done<Rep>& done, qel_error::Result<Rep> r) {
  if (!r) {
    done(std::unexpected(qel_protocol::meta::error_status(std::move(r).error())));
    return;
  }
  done(Response<Rep>{std::move(*r), {}});
}

// Awaits the method's task and answers its call. `keep` holds the RPC object alive while the task
// runs.
template <class Rep>
asio::awaitable<void> complete(std::shared_ptr<const OwnerRootsRpc> keep,
                               asio::awaitable<qel_error::Result<Rep>> task, Done<Rep> done) {
  // Stays empty if the task throws, which separates a thrown exception from an error that the task
  // returned; only the latter is answered.
  std::optional<qel_error::Result<Rep>> r;
  try {
    r.emplace(co_await std::move(task));
  } catch (...) {
    // As before the call started on the gRPC thread: a method that threw
    // leaves its call to the deadline, and the exception goes no further.
  }
  // Sits outside the `try`, so an exception thrown while answering is not swallowed with those of
  // the task.
  if (r) finish(done, std::move(*r));
  keep.reset();
}

// Which of the authority and the lease deadline finished first; both run on
// one strand, so the flag needs no lock.
struct Race {
  bool finished = false;
  // Held here and not by either coroutine, so that the side that finishes first can give the slot
  // back without waiting for the other.
  std::optional<watch::Lease> lease;
};

// Finds the current session of a node in the metadata store. A node without a live session is an
// empty optional, while a failed read is an error, so callers can tell the two apart.
class StoreNodeLookup final : public NodeLookup {
 public:
  StoreNodeLookup(std::shared_ptr<store::MetaStore> store, std::shared_ptr<const clock::Clock> c)
      : store_(std::move(store)), clock_(std::move(c)) {}
  Task<std::optional<NodeSession>> lookup_node(std::string node_id) override {
    store::MetaRead q = store::state::read::kind::CurrentNodeSession{node_id};
    QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
    const NodeSession* s = snap.entity ? snap.entity->as<NodeSession>() : nullptr;
    // A session expiring at 1000 is already gone when the clock reads 1000. The check is made here
    // because an expired record may still be returned by the read.
    if (s == nullptr || s->expires_at_unix_ms <= clock::now_unix_ms(*clock_)) {
      co_return std::optional<NodeSession>{};
    }
    co_return std::optional<NodeSession>{*s};
  }

 private:
  std::shared_ptr<store::MetaStore> store_;
  std::shared_ptr<const clock::Clock> clock_;
};

}  // namespace

std::shared_ptr<NodeLookup> store_node_lookup(std::shared_ptr<store::MetaStore> store,
                                              std::shared_ptr<const clock::Clock> clock) {
  return std::make_shared<StoreNodeLookup>(std::move(store), std::move(clock));
}

// Holds the coroutines behind the handlers. Asio awaitables do not run until awaited or spawned,
// by which time a handler's locals may be gone, so parameters are taken by value or as shared
// pointers.
struct OwnerRootsRpc::Impl {
  // Uses `shared_from_this`, so `self` must already be owned by a `shared_ptr`, as objects from
  // `create` are.
  template <class Rep>
  static void spawn(OwnerRootsRpc& self, asio::awaitable<qel_error::Result<Rep>> task,
                    Done<Rep> done) {
    // On the gRPC thread until the method first waits: reads and refusals
    // are answered there, without a hop to the runtime and back.
    rpc::spawn_caller_first(
        self.options_.executor,
        complete<Rep>(self.shared_from_this(), std::move(task), std::move(done)));
  }

  // The handler has already validated the input. This and the similar methods below only await the
  // authority, pass its error up unchanged, and convert its answer.
  static Task<v1::ReserveRootReply> reserve(std::shared_ptr<OwnerRootAuthority> a,
                                            ReserveRootInput in) {
    QEL_CO_TRY(r, co_await a->reserve_root(std::move(in)));
    v1::ReserveRootReply reply;
    *reply.mutable_reservation() = wire_reservation(r.reservation);
    reply.set_already_reserved_by_same_intent(r.already_reserved_by_same_intent);
    co_return reply;
  }
  static Task<v1::ActivateRootReply> activate(std::shared_ptr<OwnerRootAuthority> a,
                                              ActivateRootInput in) {
    QEL_CO_TRY(g, co_await a->activate_root(std::move(in)));
    v1::ActivateRootReply reply;
    *reply.mutable_access() = wire_access(g);
    co_return reply;
  }
  // The authority's result matters only for its failure, so it is tested directly and success
  // becomes an empty reply.
  static Task<v1::AbortRootReply> abort(std::shared_ptr<OwnerRootAuthority> a, AbortRootInput in) {
    auto r = co_await a->abort_root(std::move(in));
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return v1::AbortRootReply{};
  }
  static Task<v1::DeactivateRootReply> deactivate(std::shared_ptr<OwnerRootAuthority> a,
                                                  DeactivateRootInput in) {
    auto r = co_await a->deactivate_root(std::move(in));
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return v1::DeactivateRootReply{};
  }
  // Anyone may learn a root's location, but its reservation is added only for an identified caller
  // who is a party to it. An unidentified caller gets the same answer whether or not a reservation
  // exists.
  static Task<v1::LookupRootReply> lookup(std::shared_ptr<OwnerRootAuthority> a,
                                          std::shared_ptr<NodeLookup> nodes, Caller caller,
                                          std::string root_id) {
    QEL_CO_TRY(state, co_await a->lookup_root(std::move(root_id)));
    v1::LookupRootReply reply;
    if (state.root) *reply.mutable_location() = wire_location(*state.root);
    reply.set_found(state.root.has_value());
    if (caller) {
      // Reached for every identified caller, even when the root has no reservation, so without a
      // node lookup such callers get an error while unidentified ones still get the location.
      if (!nodes) {
        co_return std::unexpected(
            Error::coded(code::META_STORE_UNIMPLEMENTED, "MetaStore backend is not configured"));
      }
      // A failed session read fails the whole lookup, even for the home node, whose match below
      // does not depend on the session.
      QEL_CO_TRY(session, co_await nodes->lookup_node(*caller));
      const auto& res = state.reservation;
      // The home node matches by id alone; the requester must also still be in the session that
      // made the reservation. If session "s5" reserved and the node now runs "s6", the reservation
      // is left out and the reply otherwise stands.
      if (res &&
          (*caller == res->home_node_id || (*caller == res->requester_node_id && session &&
                                            session->session_id == res->requester_session_id))) {
        *reply.mutable_reservation() = wire_reservation(*res);
      }
    }
    co_return reply;
  }
  // Active roots and pending reservations come from one authority answer, so the single revision
  // in the reply covers both lists.
  static Task<v1::ListOwnerRootsReply> list_owner(std::shared_ptr<OwnerRootAuthority> a,
                                                  std::string home) {
    QEL_CO_TRY(l, co_await a->list_owner_roots(std::move(home)));
    v1::ListOwnerRootsReply reply;
    for (const auto& r : l.roots) *reply.add_active_roots() = wire_location(r);
    for (const auto& r : l.reservations) *reply.add_pending_reservations() = wire_reservation(r);
    reply.set_authority_revision(l.authority_revision);
    co_return reply;
  }
  // `known` is empty when the caller has no earlier digest. The `unchanged` flag and the new
  // digest are passed on as the authority gives them.
  static Task<v1::ListActiveOutletRootsReply> list_outlet(std::shared_ptr<OwnerRootAuthority> a,
                                                          std::optional<std::string> known) {
    QEL_CO_TRY(l, co_await a->list_active_outlet_roots(std::move(known)));
    v1::ListActiveOutletRootsReply reply;
    for (const auto& r : l.roots) *reply.add_active_roots() = wire_location(r);
    reply.set_authority_revision(l.authority_revision);
    reply.set_digest(l.digest);
    reply.set_unchanged(l.unchanged);
    co_return reply;
  }
  static Task<v1::AcquireRootReply> acquire(std::shared_ptr<OwnerRootAuthority> a,
                                            AcquireRootInput in) {
    QEL_CO_TRY(g, co_await a->acquire_root(std::move(in)));
    v1::AcquireRootReply reply;
    *reply.mutable_access() = wire_access(g);
    co_return reply;
  }
  // The reply carries the grant the authority returned, not the one the caller presented.
  static Task<v1::ValidateRootAccessReply> validate(std::shared_ptr<OwnerRootAuthority> a,
                                                    PresentedRootAccess in) {
    QEL_CO_TRY(v, co_await a->validate_root_access(std::move(in)));
    v1::ValidateRootAccessReply reply;
    *reply.mutable_access() = wire_access(v.grant);
    reply.set_authority_revision(v.authority_revision);
    co_return reply;
  }
  static Task<v1::AckRevocationReply> ack(std::shared_ptr<OwnerRootAuthority> a,
                                          AckRevocationInput in) {
    QEL_CO_TRY(at, co_await a->ack_revocation(std::move(in)));
    // The protocol's reply has no field for the acknowledgement time.
    (void)at;
    co_return v1::AckRevocationReply{};
  }
  static Task<v1::RecoverRootReply> recover(std::shared_ptr<OwnerRootAuthority> a,
                                            RecoverRootInput in) {
    QEL_CO_TRY(g, co_await a->recover_root(std::move(in)));
    v1::RecoverRootReply reply;
    *reply.mutable_access() = wire_access(g);
    co_return reply;
  }

  // The deadline side of a command answer: fails the call with `text` when
  // the lease deadline passes before the authority has answered.
  template <class Fail>
  static asio::awaitable<void> deadline(std::shared_ptr<asio::steady_timer> timer,
                                        std::shared_ptr<Race> race, Fail fail) {
    // A cancelled timer reports through `ec` instead of throwing out of the `co_await`.
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Both tests are needed: if the timer had already fired when it was cancelled, its completion
    // arrives with no error, and only `finished` shows that the call was answered.
    if (ec || race->finished) co_return;
    // Set before answering, so the authority side, when it resumes, leaves without calling `done`
    // a second time. The lease is dropped next, which frees the slot even though the authority may
    // still be working.
    race->finished = true;
    race->lease.reset();
    fail();
  }

  // Builds the answer to a streaming watch. If the authority throws, the detached spawn drops the
  // exception and the deadline side still answers the call and frees the lease. `self` keeps the
  // options alive, which `clock` refers into.
  static asio::awaitable<void> watch(std::shared_ptr<OwnerRootsRpc> self, watch::Lease lease,
                                     std::string node, std::string session, std::uint64_t after,
                                     srv::StreamDone done) {
    auto ex = co_await asio::this_coro::executor;
    const auto& clock = self->options_.clock;
    auto race = std::make_shared<Race>();
    auto timer = std::make_shared<asio::steady_timer>(ex);
    // The lease deadline is in the time of the configured clock, while the timer has its own, so
    // it is given the time that remains. This must come before the lease is moved into `race`.
    timer->expires_after(lease.deadline() - clock->steady_now());
    race->lease = std::move(lease);
    // Shared because either side may have to answer; `finished` ensures that only one of them
    // does.
    auto shared_done = std::make_shared<srv::StreamDone>(std::move(done));
    auto on_expiry = [shared_done] {
      (*shared_done)(std::unexpected(
          qel_protocol::meta::error_status(unavailable("watch response construction expired"))));
    };
    asio::co_spawn(ex, deadline(timer, race, std::move(on_expiry)), asio::detached);
    auto r = co_await self->options_.authority->watch_root_commands(std::move(node),
                                                                    std::move(session), after);
    // The deadline side has already answered and released the lease, so the late result is dropped
    // and neither may be touched.
    if (race->finished) co_return;
    race->finished = true;
    // Wakes the deadline coroutine now; otherwise it would hold the timer, `race` and the callback
    // until the deadline.
    timer->cancel();
    auto& cb = *shared_done;
    std::optional<watch::Lease> held = std::move(race->lease);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    race->lease.reset();
    // A refusal frees its slot before it is answered, so that the caller's
    // next watch can have it.
    if (!r) {
      held.reset();
      cb(std::unexpected(qel_protocol::meta::error_status(std::move(r).error())));
      co_return;
    }
    // The authority may win the race with the deadline already past, because the timer's
    // completion can still be queued behind this coroutine on the strand. A failed budget is also
    // noticed only here, as the timer knows nothing of it.
    if (lease_spent(*held, *clock)) {
      held.reset();
      cb(std::unexpected(
          qel_protocol::meta::error_status(unavailable("watch response construction expired"))));
      co_return;
    }
    std::vector<v1::RootCommand> commands;
    commands.reserve(r->size());
    for (const auto& c : *r) commands.push_back(wire_command(c));
    // Installing the batch checks the lease again and the batch's size.
    auto stream = std::move(*held).stream(std::move(commands));
    // A batch the budget will not take is refused as a whole; no part of it is streamed.
    if (!stream) {
      held.reset();
      cb(std::unexpected(qel_protocol::meta::error_status(std::move(stream).error())));
      co_return;
    }
    // The call is now answered, but its commands are not yet delivered: a later failure in the
    // slot reaches the client as an error from `CommandStream::poll`.
    cb(srv::StreamResponse{std::make_unique<CommandStream>(std::move(*stream)), {}});
  }

  // Same race as `watch`, but the answer is one complete message, so the slot is needed only while
  // that message is being built.
  static asio::awaitable<void> poll(std::shared_ptr<OwnerRootsRpc> self, watch::Lease lease,
                                    std::string node, std::string session, std::uint64_t after,
                                    Done<v1::RootCommandBatchReply> done) {
    auto ex = co_await asio::this_coro::executor;
    const auto& clock = self->options_.clock;
    auto race = std::make_shared<Race>();
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(lease.deadline() - clock->steady_now());
    race->lease = std::move(lease);
    auto shared_done = std::make_shared<Done<v1::RootCommandBatchReply>>(std::move(done));
    auto on_expiry = [shared_done] {
      (*shared_done)(std::unexpected(
          qel_protocol::meta::error_status(unavailable("watch poll construction expired"))));
    };
    asio::co_spawn(ex, deadline(timer, race, std::move(on_expiry)), asio::detached);
    auto r = co_await self->options_.authority->poll_root_command_batch(std::move(node),
                                                                        std::move(session), after);
    if (race->finished) co_return;
    race->finished = true;
    timer->cancel();
    auto& cb = *shared_done;
    // The lease is released before the call returns, whatever the answer.
    std::optional<watch::Lease> held = std::move(race->lease);
    race->lease.reset();
    // Tested before the authority's result, so a late error is reported as expiry. `watch` does it
    // the other way round and reports the authority's error first.
    if (clock->steady_now() >= held->deadline()) {
      held.reset();
      finish(cb, qel_error::Result<v1::RootCommandBatchReply>(
                     std::unexpected(unavailable("watch poll construction expired"))));
      co_return;
    }
    if (!r) {
      held.reset();
      finish(cb, qel_error::Result<v1::RootCommandBatchReply>(std::unexpected(r.error())));
      co_return;
    }
    v1::RootCommandBatchReply reply = wire_batch(*r);
    // Only an events answer carries commands; compacted and unsupported answers skip the size
    // check.
    if (reply.has_events()) {
      std::vector<v1::RootCommand> commands(reply.events().commands().begin(),
                                            reply.events().commands().end());
      // The charge itself is not used, only whether it can be computed: a batch that fails here is
      // refused although no slot will store it.
      if (auto charge = watch::wire_charge(commands); !charge) {
        held.reset();
        finish(cb, qel_error::Result<v1::RootCommandBatchReply>(std::unexpected(charge.error())));
        co_return;
      }
    }
    // Read before the lease is released, since the answer depends on it. It catches time that
    // passed during conversion, and a budget that failed meanwhile.
    const bool spent = lease_spent(*held, *clock);
    held.reset();
    if (spent) {
      finish(cb, qel_error::Result<v1::RootCommandBatchReply>(
                     std::unexpected(unavailable(kStreamExpired))));
      co_return;
    }
    finish(cb, qel_error::Result<v1::RootCommandBatchReply>(std::move(reply)));
  }
};

OwnerRootsRpc::OwnerRootsRpc(OwnerRootsRpcOptions options) : options_(std::move(options)) {}

// The way to obtain an instance, because the handlers need shared ownership. The clock is filled
// in before the budget, which is built on it. `nodes` gets no default; without it, lookups by
// identified callers fail.
std::shared_ptr<OwnerRootsRpc> OwnerRootsRpc::create(OwnerRootsRpcOptions options) {
  if (!options.clock) options.clock = clock::system_clock();
  if (!options.watch_budget) {
    options.watch_budget = watch::Budget::standard(options.executor, options.clock);
  }
  return std::shared_ptr<OwnerRootsRpc>(new OwnerRootsRpc(std::move(options)));
}

namespace {
// Fails the call with `error` at once.
template <class Rep>
void refuse(Done<Rep>& done, Error error) {
  done(std::unexpected(qel_protocol::meta::error_status(std::move(error))));
}
void refuse(srv::StreamDone& done, Error error) {
  done(std::unexpected(qel_protocol::meta::error_status(std::move(error))));
}
}  // namespace

// For use in handlers only: it expects a local `done`, and its `return` leaves the handler itself.
// The loop makes it one statement, and the first failing check decides the error the client sees.
#define QEL_OR_CHECK(expr)                                   \
  do {                                                       \
    auto qel_or_check_ = (expr);                             \
    if (!qel_or_check_) {                                    \
      return refuse(done, std::move(qel_or_check_).error()); \
    }                                                        \
  } while (0)

// Must come first in a handler, so that a caller who fails authentication learns nothing from the
// field checks. It has no enclosing block because `caller` has to stay visible afterwards.
#define QEL_OR_CALLER()                                                      \
  auto caller_result = identify(options_.callers, request.extensions.get()); \
  if (!caller_result) return refuse(done, std::move(caller_result).error()); \
  const Caller caller = std::move(*caller_result)

// The node that will be home makes this call for itself: an identified caller cannot reserve a
// root on behalf of another node.
void OwnerRootsRpc::reserve_root(Request<v1::ReserveRootRequest> request,
                                 Done<v1::ReserveRootReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  QEL_OR_CHECK(require(m.root_id(), "root_id"));
  // Checked before the caller comparison, so a missing id is reported as missing and not as a
  // mismatch.
  QEL_OR_CHECK(require(m.preferred_home_node_id(), "preferred_home_node_id"));
  QEL_OR_CHECK(caller_is(caller, m.preferred_home_node_id(), "preferred_home_node_id"));
  QEL_OR_CHECK(require(m.session_id(), "session_id"));
  QEL_OR_CHECK(require(m.create_intent_id(), "create_intent_id"));
  auto rights = domain_rights(m.rights());
  if (!rights) return refuse(done, std::move(rights).error());
  // Filled by position with several strings side by side, so a swapped pair would still compile;
  // keep the order in step with the struct. The same holds for the other inputs below.
  ReserveRootInput in{m.request_id(),         m.root_id(), m.preferred_home_node_id(),
                      m.session_id(),         *rights,     m.create_intent_id(),
                      m.expected_root_epoch()};
  Impl::spawn(*this, Impl::reserve(options_.authority, std::move(in)), std::move(done));
}

void OwnerRootsRpc::activate_root(Request<v1::ActivateRootRequest> request,
                                  Done<v1::ActivateRootReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  QEL_OR_CHECK(require(m.local_prepare_id(), "local_prepare_id"));
  // An absent flag reads as false in protobuf, so the client must set it explicitly before a root
  // can become active.
  if (!m.parent_fsync_complete()) {
    return refuse(done, invalid("parent_fsync_complete is required").error());
  }
  if (!m.has_reservation()) return refuse(done, invalid("reservation is required").error());
  const auto& r = m.reservation();
  QEL_OR_CHECK(require(r.root_id(), "reservation.root_id"));
  QEL_OR_CHECK(require(r.home_node_id(), "reservation.home_node_id"));
  QEL_OR_CHECK(require(r.session_id(), "reservation.session_id"));
  // Compares the caller with the node named inside the reservation. Other reservation fields, such
  // as the prepare token, are passed on without a check here.
  QEL_OR_CHECK(caller_is(caller, r.home_node_id(), "reservation.home_node_id"));
  ActivateRootInput in{m.request_id(), domain_reservation(r), m.local_prepare_id()};
  Impl::spawn(*this, Impl::activate(options_.authority, std::move(in)), std::move(done));
}

void OwnerRootsRpc::abort_root(Request<v1::AbortRootRequest> request,
                               Done<v1::AbortRootReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  QEL_OR_CHECK(require(m.root_id(), "root_id"));
  QEL_OR_CHECK(require(m.session_id(), "session_id"));
  QEL_OR_CHECK(require(m.create_intent_id(), "create_intent_id"));
  QEL_OR_CHECK(require(m.prepare_token(), "prepare_token"));
  // The request names no node to compare with, so the caller's identity goes into the input for
  // the authority; it is empty for an unidentified caller.
  AbortRootInput in{m.request_id(),    m.root_id(), m.session_id(), m.create_intent_id(),
                    m.prepare_token(), caller,      m.root_epoch()};
  Impl::spawn(*this, Impl::abort(options_.authority, std::move(in)), std::move(done));
}

void OwnerRootsRpc::deactivate_root(Request<v1::DeactivateRootRequest> request,
                                    Done<v1::DeactivateRootReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  QEL_OR_CHECK(require(m.root_id(), "root_id"));
  QEL_OR_CHECK(require(m.home_node_id(), "home_node_id"));
  QEL_OR_CHECK(require(m.home_session_id(), "home_session_id"));
  // The caller travels beside the claimed home node and is not compared with it at this point.
  // `reason` is optional and may be empty.
  DeactivateRootInput in{m.request_id(), m.root_id(), m.home_node_id(), m.home_session_id(),
                         m.reason(),     caller,      m.root_epoch()};
  Impl::spawn(*this, Impl::deactivate(options_.authority, std::move(in)), std::move(done));
}

// Takes no request id, unlike most of the calls here, and needs only the root. The caller's
// identity goes along to decide whether the reservation is shown.
void OwnerRootsRpc::lookup_root(Request<v1::LookupRootRequest> request,
                                Done<v1::LookupRootReply> done) {
  QEL_OR_CALLER();
  QEL_OR_CHECK(require(request.message.root_id(), "root_id"));
  Impl::spawn(*this,
              Impl::lookup(options_.authority, options_.nodes, caller, request.message.root_id()),
              std::move(done));
}

// Restricted to the home node itself, because the reply lists full reservations, including their
// prepare tokens.
void OwnerRootsRpc::list_owner_roots(Request<v1::ListOwnerRootsRequest> request,
                                     Done<v1::ListOwnerRootsReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  QEL_OR_CHECK(require(m.home_node_id(), "home_node_id"));
  QEL_OR_CHECK(caller_is(caller, m.home_node_id(), "home_node_id"));
  Impl::spawn(*this, Impl::list_owner(options_.authority, m.home_node_id()), std::move(done));
}

void OwnerRootsRpc::list_active_outlet_roots(Request<v1::ListActiveOutletRootsRequest> request,
                                             Done<v1::ListActiveOutletRootsReply> done) {
  // The identity is not used further, but the step still refuses callers who fail authentication.
  QEL_OR_CALLER();
  (void)caller;
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  std::optional<std::string> known;
  // Protobuf gives an empty string for an unset field, so empty is turned into "no digest known"
  // and not passed as a digest to compare.
  if (!m.known_digest().empty()) known = m.known_digest();
  Impl::spawn(*this, Impl::list_outlet(options_.authority, std::move(known)), std::move(done));
}

// Here the caller must be the requester, not the home as in `reserve_root`: access is acquired by
// the node that will hold it.
void OwnerRootsRpc::acquire_root(Request<v1::AcquireRootRequest> request,
                                 Done<v1::AcquireRootReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  QEL_OR_CHECK(require(m.root_id(), "root_id"));
  QEL_OR_CHECK(require(m.requester_node_id(), "requester_node_id"));
  QEL_OR_CHECK(caller_is(caller, m.requester_node_id(), "requester_node_id"));
  QEL_OR_CHECK(require(m.session_id(), "session_id"));
  auto rights = domain_rights(m.rights());
  if (!rights) return refuse(done, std::move(rights).error());
  AcquireRootInput in{m.request_id(),
                      m.root_id(),
                      m.requester_node_id(),
                      m.session_id(),
                      std::move(*rights),
                      m.expected_root_epoch(),
                      m.expected_access_generation()};
  Impl::spawn(*this, Impl::acquire(options_.authority, std::move(in)), std::move(done));
}

// Called by a home node to check a grant that a peer has presented to it. The local checks tie
// together the caller, the peer it observed and the grant; the authority then judges the grant
// itself.
void OwnerRootsRpc::validate_root_access(Request<v1::ValidateRootAccessRequest> request,
                                         Done<v1::ValidateRootAccessReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  if (!m.has_presented_access()) {
    return refuse(done, invalid("presented_access is required").error());
  }
  const auto& p = m.presented_access();
  // Comes before the comparisons below, so a node claiming to be another validator gets a
  // permission error and not one about the grant.
  if (caller && *caller != m.validator_home_node_id()) {
    return refuse(done,
                  denied("authenticated validator " + *caller +
                         " does not match validator_home_node_id " + m.validator_home_node_id())
                      .error());
  }
  // A grant counts only in the hands of its holder: if "n3" presents a grant held by "n2", it is
  // refused without asking the authority.
  if (m.observed_peer_node_id() != p.holder_node_id()) {
    return refuse(done,
                  invalid("observed peer node id does not match presented grant holder").error());
  }
  // Node and session must both match, so a home that has restarted under a new session cannot
  // validate grants issued against its old one.
  if (m.validator_home_node_id() != p.home_node_id() ||
      m.validator_home_session_id() != p.home_session_id()) {
    return refuse(done, invalid("validator is not the presented Home session").error());
  }
  PresentedRootAccess in{p.root_id(),          p.home_session_id(), p.holder_node_id(),
                         p.session_id(),       p.fencing_token(),   p.root_epoch(),
                         p.access_generation()};
  Impl::spawn(*this, Impl::validate(options_.authority, std::move(in)), std::move(done));
}

void OwnerRootsRpc::watch_root_commands(Request<v1::WatchRootCommandsRequest> request,
                                        srv::StreamDone done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.node_id(), "node_id"));
  QEL_OR_CHECK(require(m.session_id(), "session_id"));
  QEL_OR_CHECK(caller_is(caller, m.node_id(), "node_id"));
  // Reserved only after all checks, so a malformed request takes no slot. When no lease can be
  // had, the call is refused at once.
  auto lease = options_.watch_budget->reserve();
  if (!lease) return refuse(done, std::move(lease).error());
  // The strand is what lets `Race` work without a lock, so this must not be spawned on the bare
  // executor. Nor does it use `Impl::spawn`, which begins on the gRPC thread.
  asio::co_spawn(asio::make_strand(qel::runtime::unwrap(options_.executor)),
                 Impl::watch(shared_from_this(), std::move(*lease), m.node_id(), m.session_id(),
                             m.after_revision(), std::move(done)),
                 asio::detached);
}

void OwnerRootsRpc::poll_root_command_batch(Request<v1::PollRootCommandBatchRequest> request,
                                            Done<v1::RootCommandBatchReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.node_id(), "node_id"));
  QEL_OR_CHECK(require(m.session_id(), "session_id"));
  QEL_OR_CHECK(caller_is(caller, m.node_id(), "node_id"));
  // Draws on the same budget as the streaming watch, so open streams and polls in progress compete
  // for slots.
  auto lease = options_.watch_budget->reserve();
  if (!lease) return refuse(done, std::move(lease).error());
  asio::co_spawn(asio::make_strand(qel::runtime::unwrap(options_.executor)),
                 Impl::poll(shared_from_this(), std::move(*lease), m.node_id(), m.session_id(),
                            m.after_revision(), std::move(done)),
                 asio::detached);
}

// A failed revocation is reported through this call too: `success` and `message` are passed on
// unchecked, and an empty message is accepted.
void OwnerRootsRpc::ack_revocation(Request<v1::AckRevocationRequest> request,
                                   Done<v1::AckRevocationReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  QEL_OR_CHECK(require(m.command_id(), "command_id"));
  QEL_OR_CHECK(require(m.node_id(), "node_id"));
  QEL_OR_CHECK(require(m.session_id(), "session_id"));
  QEL_OR_CHECK(require(m.root_id(), "root_id"));
  QEL_OR_CHECK(caller_is(caller, m.node_id(), "node_id"));
  AckRevocationInput in{m.request_id(), m.command_id(),        m.node_id(),
                        m.session_id(), m.root_id(),           m.message(),
                        m.root_epoch(), m.access_generation(), m.success()};
  Impl::spawn(*this, Impl::ack(options_.authority, std::move(in)), std::move(done));
}

// Needs the home node's new session and its local prepare id, but no reservation. An identified
// caller can recover only roots it claims as its own home.
void OwnerRootsRpc::recover_root(Request<v1::RecoverRootRequest> request,
                                 Done<v1::RecoverRootReply> done) {
  QEL_OR_CALLER();
  const auto& m = request.message;
  QEL_OR_CHECK(require(m.request_id(), "request_id"));
  QEL_OR_CHECK(require(m.root_id(), "root_id"));
  QEL_OR_CHECK(require(m.home_node_id(), "home_node_id"));
  QEL_OR_CHECK(caller_is(caller, m.home_node_id(), "home_node_id"));
  QEL_OR_CHECK(require(m.home_session_id(), "home_session_id"));
  QEL_OR_CHECK(require(m.local_prepare_id(), "local_prepare_id"));
  RecoverRootInput in{m.request_id(),      m.root_id(),          m.home_node_id(),
                      m.home_session_id(), m.local_prepare_id(), m.expected_root_epoch()};
  Impl::spawn(*this, Impl::recover(options_.authority, std::move(in)), std::move(done));
}

}  // namespace qel::meta::owner_roots
