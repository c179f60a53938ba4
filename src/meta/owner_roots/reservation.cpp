// Root reservation and the choice of its Home.

#include "src/meta/owner_roots/authority_parts.h"

namespace qel::meta::owner_roots {

using namespace rules;

namespace {

// The reservation outcome's record, if it fits the request.
qel_error::Result<RootReservationRecord> take_reserve_result(const OperationResult& r,
                                                             const ReserveRootInput& in) {
  const auto* res = std::get_if<result::RootReservation>(&r.value);
  if (res == nullptr) return invalid("reserve replay returned wrong result type");
  const RootReservationRecord& v = res->reservation;
  // Epoch 0 is refused because reserve_root hands out a watermark plus one. The expected epoch is
  // a lower bound: an expectation of 5 accepts 5 or 8 and refuses 4. The preferred Home is
  // compared with the requester, not with home_node_id, because placement may have chosen another
  // node.
  if (v.root_id != in.root_id || v.root_epoch == 0 || v.root_epoch < in.expected_root_epoch ||
      v.create_intent_id != in.create_intent_id ||
      v.requester_node_id != in.preferred_home_node_id || v.requester_session_id != in.session_id) {
    return invalid("reserve replay parameters do not match");
  }
  return v;
}

// Equality of two scores that takes the same time wherever they differ.
bool scores_equal(const PlacementScore& a, const PlacementScore& b) {
  std::uint8_t diff = 0;
  // XOR leaves 0 for equal bytes, and OR keeps a set bit once one appears: 0x5a against 0x5b gives
  // 1, and later equal bytes cannot clear it. There is no early exit, which keeps the time the
  // same.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The requester is live only while the same session is its node's current one and has not expired.
// A node that came back under a new session counts as gone, so its old reservation can be
// replaced.
Task<bool> RootReservations::reservation_requester_is_live(RootReservationRecord r) {
  MetaRead q = kind::CurrentNodeSession{r.requester_node_id};
  QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
  const NodeSession* s = snap.entity ? snap.entity->as<NodeSession>() : nullptr;
  co_return s != nullptr && s->session_id == r.requester_session_id &&
      s->expires_at_unix_ms > ctx_.now_unix_ms();
}

// Picks the node with the highest score among unexpired sessions that are ownerfs_capable. The
// score is asked for with just the root id and node id.
Task<NodeSession> RootReservations::select_home(std::string root_id) {
  MetaRead q = kind::NodeSessions{};
  QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
  // This points into the snapshot's entities, so the snapshot must outlive the loop; the result is
  // returned as a copy.
  const NodeSession* best = nullptr;
  PlacementScore best_score{};
  for (const MetaEntity& e : snap.entities) {
    const NodeSession* s = e.as<NodeSession>();
    if (s == nullptr || !s->ownerfs_capable || s->expires_at_unix_ms <= ctx_.now_unix_ms())
      continue;
    const PlacementScore score = placement_score(root_id, s->node_id);
    if (best == nullptr) {
      best = s;
      best_score = score;
      continue;
    }
    if (scores_equal(score, best_score)) {
      // On equal scores the smaller node id wins, so the choice does not depend on the order of
      // the entities. best_score can stay as it is, being equal.
      if (s->node_id < best->node_id) best = s;
    } else if (score > best_score) {
      best = s;
      best_score = score;
    }
  }
  if (best == nullptr) {
    co_return fail(code::META_OWNER_HOME_UNAVAILABLE,
                   "no live node is available for workspace creation");
  }
  co_return *best;
}

// Turns a commit's answer into a result or an error. A commit that failed without a saved outcome
// does not say why, so the root's state is read again to find the reason. The before argument is
// the reservation the caller saw when it built the transaction.
Task<OperationResult> RootReservations::classify_reserve_outcome(
    txn::TxnOutcome answer, std::string root_id, std::optional<RootReservationRecord> before) {
  if (auto* c = std::get_if<txn::outcome::Committed>(&answer)) co_return c->outcome.result;
  auto& f = std::get<txn::outcome::ConditionFailed>(answer);
  // An outcome here means this request key already has a stored result. It is returned unchecked
  // except for its operation; reserve_root then passes it to take_reserve_result.
  if (f.outcome) {
    if (f.outcome->operation != StoreOperation::ReserveRoot) co_return invalid(kRequestReused);
    co_return std::move(f.outcome->result);
  }
  MetaRead q = kind::RootState{root_id};
  QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
  const RootReservationRecord* now = nullptr;
  for (const MetaEntity& e : snap.entities) {
    if (e.as<RootRecord>() != nullptr) {
      co_return fail(code::META_OWNER_ROOT_EXISTS, "root was activated while reserving");
    }
    if (const auto* r = e.as<RootReservationRecord>()) now = r;
  }
  // A reservation equal to the earlier one did not cause the failure, so that case falls through
  // to the last error, as does finding no reservation.
  if (now != nullptr && (!before || *now != *before)) {
    co_return fail(code::META_OWNER_ROOT_BUSY, "root is reserved by another request");
  }
  co_return fail(code::META_OWNER_HOME_UNAVAILABLE,
                 "node authority changed while reserving; caller must refresh authority state");
}

// Reserves a root id for its requester and picks the Home. A repeated request is answered from its
// saved outcome. Otherwise each attempt reuses the requester's own reservation, refuses one held
// by another live requester, or allocates a new epoch.
Task<ReserveRootResult> RootReservations::reserve_root(ReserveRootInput in) {
  if (in.root_id.empty() || in.preferred_home_node_id.empty() || in.session_id.empty() ||
      in.create_intent_id.empty()) {
    co_return invalid("root and requester identity are required");
  }
  // The key uses the requester's node and session, even when the Home turns out to be another
  // node.
  const RequestKey key = request_key(in.preferred_home_node_id, in.session_id, in.request_id);
  {
    MetaRead q = kind::RequestOutcome{key};
    QEL_CO_TRY(saved, co_await ctx_.store().read(std::move(q)));
    if (saved.outcome) {
      QEL_CO_CHECK(
          co_await ctx_.require_current_live_session(in.preferred_home_node_id, in.session_id));
      if (saved.outcome->operation != StoreOperation::ReserveRoot)
        co_return invalid(kRequestReused);
      QEL_CO_TRY(reservation, take_reserve_result(saved.outcome->result, in));
      // The true marks a reservation that already existed; the path that allocates an epoch
      // returns false.
      co_return ReserveRootResult{std::move(reservation), true};
    }
  }
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    {
      // The records are read afresh on each attempt, because a lost race means the earlier reads
      // may be out of date.
      MetaRead q = kind::Root{in.root_id};
      QEL_CO_TRY(root, co_await ctx_.store().read(std::move(q)));
      if (root.entity) co_return fail(code::META_OWNER_ROOT_EXISTS, "root already exists");
    }
    std::optional<RootReservationRecord> existing;
    {
      MetaRead q = kind::RootReservation{in.root_id};
      QEL_CO_TRY(res, co_await ctx_.store().read(std::move(q)));
      if (res.entity) {
        const auto* r = res.entity->as<RootReservationRecord>();
        if (r == nullptr) co_return invalid("root reservation lookup returned wrong entity");
        existing = *r;
      }
    }
    if (existing && existing->create_intent_id == in.create_intent_id &&
        existing->requester_node_id == in.preferred_home_node_id &&
        existing->requester_session_id == in.session_id) {
      // The same intent: save the existing reservation as this request's
      // outcome; no epoch is allocated.
      MetaTxn t = transaction(key, StoreOperation::ReserveRoot);
      t.conditions.push_back(cond::NodeSessionCurrent{in.preferred_home_node_id, in.session_id});
      t.conditions.push_back(cond::Absent{MetaKey::root(in.root_id)});
      t.conditions.push_back(cond::EntityEquals{MetaEntity(*existing)});
      record_outcome(t, result::RootReservation{*existing});
      QEL_CO_TRY(answer, co_await ctx_.store().compare_and_commit(std::move(t)));
      QEL_CO_TRY(r, co_await classify_reserve_outcome(std::move(answer), in.root_id, existing));
      // The epoch bound still applies to a reused reservation: one at epoch 4 is refused when the
      // request expects at least 5.
      QEL_CO_TRY(reservation, take_reserve_result(r, in));
      co_return ReserveRootResult{std::move(reservation), true};
    }
    if (existing) {
      QEL_CO_TRY(live, co_await reservation_requester_is_live(*existing));
      if (live) {
        co_return fail(code::META_OWNER_ROOT_BUSY, "root is reserved by another live request");
      }
    }
    NodeSession home;
    // Without load balancing the requester becomes the Home itself, so its session must be live.
    if (!ctx_.load_balance()) {
      QEL_CO_TRY(
          s, co_await ctx_.require_current_live_session(in.preferred_home_node_id, in.session_id));
      home = std::move(s);
    } else {
      QEL_CO_TRY(s, co_await select_home(in.root_id));
      home = std::move(s);
    }
    std::uint64_t w = 0;
    {
      MetaRead q = kind::RootEpochWatermark{};
      QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
      const auto* wm = snap.entity ? snap.entity->as<model::RootEpochWatermark>() : nullptr;
      if (wm == nullptr) co_return invalid("root epoch allocation floor is unavailable");
      w = wm->epoch;
    }
    // This is checked before the addition so that the next epoch cannot run past kMax.
    if (w == kMax) co_return invalid("root epoch exhausted");
    const std::uint64_t epoch = w + 1;
    // With a watermark of 7 the next epoch is 8, so an expectation of 8 or less passes and 9 is
    // refused.
    if (in.expected_root_epoch > epoch) {
      co_return invalid("expected root epoch exceeds next allocated epoch");
    }
    RootReservationRecord reservation;
    reservation.root_id = in.root_id;
    reservation.home_node_id = home.node_id;
    // session_id is the Home's session, while requester_session_id below is the requester's. The
    // two are the same only when the requester is the Home.
    reservation.session_id = home.session_id;
    reservation.create_intent_id = in.create_intent_id;
    // Root r1, session s1, intent c1 and request q1 give "prepare:r1:s1:c1:q1". activate_root and
    // abort_root require this same token.
    reservation.prepare_token = "prepare:" + in.root_id + ":" + in.session_id + ":" +
                                in.create_intent_id + ":" + in.request_id;
    reservation.requester_node_id = in.preferred_home_node_id;
    reservation.requester_session_id = in.session_id;
    reservation.root_epoch = epoch;
    reservation.reservation_aux = 0;

    MetaTxn t = transaction(key, StoreOperation::ReserveRoot);
    // Two requests that read the same watermark would both take the same epoch. The first to
    // commit moves the watermark, so this condition fails for the other.
    t.conditions.push_back(cond::RootEpochWatermark{w});
    t.conditions.push_back(cond::NodeSessionCurrent{in.preferred_home_node_id, in.session_id});
    t.conditions.push_back(cond::Absent{MetaKey::root(in.root_id)});
    t.conditions.push_back(cond::NodeSessionCurrent{home.node_id, home.session_id});
    if (!existing) {
      t.conditions.push_back(cond::Absent{MetaKey::root_reservation(in.root_id)});
    } else {
      // Taking over needs the old reservation to be unchanged and its requester's session to be no
      // longer current at commit, which covers the time since the check above.
      t.conditions.push_back(cond::EntityEquals{MetaEntity(*existing)});
      t.conditions.push_back(
          cond::NodeSessionNotCurrent{existing->requester_node_id, existing->requester_session_id});
    }
    // The watermark moves in the same transaction that stores the reservation, so a failed commit
    // uses up no epoch.
    t.mutations.push_back(mutation::Put{MetaEntity(model::RootEpochWatermark{epoch})});
    t.mutations.push_back(mutation::Put{MetaEntity(reservation)});
    record_outcome(t, result::RootReservation{reservation});
    QEL_CO_TRY(answer, co_await ctx_.store().compare_and_commit(std::move(t)));
    // Only a failure without a saved outcome can lead to a retry. If the watermark is still w,
    // another condition failed, and classify_reserve_outcome finds the reason.
    if (const auto* f = std::get_if<txn::outcome::ConditionFailed>(&answer); f && !f->outcome) {
      MetaRead q = kind::RootEpochWatermark{};
      QEL_CO_TRY(again, co_await ctx_.store().read(std::move(q)));
      const auto* wm = again.entity ? again.entity->as<model::RootEpochWatermark>() : nullptr;
      if (wm == nullptr || wm->epoch != w) continue;  // another reservation took the epoch
    }
    QEL_CO_TRY(r, co_await classify_reserve_outcome(std::move(answer), in.root_id, existing));
    QEL_CO_TRY(taken, take_reserve_result(r, in));
    co_return ReserveRootResult{std::move(taken), false};
  }
  // The failed attempts stored nothing, so the same request_id can be sent again.
  co_return fail(code::META_OWNER_HOME_UNAVAILABLE,
                 "root epoch allocation contention; retry the same request");
}

}  // namespace qel::meta::owner_roots
