#pragma once
// Private to this folder: the names, texts and small transaction builders
// that the parts of the store-backed owner-root authority share, and the
// context they run in (the store, the clock and the shared rules). Included
// only by the authority's .cpp files.

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/meta/owner_roots/authority.h"

namespace qel::meta::owner_roots::rules {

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

inline std::unexpected<Error> fail(qel_error::ErrorCode c, std::string message) {
  return std::unexpected(Error::coded(c, std::move(message)));
}
inline std::unexpected<Error> invalid(std::string message) {
  return fail(code::META_CATALOG_INVALID_REQUEST, std::move(message));
}

inline constexpr const char* kSessionNotCurrent = "node session is not current";
inline constexpr const char* kConditionsFailed =
    "Meta transaction conditions failed; caller must refresh authority state";
inline constexpr const char* kRequestReused =
    "request_id was already used for a different Meta operation";

inline RequestKey request_key(std::string_view node_id, std::string_view session_id,
                              std::string_view request_id) {
  std::string caller;
  caller.reserve(node_id.size() + 1 + session_id.size());
  caller.append(node_id).append("/").append(session_id);
  return RequestKey(caller, request_id);
}

inline MetaTxn transaction(RequestKey key, StoreOperation op) {
  MetaTxn t;
  t.request_key = std::move(key);
  t.operation = op;
  t.conditions.push_back(cond::RequestOutcomeAbsent{t.request_key});
  return t;
}

inline void record_outcome(MetaTxn& t, OperationResult r) {
  t.mutations.push_back(
      mutation::RecordOutcome{txn::RequestOutcome{t.request_key, t.operation, std::move(r)}});
}

inline std::uint64_t saturating_next(std::uint64_t v) { return v == kMax ? v : v + 1; }

}  // namespace qel::meta::owner_roots::rules

namespace qel::meta::owner_roots {

// What every part of the authority shares. It keeps no state of its own
// beyond its handles: everything is read from the store for each call.
class AuthorityContext {
 public:
  AuthorityContext(std::shared_ptr<store::MetaStore> store, bool load_balance,
                   std::shared_ptr<const clock::Clock> clock)
      : store_(std::move(store)), load_balance_(load_balance), clock_(std::move(clock)) {}

  store::MetaStore& store() const { return *store_; }
  bool load_balance() const { return load_balance_; }
  std::uint64_t now_unix_ms() const;

  Task<NodeSession> require_current_live_session(std::string node_id, std::string session_id);
  Task<store::txn::OperationResult> commit_or_replay(store::txn::MetaTxn txn);
  // The durable root and reservation of `root_id`; either missing fails.
  Task<RootRecord> read_root(std::string root_id);
  Task<RootReservationRecord> read_reservation(std::string root_id);
  // Records `grant` as the outcome of `txn`, commits it and answers the
  // committed or replayed grant; `wrong_type` is the text of a replay of
  // another result.
  Task<RootAccessGrant> commit_grant(store::txn::MetaTxn txn, RootAccessGrant grant,
                                     std::string wrong_type);

 private:
  std::shared_ptr<store::MetaStore> store_;
  bool load_balance_;
  std::shared_ptr<const clock::Clock> clock_;
};

// Root reservation, with the choice of a Home by rendezvous placement.
class RootReservations {
 public:
  explicit RootReservations(AuthorityContext& ctx) : ctx_(ctx) {}
  Task<ReserveRootResult> reserve_root(ReserveRootInput input);
  Task<NodeSession> select_home(std::string root_id);

 private:
  Task<bool> reservation_requester_is_live(RootReservationRecord reservation);
  Task<store::txn::OperationResult> classify_reserve_outcome(
      store::txn::TxnOutcome answer, std::string root_id,
      std::optional<RootReservationRecord> before);

  AuthorityContext& ctx_;
};

// Activation, abort, deactivation and recovery of a root.
class RootLifecycle {
 public:
  explicit RootLifecycle(AuthorityContext& ctx) : ctx_(ctx) {}
  Task<RootAccessGrant> activate_root(ActivateRootInput input);
  Task<void> abort_root(AbortRootInput input);
  Task<void> deactivate_root(DeactivateRootInput input);
  Task<RootAccessGrant> recover_root(RecoverRootInput input);

 private:
  AuthorityContext& ctx_;
};

// Access grants on a root and their validation.
class RootAccess {
 public:
  explicit RootAccess(AuthorityContext& ctx) : ctx_(ctx) {}
  Task<RootAccessGrant> acquire_root(AcquireRootInput input);
  Task<ValidatedRootAccess> validate_root_access(PresentedRootAccess access);

 private:
  AuthorityContext& ctx_;
};

// The root commands of a Home session: resynchronisation, watch, poll and
// revocation acknowledgements.
class RootCommands {
 public:
  explicit RootCommands(AuthorityContext& ctx) : ctx_(ctx) {}
  Task<ResynchronizedCommands> resynchronize_commands(std::string node_id, std::string session_id);
  Task<std::vector<WatchedRootCommand>> watch_root_commands(std::string node_id,
                                                            std::string session_id,
                                                            std::uint64_t after_revision);
  Task<RootCommandBatch> poll_root_command_batch(std::string node_id, std::string session_id,
                                                 std::uint64_t after_revision);
  Task<std::uint64_t> ack_revocation(AckRevocationInput input);

 private:
  AuthorityContext& ctx_;
};

// Root lookups and the listings of a Home's and of the outlet's roots.
class RootListings {
 public:
  explicit RootListings(AuthorityContext& ctx) : ctx_(ctx) {}
  Task<RootLookupState> lookup_root(std::string root_id);
  Task<OwnerRootsListing> list_owner_roots(std::string home_node_id);
  Task<OutletRootsListing> list_active_outlet_roots(std::optional<std::string> known_digest);

 private:
  AuthorityContext& ctx_;
};

}  // namespace qel::meta::owner_roots
