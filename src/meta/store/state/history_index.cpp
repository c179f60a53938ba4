// The retained history of a state: fitting it to the limits, deciding a
// cleanup, applying one, and rebuilding the index from the retained data.

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "src/dfs/heap.h"
#include "src/meta/store/history/charges.h"
#include "src/meta/store/state/state.h"

namespace qel::meta::store::state {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::unexpected<qel_error::Error> invalid(const char* message) {
  return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, message);
}

// The first test keeps the unsigned subtraction from wrapping, so a time ahead of `now` is never
// expired. The bound is inclusive: with time 100 and retention 50, the entry expires at 150.
bool expired(std::uint64_t now, std::uint64_t time, std::uint64_t retention_ms) {
  return now >= time && now - time >= retention_ms;
}

}  // namespace

// An unbuilt index counts as not fitting. The sum serves only to refuse totals that overflow once
// the index reserve is added; the limits themselves are compared one by one, and a value equal to
// its limit still fits.
bool State::history_fits(const history::Limits& limits) const {
  if (!history_ready) return false;
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(history.request_bytes, history.event_bytes, &sum) ||
      __builtin_add_overflow(sum, kIndexReserve, &sum)) {
    return false;
  }
  return history.request_meta.size() <= limits.request_outcomes_max &&
         history.request_bytes <= limits.request_bytes_max &&
         history.event_count <= limits.watch_events_max &&
         history.event_bytes <= limits.watch_bytes_max;
}

qel_error::Status State::ensure_history_index() {
  if (history_ready) return {};
  return rebuild_history_index();
}

// Recomputes the index from the retained requests and events. The new index and command counts are
// built in locals and moved in only at the end, so a failure leaves the previous ones in place.
qel_error::Status State::rebuild_history_index() {
  // The authority charge doesn't depend on history, so it is computed only when unknown. The flag
  // is set after both loops succeed, so a failed sum is never taken for a known one.
  if (!authority_charge_known) {
    std::uint64_t total = 0;
    for (const auto& [key, cell] : authority) {
      std::uint64_t one = kAuthorityEntryCharge;
      QEL_CHECK(model::heap(key, one));
      QEL_CHECK(model::heap(cell->entity, one));
      if (__builtin_add_overflow(total, one, &total)) {
        return invalid("Meta authority byte charge overflow");
      }
    }
    for (const auto& [node, epoch] : node_epochs) {
      if (__builtin_add_overflow(total, kNodeEpochEntryCharge + node.size(), &total)) {
        return invalid("Meta epoch byte charge overflow");
      }
    }
    authority_charge = total;
    authority_charge_known = true;
  }
  history::Index index;
  pmap::Map<std::string, std::uint64_t> commands;
  std::uint64_t command_charge = 0;
  for (const auto& [key, retained] : requests) {
    const txn::RequestOutcome* outcome = retained.outcome.get();
    const RequestCompletion* completion = &retained.completion;
    // The outcome must carry the key it is stored under, and its completion revision must lie
    // between 1 and the state's revision.
    if (!(outcome->key == key) || completion->revision == 0 || completion->revision > revision) {
      return invalid("history original request identity/revision invalid");
    }
    // The final `true` adds this result to the command accounting; apply_history passes `false` to
    // take it out again.
    QEL_CHECK(account_command_result(commands, command_charge, outcome->result, true));
    const std::uint64_t charge = QEL_TRY(history::request_charge(*outcome));
    QEL_CHECK(index.track_request(key, completion->completed_at_ms, completion->revision, charge));
  }
  // Events must lie above the floor and come in rising revision order. The inner loop advances the
  // iterator, so each outer pass consumes one whole revision. With floor 4 and events at 5, 5, 6
  // the groups are 5 with two events and 6 with one; another 5 after that would be refused.
  StoreRevision previous = watch_floor;
  for (auto it = events.begin(); it != events.end();) {
    const StoreRevision rev = it->revision;
    if (rev <= previous || rev > revision) return invalid("history event revision order invalid");
    std::uint64_t count = 0;
    // Each group starts at 512 bytes before its events are added, so two events charged 100 each
    // make 712.
    std::uint64_t bytes = 512;
    for (; it != events.end() && it->revision == rev; ++it) {
      if (count == kMax) return invalid("history group event count overflow");
      ++count;
      const std::uint64_t one = QEL_TRY(history::event_charge(*it));
      if (__builtin_add_overflow(bytes, one, &bytes)) {
        return invalid("history group event bytes overflow");
      }
    }
    // A revision with no recorded time is still tracked, with an empty time.
    const std::uint64_t* time = revision_times.get(rev);
    QEL_CHECK(index.track_events(rev, time ? std::optional<std::uint64_t>(*time) : std::nullopt,
                                 count, bytes));
    previous = rev;
  }
  history = std::move(index);
  command_outcomes = std::move(commands);
  command_outcome_charge = command_charge;
  history_ready = true;
  return {};
}

