/*
 * Turns a transaction or a node registration into the next state together with the decision that
 * records it, and rebuilds that state from recorded decisions. Preparation looks for a retained
 * outcome of the request first and evaluates a transaction's conditions after that; replay
 * evaluates no conditions and applies the facts as decided. Both paths end in `history_step`,
 * which compares the changed state with an `EarlierHistory` taken from the state before the
 * change. Replay must reach the state that preparation reached, so a change to one path usually
 * needs its counterpart in the other.
 */
#include "src/meta/store/state/replay/replay.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "src/meta/store/history/charges.h"
#include "src/meta/store/state/conditions/conditions.h"

namespace qel::meta::store::state::replay {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Watch events store their index in 32 bits.
constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();

std::unexpected<qel_error::Error> invalid(const char* message) {
  return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, message);
}

// Stays at the maximum instead of wrapping to 0, which would order a new revision before all
// earlier ones. Node epochs are advanced with it too.
StoreRevision next_revision(StoreRevision r) { return r == kMax ? r : r + 1; }

// What the history bookkeeping needs of the state before a change: the
// keys whose outcomes the change saves (each once: a record may save two
// outcomes under one key, and the later one is what is retained), the
// outcomes they replace and the number of retained events.
struct EarlierHistory {
  std::vector<RequestKey> keys;
  std::vector<std::shared_ptr<const txn::RequestOutcome>> replaced;
  std::size_t events = 0;
};

// Must see the state before any outcome or event of the change is added. `replaced[i]` belongs to
// `keys[i]` and is null where no outcome was retained.
EarlierHistory earlier_history(const State& earlier, std::span<const RequestKey> all_keys) {
  EarlierHistory h;
  for (const RequestKey& k : all_keys) {
    if (std::find(h.keys.begin(), h.keys.end(), k) == h.keys.end()) h.keys.push_back(k);
  }
  h.replaced.reserve(h.keys.size());
  // Shared ownership matters for `prepare_txn_in_place`: there the state read here is the one
  // changed next, and the old outcome must outlive its entry.
  for (const RequestKey& k : h.keys) h.replaced.push_back(earlier.requests.get_shared(k));
  h.events = earlier.events.len();
  return h;
}

// The bookkeeping that ends every preparation, registration and replay:
// tracks the new outcomes and the new revision group in the history index.
qel_error::Status history_step(const EarlierHistory& earlier, State& copy, std::uint64_t time) {
  // Expects the outcomes and events to be in `copy` already and `copy.revision` to be the new one.
  for (std::size_t i = 0; i < earlier.keys.size(); ++i) {
    const RequestKey& key = earlier.keys[i];
    const RetainedRequest* retained = copy.requests.find(key);
    if (retained == nullptr) return invalid("history new outcome missing");
    const txn::RequestOutcome* outcome = retained->outcome.get();
    const RequestCompletion* completion = &retained->completion;
    // The replaced outcome is taken out of the command counters before the new one goes in;
    // otherwise one key would be counted twice.
    if (const txn::RequestOutcome* old = earlier.replaced[i].get()) {
      QEL_CHECK(account_command_result(copy.command_outcomes, copy.command_outcome_charge,
                                       old->result, false));
    }
    QEL_CHECK(account_command_result(copy.command_outcomes, copy.command_outcome_charge,
                                     outcome->result, true));
    const std::uint64_t charge = QEL_TRY(history::request_charge(*outcome));
    QEL_CHECK(
        copy.history.track_request(key, completion->completed_at_ms, completion->revision, charge));
  }
  const std::size_t before = earlier.events;
  const std::size_t after = copy.events.len();
  // The difference below is unsigned, so a shorter log would turn into a huge event count.
  if (before > after) return invalid("history new event range is invalid");
  if (after > before) {
    // A revision group is charged 512 bytes on top of its events: two events charged 400 each make
    // 512 + 800 = 1312.
    std::uint64_t bytes = 512;
    for (auto it = copy.events.at(before); it != copy.events.end(); ++it) {
      const std::uint64_t one = QEL_TRY(history::event_charge(*it));
      if (__builtin_add_overflow(bytes, one, &bytes)) {
        return invalid("history group event bytes overflow");
      }
    }
    // All new events are filed as one group under the state's current revision, which is why
    // callers set it before this step.
    QEL_CHECK(copy.history.track_events(copy.revision, time, after - before, bytes));
  }
  // Set only after everything above has succeeded. The preparations clear it before changing the
  // state, so an error on the way leaves the index marked for a rebuild.
  copy.history_ready = true;
  return {};
}

