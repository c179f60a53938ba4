#pragma once
// The optional read-timing table: the first 256 operation records and the
// first 120 object records after start, and running totals of 28 coarse
// phases. It fills once; later records are only counted. All memory is
// allocated at creation; spans take no lock and allocate nothing.
//
// Times are monotonic nanoseconds; a failed reading counts in
// clock_failures and reads as 0, which every computation skips.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/clock/clock.h"

namespace qel::node::metrics {

inline constexpr std::size_t kDiagnosticRecords = 256;
inline constexpr std::size_t kDiagnosticObjects = 120;
inline constexpr std::size_t kCoarsePhases = 28;
inline constexpr std::size_t kIntervals = 64;
inline constexpr std::uint64_t kDiagnosticsMetadataBytes = 63440;

// Stage codes of operation records; a code above 16 is reported as fuse_read.
enum class ReadDiagnosticStage : std::uint8_t {
  FuseRead = 0,
  MetaLookup = 1,
  MetaGetInode = 2,
  MetaGetFileVersion = 3,
  MetaGetChunkSources = 4,
  MetaValidateReadGrants = 5,
  MetaLookupNodeLocation = 6,
  PeerObject = 7,
  PeerServe = 8,
  PersistBatch = 9,
  MetaCommitFileVersion = 10,
  MetaPlacementSnapshot = 11,
  MetaCreate = 12,
  MetaOpenWrite = 13,
  MetaResolveWriteAuthority = 14,
  MetaRenewWriteLease = 15,
  MetaSyncInodeMetadata = 16,
};
std::string_view stage_name(std::uint64_t code);

// Object kinds of object records.
enum class ReadObjectDiagnosticStage : std::uint8_t {
  PeerReadVerify = 1,
  CacheHitReadVerify = 2,
  CacheHitRootFallback = 3,
};

// Consumer work kinds.
enum class ConsumerWork : std::uint8_t { SinkWrite = 0, RangeExtract, RootBlake3, SegmentBlake3 };

struct ReadDiagnosticWork {
  std::uint64_t wall_ns = 0;
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};

class ReadDiagnostics;

// One operation's record; ending it unfinished records a failure.
class ReadDiagnosticSpan {
 public:
  ReadDiagnosticSpan(ReadDiagnosticSpan&& o) noexcept
      : table_(std::move(o.table_)), slot_(o.slot_), finished_(o.finished_) {}
  ReadDiagnosticSpan& operator=(ReadDiagnosticSpan&&) = delete;
  ReadDiagnosticSpan(const ReadDiagnosticSpan&) = delete;
  ~ReadDiagnosticSpan();

  void finish(bool success);
  std::size_t slot() const { return slot_; }

 private:
  friend class ReadDiagnostics;
  ReadDiagnosticSpan(std::shared_ptr<ReadDiagnostics> t, std::size_t slot)
      : table_(std::move(t)), slot_(slot) {}
  std::shared_ptr<ReadDiagnostics> table_;
  std::size_t slot_ = 0;
  bool finished_ = false;
};

// One coarse phase interval; it records when it ends.
class ReadCoarseDiagnosticSpan {
 public:
  ReadCoarseDiagnosticSpan(ReadCoarseDiagnosticSpan&& o) noexcept
      : table_(std::move(o.table_)), phase_(o.phase_), start_ns_(o.start_ns_), bytes_(o.bytes_) {}
  ReadCoarseDiagnosticSpan& operator=(ReadCoarseDiagnosticSpan&&) = delete;
  ReadCoarseDiagnosticSpan(const ReadCoarseDiagnosticSpan&) = delete;
  ~ReadCoarseDiagnosticSpan();

