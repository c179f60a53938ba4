#include "src/meta/owner_roots/authority.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "lib/blake3/blake3.h"
#include "lib/logging/logging.h"

namespace qel::meta::owner_roots {

namespace {

namespace code = qel_error::code;
namespace model = store::model;
namespace txn = store::txn;
namespace kind = store::state::read::kind;
namespace cond = store::txn::cond;
namespace mutation = store::txn::mutation;
namespace result = store::txn::result;
using qel_error::Error;
using store::MetaRead;
using store::MetaSnapshot;
using store::model::MetaEntity;
using store::model::MetaKey;
using store::model::RequestKey;
using store::txn::MetaTxn;
using store::txn::OperationResult;
using store::txn::StoreOperation;

// Evaluates a Result in a coroutine; on failure returns its error.
#define QEL_CO_TRY(var, expr)                                                    \
  auto var##_result = (expr);                                                    \
  if (!var##_result) co_return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()
#define QEL_CO_CHECK(expr)                                                           \
  do {                                                                               \
    auto qel_co_check_ = (expr);                                                     \
    if (!qel_co_check_) co_return std::unexpected(std::move(qel_co_check_).error()); \
  } while (0)

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr int kReserveAttempts = 32;
constexpr std::uint64_t kWatchEvents = 1024;

std::unexpected<Error> fail(qel_error::ErrorCode c, std::string message) {
  return std::unexpected(Error::coded(c, std::move(message)));
}
std::unexpected<Error> invalid(std::string message) {
  return fail(code::META_CATALOG_INVALID_REQUEST, std::move(message));
}

const char* const kSessionNotCurrent = "node session is not current";
const char* const kConditionsFailed =
    "Meta transaction conditions failed; caller must refresh authority state";
const char* const kRequestReused = "request_id was already used for a different Meta operation";

RequestKey request_key(std::string_view node_id, std::string_view session_id,
                       std::string_view request_id) {
  std::string caller;
  caller.reserve(node_id.size() + 1 + session_id.size());
  caller.append(node_id).append("/").append(session_id);
  return RequestKey(caller, request_id);
}

MetaTxn transaction(RequestKey key, StoreOperation op) {
  MetaTxn t;
  t.request_key = std::move(key);
  t.operation = op;
  t.conditions.push_back(cond::RequestOutcomeAbsent{t.request_key});
  return t;
}

void record_outcome(MetaTxn& t, OperationResult r) {
  t.mutations.push_back(
      mutation::RecordOutcome{txn::RequestOutcome{t.request_key, t.operation, std::move(r)}});
}

std::uint64_t saturating_next(std::uint64_t v) { return v == kMax ? v : v + 1; }

// The rights in both lists, each once, ascending.
std::vector<RootRight> union_rights(const std::vector<RootRight>& a,
                                    const std::vector<RootRight>& b) {
  std::array<bool, 4> seen{};
  for (RootRight r : a) seen[static_cast<std::size_t>(r) & 3] = true;
  for (RootRight r : b) seen[static_cast<std::size_t>(r) & 3] = true;
  std::vector<RootRight> out;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) out.push_back(static_cast<RootRight>(i));
  }
  return out;
}

// Equality of two scores that takes the same time wherever they differ.
bool scores_equal(const PlacementScore& a, const PlacementScore& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool addressed_to(const RootCommandRecord& c, std::string_view node, std::string_view session) {
  return c.home_node_id == node && c.home_session_id == session;
}

// The session's commands among the change events, in event order.
std::vector<WatchedRootCommand> select_commands(const std::vector<model::WatchEvent>& events,
                                                std::string_view node, std::string_view session) {
  std::vector<WatchedRootCommand> out;
  for (const auto& e : events) {
    if (!e.entity) continue;
    const auto* c = e.entity->as<RootCommandRecord>();
    if (c != nullptr && addressed_to(*c, node, session)) out.push_back({*c, e.revision});
  }
  return out;
}

void append_le64(qel::blake3::Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b.data(), b.size());
}
void append_be64(qel::blake3::Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
  }
  h.update(b.data(), b.size());
}

