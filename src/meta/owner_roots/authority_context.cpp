// The rules every part of the store-backed authority shares.

#include "src/meta/owner_roots/authority_parts.h"

namespace qel::meta::owner_roots {

using namespace rules;

std::uint64_t AuthorityContext::now_unix_ms() const { return clock::now_unix_ms(*clock_); }

// The read names only the node, so the session id is compared here; a session that has since been
// replaced fails. Expiry is exclusive: a session expiring at 1000 is already dead when the clock
// reads 1000.
Task<NodeSession> AuthorityContext::require_current_live_session(std::string node_id,
                                                                 std::string session_id) {
  MetaRead q = kind::CurrentNodeSession{node_id};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  const NodeSession* s = snap.entity ? snap.entity->as<NodeSession>() : nullptr;
  if (s == nullptr || s->session_id != session_id || s->expires_at_unix_ms <= now_unix_ms()) {
    co_return invalid(kSessionNotCurrent);
  }
  co_return *s;
}

Task<OperationResult> AuthorityContext::commit_or_replay(MetaTxn t) {
  // Copied first, because the transaction is moved into the store before the comparison below.
  const StoreOperation op = t.operation;
  QEL_CO_TRY(answer, co_await store_->compare_and_commit(std::move(t)));
  if (auto* c = std::get_if<txn::outcome::Committed>(&answer)) co_return c->outcome.result;
  auto& f = std::get<txn::outcome::ConditionFailed>(answer);
  // Without a saved outcome, a condition really failed and nothing can be replayed. With one, the
  // key was used before: the same operation gets its first result back, another operation is
  // refused. Inputs are not compared, so a replay reflects the first call's input.
  if (!f.outcome) co_return invalid(kConditionsFailed);
  if (f.outcome->operation != op) co_return invalid(kRequestReused);
  co_return std::move(f.outcome->result);
}

Task<RootRecord> AuthorityContext::read_root(std::string root_id) {
  MetaRead q = kind::Root{std::move(root_id)};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  const RootRecord* r = snap.entity ? snap.entity->as<RootRecord>() : nullptr;
  if (r == nullptr) co_return invalid("root was not found");
  co_return *r;
}

Task<RootReservationRecord> AuthorityContext::read_reservation(std::string root_id) {
  MetaRead q = kind::RootReservation{std::move(root_id)};
  QEL_CO_TRY(res, co_await store_->read(std::move(q)));
  const auto* r = res.entity ? res.entity->as<RootReservationRecord>() : nullptr;
  if (r == nullptr) co_return invalid("root reservation was not found");
  co_return *r;
}

// The grant is saved with the transaction, so a later retry can return it. Callers must use the
// returned grant, not the one they passed in: on a replay it is the earlier one, possibly with
// other rights or another generation.
Task<RootAccessGrant> AuthorityContext::commit_grant(MetaTxn t, RootAccessGrant grant,
                                                     std::string wrong_type) {
  record_outcome(t, result::RootAccessGrant{grant});
  QEL_CO_TRY(r, co_await commit_or_replay(std::move(t)));
  auto* g = std::get_if<result::RootAccessGrant>(&r.value);
  if (g == nullptr) co_return invalid(std::move(wrong_type));
  co_return std::move(g->grant);
}

}  // namespace qel::meta::owner_roots
