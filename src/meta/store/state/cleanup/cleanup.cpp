/*
 * Builds transactions that delete stale root access grants and finished root commands, leaving the
 * state it is given unchanged. Both entry points scan one key family from the caller's cursor,
 * collect keys with the revisions they were seen at, and cap each batch by count and key bytes.
 * The batch becomes a transaction guarded by those revisions and is run through preparation, with
 * half as many items after each error. The cursor carries progress between calls and is emptied
 * when a scan reaches the end of its family, so the next call starts over.
 */
#include "src/meta/store/state/cleanup/cleanup.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qel::meta::store::state::cleanup {

namespace {

namespace key = model::key;
using Answer = std::optional<PreparedCleanup>;

// Counts live entries as well as removable ones, so a long run of live keys cannot stretch one
// call; the cursor picks up after them next time.
constexpr std::size_t kMaxExamined = 128;
// A soft cap: it is tested after an item has been added, so a batch can pass it by that last
// item's keys.
constexpr std::uint64_t kMaxKeyBytes = 65536;

std::unexpected<qel_error::Error> invalid(const char* message) {
  return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, message);
}

// A key and the revision seen during the scan. The revision becomes an EntityRevision condition,
// so a record rewritten since then makes the transaction fail instead of being deleted.
struct Guarded {
  MetaKey key;
  StoreRevision revision = 0;
};

// Prepares `t`; none when preparation writes no record. Checks the framed
// size against the limit.
qel_error::Result<std::optional<PreparedCleanup>> prepare(const State& s, txn::MetaTxn t,
                                                          std::uint64_t now, std::uint64_t limit,
                                                          const FrameSize& frame_size,
                                                          const char* too_big) {
  auto p = QEL_TRY(replay::prepare_txn(s, std::move(t), now, limit, false));
  if (!p.decision) return std::optional<PreparedCleanup>();
  // An empty std::function tests false, so a caller that passes no frame_size skips this check.
  if (frame_size) {
    const std::uint64_t size = QEL_TRY(frame_size(*p.decision));
    if (size > limit) return qel_error::fail(qel_error::code::IO_CAPACITY, too_big);
  }
  return std::optional<PreparedCleanup>(
      PreparedCleanup{std::move(p.state), std::move(*p.decision)});
}

// The request key comes from the state's revision, so two preparations from the same state share
// it: at revision 1 the id is "after-1". The condition holds only while no outcome is stored under
// that key.
txn::MetaTxn base_txn(std::string_view caller, const State& s, txn::StoreOperation op) {
  txn::MetaTxn t;
  t.request_key = RequestKey(caller, "after-" + std::to_string(s.revision));
  t.conditions.push_back(txn::cond::RequestOutcomeAbsent{t.request_key});
  t.operation = op;
  return t;
}

// Call this last, so the outcome follows the deletes and puts. It reuses the key and operation set
// by base_txn, which keeps the recorded outcome and the absence condition on the same request.
void finish(txn::MetaTxn& t) {
  t.mutations.push_back(
      txn::mutation::RecordOutcome{txn::RequestOutcome{t.request_key, t.operation, {}}});
}

// Judges a grant first against its root, then against its holder's current session, and last
// against the access generation of the home's own grant. The order matters because each later test
// relies on the root having matched.
bool grant_is_stale(const State& s, const model::RootAccessGrant& g, std::uint64_t now) {
  const VersionedEntity* rv = s.authority.get(MetaKey::root(g.root_id));
  const auto* root = rv ? rv->entity.as<model::RootRecord>() : nullptr;
  if (root == nullptr || root->root_epoch != g.root_epoch || root->home_node_id != g.home_node_id ||
      root->home_session_id != g.home_session_id) {
    return true;
  }
  // The home's own grant is kept whatever its session expiry, since it is the reference for the
  // generation test below.
  if (g.holder_node_id == root->home_node_id && g.session_id == root->home_session_id) {
    return false;
  }
  const VersionedEntity* cv = s.authority.get(MetaKey::current_node_session(g.holder_node_id));
  // A holder without a current session record is not stale for that reason alone; it falls through
  // to the generation test.
  if (const auto* n = cv ? cv->entity.as<model::NodeSession>() : nullptr) {
    if (n->session_id != g.session_id || n->expires_at_unix_ms <= now) return true;
  }
  const VersionedEntity* hv =
      s.authority.get(MetaKey::root_grant(g.root_id, root->home_node_id, root->home_session_id));
  const auto* home = hv ? hv->entity.as<model::RootAccessGrant>() : nullptr;
  // Any difference in generation counts, older or newer, but only if the home grant itself matches
  // the root's epoch and session. Without such a home grant the holder's grant is kept.
  return home != nullptr && home->root_epoch == root->root_epoch &&
         home->home_session_id == root->home_session_id &&
         home->access_generation != g.access_generation;
}

}  // namespace