// Recognises a commit that only appends to a file: the new layout must begin with the parent's
// extents, unchanged, and continue without a gap to its own length. No value is not an error; the
// decision is then made without a predecessor.
std::optional<AppendPredecessor> derive_predecessor(const State& earlier,
                                                    std::span<const WatchEvent> events) {
  auto found = append_entities(events);
  if (!found) return std::nullopt;
  const qel::dfs::LayoutRoot* p = predecessor_layout(earlier, *found->version);
  if (p == nullptr) return std::nullopt;
  const qel::dfs::LayoutRoot& l = *found->layout;
  // Also keeps the comparison below from reading past the end of the new layout.
  if (l.inline_extents.size() < p->inline_extents.size()) return std::nullopt;
  for (std::size_t i = 0; i < p->inline_extents.size(); ++i) {
    // Replay takes these extents from the predecessor, so one that differed here would come back
    // wrong.
    if (!(l.inline_extents[i] == p->inline_extents[i])) return std::nullopt;
  }
  // With a parent of length 100, an added extent at offset 100 of length 50 moves `end` to 150,
  // and a layout length of 150 is accepted. The same extent at offset 110 would leave a hole and
  // is turned down.
  std::uint64_t end = p->file_length;
  for (std::size_t i = p->inline_extents.size(); i < l.inline_extents.size(); ++i) {
    const qel::dfs::Extent& e = l.inline_extents[i];
    std::uint64_t ignored = 0;
    if (e.file_offset != end || e.length == 0 ||
        __builtin_add_overflow(e.chunk_offset, e.length, &ignored) ||
        __builtin_add_overflow(end, e.length, &end)) {
      return std::nullopt;
    }
  }
  // The first test turns down a layout with nothing added, the second one whose stated length
  // differs from what its extents cover.
  if (end <= p->file_length || end != l.file_length) return std::nullopt;
  return AppendPredecessor{p->id.str(), p->file_length};
}

}  // namespace

// Follows the version's parent through the inode's head to the parent's layout, and returns null
// as soon as a link is missing or disagrees. Preparation and replay both call it on the state
// before the commit, so both reach the same answer. The pointer refers to a layout held by `s` and
// must not be used once the state lets go of it.
const qel::dfs::LayoutRoot* predecessor_layout(const State& s, const qel::dfs::FileVersion& v) {
  if (!v.parent_version) return nullptr;
  const VersionedEntity* inode = s.authority.get(MetaKey::inode(v.inode_id));
  // The parent has to be the inode's current head; a version built on an older one does not extend
  // the file as it stands.
  const auto* i = inode ? inode->entity.as<qel::dfs::InodeRecord>() : nullptr;
  if (i == nullptr || !i->head_version_id || !(*i->head_version_id == *v.parent_version)) {
    return nullptr;
  }
  // Once the new version or layout is stored, the state is no longer the one before the commit, so
  // this function cannot be asked after the events are applied.
  if (s.authority.contains_key(MetaKey::file_version(v.id)) ||
      s.authority.contains_key(MetaKey::layout_root(v.layout_root))) {
    return nullptr;
  }
  const VersionedEntity* pv = s.authority.get(MetaKey::file_version(*v.parent_version));
  const auto* parent = pv ? pv->entity.as<qel::dfs::FileVersion>() : nullptr;
  if (parent == nullptr) return nullptr;
  const VersionedEntity* pl = s.authority.get(MetaKey::layout_root(parent->layout_root));
  const auto* cell = pl ? pl->entity.as<model::LayoutRootCell>() : nullptr;
  if (cell == nullptr) return nullptr;
  const qel::dfs::LayoutRoot& p = *cell->layout;
  // The parent's length must equal that of its layout, because appended extents are placed from
  // that offset on.
  if (!(parent->inode_id == v.inode_id) || parent->length != p.file_length ||
      !(parent->layout_root == p.id)) {
    return nullptr;
  }
  return &p;
}

