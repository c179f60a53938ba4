/*
 * Records timings of reads in fixed-size tables and turns them into a snapshot and JSON. Detailed
 * and object spans claim a slot through an atomic counter, fill it, and publish its end with a
 * release operation that the snapshot matches with an acquire load. Those slots are not reused, so
 * once a table is full further spans are only counted as overflow. Coarse phases have one shared
 * bucket each and keep accumulating. Consumer and producer tallies build up in their own objects
 * and reach the slot when those are destroyed.
 */
#include "src/node/metrics/read_diagnostics.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "lib/blake3/blake3.h"

namespace qel::node::metrics {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sticks at the top instead of wrapping: kMax plus 1 gives kMax, not 0.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

// A stage code is an index into this list, so code 7 reads as "peer_object"; inserting a name in
// the middle would relabel the codes after it.
constexpr std::array<std::string_view, 17> kStageNames = {
    "fuse_read",
    "meta_lookup",
    "meta_get_inode",
    "meta_get_file_version",
    "meta_get_chunk_sources",
    "meta_validate_read_grants",
    "meta_lookup_node_location",
    "peer_object",
    "peer_serve",
    "persist_batch",
    "meta_commit_file_version",
    "meta_placement_snapshot",
    "meta_create",
    "meta_open_write",
    "meta_resolve_write_authority",
    "meta_renew_write_lease",
    "meta_sync_inode_metadata",
};

// The position of a name is also its index in State::coarse. begin_coarse() matches callers'
// phases against this text, so renaming an entry makes it refuse the old name.
constexpr std::array<std::string_view, kCoarsePhases> kPhaseNames = {
    "crc_storage",
    "crc_range_send",
    "crc_range_receive",
    "crc_trusted_receive",
    "peer_slot_wait",
    "peer_read_verify",
    "peer_first_frame_enqueue",
    "cache_lock_wait",
    "cache_hit_read_verify",
    "peer_block_wait",
    "peer_frame_handoff_copy",
    "peer_block_handoff_wait",
    "persist_batch",
    "persist_body_write",
    "persist_body_sync",
    "persist_chunks_dir_sync",
    "persist_catalog_write",
    "persist_catalog_sync",
    "persist_catalog_parent_sync",
    "persist_proof_install_sync",
    "persist_proof_dir_sync",
    "meta_publish_rpc",
    "meta_placement_rpc",
    "meta_create_rpc",
    "meta_open_write_rpc",
    "meta_resolve_write_rpc",
    "meta_renew_write_lease_rpc",
    "meta_sync_inode_metadata_rpc",
};

// An object's key packs three things into one word: the tag in bits 0 to 55, the kind in bits 56
// to 59 and the outcome from bit 60 up. One atomic operation can then publish the outcome without
// disturbing the rest.
constexpr std::uint64_t kTagMask = (std::uint64_t{1} << 56) - 1;
constexpr std::uint64_t kSuccessBit = std::uint64_t{1} << 60;
constexpr std::uint64_t kFailureBit = std::uint64_t{1} << 61;
constexpr std::uint64_t kDoneBits = std::uint64_t{0xF} << 60;

// A snapshot may read a bucket while its owner publishes it: every word is
// atomic, the bytes word is stored last.
struct Work {
  std::atomic<std::uint64_t> wall_ns{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> bytes{0};
};

}  // namespace

std::string_view stage_name(std::uint64_t code) {
  // An unknown code falls back to the first name, so code 17 is shown as "fuse_read", just like
  // code 0.
  return code < kStageNames.size() ? kStageNames[code] : kStageNames[0];
}

// The plain fields rely on an atomic written after them: stage on start_ns, end_ns on status, and
// the overlap pair on overlap_recorded. Status is 0 while open, 1 for success and 2 for failure. A
// new plain field needs a similar publishing store.
struct Slot {
  std::uint64_t stage = 0;
  std::atomic<std::uint64_t> start_ns{0};
  std::uint64_t end_ns = 0;
  std::atomic<std::uint64_t> status{0};
  std::atomic<std::uint64_t> first_data_ns{0};
  std::atomic<std::uint64_t> body_end_ns{0};
  std::atomic<std::uint64_t> eof_ns{0};
  std::atomic<std::uint64_t> consumer_ns{0};
  std::atomic<std::uint64_t> consumer_before_body_ns{0};
  std::atomic<std::uint64_t> consumer_calls{0};
  std::array<Work, 4> consumer;
  Work producer;
  std::uint64_t overlap_ns = 0;
  std::uint64_t overlap_pairs = 0;
  std::atomic<bool> overlap_recorded{false};
  std::atomic<std::uint64_t> interval_overflow{0};
};

// Updated by any number of threads at once, so each field is atomic; a first_start_ns of 0 means
// no sample yet.
struct Coarse {
  std::atomic<std::uint64_t> first_start_ns{0};
  std::atomic<std::uint64_t> last_end_ns{0};
  std::atomic<std::uint64_t> wall_ns{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> bytes{0};
};

// end_ns is plain because the outcome bits in key publish it.
struct ObjectSlot {
  std::atomic<std::uint64_t> key{0};
  std::atomic<std::uint64_t> start_ns{0};
  std::uint64_t end_ns = 0;
};

// The two next_ counters keep growing past the table sizes, so readers must clamp them before
// using them as a length.
struct ReadDiagnostics::State {
  std::array<Slot, kDiagnosticRecords> records;
  std::array<Coarse, kCoarsePhases> coarse;
  std::atomic<std::uint64_t> next_record{0};
  std::atomic<std::uint64_t> overflow{0};
  std::atomic<std::uint64_t> clock_failures{0};
  std::array<ObjectSlot, kDiagnosticObjects> objects;
  std::atomic<std::uint64_t> next_object{0};
  std::atomic<std::uint64_t> object_overflow{0};
};

ReadDiagnostics::ReadDiagnostics(std::shared_ptr<const qel::clock::Clock> clock)
    : clock_(std::move(clock)), state_(std::make_unique<State>()) {}

// Defined here because deleting the State behind the unique_ptr needs its complete type.
ReadDiagnostics::~ReadDiagnostics() = default;

std::shared_ptr<ReadDiagnostics> ReadDiagnostics::create(
    std::shared_ptr<const qel::clock::Clock> clock) {
  return std::shared_ptr<ReadDiagnostics>(new ReadDiagnostics(std::move(clock)));
}

// Returns 0 for a negative clock reading and counts the failure; the rest of the code treats a
// time of 0 as not known.
std::uint64_t ReadDiagnostics::now_ns() {
  const auto ns = clock_->steady_now().time_since_epoch().count();
  if (ns < 0) {
    state_->clock_failures.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return static_cast<std::uint64_t>(ns);
}

std::optional<ReadDiagnosticSpan> ReadDiagnostics::begin(std::uint8_t stage) {
  // fetch_add gives each caller a different index, so a slot has one span as its owner and needs
  // no lock.
  const std::uint64_t i = state_->next_record.fetch_add(1, std::memory_order_relaxed);
  if (i >= kDiagnosticRecords) {
    state_->overflow.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  Slot& s = state_->records[i];
  s.stage = stage;
  // The release store comes after stage, so a reader that sees this start time also sees the
  // stage.
  s.start_ns.store(now_ns(), std::memory_order_release);
  return ReadDiagnosticSpan(shared_from_this(), i);
}

void ReadDiagnostics::close_record(std::size_t slot, bool success) {
  Slot& s = state_->records[slot];
  // end_ns must be written before status: the snapshot reads it only after seeing a nonzero
  // status.
  s.end_ns = now_ns();
  s.status.store(success ? 1 : 2, std::memory_order_release);
}

std::optional<ReadCoarseDiagnosticSpan> ReadDiagnostics::begin_coarse(std::string_view phase,
                                                                      std::uint64_t bytes) {
  auto it = std::find(kPhaseNames.begin(), kPhaseNames.end(), phase);
  // An unlisted phase gets no span and is not counted as overflow.
  if (it == kPhaseNames.end()) return std::nullopt;
  const auto index = static_cast<std::size_t>(it - kPhaseNames.begin());
  // The start time lives in the span and the shared bucket is untouched until the span ends, so a
  // running phase does not show in a snapshot.
  return ReadCoarseDiagnosticSpan(shared_from_this(), index, now_ns(), bytes);
}

void ReadDiagnostics::close_coarse(std::size_t phase, std::uint64_t start, std::uint64_t bytes) {
  const auto raw = clock_->steady_now().time_since_epoch().count();
  if (raw < 0) {
    state_->clock_failures.fetch_add(1, std::memory_order_relaxed);
    // Without an end time the whole sample is dropped, its call and bytes included.
    return;
  }
  const auto now = static_cast<std::uint64_t>(raw);
  if (start == 0 || start > now) return;
  Coarse& c = state_->coarse[phase];
  std::uint64_t first = c.first_start_ns.load(std::memory_order_relaxed);
  // Keeps the smallest start. A failed exchange reloads first, so the loop ends as soon as another
  // thread has stored an earlier time; 0 counts as unset.
  while ((first == 0 || start < first) &&
         !c.first_start_ns.compare_exchange_weak(first, start, std::memory_order_relaxed)) {
  }
  std::uint64_t last = c.last_end_ns.load(std::memory_order_relaxed);
  // The same loop for the largest end time, where the initial 0 needs no special case.
  while (now > last && !c.last_end_ns.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
  }
  c.wall_ns.fetch_add(now - start, std::memory_order_relaxed);
  c.bytes.fetch_add(bytes, std::memory_order_relaxed);
  // Counted last with release order, so a reader that acquires this count also sees the times and
  // bytes of those calls.
  c.calls.fetch_add(1, std::memory_order_release);
}

std::optional<ReadObjectDiagnosticSpan> ReadDiagnostics::begin_object(
    std::uint8_t kind, std::span<const std::uint8_t> identity) {
  const std::uint64_t i = state_->next_object.fetch_add(1, std::memory_order_relaxed);
  if (i >= kDiagnosticObjects) {
    state_->object_overflow.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  const auto digest = qel::blake3::hash(identity);
  std::uint64_t tag = 0;
  // Takes the first seven digest bytes with byte 0 lowest: a digest starting 01 02 and then five
  // zero bytes gives the tag 0x0201.
  for (int b = 6; b >= 0; --b) tag = (tag << 8) | digest[static_cast<std::size_t>(b)];
  ObjectSlot& o = state_->objects[i];
  // Only the low four bits of kind are kept, so it cannot spill into the outcome bits; 0x13 would
  // be stored as 3.
  o.key.store((tag & kTagMask) | (std::uint64_t{kind & 0xFu} << 56), std::memory_order_relaxed);
  o.start_ns.store(now_ns(), std::memory_order_release);
  return ReadObjectDiagnosticSpan(shared_from_this(), i);
}

void ReadDiagnostics::close_object(std::size_t slot, bool success) {
  ObjectSlot& o = state_->objects[slot];
  o.end_ns = now_ns();
  // fetch_or adds the outcome while keeping tag and kind, and its release order publishes the
  // end_ns written above.
  o.key.fetch_or(success ? kSuccessBit : kFailureBit, std::memory_order_release);
}

ReadDiagnosticSpan::~ReadDiagnosticSpan() {
  // A span dropped without finish(), for example on an early return, is closed as failed.
  if (table_ && !finished_) table_->close_record(slot_, false);
}

void ReadDiagnosticSpan::finish(bool success) {
  // The first finish() decides the outcome; later calls and the destructor then leave the slot
  // alone.
  if (!table_ || finished_) return;
  table_->close_record(slot_, success);
  finished_ = true;
}

ReadCoarseDiagnosticSpan::~ReadCoarseDiagnosticSpan() {
  // Coarse spans carry no outcome: their destructor is what ends the measurement.
  if (table_) table_->close_coarse(phase_, start_ns_, bytes_);
}

ReadObjectDiagnosticSpan::~ReadObjectDiagnosticSpan() {
  if (table_ && !finished_) table_->close_object(slot_, false);
}

void ReadObjectDiagnosticSpan::finish(bool success) {
  if (!table_ || finished_) return;
  table_->close_object(slot_, success);
  finished_ = true;
}

// Keeps a list of intervals in time order without overlaps, which root_segment_overlap() depends
// on. A bad interval or a full list is flagged, not stored.
void IntervalList::record(std::uint64_t t0, std::uint64_t t1) {
  if (t0 == 0 || t0 > t1) {
    unordered = true;
    return;
  }
  // Touching is allowed: after 10 to 20, an interval 20 to 30 is stored, while 15 to 25 sets
  // unordered.
  if (count > 0 && t0 < items[count - 1].second) {
    unordered = true;
  } else if (count == kIntervals) {
    dropped = sat_add(dropped, 1);
  } else {
    items[count++] = {t0, t1};
  }
}

std::uint64_t ReadDiagnosticToken::now() const { return table_->now_ns(); }

void ReadDiagnosticToken::first_data() const {
  Slot& s = table_->state_->records[slot_];
  // Skips the clock reading once a time is stored. The exchange below settles a race between first
  // callers, so one time is kept.
  if (s.first_data_ns.load(std::memory_order_relaxed) != 0) return;
  std::uint64_t expected = 0;
  s.first_data_ns.compare_exchange_strong(expected, table_->now_ns(), std::memory_order_release);
}

// The caller supplies the time, and a later call overwrites it. consumer() uses the value to split
// its time, so it affects only consumer calls that come after it.
void ReadDiagnosticToken::body_end(std::uint64_t ns) const {
  table_->state_->records[slot_].body_end_ns.store(ns, std::memory_order_release);
}

void ReadDiagnosticToken::eof(std::uint64_t ns) const {
  table_->state_->records[slot_].eof_ns.store(ns, std::memory_order_release);
}

void ReadDiagnosticToken::consumer(std::uint64_t start) const {
  const std::uint64_t now = table_->now_ns();
  if (start == 0 || start > now) return;
  Slot& s = table_->state_->records[slot_];
  s.consumer_ns.fetch_add(now - start, std::memory_order_relaxed);
  const std::uint64_t body_end = s.body_end_ns.load(std::memory_order_acquire);
  // Splits the time at the end of the body. For start 100, now 160 and body end 130, 60 goes to
  // consumer_ns and 30 to the part before the end. With body end 90 that part is 0; with none
  // recorded yet it is the full 60.
  const std::uint64_t cut = body_end != 0 && body_end < now ? body_end : now;
  s.consumer_before_body_ns.fetch_add(cut > start ? cut - start : 0, std::memory_order_relaxed);
  s.consumer_calls.fetch_add(1, std::memory_order_relaxed);
}

void ReadDiagnosticToken::root_segment_overlap(const IntervalList& a, const IntervalList& b) const {
  // An empty, disordered or truncated list would give a misleading sum, so nothing is recorded and
  // the snapshot can tell this from a measured 0.
  if (a.count == 0 || b.count == 0 || a.unordered || b.unordered || a.dropped != 0 ||
      b.dropped != 0) {
    return;
  }
  std::uint64_t total = 0, pairs = 0;
  std::size_t i = 0, j = 0;
  // Walks both sorted lists once. With 10 to 20 and 30 to 40 in a, and 15 to 35 in b, the first
  // step adds 5, the second adds 5 more, and the result is 10 over 2 pairs.
  while (i < a.count && j < b.count) {
    const auto [as, ae] = a.items[i];
    const auto [bs, be] = b.items[j];
    const std::uint64_t lo = std::max(as, bs), hi = std::min(ae, be);
    if (hi > lo) {
      total = sat_add(total, hi - lo);
      ++pairs;
    }
    // Moves past the interval that ends first, since the other may still overlap what follows. On
    // a tie a moves, and its next interval starts too late to overlap the current one in b.
    if (be >= ae) {
      ++i;
    } else {
      ++j;
    }
  }
  Slot& s = table_->state_->records[slot_];
  s.overlap_ns = total;
  s.overlap_pairs = pairs;
  // Set last, so a reader that sees the flag also sees both plain values.
  s.overlap_recorded.store(true, std::memory_order_release);
}

namespace {

void account_work(ReadDiagnosticWork& w, std::uint64_t bytes, std::uint64_t t0, std::uint64_t t1) {
  w.calls = sat_add(w.calls, 1);
  w.bytes = sat_add(w.bytes, bytes);
  // Work with unusable times still counts as a call with its bytes, so wall_ns may cover fewer
  // calls than calls says.
  if (t0 > 0 && t0 <= t1) w.wall_ns = sat_add(w.wall_ns, t1 - t0);
}

// These stores replace and do not add, so a slot shows the tallies of the last consumer or
// producer destroyed on it.
void publish(Work& into, const ReadDiagnosticWork& from) {
  into.wall_ns.store(from.wall_ns, std::memory_order_relaxed);
  into.calls.store(from.calls, std::memory_order_relaxed);
  into.bytes.store(from.bytes, std::memory_order_release);
}

}  // namespace

std::uint64_t ReadDiagnosticConsumer::read_now() const { return table_->now_ns(); }

void ReadDiagnosticConsumer::account(ConsumerWork kind, std::uint64_t bytes, std::uint64_t t0,
                                     std::uint64_t t1) {
  // The mask keeps the index within the four buckets whatever value kind holds.
  account_work(buckets_[static_cast<std::size_t>(kind) & 3], bytes, t0, t1);
  // Only segment hashing is kept as separate intervals; the other kinds add to their totals alone.
  if (kind == ConsumerWork::SegmentBlake3) intervals_.record(t0, t1);
}

// Until this point the tallies are private to the consumer, so account() writes no shared word and
// a running consumer's work is not yet visible to a snapshot.
ReadDiagnosticConsumer::~ReadDiagnosticConsumer() {
  Slot& s = table_->state_->records[slot_];
  for (std::size_t k = 0; k < 4; ++k) publish(s.consumer[k], buckets_[k]);
  s.interval_overflow.fetch_add(intervals_.dropped, std::memory_order_relaxed);
}

std::uint64_t ReadDiagnosticProducer::read_now() const { return table_->now_ns(); }

void ReadDiagnosticProducer::account(std::uint64_t bytes, std::uint64_t t0, std::uint64_t t1) {
  account_work(bucket_, bytes, t0, t1);
  intervals_.record(t0, t1);
}

ReadDiagnosticProducer::~ReadDiagnosticProducer() {
  Slot& s = table_->state_->records[slot_];
  publish(s.producer, bucket_);
  // Added, not stored, because a consumer and a producer of the same slot both report their
  // dropped intervals here.
  s.interval_overflow.fetch_add(intervals_.dropped, std::memory_order_relaxed);
}

namespace {

ReadDiagnosticWork load(const Work& w) {
  ReadDiagnosticWork out;
  // Loaded first with acquire order to pair with publish(), so the two loads after it are at least
  // as new as these bytes.
  out.bytes = w.bytes.load(std::memory_order_acquire);
  out.wall_ns = w.wall_ns.load(std::memory_order_relaxed);
  out.calls = w.calls.load(std::memory_order_relaxed);
  return out;
}

// Converts seconds and nanoseconds with overflow checks: 2 s and 5 ns give 2000000005. A failed
// call or an out-of-range field gives no value instead of a wrong one.
std::optional<std::uint64_t> read_clock(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0 || ts.tv_sec < 0 || ts.tv_nsec < 0 ||
      ts.tv_nsec >= 1000000000) {
    return std::nullopt;
  }
  std::uint64_t s = 0, r = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(ts.tv_sec), 1000000000ULL, &s) ||
      __builtin_add_overflow(s, static_cast<std::uint64_t>(ts.tv_nsec), &r)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

// Takes no lock and may run while spans are open. Each field is read on its own, so the result is
// not a picture of one instant across the tables.
ReadDiagnosticsSnapshot ReadDiagnostics::snapshot() const {
  ReadDiagnosticsSnapshot out;
  const State& st = *state_;
  // The counter also includes refused spans, so it is cut to the table size before it is used as a
  // length.
  const std::uint64_t claimed =
      std::min<std::uint64_t>(st.next_record.load(std::memory_order_acquire), kDiagnosticRecords);
  out.records.reserve(claimed);
  for (std::uint64_t i = 0; i < claimed; ++i) {
    const Slot& s = st.records[i];
    ReadDiagnosticRecord r;
    r.id = i + 1;
    r.start_ns = s.start_ns.load(std::memory_order_acquire);
    r.stage = stage_name(s.stage);
    const std::uint64_t status = s.status.load(std::memory_order_acquire);
    // The plain end_ns is read only once the acquired status says it is published; an open record
    // shows 0 and is not completed.
    r.end_ns = status != 0 ? s.end_ns : 0;
    r.success = status == 1;
    r.completed = status != 0;
    r.first_data_ns = s.first_data_ns.load(std::memory_order_acquire);
    r.body_end_ns = s.body_end_ns.load(std::memory_order_acquire);
    r.eof_ns = s.eof_ns.load(std::memory_order_acquire);
    r.consumer_ns = s.consumer_ns.load(std::memory_order_relaxed);
    r.consumer_before_body_ns = s.consumer_before_body_ns.load(std::memory_order_relaxed);
    r.consumer_calls = s.consumer_calls.load(std::memory_order_relaxed);
    // The buckets are matched by position, so the values of ConsumerWork and the field order of
    // this struct must agree.
    r.consumer_work = {load(s.consumer[0]), load(s.consumer[1]), load(s.consumer[2]),
                       load(s.consumer[3])};
    r.producer_root_work = load(s.producer);
    // Left unset when no overlap was recorded, which keeps "not measured" apart from an overlap of
    // 0.
    if (s.overlap_recorded.load(std::memory_order_acquire)) {
      r.root_segment_overlap_ns = s.overlap_ns;
      r.root_segment_overlap_pairs = s.overlap_pairs;
    }
    r.interval_overflow = s.interval_overflow.load(std::memory_order_relaxed);
    out.records.push_back(r);
  }
  // CPU time is not a time of day; it is read from the kernel directly.
  out.sampled_monotonic_ns = [&]() -> std::optional<std::uint64_t> {
    const auto ns = clock_->steady_now().time_since_epoch().count();
    // Unlike now_ns(), this yields no value for a bad reading and does not add to clock_failures.
    if (ns < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ns);
  }();
  out.process_cpu_ns = read_clock(CLOCK_PROCESS_CPUTIME_ID);
  out.overflow = st.overflow.load(std::memory_order_relaxed);
  out.clock_failures = st.clock_failures.load(std::memory_order_relaxed);
  out.object_overflow = st.object_overflow.load(std::memory_order_relaxed);
  const std::uint64_t objects =
      std::min<std::uint64_t>(st.next_object.load(std::memory_order_acquire), kDiagnosticObjects);
  for (std::uint64_t i = 0; i < objects; ++i) {
    const ObjectSlot& o = st.objects[i];
    const std::uint64_t start = o.start_ns.load(std::memory_order_acquire);
    // One load of key supplies tag, kind and outcome together, so the three agree within a record.
    // A top byte of 0x11 means kind 1 and success; 0x21 means kind 1 and failure.
    const std::uint64_t key = o.key.load(std::memory_order_acquire);
    ReadObjectDiagnosticRecord r;
    r.id = i + 1;
    r.tag = key & kTagMask;
    const std::uint64_t kind = (key >> 56) & 0xF;
    // Kinds other than 1 and 3 share the last name, including the 0 of a slot that is claimed but
    // not yet filled.
    r.stage = kind == 1   ? "peer_read_verify"
              : kind == 3 ? "cache_hit_root_fallback"
                          : "cache_hit_read_verify";
    r.start_ns = start;
    r.completed = (key & kDoneBits) != 0;
    r.end_ns = r.completed ? o.end_ns : 0;
    r.success = (key & kDoneBits) == kSuccessBit;
    out.object_records.push_back(r);
  }
  // Phases with no calls are listed too, so the array has a fixed length and order.
  for (std::size_t p = 0; p < kCoarsePhases; ++p) {
    const Coarse& c = st.coarse[p];
    ReadCoarseDiagnosticRecord r;
    r.phase = kPhaseNames[p];
    // Read before the sums, so those include at least the calls counted here and perhaps part of a
    // newer one.
    r.calls = c.calls.load(std::memory_order_acquire);
    r.first_start_ns = c.first_start_ns.load(std::memory_order_relaxed);
    r.last_end_ns = c.last_end_ns.load(std::memory_order_relaxed);
    r.wall_ns = c.wall_ns.load(std::memory_order_relaxed);
    r.bytes = c.bytes.load(std::memory_order_relaxed);
    out.coarse_phases.push_back(r);
  }
  return out;
}

namespace {

// Sorted keys: every object comes out in ascending byte order.
using Json = nlohmann::json;

Json work_json(const ReadDiagnosticWork& w) {
  return Json{{"wall_ns", w.wall_ns}, {"calls", w.calls}, {"bytes", w.bytes}};
}

// Writes null for a missing value, so a reader can tell it from a real 0.
Json opt(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string ReadDiagnosticsSnapshot::to_json() const {
  Json records_json = Json::array();
  for (const auto& r : records) {
    Json j = Json::object();
    j["id"] = r.id;
    j["stage"] = std::string(r.stage);
    j["start_ns"] = r.start_ns;
    j["end_ns"] = r.end_ns;
    j["success"] = r.success;
    j["completed"] = r.completed;
    j["first_data_ns"] = r.first_data_ns;
    j["body_end_ns"] = r.body_end_ns;
    j["eof_ns"] = r.eof_ns;
    j["consumer_ns"] = r.consumer_ns;
    j["consumer_before_body_ns"] = r.consumer_before_body_ns;
    j["consumer_calls"] = r.consumer_calls;
    j["consumer_work"] = Json{{"sink_write", work_json(r.consumer_work.sink_write)},
                              {"range_extract", work_json(r.consumer_work.range_extract)},
                              {"root_blake3", work_json(r.consumer_work.root_blake3)},
                              {"segment_blake3", work_json(r.consumer_work.segment_blake3)}};
    j["producer_root_work"] = work_json(r.producer_root_work);
    j["root_segment_overlap_ns"] = opt(r.root_segment_overlap_ns);
    // The pair count has no null form; the null in root_segment_overlap_ns is what shows that no
    // overlap was recorded.
    j["root_segment_overlap_pairs"] = r.root_segment_overlap_pairs;
    j["interval_overflow"] = r.interval_overflow;
    records_json.push_back(std::move(j));
  }
  Json coarse = Json::array();
  for (const auto& c : coarse_phases) {
    coarse.push_back(Json{{"phase", std::string(c.phase)},
                          {"first_start_ns", c.first_start_ns},
                          {"last_end_ns", c.last_end_ns},
                          {"wall_ns", c.wall_ns},
                          {"calls", c.calls},
                          {"bytes", c.bytes}});
  }
  Json objects = Json::array();
  for (const auto& o : object_records) {
    objects.push_back(Json{{"id", o.id},
                           {"tag", o.tag},
                           {"stage", std::string(o.stage)},
                           {"start_ns", o.start_ns},
                           {"end_ns", o.end_ns},
                           {"completed", o.completed},
                           {"success", o.success}});
  }
  Json out = Json::object();
  out["schema_version"] = 4;
  out["sampled_monotonic_ns"] = opt(sampled_monotonic_ns);
  out["process_cpu_ns"] = opt(process_cpu_ns);
  out["capacity"] = kDiagnosticRecords;
  out["metadata_bytes"] = kDiagnosticsMetadataBytes;
  // A nonzero value means the record table filled up and this many later spans were turned away,
  // so the records cover only the earliest ones.
  out["overflow"] = overflow;
  out["clock_failures"] = clock_failures;
  out["records"] = std::move(records_json);
  out["coarse_phases"] = std::move(coarse);
  out["object_capacity"] = kDiagnosticObjects;
  out["object_overflow"] = object_overflow;
  out["object_records"] = std::move(objects);
  return out.dump();
}

}  // namespace qel::node::metrics
