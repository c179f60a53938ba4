/*
 * Turns live node sessions and the replication config into candidate replica groups, and decides
 * whether a node may accept a replica write. A group's id and epoch are a hash of the config and
 * the target chain, so an ordinary write is checked by building the groups again from current
 * state and looking for the same id. A repair write is held against the claim of its running
 * replication task instead. Both paths end in a grant whose token hashes the request, the fence
 * and the expiry, so those two must be settled before the token is made.
 */
#include "src/meta/dfs/placement/placement.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "src/meta/dfs/api/errors.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
using qel::dfs::LocalCopyPolicy;
using qel::dfs::ReplicaGroup;
using qel::dfs::ReplicaTarget;

namespace placement {

// Fills the string from the right, lowest four bits first, so 0x1f gives fourteen zeros and then
// "1f". The fixed width makes string order of ids equal to numeric order of the hashes.
std::string hex16(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[v & 0xf];
    v >>= 4;
  }
  return out;
}

namespace {

// The hash takes the enumerator plus one, so the policy with value 0 enters as 1. Changing this
// mapping, or renumbering the enum, changes the id of every group.
std::uint64_t local_copy_wire(LocalCopyPolicy p) { return static_cast<std::uint64_t>(p) + 1; }

// Field order and widths are part of the group identity: a reordered chain hashes differently, and
// so does the same chain under another config. The 0xff after each string marks its end, so "ab"
// then "c" differs from "a" then "bc". The device catalog_revision is left out, which lets a group
// keep its id when only that revision moves; replica_targets_match_requested_floor compares it
// separately.
std::uint64_t group_hash(const qel::dfs::ReplicationConfig& c,
                         const std::vector<ReplicaTarget>& chain) {
  Fnv1a h;
  h.u64(c.desired_copies);
  h.u64(c.sync_required_copies);
  h.u64(c.min_distinct_nodes);
  h.u64(c.min_distinct_failure_domains);
  h.u64(local_copy_wire(c.local_copy));
  for (const auto& t : chain) {
    h.bytes(t.node_id);
    h.byte(0xff);
    h.u64(t.node_epoch);
    h.bytes(t.data_endpoint);
    h.byte(0xff);
    h.bytes(t.device.device_id);
    h.byte(0xff);
    h.u64(t.device.device_epoch);
    h.bytes(t.device.failure_domain);
    h.byte(0xff);
  }
  return h.value();
}

Error placement_conflict(const char* m) { return conflict(m); }

}  // namespace

// Walks the candidates as a ring from `start`, after `first` if one is given, and takes at most
// one target per node until the chain has `size` entries. The three minima are checked at the end,
// so a chain shorter than `size` is still accepted if it meets them.
std::optional<ReplicaGroup> build_replica_group(const qel::dfs::ReplicationConfig& config,
                                                std::uint16_t copies, std::uint16_t nodes,
                                                std::uint16_t domains, const ReplicaTarget* first,
                                                const std::vector<ReplicaTarget>& candidates,
                                                std::size_t size, std::size_t start) {
  std::vector<ReplicaTarget> chain;
  // These views point into `first` and `candidates`, not into `chain`, whose strings may move when
  // the vector grows. Both sources must therefore stay unchanged during the call.
  std::set<std::string_view> used_nodes;
  std::set<std::string_view> used_domains;
  if (first != nullptr) {
    chain.push_back(*first);
    used_nodes.insert(first->node_id);
    used_domains.insert(first->device.failure_domain);
  }
  const std::size_t n = candidates.size();
  // Pass 0 accepts only failure domains not yet used; pass 1 fills the remaining places from used
  // ones. With A(d1), B(d1), C(d2), size 3 and start 0, pass 0 takes A and C and pass 1 adds B,
  // giving A, C, B.
  for (int pass = 0; pass < 2; ++pass) {
    // With no candidates the condition fails at once, so the modulo by `n` below is not reached
    // with zero.
    for (std::size_t k = 0; k < n && chain.size() < size; ++k) {
      const ReplicaTarget& c = candidates[(start + k) % n];
      if (used_nodes.contains(c.node_id)) continue;
      if (pass == 0 && used_domains.contains(c.device.failure_domain)) continue;
      chain.push_back(c);
      used_nodes.insert(c.node_id);
      used_domains.insert(c.device.failure_domain);
    }
  }
  if (chain.size() < copies || used_nodes.size() < nodes || used_domains.size() < domains) {
    return std::nullopt;
  }
  // The hash takes the configured values, not the possibly lowered minima passed in, so the same
  // chain has the same id whether or not placement is degraded.
  std::uint64_t epoch = group_hash(config, chain);
  // A hash of 0 becomes 1, because validate_replica_write reads placement epoch 0 as "not given".
  if (epoch <= 1) epoch = 1;
  return ReplicaGroup{"group:" + hex16(epoch), epoch, std::move(chain)};
}