 private:
  friend class ReadDiagnostics;
  ReadCoarseDiagnosticSpan(std::shared_ptr<ReadDiagnostics> t, std::size_t phase,
                           std::uint64_t start, std::uint64_t bytes)
      : table_(std::move(t)), phase_(phase), start_ns_(start), bytes_(bytes) {}
  std::shared_ptr<ReadDiagnostics> table_;
  std::size_t phase_ = 0;
  std::uint64_t start_ns_ = 0;
  std::uint64_t bytes_ = 0;
};

// One object verification record; ending it unfinished records a failure.
class ReadObjectDiagnosticSpan {
 public:
  ReadObjectDiagnosticSpan(ReadObjectDiagnosticSpan&& o) noexcept
      : table_(std::move(o.table_)), slot_(o.slot_), finished_(o.finished_) {}
  ReadObjectDiagnosticSpan& operator=(ReadObjectDiagnosticSpan&&) = delete;
  ReadObjectDiagnosticSpan(const ReadObjectDiagnosticSpan&) = delete;
  ~ReadObjectDiagnosticSpan();

  void finish(bool success);

 private:
  friend class ReadDiagnostics;
  ReadObjectDiagnosticSpan(std::shared_ptr<ReadDiagnostics> t, std::size_t slot)
      : table_(std::move(t)), slot_(slot) {}
  std::shared_ptr<ReadDiagnostics> table_;
  std::size_t slot_ = 0;
  bool finished_ = false;
};

// Up to 64 measurement intervals in recording order.
struct IntervalList {
  std::array<std::pair<std::uint64_t, std::uint64_t>, kIntervals> items{};
  std::size_t count = 0;
  std::uint64_t dropped = 0;
  bool unordered = false;

  void record(std::uint64_t t0, std::uint64_t t1);
};

// Stamps of one open operation record; holds no reference, so it is used
// only while that record's span is open.
class ReadDiagnosticToken {
 public:
  ReadDiagnosticToken(ReadDiagnostics* table, std::size_t slot) : table_(table), slot_(slot) {}
  // A clock reading (0, counted, on failure).
  std::uint64_t now() const;
  // The first stamp wins.
  void first_data() const;
  void body_end(std::uint64_t ns) const;
  void eof(std::uint64_t ns) const;
  // One consumer wait that began at `start`.
  void consumer(std::uint64_t start) const;
  void root_segment_overlap(const IntervalList& producer, const IntervalList& consumer) const;

 private:
  ReadDiagnostics* table_;
  std::size_t slot_;
};

// The consumer side of one peer object read; publishes its buckets when it
// ends (replacing earlier ones) and adds its dropped intervals.
class ReadDiagnosticConsumer {
 public:
  ReadDiagnosticConsumer(std::shared_ptr<ReadDiagnostics> table, std::size_t slot)
      : table_(std::move(table)), slot_(slot) {}
  ReadDiagnosticConsumer(const ReadDiagnosticConsumer&) = delete;
  ~ReadDiagnosticConsumer();

  template <typename F>
  auto measure(ConsumerWork kind, std::uint64_t bytes, F&& work) {
    const std::uint64_t t0 = read_now();
    struct Done {
      ReadDiagnosticConsumer* self;
      ConsumerWork kind;
      std::uint64_t bytes, t0;
      ~Done() { self->account(kind, bytes, t0, self->read_now()); }
    } done{this, kind, bytes, t0};
    return work();
  }
  const IntervalList& intervals() const { return intervals_; }

 private:
  std::uint64_t read_now() const;
  void account(ConsumerWork kind, std::uint64_t bytes, std::uint64_t t0, std::uint64_t t1);
  std::shared_ptr<ReadDiagnostics> table_;
  std::size_t slot_;
  std::array<ReadDiagnosticWork, 4> buckets_{};
  IntervalList intervals_;
};

// The producer side: one root work bucket; records every interval.
class ReadDiagnosticProducer {
 public:
  ReadDiagnosticProducer(std::shared_ptr<ReadDiagnostics> table, std::size_t slot)
      : table_(std::move(table)), slot_(slot) {}
  ReadDiagnosticProducer(const ReadDiagnosticProducer&) = delete;
  ~ReadDiagnosticProducer();

