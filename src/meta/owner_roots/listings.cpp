// Root lookups and listings.

#include "lib/logging/logging.h"
#include "src/meta/owner_roots/authority_parts.h"

namespace qel::meta::owner_roots {

using namespace rules;

// Answers read-only questions about roots: the state of one root, the roots and reservations of
// one Home, and the active roots with their Home addresses. The outlet listing is built in a fixed
// order: read the roots, sort them, fill in the addresses, then compute the digest. A caller that
// already knows that digest gets a short answer without the roots.
Task<RootLookupState> RootListings::lookup_root(std::string root_id) {
  MetaRead q = kind::RootState{root_id};
  QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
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

Task<OwnerRootsListing> RootListings::list_owner_roots(std::string home_node_id) {
  QEL_CO_TRY(scan, co_await ctx_.store().scan_owner_roots_for_recovery(home_node_id));
  co_return OwnerRootsListing{std::move(scan.roots), std::move(scan.reservations), scan.revision};
}

Task<OutletRootsListing> RootListings::list_active_outlet_roots(
    std::optional<std::string> known_digest) {
  OutletRootsListing out;
  {
    MetaRead q = kind::Roots{};
    QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
    for (const MetaEntity& e : snap.entities) {
      if (const auto* r = e.as<RootRecord>()) out.roots.push_back(*r);
    }
    // This revision belongs to the read of the roots; the addresses come from a separate, later
    // read.
    out.authority_revision = snap.revision;
  }
  // Sorting by root id keeps the digest from depending on the order in which the store returns the
  // roots.
  std::stable_sort(out.roots.begin(), out.roots.end(),
                   [](const RootRecord& a, const RootRecord& b) { return a.root_id < b.root_id; });
  std::map<std::string, std::string, std::less<>> addresses;
  {
    MetaRead q = kind::NodeSessions{};
    QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
    for (const MetaEntity& e : snap.entities) {
      if (const auto* s = e.as<NodeSession>()) addresses[s->node_id] = s->nfs_addr;
    }
  }
  QEL_LOG(qel_logging::Level::Info, "meta.outlet.addresses",
          {"mapped", static_cast<std::uint64_t>(addresses.size())});
  for (RootRecord& r : out.roots) {
    auto it = addresses.find(r.home_node_id);
    // A root whose Home has no session entry stays in the list with an empty address.
    r.home_nfs_addr = it == addresses.end() ? std::string() : it->second;
  }
  out.digest = outlet_digest(out.roots);
  if (known_digest && *known_digest == out.digest) {
    // The unchanged flag tells this emptied list from one that is empty because there are no
    // roots. The digest and revision are still returned.
    out.roots.clear();
    out.unchanged = true;
  }
  co_return out;
}

}  // namespace qel::meta::owner_roots