// Reduces each node to one target, settles the minima that apply, then builds one chain per
// starting position and removes repeats. Sorting at each stage makes the result independent of the
// order of `live` and of the devices within a session, which matters because a later check must
// arrive at the same ids.
qel_error::Result<std::vector<ReplicaGroup>> build_replica_groups(
    std::string_view caller_node_id, const qel::dfs::ReplicationConfig& config,
    const qel::dfs::ReplicaFailureConfig& failure,
    const std::vector<store::model::NodeSession>& live) {
  std::vector<ReplicaTarget> targets;
  for (const auto& s : live) {
    if (s.storage_devices.empty()) continue;
    // Sorts a copy, since the session is const, and offers the smallest device as the node's
    // single target.
    auto devices = s.storage_devices;
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
      return std::tie(a.device_id, a.device_epoch, a.failure_domain) <
             std::tie(b.device_id, b.device_epoch, b.failure_domain);
    });
    targets.push_back(ReplicaTarget{s.node_id, s.lease_epoch, s.data_addr, devices.front()});
  }
  std::sort(targets.begin(), targets.end(), [](const ReplicaTarget& a, const ReplicaTarget& b) {
    return std::tie(a.node_id, a.node_epoch, a.device.device_id, a.device.device_epoch) <
           std::tie(b.node_id, b.node_epoch, b.device.device_id, b.device.device_epoch);
  });
  // std::unique drops only neighbours, so it relies on the sort above having node_id as its first
  // key. Of several entries for a node, the first in that order stays.
  targets.erase(std::unique(targets.begin(), targets.end(),
                            [](const auto& a, const auto& b) { return a.node_id == b.node_id; }),
                targets.end());
  const std::size_t count = targets.size();
  // Points into `targets`, so that vector must not be changed from here on.
  const ReplicaTarget* local = nullptr;
  for (const auto& t : targets) {
    if (t.node_id == caller_node_id) {
      local = &t;
      break;
    }
  }
  // Only the Required policy fails without a local target; under the others the groups are then
  // built from all nodes alike.
  if (config.local_copy == LocalCopyPolicy::Required && local == nullptr) {
    return std::unexpected(placement_conflict(
        "DFS placement requires a caller-local storage target for local-copy=required"));
  }
  std::uint16_t r = config.sync_required_copies;
  std::uint16_t s = config.min_distinct_nodes;
  std::uint16_t u = config.min_distinct_failure_domains;
  // The minima drop only when too few nodes are live for the normal ones. With sync 3, nodes 3,
  // domains 2, a degraded minimum of 1 and two live targets, 2 < 3 holds and the minima become 1,
  // 1, 1. The chain length is not lowered to match: it still aims for both live nodes.
  if (failure.policy == qel::dfs::ReplicaFailurePolicy::Degrade &&
      failure.min_degraded_copies < config.sync_required_copies && count < std::max({r, s, u})) {
    r = failure.min_degraded_copies;
    s = failure.min_degraded_copies;
    u = 1;
  }
  // A chain has one target per node and each target brings at most one domain, so it needs at
  // least the largest of the three minima in length. This is necessary but not sufficient: whether
  // enough distinct domains exist shows only when the chains are built.
  const std::size_t v = std::max({r, s, u});
  if (count < v) {
    return std::unexpected(placement_conflict(
        "DFS placement has too few live storage nodes for the configured policy"));
  }
  // desired_copies caps the chain length below, so a smaller value would make every chain miss a
  // minimum.
  if (config.desired_copies < v) {
    return std::unexpected(
        placement_conflict("DFS placement cannot satisfy sync, node or failure-domain minima"));
  }
  const std::size_t size = std::min<std::size_t>(count, config.desired_copies);
  std::vector<ReplicaGroup> groups;
  // The caller's own target heads every chain and is taken out of the candidates, leaving the
  // start position to vary the rest.
  if (local != nullptr && config.local_copy != LocalCopyPolicy::NotRequired) {
    std::vector<ReplicaTarget> candidates;
    for (const auto& t : targets) {
      if (t.node_id != local->node_id) candidates.push_back(t);
    }
    // At least one attempt is made even without other nodes, so a lone local target can still form
    // a group if the minima allow it.
    const std::size_t starts = std::max<std::size_t>(candidates.size(), 1);
    for (std::size_t i = 0; i < starts; ++i) {
      if (auto g = build_replica_group(config, r, s, u, local, candidates, size, i)) {
        groups.push_back(std::move(*g));
      }
    }
  } else {
    // Each target takes a turn as head. With A, B, C in distinct domains and size 2 the chains are
    // A-B, B-C and C-A.
    for (std::size_t i = 0; i < count; ++i) {
      if (auto g = build_replica_group(config, r, s, u, nullptr, targets, size, i)) {
        groups.push_back(std::move(*g));
      }
    }
  }
  // Different starts can give the same chain. With local L(d1), candidates B(d1) and C(d2) and
  // size 2, start 0 passes over B for its domain and start 1 begins at C, so both give L-C.
  std::sort(groups.begin(), groups.end(),
            [](const ReplicaGroup& a, const ReplicaGroup& b) { return a.id < b.id; });
  groups.erase(std::unique(groups.begin(), groups.end(),
                           [](const auto& a, const auto& b) { return a.id == b.id; }),
               groups.end());
  if (groups.empty()) {
    return std::unexpected(placement_conflict(
        "DFS placement could not build a replica group satisfying the configured policy"));
  }
  return groups;
}

