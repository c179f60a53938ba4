// The authority of a server without a metadata store.

#include "src/meta/owner_roots/authority_parts.h"

namespace qel::meta::owner_roots {

using namespace rules;

namespace {
// Refuses root operations with one shared error code and message, so callers see the same failure
// whichever operation they try. The inputs are left unnamed because nothing is read from them.
// Batch polling is the exception: it returns a normal value that says polling is unsupported.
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
// RootLifecycle reports success for a root that is gone, but here it fails: without a store there
// is no way to tell that the root is absent.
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
  // This is a successful result holding the Unsupported alternative, not an error. A caller must
  // look at which alternative the batch holds before it reads events or a cursor.
  co_return batch::Unsupported{"owner root command batch polling is unavailable"};
}
Task<std::uint64_t> MissingOwnerRootAuthority::ack_revocation(AckRevocationInput) {
  co_return not_configured();
}
Task<RootAccessGrant> MissingOwnerRootAuthority::recover_root(RecoverRootInput) {
  co_return not_configured();
}

}  // namespace qel::meta::owner_roots