// Works on a clone, so the caller's state stays as it was whatever the result. `changed` is not
// passed on, since an error discards the clone.
qel_error::Result<PreparedTxn> prepare_txn(const State& state, txn::MetaTxn t, std::uint64_t now,
                                           std::uint64_t record_limit, bool allow_layout_append) {
  State copy = state.clone();
  bool changed = false;
  auto prepared =
      prepare_txn_in_place(copy, std::move(t), now, record_limit, allow_layout_append, changed);
  if (!prepared) return std::unexpected(prepared.error());
  // Replaces the empty placeholder, so even a failed condition hands back a complete state.
  prepared->state = std::move(copy);
  return prepared;
}

// Applies the transaction to the caller's own state and leaves `state` in the result empty.
// `changed` tells how to read an error: while it is false the contents are as before, and once it
// is true the transaction may be partly applied.
qel_error::Result<PreparedTxn> prepare_txn_in_place(State& state, txn::MetaTxn t, std::uint64_t now,
                                                    std::uint64_t record_limit,
                                                    bool allow_layout_append, bool& changed) {
  changed = false;
  // An index rebuilt here describes the same state.
  if (!state.history_ready) QEL_CHECK(state.rebuild_history_index());
  QEL_CHECK(t.validate());
  // The transaction is this call's own: its saved outcomes are taken over,
  // not copied, and applied from here below.
  std::vector<txn::RequestOutcome> saved;
  for (txn::TxnMutation& m : t.mutations) {
    if (auto* r = std::get_if<txn::mutation::RecordOutcome>(&m)) {
      // Only the outcome is moved out. The mutation stays in the list, so the second pass still
      // meets it in its place.
      saved.push_back(std::move(r->outcome));
    }
  }
  // Comes before the conditions, because a request's first run may have made them false. A
  // transaction that requires a key to be absent and then creates it would fail when repeated;
  // here the repeat gets the saved outcome, with no new revision and no record.
  if (const txn::RequestOutcome* retained = state.requests.get(t.request_key)) {
    txn::TxnOutcome out = txn::outcome::ConditionFailed{state.revision, *retained};
    return PreparedTxn{std::move(out), State{}, std::nullopt, std::nullopt};
  }
  for (const txn::TxnCondition& c : t.conditions) {
    if (!conditions::condition_matches(state, c, now)) {
      txn::TxnOutcome out = txn::outcome::ConditionFailed{state.revision, std::nullopt};
      return PreparedTxn{std::move(out), State{}, std::nullopt, std::nullopt};
    }
  }
  if (saved.empty()) return invalid("missing request outcome");
  // The first saved outcome becomes the answer. It is copied because the whole list still goes
  // into the decision and then into the state.
  txn::RequestOutcome reply = saved.front();
  const StoreRevision base_revision = state.revision;
  const StoreRevision revision = next_revision(base_revision);
  // The record, its events and what the history bookkeeping needs are
  // decided against the state before it changes, so that a refused record
  // leaves the state as it was.
  std::vector<WatchEvent> events;
  // Puts and deletes alone take an index: a put, a saved outcome and a delete give events 0 and 1.
  std::uint32_t index = 0;
  for (const txn::TxnMutation& m : t.mutations) {
    if (auto* p = std::get_if<txn::mutation::Put>(&m)) {
      // The entity is copied here, since the mutation's own is moved into the authority map later.
      events.push_back(WatchEvent{model::entity_key(p->entity), p->entity, revision, index++});
    } else if (auto* d = std::get_if<txn::mutation::Delete>(&m)) {
      events.push_back(WatchEvent{d->key, std::nullopt, revision, index++});
    }
  }
  std::optional<AppendPredecessor> predecessor;
  if (allow_layout_append && t.operation == txn::StoreOperation::DfsCommitFileVersion) {
    predecessor = derive_predecessor(state, events);
  }
  std::vector<RequestKey> keys;
  for (const txn::RequestOutcome& o : saved) keys.push_back(o.key);
  // Has to stay above the first change to `state`, which would otherwise be compared with itself.
  const EarlierHistory earlier = earlier_history(state, keys);
  RecordDecision decision = QEL_TRY(RecordDecision::new_with_append(
      records::PreparedDecision{
          t.request_key, {}, &events, &saved, &reply, base_revision, revision, now, t.operation},
      record_limit, predecessor));

  // From here on an error can leave the state half changed, and this flag is how the caller learns
  // of it.
  changed = true;
  state.revision = revision;
  state.history_ready = false;
  // The decision holds its own copies: the events and outcomes move into
  // the state.
  std::size_t next_event = 0;
  // Both cursors rely on this loop visiting the mutations in the order in which `events` and
  // `saved` were filled. A different order would pair an entity with another one's key.
  std::size_t next_outcome = 0;
  for (txn::TxnMutation& m : t.mutations) {
    if (auto* p = std::get_if<txn::mutation::Put>(&m)) {
      WatchEvent& e = events[next_event++];
      // The event is moved into the log only after its key has been used here.
      QEL_CHECK(state.put_authority(e.key, VersionedEntity{std::move(p->entity), revision}));
      state.events.append(std::move(e));
    } else if (std::get_if<txn::mutation::Delete>(&m) != nullptr) {
      WatchEvent& e = events[next_event++];
      QEL_CHECK(state.delete_authority(e.key));
      state.events.append(std::move(e));
    } else {
      state.record_request_outcome(std::move(saved[next_outcome++]),
                                   RequestCompletion{now, revision});
    }
  }
  // A transaction that only saves outcomes has no events and so gets no revision time.
  if (!events.empty()) state.revision_times.insert_or_assign(revision, now);
  QEL_CHECK(history_step(earlier, state, now));
  txn::TxnOutcome out = txn::outcome::Committed{revision, std::move(reply)};
  return PreparedTxn{std::move(out), State{}, std::move(decision), std::move(predecessor)};
}

