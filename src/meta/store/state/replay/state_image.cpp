/*
 * Turns a live state into the flat content of a checkpoint image and back. Encoding runs `capture`
 * and hands the copy to `StateImage::encode`; decoding runs `StateImage::decode_captured` and
 * hands the content to `restore_state`, which refills the collections and then rebuilds the
 * indexes. `capture` and `restore_state` have to name the same fields, and `image_capture_charge`
 * has to walk the same collections to price them. `tip` is not among the captured fields.
 */
#include "src/meta/store/state/replay/state_image.h"

#include <new>

#include "src/meta/store/codec/codec.h"
#include "src/meta/store/records/capture_charge.h"
#include "src/meta/store/records/model_forms.h"

namespace qel::meta::store::state::replay {

using records::CaptureCharge;
using records::CapturedState;
using records::StateImage;

CapturedState capture(const State& st) {
  CapturedState c;
  c.revision = st.revision;
  c.compacted_revision = st.watch_floor;
  c.event_base = st.event_base;
  // The tree is walked in key order, so the end is the right hint for each insertion and no search
  // is needed.
  for (auto it = st.authority.begin(); it != st.authority.end(); ++it) {
    c.entities.emplace_hint(c.entities.end(), it->first,
                            records::VersionedEntity{it->second->entity, it->second->revision});
  }
  // Splits each retained request into two collections under the same key; `restore_state` refuses
  // content where the two key sets differ.
  for (auto it = st.requests.begin(); it != st.requests.end(); ++it) {
    c.outcomes.emplace_hint(c.outcomes.end(), it->first, *it->second.outcome);
    c.completions.emplace_hint(c.completions.end(), it->first, it->second.completion);
  }
  c.events.reserve(st.events.len());
  for (const auto& ev : st.events.iter()) c.events.push_back(ev);
  for (const auto& [rev, ms] : st.revision_times)
    c.event_completions.emplace_hint(c.event_completions.end(), rev, ms);
  for (const auto& [node, epoch] : st.node_epochs)
    c.node_epochs.emplace_hint(c.node_epochs.end(), node, epoch);
  return c;
}

qel_error::Result<State> restore_state(const CapturedState& c) {
  State st;
  st.revision = c.revision;
  st.watch_floor = c.compacted_revision;
  st.event_base = c.event_base;
  for (const auto& [key, ve] : c.entities) {
    st.authority.insert(key, state::VersionedEntity{ve.entity, ve.revision});
  }
  // Every saved outcome has its completion and no completion is left
  // without an outcome.
  if (c.completions.size() != c.outcomes.size()) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "history outcome completion coverage mismatch");
  }
  // Equal sizes alone prove little: outcomes {a, b} with completions {a, c} pass the size check
  // and fail here at b. Equal sizes plus a hit for each outcome mean the key sets are the same.
  for (const auto& [key, outcome] : c.outcomes) {
    auto completion = c.completions.find(key);
    if (completion == c.completions.end()) {
      return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                             "history request completion missing");
    }
    st.requests.insert_cell(key,
                            std::allocate_shared<const txn::RequestOutcome>(
                                pmap::detail::PoolAllocator<txn::RequestOutcome>(), outcome),
                            completion->second);
  }
  // Order matters: `since_position` searches by halves and relies on revisions that never
  // decrease.
  for (const auto& ev : c.events) st.events.append(ev);
  for (const auto& [rev, ms] : c.event_completions) st.revision_times.insert(rev, ms);
  for (const auto& [node, epoch] : c.node_epochs) st.node_epochs.insert(node, epoch);
  // Both rebuilds take no arguments and work from what `st` holds, so they come after the
  // collections are filled.
  QEL_CHECK(st.rebuild_history_index());
  st.rebuild_derived_indexes();
  return st;
}

// The same charge as that of `capture(st)`, read off the state itself so
// that pricing a capture copies nothing.
qel_error::Result<std::uint64_t> image_capture_charge(const State& st) {
  const std::uint64_t base = QEL_TRY(st.command_index_charge());
  CaptureCharge charge;
  for (const auto& [key, cell] : st.authority) QEL_CHECK(charge.add_entity(cell->entity));
  for (const auto& [key, r] : st.requests) QEL_CHECK(charge.add_outcome(*r.outcome));
  for (const auto& ev : st.events.iter()) QEL_CHECK(charge.add_event(ev));
  // The counts go in by position, as entities, requests, events, revision times and node epochs.
  // Completions have no count of their own, since each request holds exactly one.
  return charge.finish({std::uint64_t{st.authority.len()}, std::uint64_t{st.requests.len()},
                        std::uint64_t{st.events.len()}, std::uint64_t{st.revision_times.size()},
                        std::uint64_t{st.node_epochs.size()}},
                       base);
}

qel_error::Result<std::vector<std::uint8_t>> encode_image(const State& st, std::uint64_t limit) {
  try {
    // `capture` copies the whole state, so running out of memory is a real outcome here and
    // becomes an error result instead of an exception.
    return StateImage::encode(capture(st), limit);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
}

qel_error::Result<State> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  auto captured = QEL_TRY(StateImage::decode_captured(bytes, limit));
  try {
    return restore_state(captured);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
}

}  // namespace qel::meta::store::state::replay