// Decides which requests and event groups are due for removal and returns the cleaned state with
// the delta that produces it, or nothing when no work is due. This state is not changed. Adopting
// the result is left to the caller.
qel_error::Result<std::optional<std::pair<State, history::Delta>>> State::prepare_history(
    std::uint64_t now, const history::Limits& limits, const ProtectedKeys& protected_keys) const {
  using Answer = std::optional<std::pair<State, history::Delta>>;
  // Removing an outcome also takes its root epoch out of the state's counts, so no cleanup is done
  // while a nonzero watermark is not stored as an entity of its own.
  if (!authority.contains_key(MetaKey::root_epoch_watermark()) && root_epoch_watermark() != 0) {
    return Answer();
  }
  // Most calls decide that nothing is due: the state is copied only when
  // its index must be rebuilt first.
  std::optional<State> rebuilt;
  if (!history_ready) {
    rebuilt.emplace(clone());
    QEL_CHECK(rebuilt->rebuild_history_index());
  }
  const State& copy = rebuilt ? *rebuilt : *this;
  QEL_CHECK(limits.validate());
  const history::Index& idx = copy.history;
  if (copy.revision < copy.watch_floor ||
      (!idx.event_groups.empty() && idx.event_groups.begin()->first <= copy.watch_floor)) {
    return invalid("history index and compaction boundary disagree");
  }
  if (protected_keys.size() > limits.protect_max) {
    return qel_error::fail(qel_error::code::IO_UNAVAILABLE,
                           "in-flight history protection capacity exhausted");
  }
  // One batch budget covers both kinds of removal: requests take from it first, and event groups
  // get what is left.
  const std::uint64_t batch = limits.cleanup_batch;
  const std::uint64_t request_retention = history::retention_ms(limits.request_retention);
  const std::uint64_t event_retention = history::retention_ms(limits.watch_retention);

  std::uint64_t count = idx.request_meta.size();
  std::uint64_t bytes = idx.request_bytes;
  std::vector<history::RemovedRequest> removed;
  // Walks requests by completion time. Protected keys are passed over without ending the walk, and
  // it stops at the first unprotected request that is not expired while both limits hold. With 12
  // requests, a maximum of 10, bytes within bounds and nothing expired or protected, the first two
  // go and the third stops the walk.
  for (const auto& [time, key] : idx.request_order) {
    if (removed.size() >= batch) break;
    if (protected_keys.contains(key)) continue;
    if (count <= limits.request_outcomes_max && bytes <= limits.request_bytes_max &&
        !expired(now, time, request_retention)) {
      break;
    }
    const history::RequestMeta* meta = idx.request_meta.get(key);
    if (meta == nullptr) return invalid("request retention order is orphaned");
    removed.push_back(history::RemovedRequest{key, meta->completion});
    if (count == 0) return invalid("request retention count underflow");
    if (bytes < meta->charge) return invalid("request retention byte underflow");
    --count;
    bytes -= meta->charge;
  }
  std::stable_sort(removed.begin(), removed.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  if (removed.size() > batch) return invalid("cleanup item accounting underflow");
  const std::uint64_t event_budget = batch - removed.size();

  std::optional<StoreRevision> boundary;
  // Age is tested only on the first entry. If that one has expired, its revision becomes the
  // boundary, and groups up to and including it are due even when the count and byte limits hold.
  if (!idx.event_times.empty()) {
    const auto& [time, rev] = *idx.event_times.begin();
    if (expired(now, time, event_retention)) boundary = rev;
  }
  StoreRevision w = copy.watch_floor;
  std::uint64_t ev_count = idx.event_count;
  std::uint64_t ev_bytes = idx.event_bytes;
  std::uint64_t groups = 0;
  // Removes whole revisions only, so the new floor lands on a revision boundary, as apply_history
  // demands. The budget counts groups, not events: a batch of 10 with 4 requests removed leaves
  // room for 6 groups of whatever size.
  for (const auto& [rev, group] : idx.event_groups) {
    if (groups >= event_budget) break;
    if (ev_count <= limits.watch_events_max && ev_bytes <= limits.watch_bytes_max &&
        (!boundary || rev > *boundary)) {
      break;
    }
    if (ev_count < group.count) return invalid("event retention count underflow");
    if (ev_bytes < group.bytes) return invalid("event retention byte underflow");
    w = rev;
    ev_count -= group.count;
    ev_bytes -= group.bytes;
    ++groups;
  }
  if (w == copy.watch_floor && removed.empty()) return Answer();
  history::Delta delta{copy.revision, now, copy.watch_floor, w, std::move(removed)};
  QEL_CHECK(delta.validate());
  // The result comes from the same apply_history that replays a delta elsewhere, so the returned
  // state and delta agree.
  State next = QEL_TRY(copy.apply_history(delta));
  return Answer(std::pair<State, history::Delta>(std::move(next), std::move(delta)));
}

// Applies a decided cleanup to a copy. The delta is first checked against this state, and an error
// at any point leaves this state as it was.
qel_error::Result<State> State::apply_history(const history::Delta& delta) const {
  QEL_CHECK(delta.validate());
  // The delta fits only the revision and floor it was prepared for. One that moved the floor from
  // 4 to 7 is refused a second time, since 4 no longer equals the floor.
  if (delta.revision != revision || delta.watermark_before != watch_floor) {
    return invalid("history cleanup does not follow published revision/watermark");
  }
  for (const history::RemovedRequest& r : delta.removed) {
    // Comparing the completion as well as the key keeps a different completion under the same key
    // from being removed.
    const RequestCompletion* c = requests.completion(r.key);
    if (c == nullptr || !(*c == r.completion)) {
      return invalid("history cleanup request generation mismatch");
    }
  }
  std::uint64_t drop = 0;
  StoreRevision last_dropped = watch_floor;
  for (const WatchEvent& e : events.iter()) {
    if (e.revision <= watch_floor) return invalid("retained event is below compaction watermark");
    if (e.revision > delta.watermark_after) break;
    if (drop == kMax) return invalid("history event removal count overflow");
    ++drop;
    last_dropped = e.revision;
  }
  // The new floor must be the revision of the last dropped event. With floor 4 and events at 5, 5,
  // 7, a floor of 5 drops two events, while 6 is refused because no event has that revision. An
  // unchanged floor of 4 drops none and passes.
  if (last_dropped != delta.watermark_after) {
    return invalid("history cleanup watermark is not a retained revision boundary");
  }
  std::uint64_t new_base = 0;
  if (__builtin_add_overflow(event_base, drop, &new_base)) {
    return invalid("history event ordinal overflow");
  }
  State copy = clone();
  if (!copy.history_ready) QEL_CHECK(copy.rebuild_history_index());
  // The index needs the old floor here, so watch_floor is changed only at the end.
  copy.history = QEL_TRY(copy.history.apply(delta, copy.revision, copy.watch_floor));
  for (const history::RemovedRequest& r : delta.removed) {
    // The shared handle keeps the outcome alive past remove(), because its root epoch is still
    // read afterwards.
    auto outcome = copy.requests.get_shared(r.key);
    if (!outcome) return invalid("retiring command outcome missing");
    QEL_CHECK(account_command_result(copy.command_outcomes, copy.command_outcome_charge,
                                     outcome->result, false));
    if (copy.requests.remove(r.key)) copy.count_root_epoch(outcome->result.root_epoch(), false);
  }
  for (std::uint64_t i = 0; i < drop; ++i) copy.events.drop_front();
  while (!copy.revision_times.empty() &&
         copy.revision_times.begin()->first <= delta.watermark_after) {
    copy.revision_times.erase(copy.revision_times.begin()->first);
  }
  // The base grows by the number of events dropped, so base plus offset still names the same
  // event: with base 10 and 2 dropped, the event at offset 2 moves to offset 0 and stays number
  // 12.
  copy.event_base = new_base;
  copy.watch_floor = delta.watermark_after;
  return copy;
}

}  // namespace qel::meta::store::state
