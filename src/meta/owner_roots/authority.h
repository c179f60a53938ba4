#pragma once
// The owner roots authority of the metadata server: where each workspace
// root lives (its Home node and Home session), who may use it (access
// grants and their validation), and the revocation commands a Home must
// carry out. Every write is one store transaction under a request key, so a
// retried request replays its first outcome.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/meta/store/engine/meta_store.h"
#include "src/meta/store/model/records.h"

namespace qel::meta::owner_roots {

using store::model::NodeSession;
using store::model::RootAccessGrant;
using store::model::RootCommandAck;
using store::model::RootCommandRecord;
using store::model::RootRecord;
using store::model::RootReservationRecord;
using store::model::RootRight;

template <class T>
using Task = asio::awaitable<qel_error::Result<T>>;

struct ReserveRootInput {
  std::string request_id;
  std::string root_id;
  // The requesting node; the service has checked it is the caller.
  std::string preferred_home_node_id;
  std::string session_id;
  std::vector<RootRight> rights;  // accepted, not used
  std::string create_intent_id;
  std::uint64_t expected_root_epoch = 0;  // 0: none
};

struct ReserveRootResult {
  RootReservationRecord reservation;
  // True when this call did not create the reservation (a replay, or an
  // existing reservation of the same intent).
  bool already_reserved_by_same_intent = false;
};

struct ActivateRootInput {
  std::string request_id;
  // The reservation as the Home holds it (its last field is not read).
  RootReservationRecord reservation;
  std::string local_prepare_id;
};

struct AbortRootInput {
  std::string request_id;
  std::string root_id;
  std::string session_id;  // the Home session
  std::string create_intent_id;
  std::string prepare_token;
  std::optional<std::string> caller;  // authenticated node, when callers are bound
  std::uint64_t root_epoch = 0;
};

struct DeactivateRootInput {
  std::string request_id;
  std::string root_id;
  std::string home_node_id;
  std::string home_session_id;
  std::string reason;  // not used
  std::optional<std::string> caller;
  std::uint64_t root_epoch = 0;
};

struct RecoverRootInput {
  std::string request_id;
  std::string root_id;
  std::string home_node_id;
  std::string home_session_id;  // the Home node's new session
  std::string local_prepare_id;
  std::uint64_t expected_root_epoch = 0;
};

struct AcquireRootInput {
  std::string request_id;
  std::string root_id;
  std::string requester_node_id;
  std::string session_id;
  std::vector<RootRight> rights;
  std::uint64_t expected_root_epoch = 0;         // 0: none
  std::uint64_t expected_access_generation = 0;  // 0: none
};

struct PresentedRootAccess {
  std::string root_id;
  std::string home_session_id;
  std::string holder_node_id;
  std::string session_id;
  std::string fencing_token;
  std::uint64_t root_epoch = 0;
  std::uint64_t access_generation = 0;
};

struct ValidatedRootAccess {
  RootAccessGrant grant;
  std::uint64_t authority_revision = 0;  // the revision that last wrote the grant
};

struct RootLookupState {
  std::optional<RootRecord> root;
  std::optional<RootReservationRecord> reservation;
};

struct OwnerRootsListing {
  std::vector<RootRecord> roots;
  std::vector<RootReservationRecord> reservations;
  std::uint64_t authority_revision = 0;
};

struct OutletRootsListing {
  std::vector<RootRecord> roots;  // empty when unchanged
  std::string digest;             // 32 lower-case hex characters
  std::uint64_t authority_revision = 0;
  bool unchanged = false;
};

struct WatchedRootCommand {
  RootCommandRecord command;
  std::uint64_t revision = 0;
};

namespace batch {
struct Events {
  std::vector<WatchedRootCommand> commands;
  std::uint64_t start_revision = 0;
  std::uint64_t next_revision = 0;
};
// Never produced by the store-backed authority; part of the reply type.
struct Compacted {
  std::uint64_t requested_after = 0;
  std::uint64_t compacted_to = 0;
  std::uint64_t resume_after = 0;
  std::uint8_t reason = 0;  // 0 compacted, 1 retention, 2 reset
};
struct Unsupported {
  std::string message;
};
}  // namespace batch
using RootCommandBatch = std::variant<batch::Events, batch::Compacted, batch::Unsupported>;

struct AckRevocationInput {
  std::string request_id;
  std::string command_id;
  std::string node_id;
  std::string session_id;
  std::string root_id;
  std::string message;
  std::uint64_t root_epoch = 0;
  std::uint64_t access_generation = 0;
  bool success = false;
};

// The metadata server's interface to the owner roots. Shared between the
// service and the assembly; safe for any number of concurrent calls. Each
// operation runs on the caller's executor, never blocks a thread, and
// returns its result or an Error; a failed operation has written nothing.
class OwnerRootAuthority {
 public:
  virtual ~OwnerRootAuthority() = default;