// Compares position by position, so the same targets in another order do not match. The catalog
// revision may have advanced since the request: requested 4 against current 6 passes, requested 7
// against current 6 fails.
bool replica_targets_match_requested_floor(const std::vector<ReplicaTarget>& requested,
                                           const std::vector<ReplicaTarget>& current) {
  if (requested.size() != current.size()) return false;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const auto& a = requested[i];
    const auto& b = current[i];
    if (a.node_id != b.node_id || a.node_epoch != b.node_epoch ||
        a.data_endpoint != b.data_endpoint || a.device.device_id != b.device.device_id ||
        a.device.device_epoch != b.device.device_epoch ||
        a.device.failure_domain != b.device.failure_domain ||
        a.device.catalog_revision > b.device.catalog_revision) {
      return false;
    }
  }
  return true;
}

// Deterministic: the same request, fence and expiry give the same token, and a change in the order
// or width of a field changes it. Unlike group_hash this includes each target's catalog_revision,
// so requests that differ only there hash different input.
std::string replica_write_token(const qel::dfs::ValidateReplicaWriteRequest& r, std::uint64_t fence,
                                std::uint64_t expiry) {
  Fnv1a h;
  h.bytes(r.requester_node_id);
  h.byte(0xff);
  h.u64(r.requester_node_epoch);
  h.bytes(r.initiator_node_id);
  h.byte(0xff);
  h.u64(r.initiator_node_epoch);
  h.bytes(r.operation_id.view());
  h.byte(0xff);
  h.bytes(r.chunk_id.view());
  h.byte(0xff);
  h.u64(r.chunk_length);
  for (std::uint8_t b : r.content_digest.bytes) h.byte(b);
  h.u64(r.placement_revision);
  h.u64(r.placement_epoch);
  h.bytes(r.replica_group_id);
  h.byte(0xff);
  h.u64(r.target_index);
  for (const auto& t : r.ordered_targets) {
    h.bytes(t.node_id);
    h.byte(0xff);
    h.u64(t.node_epoch);
    h.bytes(t.device.device_id);
    h.byte(0xff);
    h.u64(t.device.device_epoch);
    h.u64(t.device.catalog_revision);
  }
  h.u64(fence);
  h.u64(expiry);
  std::uint64_t v = h.value();
  if (v <= 1) v = 1;
  return "dfs-replica-write:" + hex16(v);
}

}  // namespace placement