// The reservation outcome's record, if it fits the request.
qel_error::Result<RootReservationRecord> take_reserve_result(const OperationResult& r,
                                                             const ReserveRootInput& in) {
  const auto* res = std::get_if<result::RootReservation>(&r.value);
  if (res == nullptr) return invalid("reserve replay returned wrong result type");
  const RootReservationRecord& v = res->reservation;
  if (v.root_id != in.root_id || v.root_epoch == 0 || v.root_epoch < in.expected_root_epoch ||
      v.create_intent_id != in.create_intent_id ||
      v.requester_node_id != in.preferred_home_node_id || v.requester_session_id != in.session_id) {
    return invalid("reserve replay parameters do not match");
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

PlacementScore placement_score(std::string_view root_id, std::string_view node_id) {
  qel::blake3::Hasher h;
  h.update(std::string_view("qel-ownerfs-placement-v1"));
  append_be64(h, root_id.size());
  h.update(root_id);
  append_be64(h, node_id.size());
  h.update(node_id);
  return h.finalize();
}

std::string fencing_token(std::string_view root_id, std::string_view session_id,
                          std::uint64_t access_generation) {
  std::string out = "fence:";
  out.append(root_id).append(":").append(session_id).append(":");
  out += std::to_string(access_generation);
  return out;
}

RootAccessGrant home_grant(const RootRecord& root, std::uint64_t g) {
  RootAccessGrant grant;
  grant.root_id = root.root_id;
  grant.home_node_id = root.home_node_id;
  grant.holder_node_id = root.home_node_id;
  grant.home_session_id = root.home_session_id;
  grant.session_id = root.home_session_id;
  grant.rights = {RootRight::Right0, RootRight::Right1, RootRight::Right2, RootRight::Right3};
  grant.fencing_token = fencing_token(root.root_id, root.home_session_id, g);
  grant.root_epoch = root.root_epoch;
  grant.access_generation = g;
  grant.grant_aux = 0;  // no expiry
  return grant;
}

std::string outlet_digest(const std::vector<RootRecord>& roots) {
  qel::blake3::Hasher h;
  for (const RootRecord& r : roots) {
    append_le64(h, r.root_id.size());
    h.update(r.root_id);
    append_le64(h, r.home_node_id.size());
    h.update(r.home_node_id);
    append_le64(h, r.home_nfs_addr.size());
    h.update(r.home_nfs_addr);
    append_le64(h, r.root_epoch);
  }
  return qel::blake3::to_hex(h.finalize()).substr(0, 32);
}

// ---------------------------------------------------------------------------
// Shared rules

StoreOwnerRootAuthority::StoreOwnerRootAuthority(std::shared_ptr<store::MetaStore> store,
                                                 bool load_balance,
                                                 std::shared_ptr<const clock::Clock> clock)
    : store_(std::move(store)), load_balance_(load_balance), clock_(std::move(clock)) {}

std::uint64_t StoreOwnerRootAuthority::now_unix_ms() const { return clock::now_unix_ms(*clock_); }

Task<NodeSession> StoreOwnerRootAuthority::require_current_live_session(std::string node_id,
                                                                        std::string session_id) {
  MetaRead q = kind::CurrentNodeSession{node_id};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  const NodeSession* s = snap.entity ? snap.entity->as<NodeSession>() : nullptr;
  if (s == nullptr || s->session_id != session_id || s->expires_at_unix_ms <= now_unix_ms()) {
    co_return invalid(kSessionNotCurrent);
  }
  co_return *s;
}

Task<OperationResult> StoreOwnerRootAuthority::commit_or_replay(MetaTxn t) {
  const StoreOperation op = t.operation;
  QEL_CO_TRY(answer, co_await store_->compare_and_commit(std::move(t)));
  if (auto* c = std::get_if<txn::outcome::Committed>(&answer)) co_return c->outcome.result;
  auto& f = std::get<txn::outcome::ConditionFailed>(answer);
  if (!f.outcome) co_return invalid(kConditionsFailed);
  if (f.outcome->operation != op) co_return invalid(kRequestReused);
  co_return std::move(f.outcome->result);
}

Task<RootRecord> StoreOwnerRootAuthority::read_root(std::string root_id) {
  MetaRead q = kind::Root{std::move(root_id)};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  const RootRecord* r = snap.entity ? snap.entity->as<RootRecord>() : nullptr;
  if (r == nullptr) co_return invalid("root was not found");
  co_return *r;
}

Task<RootReservationRecord> StoreOwnerRootAuthority::read_reservation(std::string root_id) {
  MetaRead q = kind::RootReservation{std::move(root_id)};
  QEL_CO_TRY(res, co_await store_->read(std::move(q)));
  const auto* r = res.entity ? res.entity->as<RootReservationRecord>() : nullptr;
  if (r == nullptr) co_return invalid("root reservation was not found");
  co_return *r;
}

Task<RootAccessGrant> StoreOwnerRootAuthority::commit_grant(MetaTxn t, RootAccessGrant grant,
                                                            std::string wrong_type) {
  record_outcome(t, result::RootAccessGrant{grant});
  QEL_CO_TRY(r, co_await commit_or_replay(std::move(t)));
  auto* g = std::get_if<result::RootAccessGrant>(&r.value);
  if (g == nullptr) co_return invalid(std::move(wrong_type));
  co_return std::move(g->grant);
}

// ---------------------------------------------------------------------------
// Reservation

Task<bool> StoreOwnerRootAuthority::reservation_requester_is_live(RootReservationRecord r) {
  MetaRead q = kind::CurrentNodeSession{r.requester_node_id};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  const NodeSession* s = snap.entity ? snap.entity->as<NodeSession>() : nullptr;
  co_return s != nullptr && s->session_id == r.requester_session_id &&
      s->expires_at_unix_ms > now_unix_ms();
}

Task<NodeSession> StoreOwnerRootAuthority::select_home(std::string root_id) {
  MetaRead q = kind::NodeSessions{};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  const NodeSession* best = nullptr;
  PlacementScore best_score{};
  for (const MetaEntity& e : snap.entities) {
    const NodeSession* s = e.as<NodeSession>();
    if (s == nullptr || !s->ownerfs_capable || s->expires_at_unix_ms <= now_unix_ms()) continue;
    const PlacementScore score = placement_score(root_id, s->node_id);
    if (best == nullptr) {
      best = s;
      best_score = score;
      continue;
    }
    if (scores_equal(score, best_score)) {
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

Task<OperationResult> StoreOwnerRootAuthority::classify_reserve_outcome(
    txn::TxnOutcome answer, std::string root_id, std::optional<RootReservationRecord> before) {
  if (auto* c = std::get_if<txn::outcome::Committed>(&answer)) co_return c->outcome.result;
  auto& f = std::get<txn::outcome::ConditionFailed>(answer);
  if (f.outcome) {
    if (f.outcome->operation != StoreOperation::ReserveRoot) co_return invalid(kRequestReused);
    co_return std::move(f.outcome->result);
  }
  MetaRead q = kind::RootState{root_id};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  const RootReservationRecord* now = nullptr;
  for (const MetaEntity& e : snap.entities) {
    if (e.as<RootRecord>() != nullptr) {
      co_return fail(code::META_OWNER_ROOT_EXISTS, "root was activated while reserving");
    }
    if (const auto* r = e.as<RootReservationRecord>()) now = r;
  }
  if (now != nullptr && (!before || *now != *before)) {
    co_return fail(code::META_OWNER_ROOT_BUSY, "root is reserved by another request");
  }
  co_return fail(code::META_OWNER_HOME_UNAVAILABLE,
                 "node authority changed while reserving; caller must refresh authority state");
}

Task<ReserveRootResult> StoreOwnerRootAuthority::reserve_root(ReserveRootInput in) {
  if (in.root_id.empty() || in.preferred_home_node_id.empty() || in.session_id.empty() ||
      in.create_intent_id.empty()) {
    co_return invalid("root and requester identity are required");
  }
  const RequestKey key = request_key(in.preferred_home_node_id, in.session_id, in.request_id);
  {
    MetaRead q = kind::RequestOutcome{key};
    QEL_CO_TRY(saved, co_await store_->read(std::move(q)));
    if (saved.outcome) {
      QEL_CO_CHECK(co_await require_current_live_session(in.preferred_home_node_id, in.session_id));
      if (saved.outcome->operation != StoreOperation::ReserveRoot)
        co_return invalid(kRequestReused);
      QEL_CO_TRY(reservation, take_reserve_result(saved.outcome->result, in));
      co_return ReserveRootResult{std::move(reservation), true};
    }
  }
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    {
      MetaRead q = kind::Root{in.root_id};
      QEL_CO_TRY(root, co_await store_->read(std::move(q)));
      if (root.entity) co_return fail(code::META_OWNER_ROOT_EXISTS, "root already exists");
    }
    std::optional<RootReservationRecord> existing;
    {
      MetaRead q = kind::RootReservation{in.root_id};
      QEL_CO_TRY(res, co_await store_->read(std::move(q)));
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
      QEL_CO_TRY(answer, co_await store_->compare_and_commit(std::move(t)));
      QEL_CO_TRY(r, co_await classify_reserve_outcome(std::move(answer), in.root_id, existing));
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
    if (!load_balance_) {
      QEL_CO_TRY(s,
                 co_await require_current_live_session(in.preferred_home_node_id, in.session_id));
      home = std::move(s);
    } else {
      QEL_CO_TRY(s, co_await select_home(in.root_id));
      home = std::move(s);
    }
    std::uint64_t w = 0;
    {
      MetaRead q = kind::RootEpochWatermark{};
      QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
      const auto* wm = snap.entity ? snap.entity->as<model::RootEpochWatermark>() : nullptr;
      if (wm == nullptr) co_return invalid("root epoch allocation floor is unavailable");
      w = wm->epoch;
    }
    if (w == kMax) co_return invalid("root epoch exhausted");
    const std::uint64_t epoch = w + 1;
    if (in.expected_root_epoch > epoch) {
      co_return invalid("expected root epoch exceeds next allocated epoch");
    }
    RootReservationRecord reservation;
    reservation.root_id = in.root_id;
    reservation.home_node_id = home.node_id;
    reservation.session_id = home.session_id;
    reservation.create_intent_id = in.create_intent_id;
    reservation.prepare_token = "prepare:" + in.root_id + ":" + in.session_id + ":" +
                                in.create_intent_id + ":" + in.request_id;
    reservation.requester_node_id = in.preferred_home_node_id;
    reservation.requester_session_id = in.session_id;
    reservation.root_epoch = epoch;
    reservation.reservation_aux = 0;

    MetaTxn t = transaction(key, StoreOperation::ReserveRoot);
    t.conditions.push_back(cond::RootEpochWatermark{w});
    t.conditions.push_back(cond::NodeSessionCurrent{in.preferred_home_node_id, in.session_id});
    t.conditions.push_back(cond::Absent{MetaKey::root(in.root_id)});
    t.conditions.push_back(cond::NodeSessionCurrent{home.node_id, home.session_id});
    if (!existing) {
      t.conditions.push_back(cond::Absent{MetaKey::root_reservation(in.root_id)});
    } else {
      t.conditions.push_back(cond::EntityEquals{MetaEntity(*existing)});
      t.conditions.push_back(
          cond::NodeSessionNotCurrent{existing->requester_node_id, existing->requester_session_id});
    }
    t.mutations.push_back(mutation::Put{MetaEntity(model::RootEpochWatermark{epoch})});
    t.mutations.push_back(mutation::Put{MetaEntity(reservation)});
    record_outcome(t, result::RootReservation{reservation});
    QEL_CO_TRY(answer, co_await store_->compare_and_commit(std::move(t)));
    if (const auto* f = std::get_if<txn::outcome::ConditionFailed>(&answer); f && !f->outcome) {
      MetaRead q = kind::RootEpochWatermark{};
      QEL_CO_TRY(again, co_await store_->read(std::move(q)));
      const auto* wm = again.entity ? again.entity->as<model::RootEpochWatermark>() : nullptr;
      if (wm == nullptr || wm->epoch != w) continue;  // another reservation took the epoch
    }
    QEL_CO_TRY(r, co_await classify_reserve_outcome(std::move(answer), in.root_id, existing));
    QEL_CO_TRY(taken, take_reserve_result(r, in));
    co_return ReserveRootResult{std::move(taken), false};
  }
  co_return fail(code::META_OWNER_HOME_UNAVAILABLE,
                 "root epoch allocation contention; retry the same request");
}

// ---------------------------------------------------------------------------
// Activation and abort

Task<RootAccessGrant> StoreOwnerRootAuthority::activate_root(ActivateRootInput in) {
  if (in.local_prepare_id.empty()) co_return invalid("local_prepare_id is required");
  const RootReservationRecord& want = in.reservation;
  const RequestKey key = request_key(want.home_node_id, want.session_id, in.request_id);
  {
    MetaRead q = kind::RequestOutcome{key};
    QEL_CO_TRY(saved, co_await store_->read(std::move(q)));
    if (saved.outcome) {
      QEL_CO_CHECK(co_await require_current_live_session(want.home_node_id, want.session_id));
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
      QEL_CO_TRY(root, co_await store_->read(std::move(rq)));
      const RootRecord* r = root.entity ? root.entity->as<RootRecord>() : nullptr;
      if (r == nullptr || r->local_prepare_id != in.local_prepare_id) {
        co_return invalid("activate replay parameters do not match");
      }
      co_return g->grant;
    }
  }
  QEL_CO_TRY(durable, co_await read_reservation(want.root_id));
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
  const RootAccessGrant grant = home_grant(root, 1);

  MetaTxn t = transaction(key, StoreOperation::ActivateRoot);
  t.conditions.push_back(cond::NodeSessionCurrent{root.home_node_id, root.home_session_id});
  t.conditions.push_back(cond::Absent{MetaKey::root(root.root_id)});
  t.conditions.push_back(cond::EntityEquals{MetaEntity(durable)});
  t.mutations.push_back(mutation::Put{MetaEntity(root)});
  t.mutations.push_back(mutation::Put{MetaEntity(grant)});
  t.mutations.push_back(mutation::Delete{MetaKey::root_reservation(root.root_id)});
  co_return co_await commit_grant(std::move(t), grant,
                                  "activate replay returned wrong result type");
}

Task<void> StoreOwnerRootAuthority::abort_root(AbortRootInput in) {
  QEL_CO_TRY(durable, co_await read_reservation(in.root_id));
  if (durable.session_id != in.session_id) {
    co_return invalid("abort session does not match durable reservation");
  }
  if (durable.root_epoch != in.root_epoch || durable.create_intent_id != in.create_intent_id ||
      durable.prepare_token != in.prepare_token) {
    co_return invalid("abort request does not match durable reservation");
  }
  if (in.caller && *in.caller != durable.home_node_id) {
    co_return fail(code::CLIENT_PERMISSION_DENIED, "authenticated node " + *in.caller +
                                                       " does not match reservation home " +
                                                       durable.home_node_id);
  }
  MetaTxn t = transaction(request_key(durable.home_node_id, in.session_id, in.request_id),
                          StoreOperation::AbortRoot);
  t.conditions.push_back(cond::EntityEquals{MetaEntity(durable)});
  t.mutations.push_back(mutation::Delete{MetaKey::root_reservation(in.root_id)});
  record_outcome(t, result::Empty{});
  QEL_CO_CHECK(co_await commit_or_replay(std::move(t)));
  co_return qel_error::Status{};
}

// ---------------------------------------------------------------------------
// Deactivation and recovery

Task<void> StoreOwnerRootAuthority::deactivate_root(DeactivateRootInput in) {
  RootRecord root;
  {
    MetaRead q = kind::Root{in.root_id};
    QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
    const RootRecord* r = snap.entity ? snap.entity->as<RootRecord>() : nullptr;
    // A root that is gone (or never was) counts as deactivated.
    if (r == nullptr) co_return qel_error::Status{};
    root = *r;
  }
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
    QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
    const auto* g = snap.entity ? snap.entity->as<RootAccessGrant>() : nullptr;
    if (g == nullptr) co_return invalid("current Home grant is missing during deactivation");
    grant = *g;
  }
  if (grant.root_epoch != root.root_epoch || grant.home_node_id != root.home_node_id ||
      grant.home_session_id != root.home_session_id || grant.access_generation == 0) {
    co_return invalid("current Home grant does not match deactivated Root");
  }
  RootCommandRecord command;
  command.command_id =
      "deactivate:" + root.root_id + ":" + std::to_string(root.root_epoch) + ":" + in.request_id;
  command.home_node_id = root.home_node_id;
  command.home_session_id = root.home_session_id;
  command.root_id = root.root_id;
  command.root_epoch = root.root_epoch;
  command.access_generation = grant.access_generation;
  command.invalidate_cache = false;

  MetaTxn t = transaction(request_key(root.home_node_id, root.home_session_id, in.request_id),
                          StoreOperation::DeactivateRoot);
  t.conditions.push_back(cond::NodeSessionCurrent{root.home_node_id, root.home_session_id});
  t.conditions.push_back(cond::EntityEquals{MetaEntity(root)});
  t.conditions.push_back(cond::EntityEquals{MetaEntity(grant)});
  t.mutations.push_back(mutation::Delete{MetaKey::root(root.root_id)});
  t.mutations.push_back(mutation::Put{MetaEntity(command)});
  record_outcome(t, result::Empty{});
  QEL_CO_CHECK(co_await commit_or_replay(std::move(t)));
  co_return qel_error::Status{};
}

Task<RootAccessGrant> StoreOwnerRootAuthority::recover_root(RecoverRootInput in) {
  QEL_CO_TRY(root, co_await read_root(in.root_id));
  if (in.home_node_id != root.home_node_id || in.expected_root_epoch != root.root_epoch ||
      in.local_prepare_id != root.local_prepare_id) {
    co_return invalid("recover request does not match durable root");
  }
  std::uint64_t generation = 1;
  {
    MetaRead q = kind::RootGrant{root.root_id, root.home_node_id, root.home_session_id};
    QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
    if (const auto* g = snap.entity ? snap.entity->as<RootAccessGrant>() : nullptr) {
      generation = saturating_next(g->access_generation);
    }
  }
  root.home_session_id = in.home_session_id;
  const RootAccessGrant grant = home_grant(root, generation);

  MetaTxn t = transaction(request_key(root.home_node_id, in.home_session_id, in.request_id),
                          StoreOperation::RecoverRoot);
  t.conditions.push_back(cond::NodeSessionCurrent{root.home_node_id, in.home_session_id});
  t.conditions.push_back(cond::RootEpoch{root.root_id, root.root_epoch});
  t.mutations.push_back(mutation::Put{MetaEntity(root)});
  t.mutations.push_back(mutation::Put{MetaEntity(grant)});
  co_return co_await commit_grant(std::move(t), grant, "recover replay returned wrong result type");
}

// ---------------------------------------------------------------------------
// Access grants

Task<RootAccessGrant> StoreOwnerRootAuthority::acquire_root(AcquireRootInput in) {
  QEL_CO_TRY(root, co_await read_root(in.root_id));
  if (in.expected_root_epoch != 0 && in.expected_root_epoch != root.root_epoch) {
    co_return invalid("root epoch changed");
  }
  RootAccessGrant home;
  {
    MetaRead q = kind::RootGrant{root.root_id, root.home_node_id, root.home_session_id};
    QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
    const auto* g = snap.entity ? snap.entity->as<RootAccessGrant>() : nullptr;
    if (g == nullptr) co_return invalid("home grant was not found");
    home = *g;
  }
  if (in.expected_access_generation != 0 &&
      in.expected_access_generation != home.access_generation) {
    co_return invalid("root access generation changed");
  }
  std::optional<RootAccessGrant> existing;
  std::uint64_t existing_revision = 0;
  {
    MetaRead q = kind::RootGrant{in.root_id, in.requester_node_id, in.session_id};
    QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
    if (snap.entity) {
      const auto* g = snap.entity->as<RootAccessGrant>();
      if (g == nullptr) co_return invalid("holder grant lookup returned wrong entity type");
      existing = *g;
      existing_revision = snap.revision;
    }
  }
  const bool current = existing && existing->root_epoch == root.root_epoch &&
                       existing->home_session_id == root.home_session_id &&
                       existing->access_generation == home.access_generation;
  RootAccessGrant grant;
  grant.root_id = root.root_id;
  grant.home_node_id = root.home_node_id;
  grant.home_session_id = root.home_session_id;
  grant.holder_node_id = in.requester_node_id;
  grant.session_id = in.session_id;
  grant.rights = union_rights(current ? existing->rights : std::vector<RootRight>{}, in.rights);
  grant.fencing_token = fencing_token(root.root_id, in.session_id, home.access_generation);
  grant.root_epoch = root.root_epoch;
  grant.access_generation = home.access_generation;
  grant.grant_aux = 0;

  MetaTxn t = transaction(request_key(in.requester_node_id, in.session_id, in.request_id),
                          StoreOperation::AcquireRoot);
  t.conditions.push_back(cond::NodeSessionCurrent{in.requester_node_id, in.session_id});
  t.conditions.push_back(cond::RootEpoch{root.root_id, root.root_epoch});
  const MetaKey holder_key = MetaKey::root_grant(in.root_id, in.requester_node_id, in.session_id);
  if (!existing) {
    t.conditions.push_back(cond::Absent{holder_key});
  } else {
    t.conditions.push_back(cond::EntityRevision{holder_key, existing_revision});
  }
  t.mutations.push_back(mutation::Put{MetaEntity(grant)});
  co_return co_await commit_grant(std::move(t), grant, "acquire replay returned wrong result type");
}

Task<ValidatedRootAccess> StoreOwnerRootAuthority::validate_root_access(PresentedRootAccess a) {
  MetaRead q =
      kind::ValidRootAccess{a.root_id,       a.home_session_id, a.holder_node_id,   a.session_id,
                            a.fencing_token, a.root_epoch,      a.access_generation};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  const auto* g = snap.entity ? snap.entity->as<RootAccessGrant>() : nullptr;
  if (g == nullptr) co_return invalid("presented root access is not current");
  co_return ValidatedRootAccess{*g, snap.revision};
}

// ---------------------------------------------------------------------------
// Commands

Task<StoreOwnerRootAuthority::Resynchronized> StoreOwnerRootAuthority::resynchronize_commands(
    std::string node_id, std::string session_id) {
  QEL_CO_TRY(view, co_await store_->read_view());
  MetaRead q = kind::CurrentNodeSession{node_id};
  QEL_CO_TRY(snap, view.read(std::move(q)));
  const NodeSession* s = snap.entity ? snap.entity->as<NodeSession>() : nullptr;
  if (s == nullptr || s->session_id != session_id || s->expires_at_unix_ms <= now_unix_ms()) {
    co_return invalid(kSessionNotCurrent);
  }
  QEL_CO_TRY(all, view.snapshot());
  Resynchronized out;
  out.revision = all.first;
  for (const MetaEntity& e : all.second) {
    const auto* c = e.as<RootCommandRecord>();
    if (c != nullptr && addressed_to(*c, node_id, session_id)) {
      out.commands.push_back({*c, all.first});
    }
  }
  co_return out;
}

Task<std::vector<WatchedRootCommand>> StoreOwnerRootAuthority::watch_root_commands(
    std::string node_id, std::string session_id, std::uint64_t after) {
  QEL_CO_TRY(batch, co_await store_->watch(after, kWatchEvents));
  if (const auto* events = std::get_if<model::WatchEvents>(&batch.value)) {
    co_return select_commands(events->events, node_id, session_id);
  }
  QEL_CO_TRY(resync, co_await resynchronize_commands(node_id, session_id));
  co_return std::move(resync.commands);
}

Task<RootCommandBatch> StoreOwnerRootAuthority::poll_root_command_batch(std::string node_id,
                                                                        std::string session_id,
                                                                        std::uint64_t after) {
  QEL_CO_CHECK(co_await require_current_live_session(node_id, session_id));
  QEL_CO_TRY(batch, co_await store_->watch(after, kWatchEvents));
  if (const auto* events = std::get_if<model::WatchEvents>(&batch.value)) {
    bool valid = events->after < events->next_revision && after < events->next_revision;
    for (const auto& e : events->events) valid = valid && e.revision < events->next_revision;
    if (!valid) co_return invalid("root command batch cursor did not advance");
    co_return batch::Events{select_commands(events->events, node_id, session_id), events->after,
                            events->next_revision};
  }
  QEL_CO_TRY(resync, co_await resynchronize_commands(node_id, session_id));
  co_return batch::Events{std::move(resync.commands), after, saturating_next(resync.revision)};
}

Task<std::uint64_t> StoreOwnerRootAuthority::ack_revocation(AckRevocationInput in) {
  RootCommandAck ack;
  ack.command_id = in.command_id;
  ack.node_id = in.node_id;
  ack.session_id = in.session_id;
  ack.root_id = in.root_id;
  ack.message = in.message;
  ack.root_epoch = in.root_epoch;
  ack.access_generation = in.access_generation;
  ack.success = in.success;
  RootCommandRecord command;
  command.command_id = in.command_id;
  command.home_node_id = in.node_id;
  command.home_session_id = in.session_id;
  command.root_id = in.root_id;
  command.root_epoch = in.root_epoch;
  command.access_generation = in.access_generation;
  command.invalidate_cache = false;

  MetaTxn t = transaction(request_key(in.node_id, in.session_id, in.request_id),
                          StoreOperation::AckRootCommand);
  t.conditions.push_back(cond::NodeSessionCurrent{in.node_id, in.session_id});
  t.conditions.push_back(cond::RootCommandPresent{command});
  t.conditions.push_back(
      cond::Absent{MetaKey::root_command_ack(in.command_id, in.node_id, in.session_id)});
  t.mutations.push_back(mutation::Put{MetaEntity(ack)});
  record_outcome(t, result::RootCommandAck{ack});
  QEL_CO_TRY(r, co_await commit_or_replay(std::move(t)));
  const auto* saved = std::get_if<result::RootCommandAck>(&r.value);
  if (saved == nullptr) co_return invalid("unexpected root command ACK outcome");
  if (saved->ack != ack) {
    co_return invalid("request_id was already used for a different root command ACK payload");
  }
  co_return now_unix_ms();
}

// ---------------------------------------------------------------------------
// Lookups and listings

Task<RootLookupState> StoreOwnerRootAuthority::lookup_root(std::string root_id) {
  MetaRead q = kind::RootState{root_id};
  QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
  RootLookupState out;
  for (const MetaEntity& e : snap.entities) {
    if (const auto* r = e.as<RootReservationRecord>()) {
      out.reservation = *r;
    } else if (const auto* root = e.as<RootRecord>()) {
      out.root = *root;
    } else {
      co_return invalid("root state read returned wrong entity type");
    }
  }
  co_return out;
}

Task<OwnerRootsListing> StoreOwnerRootAuthority::list_owner_roots(std::string home_node_id) {
  QEL_CO_TRY(scan, co_await store_->scan_owner_roots_for_recovery(home_node_id));
  co_return OwnerRootsListing{std::move(scan.roots), std::move(scan.reservations), scan.revision};
}

Task<OutletRootsListing> StoreOwnerRootAuthority::list_active_outlet_roots(
    std::optional<std::string> known_digest) {
  OutletRootsListing out;
  {
    MetaRead q = kind::Roots{};
    QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
    for (const MetaEntity& e : snap.entities) {
      if (const auto* r = e.as<RootRecord>()) out.roots.push_back(*r);
    }
    out.authority_revision = snap.revision;
  }
  std::stable_sort(out.roots.begin(), out.roots.end(),
                   [](const RootRecord& a, const RootRecord& b) { return a.root_id < b.root_id; });
  std::map<std::string, std::string, std::less<>> addresses;
  {
    MetaRead q = kind::NodeSessions{};
    QEL_CO_TRY(snap, co_await store_->read(std::move(q)));
    for (const MetaEntity& e : snap.entities) {
      if (const auto* s = e.as<NodeSession>()) addresses[s->node_id] = s->nfs_addr;
    }
  }
  QEL_LOG(qel_logging::Level::Info, "meta.outlet.addresses",
          {"mapped", static_cast<std::uint64_t>(addresses.size())});
  for (RootRecord& r : out.roots) {
    auto it = addresses.find(r.home_node_id);
    r.home_nfs_addr = it == addresses.end() ? std::string() : it->second;
  }
  out.digest = outlet_digest(out.roots);
  if (known_digest && *known_digest == out.digest) {
    out.roots.clear();
    out.unchanged = true;
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Without a store

namespace {
std::unexpected<Error> not_configured() {
  return fail(code::META_STORE_UNIMPLEMENTED, "MetaStore backend is not configured");
}
}  // namespace

Task<ReserveRootResult> MissingOwnerRootAuthority::reserve_root(ReserveRootInput) {
  co_return not_configured();
}
Task<RootAccessGrant> MissingOwnerRootAuthority::activate_root(ActivateRootInput) {
  co_return not_configured();
}
Task<void> MissingOwnerRootAuthority::abort_root(AbortRootInput) { co_return not_configured(); }
Task<void> MissingOwnerRootAuthority::deactivate_root(DeactivateRootInput) {
  co_return not_configured();
}
Task<RootLookupState> MissingOwnerRootAuthority::lookup_root(std::string) {
  co_return not_configured();
}
Task<OwnerRootsListing> MissingOwnerRootAuthority::list_owner_roots(std::string) {
  co_return not_configured();
}
Task<OutletRootsListing> MissingOwnerRootAuthority::list_active_outlet_roots(
    std::optional<std::string>) {
  co_return not_configured();
}
Task<RootAccessGrant> MissingOwnerRootAuthority::acquire_root(AcquireRootInput) {
  co_return not_configured();
}
Task<ValidatedRootAccess> MissingOwnerRootAuthority::validate_root_access(PresentedRootAccess) {
  co_return not_configured();
}
Task<std::vector<WatchedRootCommand>> MissingOwnerRootAuthority::watch_root_commands(
    std::string, std::string, std::uint64_t) {
  co_return not_configured();
}
Task<RootCommandBatch> MissingOwnerRootAuthority::poll_root_command_batch(std::string, std::string,
                                                                          std::uint64_t) {
  co_return batch::Unsupported{"owner root command batch polling is unavailable"};
}
Task<std::uint64_t> MissingOwnerRootAuthority::ack_revocation(AckRevocationInput) {
  co_return not_configured();
}
Task<RootAccessGrant> MissingOwnerRootAuthority::recover_root(RecoverRootInput) {
  co_return not_configured();
}

}  // namespace qel::meta::owner_roots