  template <typename F>
  auto measure(std::uint64_t bytes, F&& work) {
    const std::uint64_t t0 = read_now();
    struct Done {
      ReadDiagnosticProducer* self;
      std::uint64_t bytes, t0;
      ~Done() { self->account(bytes, t0, self->read_now()); }
    } done{this, bytes, t0};
    return work();
  }
  const IntervalList& intervals() const { return intervals_; }

 private:
  std::uint64_t read_now() const;
  void account(std::uint64_t bytes, std::uint64_t t0, std::uint64_t t1);
  std::shared_ptr<ReadDiagnostics> table_;
  std::size_t slot_;
  ReadDiagnosticWork bucket_{};
  IntervalList intervals_;
};

struct ReadDiagnosticConsumerWork {
  ReadDiagnosticWork sink_write, range_extract, root_blake3, segment_blake3;
};

struct ReadDiagnosticRecord {
  std::uint64_t id = 0;
  std::string_view stage;
  std::uint64_t start_ns = 0, end_ns = 0;
  bool success = false, completed = false;
  std::uint64_t first_data_ns = 0, body_end_ns = 0, eof_ns = 0;
  std::uint64_t consumer_ns = 0, consumer_before_body_ns = 0, consumer_calls = 0;
  ReadDiagnosticConsumerWork consumer_work;
  ReadDiagnosticWork producer_root_work;
  std::optional<std::uint64_t> root_segment_overlap_ns;
  std::uint64_t root_segment_overlap_pairs = 0;
  std::uint64_t interval_overflow = 0;
};

struct ReadCoarseDiagnosticRecord {
  std::string_view phase;
  std::uint64_t first_start_ns = 0, last_end_ns = 0, wall_ns = 0, calls = 0, bytes = 0;
};

struct ReadObjectDiagnosticRecord {
  std::uint64_t id = 0, tag = 0;
  std::string_view stage;
  std::uint64_t start_ns = 0, end_ns = 0;
  bool completed = false, success = false;
};

struct ReadDiagnosticsSnapshot {
  std::optional<std::uint64_t> sampled_monotonic_ns;
  std::optional<std::uint64_t> process_cpu_ns;
  std::uint64_t overflow = 0, clock_failures = 0, object_overflow = 0;
  std::vector<ReadDiagnosticRecord> records;
  std::vector<ReadCoarseDiagnosticRecord> coarse_phases;
  std::vector<ReadObjectDiagnosticRecord> object_records;

  // The JSON document; every object's keys in ascending byte order.
  std::string to_json() const;
};

class ReadDiagnostics : public std::enable_shared_from_this<ReadDiagnostics> {
 public:
  static std::shared_ptr<ReadDiagnostics> create(
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  ~ReadDiagnostics();

  [[nodiscard]] std::optional<ReadDiagnosticSpan> begin(std::uint8_t stage);
  [[nodiscard]] std::optional<ReadCoarseDiagnosticSpan> begin_coarse(std::string_view phase,
                                                                     std::uint64_t bytes);
  [[nodiscard]] std::optional<ReadObjectDiagnosticSpan> begin_object(
      std::uint8_t kind, std::span<const std::uint8_t> identity);

  ReadDiagnosticToken token(std::size_t slot) { return {this, slot}; }

  ReadDiagnosticsSnapshot snapshot() const;

  // A monotonic reading; 0 and one clock failure counted when it fails.
  std::uint64_t now_ns();

  struct State;

 private:
  friend class ReadDiagnosticSpan;
  friend class ReadCoarseDiagnosticSpan;
  friend class ReadObjectDiagnosticSpan;
  friend class ReadDiagnosticToken;
  friend class ReadDiagnosticConsumer;
  friend class ReadDiagnosticProducer;
  explicit ReadDiagnostics(std::shared_ptr<const qel::clock::Clock> clock);

  void close_record(std::size_t slot, bool success);
  void close_object(std::size_t slot, bool success);
  void close_coarse(std::size_t phase, std::uint64_t start, std::uint64_t bytes);

  std::shared_ptr<const qel::clock::Clock> clock_;
  std::unique_ptr<State> state_;
};

}  // namespace qel::node::metrics