// Needs a live session for the caller, though not storage on it. Config and sessions come from two
// separate reads, and the snapshot carries the larger of their revisions.
Task<PlacementSnapshot> placement::ReplicaPlacement::placement_snapshot(std::string caller_id) {
  if (ctx_.durability_policy().external() != nullptr) {
    co_return std::unexpected(invalid("external durability does not use Node replica placement"));
  }
  QEL_CO_CHECK(require_id(caller_id, "caller_id"));
  store::MetaRead config_q = kind::DfsReplicationConfig{};
  QEL_CO_TRY(auto config_snap, co_await ctx_.store().read(std::move(config_q)));
  const auto* config =
      config_snap.entity ? config_snap.entity->as<qel::dfs::ReplicationConfig>() : nullptr;
  if (config == nullptr)
    co_return std::unexpected(invalid("DFS replication config is not initialized"));
  // Guarantees minima of at least 1 and a chain length that can reach each of them before the
  // groups are built.
  for (std::uint16_t n : {config->sync_required_copies, config->min_distinct_nodes,
                          config->min_distinct_failure_domains}) {
    if (n < 1 || n > config->desired_copies) {
      co_return std::unexpected(invalid("DFS replication config is invalid"));
    }
  }
  store::MetaRead sessions_q = kind::NodeSessions{};
  QEL_CO_TRY(auto sessions_snap, co_await ctx_.store().read(std::move(sessions_q)));
  const std::uint64_t now = ctx_.now_unix_ms();
  std::vector<store::model::NodeSession> live;
  for (const auto& e : sessions_snap.entities) {
    const auto* s = e.as<store::model::NodeSession>();
    // A session that expires exactly at `now` already counts as expired.
    if (s != nullptr && now < s->expires_at_unix_ms) live.push_back(*s);
  }
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  // Tested before sessions without devices are removed, so a live caller that stores nothing still
  // gets a placement unless local copies are required.
  if (std::none_of(live.begin(), live.end(),
                   [&](const auto& s) { return s.node_id == caller_id; })) {
    co_return std::unexpected(conflict("DFS placement requires a live caller Node session"));
  }
  std::erase_if(live, [](const auto& s) { return s.storage_devices.empty(); });
  QEL_CO_TRY(auto groups,
             placement::build_replica_groups(caller_id, *config, ctx_.replica_failure(), live));
  // With the config at revision 12 and the sessions at 15, the snapshot revision is 15.
  co_return PlacementSnapshot{std::max(config_snap.revision, sessions_snap.revision), *config,
                              ctx_.replica_failure(), std::move(groups)};
}

namespace {

// Clamps to the largest value on overflow, so a sum near the limit cannot wrap round to an expiry
// in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// Copies what both validation paths share. The caller still has to set replication, replica_group,
// expiry, fence, token and failure.
qel::dfs::ReplicaWriteGrant grant_of(const qel::dfs::ValidateReplicaWriteRequest& r) {
  qel::dfs::ReplicaWriteGrant g;
  g.requester_node_id = r.requester_node_id;
  g.requester_node_epoch = r.requester_node_epoch;
  g.initiator_node_id = r.initiator_node_id;
  g.initiator_node_epoch = r.initiator_node_epoch;
  g.operation_id = r.operation_id;
  g.chunk_id = r.chunk_id;
  g.chunk_length = r.chunk_length;
  g.content_digest = r.content_digest;
  g.placement_revision = r.placement_revision;
  g.placement_epoch = r.placement_epoch;
  g.replica_group_id = r.replica_group_id;
  g.target_index = r.target_index;
  return g;
}

}  // namespace

