/*
 * Moves the store's live state into and out of a flat CapturedState, the form that gets encoded,
 * and prices that form without building it. Encoding runs capture and hands the copy to the encode
 * overload for captured states; decoding runs the other way, through decode_captured and then
 * restore_state. Capture and restore must cover the same fields, since whatever one side leaves
 * out is lost over a round trip. Indexes are not captured: restore_state rebuilds them from the
 * restored entries.
 */
#include <new>

#include "src/meta/store/codec/codec.h"
#include "src/meta/store/records/image.h"
#include "src/meta/store/records/model_forms.h"

namespace qel::meta::store::records {

CapturedState capture(const state::State& st) {
  CapturedState c;
  c.revision = st.revision;
  c.compacted_revision = st.watch_floor;
  c.event_base = st.event_base;
  for (auto it = st.authority.begin(); it != st.authority.end(); ++it) {
    // The hint at the end makes an insert cheap when the source iterates in ascending key order;
    // another order would cost time, not correctness.
    c.entities.emplace_hint(c.entities.end(), it->first,
                            VersionedEntity{it->second->entity, it->second->revision});
  }
  for (auto it = st.requests.begin(); it != st.requests.end(); ++it) {
    c.outcomes.emplace_hint(c.outcomes.end(), it->first, *it->second);
  }
  for (auto it = st.completions.begin(); it != st.completions.end(); ++it) {
    c.completions.emplace_hint(c.completions.end(), it->first, *it->second);
  }
  c.events.reserve(st.events.len());
  // The order of events is kept, and restore_state appends them in that same order on top of
  // event_base.
  for (const auto& ev : st.events.iter()) c.events.push_back(ev);
  for (const auto& [rev, ms] : st.revision_times)
    c.event_completions.emplace_hint(c.event_completions.end(), rev, ms);
  for (const auto& [node, epoch] : st.node_epochs)
    c.node_epochs.emplace_hint(c.node_epochs.end(), node, epoch);
  return c;
}

// Inserts the captured entries into a fresh state, so nothing from an earlier state can leak in.
qel_error::Result<state::State> restore_state(const CapturedState& c) {
  state::State st;
  st.revision = c.revision;
  st.watch_floor = c.compacted_revision;
  st.event_base = c.event_base;
  for (const auto& [key, ve] : c.entities) {
    st.authority.insert(key, state::VersionedEntity{ve.entity, ve.revision});
  }
  for (const auto& [key, outcome] : c.outcomes) st.requests.insert(key, outcome);
  for (const auto& [key, completion] : c.completions) st.completions.insert(key, completion);
  for (const auto& ev : c.events) st.events.append(ev);
  for (const auto& [rev, ms] : c.event_completions) st.revision_times.insert(rev, ms);
  for (const auto& [node, epoch] : c.node_epochs) st.node_epochs.insert(node, epoch);
  // Both rebuilds run after the last insert because they work on the filled state. A failure here
  // is returned as the error, and the half-built state is dropped.
  QEL_CHECK(st.rebuild_history_index());
  st.rebuild_derived_indexes();
  return st;
}

// The same charge as that of `capture(st)`, read off the state itself so
// that pricing a capture copies nothing.
qel_error::Result<std::uint64_t> StateImage::capture_charge(const state::State& st) {
  const std::uint64_t base = QEL_TRY(st.command_index_charge());
  const auto overflow = [] {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "checkpoint capture charge overflow");
  };
  std::uint64_t bytes = 0;
  // Returns true while the sum still fits. After an overflow the total holds the wrapped value, so
  // callers leave at once.
  auto add = [&bytes](std::uint64_t n) { return !__builtin_add_overflow(bytes, n, &bytes); };
  for (const auto& [key, cell] : st.authority) {
    codec::SizeSink s;
    put_entity(s, cell->entity);
    if (!add(s.size())) return overflow();
  }
  for (const auto& [key, outcome] : st.requests) {
    if (!add(store_size(*outcome))) return overflow();
  }
  // SizeSink is used only for its length here. An event without an entity still pays for the
  // presence flag.
  for (const auto& ev : st.events.iter()) {
    codec::SizeSink s;
    put_key(s, ev.key);
    s.boolean(ev.entity.has_value());
    if (ev.entity) put_entity(s, *ev.entity);
    s.uvarint(ev.revision);
    s.uvarint(ev.index);
    if (!add(s.size())) return overflow();
  }
  std::uint64_t items = 0;
  for (std::uint64_t n : {std::uint64_t{st.authority.len()}, std::uint64_t{st.requests.len()},
                          std::uint64_t{st.events.len()}, std::uint64_t{st.revision_times.size()},
                          std::uint64_t{st.node_epochs.size()}}) {
    if (__builtin_add_overflow(items, n, &items)) {
      return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                             "checkpoint item charge overflow");
    }
  }
  std::uint64_t charge = 0;
  // The bounds come first because unsigned products wrap silently: below 2^62 bytes, 4 * bytes
  // fits in 64 bits, and below 2^55 items so does 512 * items. With base 0, 1000 bytes and 10
  // items the charge is 4000 + 5120 = 9120.
  if (bytes >= (std::uint64_t{1} << 62) || items >= (std::uint64_t{1} << 55) ||
      __builtin_add_overflow(base, 4 * bytes, &charge) ||
      __builtin_add_overflow(charge, 512 * items, &charge)) {
    return overflow();
  }
  return charge;
}

qel_error::Result<std::vector<std::uint8_t>> StateImage::encode(const state::State& st,
                                                                std::uint64_t limit) {
  // Copying the state allocates, so running out of memory is turned into an error result instead
  // of an exception.
  try {
    return encode(capture(st), limit);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
}

qel_error::Result<state::State> StateImage::decode(std::span<const std::uint8_t> bytes,
                                                   std::uint64_t limit) {
  // A decoding error returns here, before any state is built.
  auto captured = QEL_TRY(decode_captured(bytes, limit));
  try {
    return restore_state(captured);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
}

}  // namespace qel::meta::store::records