// Registers a node or renews its session on a clone of the state. `now` stamps the record and the
// completion, while `clock` decides whether sessions have expired and when the new one will.
qel_error::Result<PreparedTxn> prepare_node_record(const State& state, RequestKey key,
                                                   model::NodeSessionLease lease, std::uint64_t now,
                                                   std::uint64_t record_limit,
                                                   const qel::clock::Clock& clock) {
  State copy = state.clone();
  if (!copy.history_ready) QEL_CHECK(copy.rebuild_history_index());
  if (lease.node_id.empty() || lease.session_id.empty() ||
      (lease.lease_ttl_seconds == 0 && lease.lease_ttl_nanos == 0)) {
    return invalid("node_id, session_id and positive lease_ttl are required");
  }
  // Asked before the expiry checks, so a repeated registration gets its saved answer even if the
  // session has run out since.
  if (const txn::RequestOutcome* retained = copy.requests.get(key)) {
    txn::TxnOutcome out = txn::outcome::ConditionFailed{copy.revision, *retained};
    return PreparedTxn{std::move(out), std::move(copy), std::nullopt, std::nullopt};
  }
  if (!key.valid()) return invalid("request key must include caller_id and request_id");
  // Registration events carry their ordinal in the event sequence while it
  // fits the 32-bit index. Once the store has seen 2^32 events the ordinal no
  // longer fits; the events are then numbered 0 and 1 within their revision,
  // as a transaction's are, which keeps (revision, index) strictly ordered
  // and replays unchanged, so registration keeps working on a long-lived
  // store.
  std::uint64_t ordinal = 0;
  // Two events follow, so the second ordinal must fit as well. 4294967294 is the last start that
  // does, giving 4294967294 and 4294967295; from 4294967295 on, the local numbers are used.
  const bool by_ordinal = !__builtin_add_overflow(copy.event_base, copy.events.len(), &ordinal) &&
                          ordinal <= kMaxIndex - 1;
  const std::uint64_t clock_ms = qel::clock::now_unix_ms(clock);
  const MetaKey session_key = MetaKey::node_session(lease.node_id, lease.session_id);
  // An expiry equal to the clock counts as expired. The key includes the session id, so a new
  // session id on the same node passes this check.
  if (const VersionedEntity* v = copy.authority.get(session_key)) {
    if (auto* n = v->entity.as<model::NodeSession>(); n && n->expires_at_unix_ms <= clock_ms) {
      return invalid("expired node session cannot be renewed; start a new session_id");
    }
  }
  const MetaKey current_key = MetaKey::current_node_session(lease.node_id);
  std::uint64_t epoch = 0;
  const VersionedEntity* cur = copy.authority.get(current_key);
  const auto* current = cur ? cur->entity.as<model::NodeSession>() : nullptr;
  // Only renewing the node's current, live session keeps the epoch. If session "a" holds epoch 3,
  // renewing it keeps 3 and session "b" gets 4; if "a" then returns, it gets 5, even though its
  // own lease may still be running.
  if (current != nullptr && current->session_id == lease.session_id &&
      current->expires_at_unix_ms > clock_ms) {
    epoch = current->lease_epoch;
  } else {
    // The count comes from `node_epochs` rather than from the current session, so it does not
    // start over when that entry is absent. A node seen for the first time gets 1.
    const std::uint64_t* last = copy.node_epochs.get(lease.node_id);
    epoch = last ? next_revision(*last) : 1;
    QEL_CHECK(copy.set_epoch(lease.node_id, epoch));
  }
  // Expiry: clock + ttl in whole milliseconds, saturating.
  std::uint64_t expiry = kMax;
  std::uint64_t ttl_ms = 0;
  // Nanoseconds are cut to whole milliseconds: 1 s and 500999999 ns make 1500 ms, which at clock
  // 400 expires at 1900. Any overflow leaves `expiry` at the maximum set above.
  if (!__builtin_mul_overflow(lease.lease_ttl_seconds, std::uint64_t{1000}, &ttl_ms) &&
      !__builtin_add_overflow(ttl_ms, lease.lease_ttl_nanos / 1000000u, &ttl_ms)) {
    std::uint64_t sum = 0;
    if (!__builtin_add_overflow(clock_ms, ttl_ms, &sum)) expiry = sum;
  }
  model::NodeSession session{lease.node_id,
                             lease.session_id,
                             lease.grpc_addr,
                             lease.data_addr,
                             lease.rest_addr,
                             lease.nfs_addr,
                             lease.ownerfs_capable,
                             std::move(lease.storage_devices),
                             epoch,
                             expiry};
  txn::RequestOutcome reply{key, txn::StoreOperation::RegisterNode,
                            txn::result::NodeSession{session}};
  const StoreRevision revision = next_revision(copy.revision);
  copy.revision = revision;
  copy.history_ready = false;
  std::uint32_t local = 0;
  // Both keys get the same session in the same revision, so a lookup by node and one by session id
  // agree.
  for (const MetaKey* k : {&session_key, &current_key}) {
    QEL_CHECK(copy.put_authority(*k, VersionedEntity{MetaEntity(session), revision}));
    // Read before the append, so the second event gets the next ordinal.
    const std::uint64_t index = by_ordinal ? copy.event_base + copy.events.len() : local++;
    if (index > kMaxIndex) return invalid("node event index overflow");
    copy.events.append(
        WatchEvent{*k, MetaEntity(session), revision, static_cast<std::uint32_t>(index)});
  }
  (void)copy.requests.insert(reply, RequestCompletion{now, revision});
  // `state` is still the unchanged input, so its length marks where the new events begin.
  std::vector<WatchEvent> events = copy.events.range_copy(state.events.len(), copy.events.len());
  std::vector<NodeEpoch> decided;
  const std::uint64_t* before = state.node_epochs.get(session.node_id);
  const std::uint64_t* after = copy.node_epochs.get(session.node_id);
  if (before != nullptr && after == nullptr) return invalid("missing decided node epoch");
  // Only an epoch that moved is recorded; renewing a live session records none.
  if (after != nullptr && (before == nullptr || *before != *after)) {
    decided.push_back(NodeEpoch{session.node_id, *after});
  }
  const std::vector<txn::RequestOutcome> saved = {reply};
  RecordDecision decision = QEL_TRY(RecordDecision::new_with_append(
      records::PreparedDecision{key, std::move(decided), &events, &saved, &reply, state.revision,
                                revision, now, txn::StoreOperation::RegisterNode},
      record_limit, std::nullopt));
  if (!events.empty()) copy.revision_times.insert_or_assign(revision, now);
  const RequestKey keys[] = {key};
  // The earlier history can be taken this late because `state` was never touched; only the clone
  // was.
  QEL_CHECK(history_step(earlier_history(state, keys), copy, now));
  txn::TxnOutcome out = txn::outcome::Committed{revision, std::move(reply)};
  return PreparedTxn{std::move(out), std::move(copy), std::move(decision), std::nullopt};
}