// Checks the shape of the request first, then either hands over to the repair path or compares the
// request with a fresh placement for the initiator. The requester is the node that receives the
// data, and it must be the target at target_index.
Task<qel::dfs::ReplicaWriteGrant> placement::ReplicaPlacement::validate_replica_write(
    qel::dfs::ValidateReplicaWriteRequest r) {
  if (ctx_.durability_policy().external() != nullptr) {
    co_return std::unexpected(invalid("external durability does not accept Node replica writes"));
  }
  QEL_CO_CHECK(require_id(r.requester_node_id, "requester_node_id"));
  QEL_CO_CHECK(require_id(r.initiator_node_id, "initiator_node_id"));
  QEL_CO_CHECK(require_id(r.operation_id.view(), "operation_id"));
  QEL_CO_CHECK(require_id(r.chunk_id.view(), "chunk_id"));
  QEL_CO_CHECK(require_id(r.replica_group_id, "replica_group_id"));
  if (r.requester_node_epoch == 0 || r.initiator_node_epoch == 0) {
    co_return std::unexpected(invalid("DFS replica write node epochs are required"));
  }
  if (r.chunk_length == 0) {
    co_return std::unexpected(invalid("DFS replica write chunk_length must be greater than zero"));
  }
  if (std::all_of(r.content_digest.bytes.begin(), r.content_digest.bytes.end(),
                  [](std::uint8_t b) { return b == 0; })) {
    co_return std::unexpected(invalid("DFS replica write content digest is required"));
  }
  if (r.placement_revision == 0 || r.placement_epoch == 0) {
    co_return std::unexpected(invalid("DFS replica write placement identity is required"));
  }
  if (r.ordered_targets.empty()) {
    co_return std::unexpected(invalid("DFS replica write ordered_targets are required"));
  }
  // Branches after the shape checks, so repair requests have passed them too.
  if (r.repair_claim) co_return co_await validate_repair_replica_write(std::move(r));

  store::MetaRead q = kind::CurrentNodeSession{r.initiator_node_id};
  QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(q)));
  const auto* initiator = snap.entity ? snap.entity->as<store::model::NodeSession>() : nullptr;
  // placement_snapshot checks that the initiator is live but not its epoch, so a request from an
  // earlier lease is turned away here.
  if (initiator == nullptr || initiator->lease_epoch != r.initiator_node_epoch ||
      !(ctx_.now_unix_ms() < initiator->expires_at_unix_ms)) {
    co_return std::unexpected(conflict("DFS replica write initiator epoch is not live"));
  }
  QEL_CO_TRY(auto snapshot, co_await placement_snapshot(r.initiator_node_id));
  // An older revision is accepted as long as the group still exists: at snapshot revision 20, a
  // request from 18 goes on and one from 21 is refused.
  if (r.placement_revision > snapshot.revision) {
    co_return std::unexpected(conflict("DFS replica write references a future placement revision"));
  }
  const ReplicaGroup* group = nullptr;
  for (const auto& g : snapshot.replica_groups) {
    if (g.id == r.replica_group_id) {
      group = &g;
      break;
    }
  }
  if (group == nullptr || group->placement_epoch != r.placement_epoch) {
    co_return std::unexpected(conflict("DFS replica write references a stale ReplicaGroup"));
  }
  if (!placement::replica_targets_match_requested_floor(r.ordered_targets, group->targets)) {
    co_return std::unexpected(
        conflict("DFS replica write target order does not match current placement"));
  }
  // Must come before the indexing below. The targets matched in length, so the bound holds for
  // ordered_targets as well.
  if (r.target_index >= group->targets.size()) {
    co_return std::unexpected(invalid("DFS replica write target_index is out of range"));
  }
  const auto& assigned = group->targets[r.target_index];
  if (assigned.node_id != r.requester_node_id || assigned.node_epoch != r.requester_node_epoch) {
    co_return std::unexpected(
        permission_denied("DFS replica write requester is not the assigned placement target"));
  }
  // The grant lasts 30 seconds from this clock reading, given in milliseconds.
  const std::uint64_t expiry = saturating_add(ctx_.now_unix_ms(), 30'000);
  auto g = grant_of(r);
  g.replication = snapshot.replication;
  // Carries the requested targets, whose catalog revisions may be older than those in the current
  // group.
  g.replica_group = ReplicaGroup{group->id, group->placement_epoch, r.ordered_targets};
  g.expires_at_unix_ms = expiry;
  g.fence = snapshot.revision;
  g.token = placement::replica_write_token(r, g.fence, expiry);
  g.failure = snapshot.failure;
  co_return g;
}