qel_error::Result<Answer> prepare_root_grant_cleanup(const State& s, std::optional<MetaKey>& cursor,
                                                     std::uint64_t now, std::uint64_t limit,
                                                     std::uint64_t item_budget,
                                                     const FrameSize& frame_size) {
  if (item_budget == 0) return Answer();
  // A budget of 10 allows 10 deletes, while a budget of 100 is cut to 32.
  const std::size_t max_deletes =
      static_cast<std::size_t>(std::min<std::uint64_t>(item_budget, 32));
  std::optional<std::uint64_t> watermark;
  // Applies while the state reports a nonzero watermark that has no stored record. The record is
  // then written even if no grant is stale.
  if (!s.authority.contains_key(MetaKey::root_epoch_watermark()) && s.root_epoch_watermark() > 0) {
    watermark = s.root_epoch_watermark();
  }
  std::vector<Guarded> stale;
  std::uint64_t key_bytes = 0;
  std::size_t examined = 0;
  bool ran_past = true;
  const MetaKey start = cursor ? *cursor : MetaKey{key::RootGrant{}};
  auto range = s.authority.scan_from(start);
  for (auto it = range.begin(); it != range.end(); ++it) {
    const MetaKey& k = it->first;
    if (k.as<key::RootGrant>() == nullptr) break;
    // The cursor names a key the previous call already handled. It is met again only if it was
    // kept, since a deleted key is no longer in the map.
    if (cursor && k == *cursor) continue;
    // Tested before the cursor moves, so the 129th grant is left for the next call and the cursor
    // stays on the 128th.
    if (examined == kMaxExamined) {
      ran_past = false;
      break;
    }
    ++examined;
    cursor = k;
    const VersionedEntity& v = *it->second;
    const auto* g = v.entity.as<model::RootAccessGrant>();
    if (g == nullptr) return invalid("root grant key has wrong entity type");
    if (!grant_is_stale(s, *g, now)) continue;
    if (__builtin_add_overflow(key_bytes, store_size(k), &key_bytes)) {
      return invalid("grant cleanup size overflow");
    }
    stale.push_back(Guarded{k, v.revision});
    if (stale.size() >= max_deletes || key_bytes >= kMaxKeyBytes) {
      // Looks one key ahead. If the batch fills on the very last grant, the cursor is cleared
      // here, which saves a further call that would find nothing.
      auto next = it;
      ++next;
      const bool more = next != range.end() && next->first.as<key::RootGrant>() != nullptr;
      if (!more) cursor.reset();
      ran_past = false;
      break;
    }
  }
  if (ran_past) cursor.reset();
  if (stale.empty() && !watermark) return Answer();
  std::size_t keep = stale.size();
  // The transaction is rebuilt on each pass because prepare consumes it. Any error leads to a
  // retry with half the deletes, not only an oversized frame.
  while (true) {
    txn::MetaTxn t = base_txn(kGrantCaller, s, txn::StoreOperation::CleanupRootGrants);
    if (watermark) {
      // The put goes through only if no watermark record exists yet and the state's value is still
      // the one read above.
      t.conditions.push_back(txn::cond::Absent{MetaKey::root_epoch_watermark()});
      t.conditions.push_back(txn::cond::RootEpochWatermark{*watermark});
    }
    for (std::size_t i = 0; i < keep; ++i) {
      t.conditions.push_back(txn::cond::EntityRevision{stale[i].key, stale[i].revision});
      t.mutations.push_back(txn::mutation::Delete{stale[i].key});
    }
    if (watermark) {
      t.mutations.push_back(txn::mutation::Put{MetaEntity(model::RootEpochWatermark{*watermark})});
    }
    finish(t);
    auto r =
        prepare(s, std::move(t), now, limit, frame_size, "grant cleanup exceeds framed byte limit");
    if (r || keep < 2) return r;
    keep /= 2;
    // Moves the cursor back to the last grant kept, even if it had been cleared, so the dropped
    // ones are scanned again. With 32 cut to 16 it lands on the sixteenth stale key.
    cursor = stale[keep - 1].key;
  }
}

