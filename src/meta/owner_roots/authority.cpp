// The store-backed owner-root authority: a façade over its parts
// (reservation, lifecycle, access, commands, listings) that share one
// context, and the pure helpers.

#include "src/meta/owner_roots/authority.h"

#include "lib/blake3/blake3.h"
#include "src/meta/owner_roots/authority_parts.h"

namespace qel::meta::owner_roots {

namespace {

// Lowest byte first: 258 becomes 02 01 and six zero bytes. Shifting, rather than copying memory,
// gives the same bytes on any host.
void append_le64(qel::blake3::Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b.data(), b.size());
}

// Highest byte first: 258 becomes six zero bytes, then 01 02. The two encoders are not
// interchangeable, since placement scores use this one and the outlet digest uses the other;
// swapping them changes the hashes.
void append_be64(qel::blake3::Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
  }
  h.update(b.data(), b.size());
}

}  // namespace

// The lengths keep the boundary between the ids in the hash: "ab" with "c" and "a" with "bc" feed
// different bytes. Any change to the prefix, order or encoding changes the scores, and with them
// any choice based on them.
PlacementScore placement_score(std::string_view root_id, std::string_view node_id) {
  qel::blake3::Hasher h;
  h.update(std::string_view("qel-ownerfs-placement-v1"));
  append_be64(h, root_id.size());
  h.update(root_id);
  append_be64(h, node_id.size());
  h.update(node_id);
  return h.finalize();
}

// Both the Home grant and acquired grants take their token from here, and validation passes the
// presented token to the store, so the format must stay the same for stored grants to match. Root
// "r1", session "s9" and generation 5 give "fence:r1:s9:5".
std::string fencing_token(std::string_view root_id, std::string_view session_id,
                          std::uint64_t access_generation) {
  std::string out = "fence:";
  out.append(root_id).append(":").append(session_id).append(":");
  out += std::to_string(access_generation);
  return out;
}

// Home and holder are the same node and session here. The acquire path relies on this identity
// when it looks up the grant by the root's Home node and Home session. This only builds the value;
// storing it is up to the caller.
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

// The hash depends on the order of the list, so the same roots in another order give another
// digest. Only the id, Home node, NFS address and epoch count: a change to the Home session alone
// leaves the digest as it was.
std::string outlet_digest(const std::vector<RootRecord>& roots) {
  qel::blake3::Hasher h;
  for (const RootRecord& r : roots) {
    append_le64(h, r.root_id.size());
    h.update(r.root_id);
    append_le64(h, r.home_node_id.size());
    h.update(r.home_node_id);
    append_le64(h, r.home_nfs_addr.size());
    h.update(r.home_nfs_addr);
    // The epoch always takes eight bytes, so it needs no length in front.
    append_le64(h, r.root_epoch);
  }
  // Keeps the first 16 of the 32 hash bytes, as 32 hex characters.
  return qel::blake3::to_hex(h.finalize()).substr(0, 32);
}

// ---------------------------------------------------------------------------
// The façade

StoreOwnerRootAuthority::StoreOwnerRootAuthority(std::shared_ptr<store::MetaStore> store,
                                                 bool load_balance,
                                                 std::shared_ptr<const clock::Clock> clock)
    : ctx_(std::make_unique<AuthorityContext>(std::move(store), load_balance, std::move(clock))),
      reservations_(std::make_unique<RootReservations>(*ctx_)),
      lifecycle_(std::make_unique<RootLifecycle>(*ctx_)),
      access_(std::make_unique<RootAccess>(*ctx_)),
      commands_(std::make_unique<RootCommands>(*ctx_)),
      listings_(std::make_unique<RootListings>(*ctx_)) {}

// Defined here because the header only forward-declares the parts, and destroying a unique_ptr
// needs the complete type. Members go in reverse order, so the context outlives the parts that
// refer to it.
StoreOwnerRootAuthority::~StoreOwnerRootAuthority() = default;

// Like the other forwarders, this is not a coroutine: it returns the part's awaitable directly.
// The input is moved along by value, so the caller's argument need not outlive the call.
Task<ReserveRootResult> StoreOwnerRootAuthority::reserve_root(ReserveRootInput input) {
  return reservations_->reserve_root(std::move(input));
}
// Not part of the OwnerRootAuthority interface, so callers need the concrete type.
Task<NodeSession> StoreOwnerRootAuthority::select_home(std::string root_id) {
  return reservations_->select_home(std::move(root_id));
}
Task<RootAccessGrant> StoreOwnerRootAuthority::activate_root(ActivateRootInput input) {
  return lifecycle_->activate_root(std::move(input));
}
Task<void> StoreOwnerRootAuthority::abort_root(AbortRootInput input) {
  return lifecycle_->abort_root(std::move(input));
}
Task<void> StoreOwnerRootAuthority::deactivate_root(DeactivateRootInput input) {
  return lifecycle_->deactivate_root(std::move(input));
}
Task<RootAccessGrant> StoreOwnerRootAuthority::recover_root(RecoverRootInput input) {
  return lifecycle_->recover_root(std::move(input));
}
// The returned awaitable uses the part and its context while it runs, so this object must stay
// alive until it completes.
Task<RootAccessGrant> StoreOwnerRootAuthority::acquire_root(AcquireRootInput input) {
  return access_->acquire_root(std::move(input));
}
Task<ValidatedRootAccess> StoreOwnerRootAuthority::validate_root_access(
    PresentedRootAccess access) {
  return access_->validate_root_access(std::move(access));
}
Task<ResynchronizedCommands> StoreOwnerRootAuthority::resynchronize_commands(
    std::string node_id, std::string session_id) {
  return commands_->resynchronize_commands(std::move(node_id), std::move(session_id));
}
Task<std::vector<WatchedRootCommand>> StoreOwnerRootAuthority::watch_root_commands(
    std::string node_id, std::string session_id, std::uint64_t after_revision) {
  return commands_->watch_root_commands(std::move(node_id), std::move(session_id), after_revision);
}
// Unlike a plain watch, which returns just the commands with their own revisions, an event batch
// also carries a start and a next revision, so even an empty batch can tell the caller where to
// continue.
Task<RootCommandBatch> StoreOwnerRootAuthority::poll_root_command_batch(
    std::string node_id, std::string session_id, std::uint64_t after_revision) {
  return commands_->poll_root_command_batch(std::move(node_id), std::move(session_id),
                                            after_revision);
}
Task<std::uint64_t> StoreOwnerRootAuthority::ack_revocation(AckRevocationInput input) {
  return commands_->ack_revocation(std::move(input));
}
Task<RootLookupState> StoreOwnerRootAuthority::lookup_root(std::string root_id) {
  return listings_->lookup_root(std::move(root_id));
}
Task<OwnerRootsListing> StoreOwnerRootAuthority::list_owner_roots(std::string home_node_id) {
  return listings_->list_owner_roots(std::move(home_node_id));
}
// An unchanged answer has an empty root list, so callers must test the unchanged flag before
// reading an empty list as having no roots.
Task<OutletRootsListing> StoreOwnerRootAuthority::list_active_outlet_roots(
    std::optional<std::string> known_digest) {
  return listings_->list_active_outlet_roots(std::move(known_digest));
}

}  // namespace qel::meta::owner_roots