// Requires repair_claim to be set, which the caller has tested. No placement is computed: the
// group, replication config and expiry come from the claim.
Task<qel::dfs::ReplicaWriteGrant> placement::ReplicaPlacement::validate_repair_replica_write(
    qel::dfs::ValidateReplicaWriteRequest r) {
  const qel::dfs::ReplicationClaim claim = *r.repair_claim;
  // Ties each of these request fields to the claim, so the checks made on the claim below hold for
  // the request as well.
  if (r.operation_id != claim.operation_id || r.initiator_node_id != claim.worker_node_id ||
      r.initiator_node_epoch != claim.worker_node_epoch || r.chunk_id != claim.chunk.id ||
      r.chunk_length != claim.chunk.length || r.content_digest != claim.chunk.content_digest ||
      r.placement_revision != claim.placement_revision ||
      r.replica_group_id != claim.replica_group.id ||
      r.placement_epoch != claim.replica_group.placement_epoch ||
      r.ordered_targets != claim.replica_group.targets) {
    co_return std::unexpected(conflict("repair replica write does not match its claim"));
  }
  const std::uint64_t now = ctx_.now_unix_ms();
  if (!(now < claim.expires_at_unix_ms))
    co_return std::unexpected(conflict("repair claim expired"));
  QEL_CO_TRY(auto task, co_await ctx_.replication_task(claim.task_id.str()));
  // The claim arrives with the request, so it must equal the one stored on the task, and that task
  // must still be running. A claim replaced by a later one fails here even before it expires.
  if (task.state != qel::dfs::ReplicationTaskState::Running || !task.claim ||
      !(*task.claim == claim)) {
    co_return std::unexpected(conflict("repair claim is not the current running claim"));
  }
  // Called for its error alone; the returned session is not used.
  QEL_CO_TRY(auto worker,
             co_await ctx_.current_session(claim.worker_node_id, claim.worker_node_epoch,
                                           claim.worker_session_id, now));
  (void)worker;
  const auto& targets = claim.replica_group.targets;
  if (r.target_index >= targets.size()) {
    co_return std::unexpected(invalid("DFS replica write target_index is out of range"));
  }
  const auto& assigned = targets[r.target_index];
  if (assigned.node_id != r.requester_node_id || assigned.node_epoch != r.requester_node_epoch) {
    co_return std::unexpected(
        permission_denied("repair replica write requester is not the assigned target"));
  }
  // The receiving target must have a current session as well as the worker, judged at the same
  // `now`.
  QEL_CO_TRY(auto requester, co_await ctx_.current_session(assigned.node_id, assigned.node_epoch,
                                                           std::nullopt, now));
  (void)requester;
  auto g = grant_of(r);
  g.replication = claim.replication;
  g.replica_group = claim.replica_group;
  g.expires_at_unix_ms = claim.expires_at_unix_ms;
  // The fence here is the task's attempt number, not a placement revision as for ordinary writes.
  g.fence = task.attempt;
  g.token = placement::replica_write_token(r, g.fence, g.expires_at_unix_ms);
  g.failure = qel::dfs::ReplicaFailureConfig{qel::dfs::ReplicaFailurePolicy::Strict, 1};
  co_return g;
}

}  // namespace qel::meta::dfs