// Applies decided facts to a clone, after checks that they continue exactly this state. A refused
// record leaves the input as it was.
qel_error::Result<State> replay_facts(const State& state, DecidedFacts facts) {
  // Catches a record that was skipped, repeated or meant for another state.
  if (facts.base_revision != state.revision) {
    return invalid("canonical replay revision does not follow current state");
  }
  // A first index of 0 is accepted for each operation, as transactions number from 0 and so do
  // registrations whose ordinal no longer fits. Any other start is valid only for a registration.
  if (!facts.events.empty() && facts.events.front().index != 0) {
    if (facts.operation != txn::StoreOperation::RegisterNode) {
      return invalid("canonical replay event base mismatch");
    }
    std::uint64_t ordinal = 0;
    if (__builtin_add_overflow(state.event_base, state.events.len(), &ordinal) ||
        ordinal > kMaxIndex) {
      return invalid("node event index overflow");
    }
    // With an event base of 100 and 20 retained events, the first index must be 120. This ties the
    // record to the exact length of the event sequence.
    if (facts.events.front().index != ordinal) {
      return invalid("canonical replay event base mismatch");
    }
  }
  // Preparation writes no record for a request whose outcome is retained, so such a record cannot
  // follow this state.
  if (state.requests.contains_key(facts.request)) {
    return invalid("canonical replay replaces a retained request");
  }
  // An equal epoch is accepted, a lower one refused: epochs of a node must not go backwards.
  for (const NodeEpoch& e : facts.node_epochs) {
    if (const std::uint64_t* stored = state.node_epochs.get(e.node_id);
        stored && e.epoch < *stored) {
      return std::unexpected(conditions::invalid_contract("canonical replay node epoch regresses"));
    }
  }
  State copy = state.clone();
  if (!copy.history_ready) QEL_CHECK(copy.rebuild_history_index());
  // Collected before the loop below moves the outcomes away.
  std::vector<RequestKey> keys;
  for (const txn::RequestOutcome& o : facts.outcomes) keys.push_back(o.key);
  if (!facts.events.empty())
    copy.revision_times.insert_or_assign(facts.revision, facts.decided_at_unix_ms);
  // Applied in recorded order, so with two events for one key the later one decides what is
  // stored.
  for (WatchEvent& e : facts.events) {
    if (!e.entity) {
      QEL_CHECK(copy.delete_authority(e.key));
    } else {
      QEL_CHECK(copy.put_authority(e.key, VersionedEntity{*e.entity, e.revision}));
    }
    copy.events.append(std::move(e));
  }
  for (txn::RequestOutcome& o : facts.outcomes) {
    copy.record_request_outcome(std::move(o),
                                RequestCompletion{facts.decided_at_unix_ms, facts.revision});
  }
  for (NodeEpoch& e : facts.node_epochs) QEL_CHECK(copy.set_epoch(std::move(e.node_id), e.epoch));
  // Must precede `history_step`, which files the new events under this revision.
  copy.revision = facts.revision;
  QEL_CHECK(history_step(earlier_history(state, keys), copy, facts.decided_at_unix_ms));
  return copy;
}