  virtual Task<ReserveRootResult> reserve_root(ReserveRootInput input) = 0;
  // The Home grant of the new root.
  virtual Task<RootAccessGrant> activate_root(ActivateRootInput input) = 0;
  virtual Task<void> abort_root(AbortRootInput input) = 0;
  virtual Task<void> deactivate_root(DeactivateRootInput input) = 0;
  virtual Task<RootLookupState> lookup_root(std::string root_id) = 0;
  virtual Task<OwnerRootsListing> list_owner_roots(std::string home_node_id) = 0;
  virtual Task<OutletRootsListing> list_active_outlet_roots(
      std::optional<std::string> known_digest) = 0;
  virtual Task<RootAccessGrant> acquire_root(AcquireRootInput input) = 0;
  virtual Task<ValidatedRootAccess> validate_root_access(PresentedRootAccess access) = 0;
  virtual Task<std::vector<WatchedRootCommand>> watch_root_commands(
      std::string node_id, std::string session_id, std::uint64_t after_revision) = 0;
  virtual Task<RootCommandBatch> poll_root_command_batch(std::string node_id,
                                                         std::string session_id,
                                                         std::uint64_t after_revision) = 0;
  // The acknowledgement time in Unix milliseconds.
  virtual Task<std::uint64_t> ack_revocation(AckRevocationInput input) = 0;
  // The new Home grant.
  virtual Task<RootAccessGrant> recover_root(RecoverRootInput input) = 0;
};

// Every current command of a node session, read from one pinned view, and
// that view's revision.
struct ResynchronizedCommands {
  std::uint64_t revision = 0;
  std::vector<WatchedRootCommand> commands;
};

class AuthorityContext;
class RootReservations;
class RootLifecycle;
class RootAccess;
class RootCommands;
class RootListings;

// The authority over the metadata store: a façade over its parts, which
// share one context. It keeps no state of its own: everything is read from
// the store for each call.
class StoreOwnerRootAuthority final : public OwnerRootAuthority {
 public:
  // `load_balance` is the option that lets a reservation choose its Home by
  // rendezvous placement over all live OwnerFs sessions.
  StoreOwnerRootAuthority(std::shared_ptr<store::MetaStore> store, bool load_balance,
                          std::shared_ptr<const clock::Clock> clock);
  ~StoreOwnerRootAuthority() override;

  Task<ReserveRootResult> reserve_root(ReserveRootInput input) override;
  Task<RootAccessGrant> activate_root(ActivateRootInput input) override;
  Task<void> abort_root(AbortRootInput input) override;
  Task<void> deactivate_root(DeactivateRootInput input) override;
  Task<RootLookupState> lookup_root(std::string root_id) override;
  Task<OwnerRootsListing> list_owner_roots(std::string home_node_id) override;
  Task<OutletRootsListing> list_active_outlet_roots(
      std::optional<std::string> known_digest) override;
  Task<RootAccessGrant> acquire_root(AcquireRootInput input) override;
  Task<ValidatedRootAccess> validate_root_access(PresentedRootAccess access) override;
  Task<std::vector<WatchedRootCommand>> watch_root_commands(std::string node_id,
                                                            std::string session_id,
                                                            std::uint64_t after_revision) override;
  Task<RootCommandBatch> poll_root_command_batch(std::string node_id, std::string session_id,
                                                 std::uint64_t after_revision) override;
  Task<std::uint64_t> ack_revocation(AckRevocationInput input) override;
  Task<RootAccessGrant> recover_root(RecoverRootInput input) override;

  // Every current command of a node session, read from one pinned view, and
  // that view's revision.
  using Resynchronized = ResynchronizedCommands;
  Task<Resynchronized> resynchronize_commands(std::string node_id, std::string session_id);

  // The Home session that reservations of `root_id` get with load balancing
  // on.
  Task<NodeSession> select_home(std::string root_id);

 private:
  // Declared in the order they are built; each part refers to the context
  // only, which therefore goes last.
  std::unique_ptr<AuthorityContext> ctx_;
  std::unique_ptr<RootReservations> reservations_;
  std::unique_ptr<RootLifecycle> lifecycle_;
  std::unique_ptr<RootAccess> access_;
  std::unique_ptr<RootCommands> commands_;
  std::unique_ptr<RootListings> listings_;
};

// The authority of a server without a metadata store: every operation fails
// with META_STORE_UNIMPLEMENTED, but a poll answers an unsupported batch.
class MissingOwnerRootAuthority final : public OwnerRootAuthority {
 public:
  Task<ReserveRootResult> reserve_root(ReserveRootInput input) override;
  Task<RootAccessGrant> activate_root(ActivateRootInput input) override;
  Task<void> abort_root(AbortRootInput input) override;
  Task<void> deactivate_root(DeactivateRootInput input) override;
  Task<RootLookupState> lookup_root(std::string root_id) override;
  Task<OwnerRootsListing> list_owner_roots(std::string home_node_id) override;
  Task<OutletRootsListing> list_active_outlet_roots(
      std::optional<std::string> known_digest) override;
  Task<RootAccessGrant> acquire_root(AcquireRootInput input) override;
  Task<ValidatedRootAccess> validate_root_access(PresentedRootAccess access) override;
  Task<std::vector<WatchedRootCommand>> watch_root_commands(std::string node_id,
                                                            std::string session_id,
                                                            std::uint64_t after_revision) override;
  Task<RootCommandBatch> poll_root_command_batch(std::string node_id, std::string session_id,
                                                 std::uint64_t after_revision) override;
  Task<std::uint64_t> ack_revocation(AckRevocationInput input) override;
  Task<RootAccessGrant> recover_root(RecoverRootInput input) override;
};

// Pure helpers.

using PlacementScore = std::array<std::uint8_t, 32>;
// BLAKE3 of "qel-ownerfs-placement-v1", then the root id and the node id,
// each behind its length as a 64-bit big-endian number.
PlacementScore placement_score(std::string_view root_id, std::string_view node_id);

// The grant the root's Home session holds on its own root: all four rights
// and generation `access_generation`.
RootAccessGrant home_grant(const RootRecord& root, std::uint64_t access_generation);

// "fence:{root}:{holder session}:{generation}".
std::string fencing_token(std::string_view root_id, std::string_view session_id,
                          std::uint64_t access_generation);

// The digest of an outlet root list (already sorted and with addresses).
std::string outlet_digest(const std::vector<RootRecord>& roots);

}  // namespace qel::meta::owner_roots