// Removes a command together with its acknowledgement, once the command is out of retained history
// and its root is gone or has moved on. It needs the watermark record that grant cleanup stores.
qel_error::Result<Answer> prepare_root_command_cleanup(const State& s,
                                                       std::optional<MetaKey>& cursor,
                                                       std::uint64_t now, std::uint64_t limit,
                                                       std::uint64_t item_budget,
                                                       const FrameSize& frame_size) {
  const VersionedEntity* wv = s.authority.get(MetaKey::root_epoch_watermark());
  // A pair costs two deletes, so a budget below 2 cannot pay for one. The cursor is left alone on
  // this return.
  if (item_budget < 2 || !s.history_ready || wv == nullptr) return Answer();
  const auto* wm = wv->entity.as<model::RootEpochWatermark>();
  const std::size_t max_pairs =
      static_cast<std::size_t>(std::min<std::uint64_t>(item_budget / 2, 16));
  struct Pair {
    Guarded command;
    Guarded ack;
  };
  std::vector<Pair> pairs;
  std::uint64_t key_bytes = 0;
  std::size_t examined = 0;
  bool ran_past = true;
  const MetaKey start = cursor ? *cursor : MetaKey{key::RootCommand{}};
  auto range = s.authority.scan_from(start);
  for (auto it = range.begin(); it != range.end(); ++it) {
    const MetaKey& k = it->first;
    if (k.as<key::RootCommand>() == nullptr) break;
    if (cursor && k == *cursor) continue;
    // The pair cap is tested on reaching the next command. If the batch fills on the last command,
    // the loop simply runs out and ran_past clears the cursor.
    if (examined == kMaxExamined || pairs.size() >= max_pairs) {
      ran_past = false;
      break;
    }
    ++examined;
    cursor = k;
    const VersionedEntity& v = *it->second;
    const auto* c = v.entity.as<model::RootCommandRecord>();
    if (c == nullptr) return invalid("command key has wrong entity type");
    // A command stays while the stored watermark is below its epoch, its revision is above the
    // watch floor, a retained outcome names it, or its root has a reservation. At revision 1 it
    // stays with a floor of 0 and may go with a floor of 1.
    if (wm == nullptr || wm->epoch < c->root_epoch || v.revision > s.watch_floor ||
        s.command_outcomes.contains(c->command_id) ||
        s.authority.contains_key(MetaKey::root_reservation(c->root_id))) {
      continue;
    }
    const MetaKey ack_key =
        MetaKey::root_command_ack(c->command_id, c->home_node_id, c->home_session_id);
    const VersionedEntity* av = s.authority.get(ack_key);
    if (av == nullptr) continue;
    const auto* a = av->entity.as<model::RootCommandAck>();
    if (a == nullptr) return invalid("ack key has wrong entity type");
    // The acknowledgement must have succeeded, have left retained history too, and agree with the
    // command on each identifying field.
    if (av->revision > s.watch_floor || !a->success || a->command_id != c->command_id ||
        a->node_id != c->home_node_id || a->session_id != c->home_session_id ||
        a->root_id != c->root_id || a->root_epoch != c->root_epoch ||
        a->access_generation != c->access_generation) {
      continue;
    }
    bool remove = false;
    const VersionedEntity* rv = s.authority.get(MetaKey::root(c->root_id));
    if (rv == nullptr) {
      remove = true;
    } else if (const auto* root = rv->entity.as<model::RootRecord>()) {
      if (root->root_epoch != c->root_epoch || root->home_node_id != c->home_node_id ||
          root->home_session_id != c->home_session_id) {
        remove = true;
      } else {
        const VersionedEntity* hv = s.authority.get(
            MetaKey::root_grant(c->root_id, root->home_node_id, root->home_session_id));
        const auto* home = hv ? hv->entity.as<model::RootAccessGrant>() : nullptr;
        // Only a newer home generation retires the command, unlike the grant rule, where any
        // difference does. Command generation 1 goes once the home grant is at 2 and stays while
        // it is at 1.
        remove = home != nullptr && home->root_epoch == root->root_epoch &&
                 home->home_session_id == root->home_session_id &&
                 home->access_generation > c->access_generation;
      }
    }
    if (!remove) continue;
    if (__builtin_add_overflow(key_bytes, store_size(k), &key_bytes) ||
        __builtin_add_overflow(key_bytes, store_size(ack_key), &key_bytes)) {
      return invalid("command cleanup key charge overflow");
    }
    pairs.push_back(Pair{{k, v.revision}, {ack_key, av->revision}});
    if (key_bytes >= kMaxKeyBytes) {
      auto next = it;
      ++next;
      if (next == range.end() || next->first.as<key::RootCommand>() == nullptr) cursor.reset();
      ran_past = false;
      break;
    }
  }
  if (ran_past) cursor.reset();
  if (pairs.empty()) return Answer();
  std::size_t keep = pairs.size();
  while (true) {
    txn::MetaTxn t = base_txn(kCommandCaller, s, txn::StoreOperation::CleanupRootCommands);
    // Each step adds both halves of a pair, so halving never separates a command from its
    // acknowledgement.
    for (std::size_t i = 0; i < keep; ++i) {
      t.conditions.push_back(
          txn::cond::EntityRevision{pairs[i].command.key, pairs[i].command.revision});
      t.mutations.push_back(txn::mutation::Delete{pairs[i].command.key});
      t.conditions.push_back(txn::cond::EntityRevision{pairs[i].ack.key, pairs[i].ack.revision});
      t.mutations.push_back(txn::mutation::Delete{pairs[i].ack.key});
    }
    finish(t);
    auto r = prepare(s, std::move(t), now, limit, frame_size,
                     "command cleanup exceeds framed byte limit");
    // With at least one pair to delete, preparation must yield a decision; an empty result is
    // reported as an error here, whereas the grant path passes it on.
    if (r && !*r) return invalid("new command cleanup unexpectedly replayed");
    if (r || keep < 2) return r;
    keep /= 2;
    cursor = pairs[keep - 1].command.key;
  }
}

}  // namespace qel::meta::store::state::cleanup
