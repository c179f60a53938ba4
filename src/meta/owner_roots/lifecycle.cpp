// Activation, abort, deactivation and recovery of a root.

#include "src/meta/owner_roots/authority_parts.h"

namespace qel::meta::owner_roots {

using namespace rules;

// Takes a root from reservation to active record, and from there to removal or to a new Home
// session. Each operation reads the durable records, checks the request against them, and commits
// one transaction whose conditions fail if the state it relied on has changed. Activation replaces
// the reservation with a root and its first grant, and abort deletes the reservation. Deactivation
// replaces the root with a command for its Home, which ack_revocation later answers. Recovery
// keeps the root's epoch but binds it to another session with a new grant.
Task<RootAccessGrant> RootLifecycle::activate_root(ActivateRootInput in) {
  if (in.local_prepare_id.empty()) co_return invalid("local_prepare_id is required");
  const RootReservationRecord& want = in.reservation;
  const RequestKey key = request_key(want.home_node_id, want.session_id, in.request_id);
  {
    // The saved outcome is looked up first because a committed activation deletes the reservation
    // that the steps below compare against. A repeated request must therefore be answered here.
    MetaRead q = kind::RequestOutcome{key};
    QEL_CO_TRY(saved, co_await ctx_.store().read(std::move(q)));
    if (saved.outcome) {
      // Even a replay needs a live session, so a grant is not handed again to a session that has
      // ended.
      QEL_CO_CHECK(co_await ctx_.require_current_live_session(want.home_node_id, want.session_id));
      if (saved.outcome->operation != StoreOperation::ActivateRoot) {
        co_return invalid(kRequestReused);
      }
      const auto* g = std::get_if<result::RootAccessGrant>(&saved.outcome->result.value);
      if (g == nullptr) co_return invalid("activate replay returned wrong result type");
      if (g->grant.root_id != want.root_id || g->grant.root_epoch != want.root_epoch ||
          g->grant.home_node_id != want.home_node_id ||
          g->grant.home_session_id != want.session_id) {
        co_return invalid("activate replay parameters do not match");
      }
      MetaRead rq = kind::Root{want.root_id};
      QEL_CO_TRY(root, co_await ctx_.store().read(std::move(rq)));
      const RootRecord* r = root.entity ? root.entity->as<RootRecord>() : nullptr;
      // The prepare id is checked against the stored root. If the root has been deactivated since,
      // the replay fails here instead of returning a grant for a root that is gone.
      if (r == nullptr || r->local_prepare_id != in.local_prepare_id) {
        co_return invalid("activate replay parameters do not match");
      }
      co_return g->grant;
    }
  }
  QEL_CO_TRY(durable, co_await ctx_.read_reservation(want.root_id));
  // The caller's copy of the reservation must agree with the stored one in epoch, Home, intent,
  // token and requester. The records below are then built from the stored copy.
  if (durable.root_epoch != want.root_epoch || durable.home_node_id != want.home_node_id ||
      durable.session_id != want.session_id || durable.create_intent_id != want.create_intent_id ||
      durable.prepare_token != want.prepare_token ||
      durable.requester_node_id != want.requester_node_id ||
      durable.requester_session_id != want.requester_session_id) {
    co_return invalid("reservation does not match durable reserve record");
  }
  RootRecord root;
  root.root_id = durable.root_id;
  root.home_node_id = durable.home_node_id;
  root.home_session_id = durable.session_id;
  root.local_prepare_id = in.local_prepare_id;
  root.root_epoch = durable.root_epoch;
  // The first grant has generation 1. recover_root continues from it, and deactivate_root refuses
  // a generation of 0.
  const RootAccessGrant grant = home_grant(root, 1);

  MetaTxn t = transaction(key, StoreOperation::ActivateRoot);
  t.conditions.push_back(cond::NodeSessionCurrent{root.home_node_id, root.home_session_id});
  // Together these two conditions require that no root has appeared and that the reservation is
  // still exactly the one read above, so of two competing activations only one can commit.
  t.conditions.push_back(cond::Absent{MetaKey::root(root.root_id)});
  t.conditions.push_back(cond::EntityEquals{MetaEntity(durable)});
  t.mutations.push_back(mutation::Put{MetaEntity(root)});
  t.mutations.push_back(mutation::Put{MetaEntity(grant)});
  // The reservation goes in the same transaction that stores the root and grant, so the id is not
  // left with both records or with neither.
  t.mutations.push_back(mutation::Delete{MetaKey::root_reservation(root.root_id)});
  co_return co_await ctx_.commit_grant(std::move(t), grant,
                                       "activate replay returned wrong result type");
}

Task<void> RootLifecycle::abort_root(AbortRootInput in) {
  QEL_CO_TRY(durable, co_await ctx_.read_reservation(in.root_id));
  // The session compared here is the Home's, not the requester's; the two can differ when
  // reserve_root placed the root on another node.
  if (durable.session_id != in.session_id) {
    co_return invalid("abort session does not match durable reservation");
  }
  if (durable.root_epoch != in.root_epoch || durable.create_intent_id != in.create_intent_id ||
      durable.prepare_token != in.prepare_token) {
    co_return invalid("abort request does not match durable reservation");
  }
  // A given caller must be the Home node. A requester on a different node is refused even if its
  // token is right.
  if (in.caller && *in.caller != durable.home_node_id) {
    co_return fail(code::CLIENT_PERMISSION_DENIED, "authenticated node " + *in.caller +
                                                       " does not match reservation home " +
                                                       durable.home_node_id);
  }
  MetaTxn t = transaction(request_key(durable.home_node_id, in.session_id, in.request_id),
                          StoreOperation::AbortRoot);
  // If the reservation was activated or replaced after the read, it no longer equals this copy and
  // the delete is not applied.
  t.conditions.push_back(cond::EntityEquals{MetaEntity(durable)});
  t.mutations.push_back(mutation::Delete{MetaKey::root_reservation(in.root_id)});
  record_outcome(t, result::Empty{});
  QEL_CO_CHECK(co_await ctx_.commit_or_replay(std::move(t)));
  co_return qel_error::Status{};
}

// ---------------------------------------------------------------------------
// Deactivation and recovery

Task<void> RootLifecycle::deactivate_root(DeactivateRootInput in) {
  RootRecord root;
  {
    MetaRead q = kind::Root{in.root_id};
    QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
    const RootRecord* r = snap.entity ? snap.entity->as<RootRecord>() : nullptr;
    // A root that is gone (or never was) counts as deactivated.
    if (r == nullptr) co_return qel_error::Status{};
    // The record is copied because the snapshot it points into ends with this block.
    root = *r;
  }
  // Each new reservation takes a higher epoch, so the epoch tells successive roots with the same
  // id apart. A late request for epoch 4 cannot remove the root now stored at epoch 5.
  if (in.root_epoch != root.root_epoch) {
    co_return invalid("deactivate root epoch does not match durable root");
  }
  if (in.home_node_id != root.home_node_id || in.home_session_id != root.home_session_id) {
    co_return invalid("deactivate caller does not match durable root");
  }
  if (in.caller && *in.caller != root.home_node_id) {
    co_return fail(
        code::CLIENT_PERMISSION_DENIED,
        "authenticated node " + *in.caller + " does not match root home " + root.home_node_id);
  }
  RootAccessGrant grant;
  {
    MetaRead q = kind::RootGrant{root.root_id, root.home_node_id, root.home_session_id};
    QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
    const auto* g = snap.entity ? snap.entity->as<RootAccessGrant>() : nullptr;
    // The command below needs the grant's generation, so deactivation cannot go on without the
    // grant.
    if (g == nullptr) co_return invalid("current Home grant is missing during deactivation");
    grant = *g;
  }
  if (grant.root_epoch != root.root_epoch || grant.home_node_id != root.home_node_id ||
      grant.home_session_id != root.home_session_id || grant.access_generation == 0) {
    co_return invalid("current Home grant does not match deactivated Root");
  }
  RootCommandRecord command;
  // Root r1 at epoch 5 with request q7 gives "deactivate:r1:5:q7". The epoch and request id keep
  // the commands of successive deactivations of one root apart.
  command.command_id =
      "deactivate:" + root.root_id + ":" + std::to_string(root.root_epoch) + ":" + in.request_id;
  command.home_node_id = root.home_node_id;
  command.home_session_id = root.home_session_id;
  command.root_id = root.root_id;
  command.root_epoch = root.root_epoch;
  // The Home must send this generation back, because ack_revocation rebuilds the command from the
  // ack's fields.
  command.access_generation = grant.access_generation;
  command.invalidate_cache = false;

  MetaTxn t = transaction(request_key(root.home_node_id, root.home_session_id, in.request_id),
                          StoreOperation::DeactivateRoot);
  t.conditions.push_back(cond::NodeSessionCurrent{root.home_node_id, root.home_session_id});
  // Both records are pinned as read. A recovery that commits in between writes the root and a new
  // grant, so this transaction fails rather than send a command with an outdated session or
  // generation.
  t.conditions.push_back(cond::EntityEquals{MetaEntity(root)});
  t.conditions.push_back(cond::EntityEquals{MetaEntity(grant)});
  t.mutations.push_back(mutation::Delete{MetaKey::root(root.root_id)});
  // The command is stored in the transaction that deletes the root, so the root cannot vanish
  // without its Home being told.
  t.mutations.push_back(mutation::Put{MetaEntity(command)});
  record_outcome(t, result::Empty{});
  QEL_CO_CHECK(co_await ctx_.commit_or_replay(std::move(t)));
  co_return qel_error::Status{};
}

// Binds an existing root to the Home session in the request. The node, epoch and prepare id must
// match the stored root; only the session and the grant's generation change.
Task<RootAccessGrant> RootLifecycle::recover_root(RecoverRootInput in) {
  QEL_CO_TRY(root, co_await ctx_.read_root(in.root_id));
  if (in.home_node_id != root.home_node_id || in.expected_root_epoch != root.root_epoch ||
      in.local_prepare_id != root.local_prepare_id) {
    co_return invalid("recover request does not match durable root");
  }
  // This value stands when the previous session has no grant for the root.
  std::uint64_t generation = 1;
  {
    // The grant is looked up under the previous session, so this read must come before
    // home_session_id is overwritten below.
    MetaRead q = kind::RootGrant{root.root_id, root.home_node_id, root.home_session_id};
    QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
    if (const auto* g = snap.entity ? snap.entity->as<RootAccessGrant>() : nullptr) {
      // The new grant takes the generation that follows the old one, which tells it from the
      // earlier grant of the same epoch.
      generation = saturating_next(g->access_generation);
    }
  }
  root.home_session_id = in.home_session_id;
  const RootAccessGrant grant = home_grant(root, generation);

  // The request is keyed by the new session, which is also the one that must be current at commit.
  MetaTxn t = transaction(request_key(root.home_node_id, in.home_session_id, in.request_id),
                          StoreOperation::RecoverRoot);
  t.conditions.push_back(cond::NodeSessionCurrent{root.home_node_id, in.home_session_id});
  t.conditions.push_back(cond::RootEpoch{root.root_id, root.root_epoch});
  t.mutations.push_back(mutation::Put{MetaEntity(root)});
  t.mutations.push_back(mutation::Put{MetaEntity(grant)});
  co_return co_await ctx_.commit_grant(std::move(t), grant,
                                       "recover replay returned wrong result type");
}

}  // namespace qel::meta::owner_roots