// Replays one log record of any of the three kinds: a retention change alone, a full decision, or
// an append that names its predecessor layout. The work happens in a local state, so an error at
// any step returns no half-replayed result.
qel_error::Result<State> replay_record(const State& state, const records::Record& record,
                                       const std::optional<Tip>& position) {
  QEL_CHECK(record.validate());
  State next;
  if (const auto* r = std::get_if<records::Record::Retention>(&record.body)) {
    next = QEL_TRY(state.apply_history(r->delta));
  } else if (const auto* d = std::get_if<records::Record::Decision>(&record.body)) {
    next = QEL_TRY(replay_facts(state, QEL_TRY(d->decision.facts())));
    // Retention carried by a decision is applied on top of the state that already holds the
    // decision's facts.
    if (d->retention) next = QEL_TRY(next.apply_history(*d->retention));
  } else {
    const auto& a = std::get<records::Record::LayoutAppend>(record.body);
    DecidedFacts facts = QEL_TRY(a.decision.facts());
    auto found = append_entities(facts.events);
    if (!found) return invalid("append replay requires one layout, version and inode");
    // Looked up in the state before the facts are applied, because the lookup refuses a version
    // that is already stored.
    const qel::dfs::LayoutRoot* p = predecessor_layout(state, *found->version);
    // The recorded id and length must match what this state holds; otherwise the appended extents
    // would be joined to the wrong base.
    if (p == nullptr || p->id.str() != a.predecessor.layout_root_id ||
        p->file_length != a.predecessor.length) {
      return invalid("append replay predecessor mismatch");
    }
    // The record carries only the appended extents; rebuild the full layout.
    qel::dfs::LayoutRoot full;
    // The id and total length come from the record, the leading extents from the state: a
    // predecessor with 2 extents and a record with 1 make a layout of 3.
    full.id = found->layout->id;
    full.file_length = found->layout->file_length;
    // Reserving up front turns a failed allocation into an error result at this point, and the
    // inserts below then need no further growth.
    try {
      full.inline_extents.reserve(p->inline_extents.size() + found->layout->inline_extents.size());
    } catch (const std::bad_alloc&) {
      return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate replay layout");
    } catch (const std::length_error&) {
      return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate replay layout");
    }
    // The predecessor's extents go first, which keeps the offsets in ascending file order.
    full.inline_extents.insert(full.inline_extents.end(), p->inline_extents.begin(),
                               p->inline_extents.end());
    full.inline_extents.insert(full.inline_extents.end(), found->layout->inline_extents.begin(),
                               found->layout->inline_extents.end());
    const model::LayoutRootCell cell(std::move(full));
    // Swapped in before the facts are replayed, so that both the stored entity and the watch event
    // carry the full layout, as they do after preparation.
    for (WatchEvent& e : facts.events) {
      if (e.entity && e.entity->as<model::LayoutRootCell>()) e.entity = MetaEntity(cell);
    }
    next = QEL_TRY(replay_facts(state, std::move(facts)));
    if (a.retention) next = QEL_TRY(next.apply_history(*a.retention));
  }
  // Anchor the state at the record's position in the log.
  if (position) next.tip = *position;
  return next;
}

}  // namespace qel::meta::store::state::replay
