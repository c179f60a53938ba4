/*
 * Copies a state's retained data into a plain captured form and builds a state back from it. The
 * two directions mirror each other, so data added to one must be added to the other or it is lost
 * across a restore. Indexes are not captured; restore computes them again.
 */
#include "src/meta/store/state/image/state_image.h"

namespace qel::meta::store::state::image {

log::CapturedState capture(const State& s) {
  log::CapturedState c;
  c.revision = s.revision;
  c.compacted_revision = s.watch_floor;
  c.event_base = s.event_base;
  for (const auto& [k, v] : s.authority) c.entities.emplace(k, log::VersionedEntity{v->entity, v->revision});
  for (const auto& [k, o] : s.requests) c.outcomes.emplace(k, *o);
  for (const auto& [k, done] : s.completions) c.completions.emplace(k, *done);
  c.events.reserve(s.events.len());
  for (const WatchEvent& e : s.events.iter()) c.events.push_back(e);
  for (const auto& [rev, time] : s.revision_times) c.event_completions.emplace(rev, time);
  for (const auto& [node, epoch] : s.node_epochs) c.node_epochs.emplace(node, epoch);
  return c;
}

qel_error::Result<State> restore(log::CapturedState c, const Tip& tip) {
  State s;
  for (auto& [k, v] : c.entities) {
    s.authority.insert(k, VersionedEntity{std::move(v.entity), v.revision});
  }
  for (auto& [k, o] : c.outcomes) s.requests.insert(k, std::move(o));
  for (auto& [k, done] : c.completions) s.completions.insert(k, done);
  for (auto& e : c.events) s.events.append(std::move(e));
  for (auto& [rev, time] : c.event_completions) s.revision_times.insert_or_assign(rev, time);
  for (auto& [node, epoch] : c.node_epochs) s.node_epochs.insert_or_assign(node, epoch);
  // These must be set before the index rebuild, which checks request completions and event
  // revisions against `revision` and `watch_floor`.
  s.revision = c.revision;
  s.watch_floor = c.compacted_revision;
  s.event_base = c.event_base;
  QEL_CHECK(s.rebuild_history_index());
  s.rebuild_derived_indexes();
  s.tip = tip;
  return s;
}

}  // namespace qel::meta::store::state::image
