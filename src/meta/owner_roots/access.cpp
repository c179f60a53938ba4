// Access grants on a root and their validation.

#include "src/meta/owner_roots/authority_parts.h"

namespace qel::meta::owner_roots {

using namespace rules;

namespace {

// The rights in both lists, each once, ascending.
std::vector<RootRight> union_rights(const std::vector<RootRight>& a,
                                    const std::vector<RootRight>& b) {
  // The output order comes from the numeric value, not the input order: lists with values 2, 0 and
  // 2, 3 give 0, 2, 3. The mask keeps the index inside the four slots.
  std::array<bool, 4> seen{};
  for (RootRight r : a) seen[static_cast<std::size_t>(r) & 3] = true;
  for (RootRight r : b) seen[static_cast<std::size_t>(r) & 3] = true;
  std::vector<RootRight> out;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) out.push_back(static_cast<RootRight>(i));
  }
  return out;
}

}  // namespace

// The root, the home grant and the holder's own grant come from three separate reads, so they may
// not show one moment. The conditions placed on the transaction recheck the session, the root
// epoch and the holder's grant at commit.
Task<RootAccessGrant> RootAccess::acquire_root(AcquireRootInput in) {
  QEL_CO_TRY(root, co_await ctx_.read_root(in.root_id));
  if (in.expected_root_epoch != 0 && in.expected_root_epoch != root.root_epoch) {
    co_return invalid("root epoch changed");
  }
  // The grant of the root's Home session supplies the current access generation, which the new
  // grant copies. Without it there is no generation to issue under, so the call fails.
  RootAccessGrant home;
  {
    MetaRead q = kind::RootGrant{root.root_id, root.home_node_id, root.home_session_id};
    QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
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
    QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
    // No entity is the normal case of a first acquire. When one exists, its revision is kept even
    // if the grant turns out to be outdated, because the write below still replaces that entity.
    if (snap.entity) {
      const auto* g = snap.entity->as<RootAccessGrant>();
      if (g == nullptr) co_return invalid("holder grant lookup returned wrong entity type");
      existing = *g;
      existing_revision = snap.revision;
    }
  }
  // Earlier rights carry over only when epoch, Home session and generation all still match. With
  // stored rights 0 at generation 5 and a request for 1, a home generation of 5 gives 0 and 1,
  // while a home generation of 6 gives only 1.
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

  // The key joins node and session with the request id, and the builder already adds the condition
  // that no outcome is saved under it. That lets a retry find the first grant.
  MetaTxn t = transaction(request_key(in.requester_node_id, in.session_id, in.request_id),
                          StoreOperation::AcquireRoot);
  t.conditions.push_back(cond::NodeSessionCurrent{in.requester_node_id, in.session_id});
  t.conditions.push_back(cond::RootEpoch{root.root_id, root.root_epoch});
  const MetaKey holder_key = MetaKey::root_grant(in.root_id, in.requester_node_id, in.session_id);
  // Two acquires by one holder may compute their union from the same old state. These conditions
  // let only one of them commit, so the other cannot overwrite its rights.
  if (!existing) {
    t.conditions.push_back(cond::Absent{holder_key});
  } else {
    t.conditions.push_back(cond::EntityRevision{holder_key, existing_revision});
  }
  t.mutations.push_back(mutation::Put{MetaEntity(grant)});
  co_return co_await ctx_.commit_grant(std::move(t), grant,
                                       "acquire replay returned wrong result type");
}

Task<ValidatedRootAccess> RootAccess::validate_root_access(PresentedRootAccess a) {
  // Every presented field goes into the read, and the matching is left to the store. The caller
  // gets the stored grant, including its rights, which were not presented.
  MetaRead q =
      kind::ValidRootAccess{a.root_id,       a.home_session_id, a.holder_node_id,   a.session_id,
                            a.fencing_token, a.root_epoch,      a.access_generation};
  QEL_CO_TRY(snap, co_await ctx_.store().read(std::move(q)));
  const auto* g = snap.entity ? snap.entity->as<RootAccessGrant>() : nullptr;
  if (g == nullptr) co_return invalid("presented root access is not current");
  co_return ValidatedRootAccess{*g, snap.revision};
}

}  // namespace qel::meta::owner_roots
