#pragma once
// The data path's metric handle: one cloneable value that every data-path
// component records into (read checks, hashing, copies, CRC32C, read
// authorisation, read buffers, outboards, native writes, peer serving, the
// peer disk cache and the read pipeline stages), plus the optional
// read-timing table. Cloning shares every family.
//
// Observers never fail and may be called from any thread: a label value
// outside its family's fixed set records nothing, and a gauge value above the
// largest signed 64-bit integer leaves that gauge unchanged.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/metrics/metrics.h"
#include "src/node/metrics/read_diagnostics.h"

namespace qel::node::metrics {

// A labelled family with the label values that exist for it.
template <typename Family>
struct Labelled {
  using Child = decltype(std::declval<const Family&>().with_labels({}));
  Family family;
  std::span<const std::string_view> values;
  // The series of each value, in the order of `values`, resolved once so
  // that recording builds no label strings.
  std::vector<Child> children;
  bool known(std::string_view v) const {
    for (auto x : values) {
      if (x == v) return true;
    }
    return false;
  }
  // The resolved series of `v`; null when `v` is not one of the values.
  const Child* child(std::string_view v) const {
    for (std::size_t i = 0; i < values.size() && i < children.size(); ++i) {
      if (values[i] == v) return &children[i];
    }
    return nullptr;
  }
};

// Read pipeline stages, in the order of their records.
enum class PipelineStage : std::uint8_t {
  RangeRpc = 0,
  ReplyBytes,
  FuseTask,
  CompletionWait,
  ReplyWait,
};
inline constexpr std::size_t kPipelineStages = 5;

// One stage's children of the six pipeline families and its live tallies.
// The peak families are counters whose value is the process-lifetime peak.
struct PipelineCounters {
  qel_metrics::Gauge active;
  qel_metrics::Counter peak;
  qel_metrics::Gauge bytes;
  qel_metrics::Counter peak_bytes;
  qel_metrics::Counter calls;
  qel_metrics::Counter nanoseconds;
  std::atomic<std::uint64_t> owned{0};
  std::atomic<std::uint64_t> peak_owned{0};
  std::atomic<std::uint64_t> bytes_owned{0};
  std::atomic<std::uint64_t> peak_bytes_owned{0};

  // A scope of this stage begins / ends (the read activity guard calls these).
  void begin_scope();
  void end_scope(std::chrono::nanoseconds wall);
  // Bytes a scope takes / gives back while it is owned.
  void add_bytes(std::uint64_t n);
  void release_bytes(std::uint64_t n);
};

struct Activities {
  std::array<std::shared_ptr<PipelineCounters>, kPipelineStages> stages;
  PipelineCounters& stage(PipelineStage s) const { return *stages[static_cast<std::size_t>(s)]; }
};

// Read check stages, in the order of the pre-created array.
enum class ReadCheck : std::uint8_t {
  RequestValidate = 0,
  ServeState,
  CatalogOpen,
  CatalogFence,
  DescriptorEncode,
  DescriptorDecode,
  AuthorizeFull,
  LocalProbe,
  BatchGroup,
  FullGrant,
};
inline constexpr std::size_t kReadChecks = 10;

struct ReadCoreMetrics {
  std::array<qel_metrics::Counter, kReadChecks> checks;  // qel_dfs_read_checks_total
  qel_metrics::Counter scan_bytes;                       // qel_dfs_read_scan_bytes_total
  qel_metrics::Counter scans;                            // qel_dfs_read_scans_total
  Labelled<qel_metrics::CounterFamily> hash_bytes;
  Labelled<qel_metrics::CounterFamily> copy_bytes;
  Labelled<qel_metrics::CounterFamily> crc_bytes;
  Labelled<qel_metrics::CounterFamily> crc_calls;
  Labelled<qel_metrics::CounterFamily> authorization_ns;
  Labelled<qel_metrics::CounterFamily> authorization_calls;
  Labelled<qel_metrics::CounterFamily> rpc_calls;  // qel_dfs_read_rpc_calls_total{method}
  Labelled<qel_metrics::GaugeFamily> source_cache;
  Labelled<qel_metrics::CounterFamily> fetch_events;
  Labelled<qel_metrics::GaugeFamily> fetch_resources;

  qel_metrics::Counter& check(ReadCheck c) { return checks[static_cast<std::size_t>(c)]; }
};

struct ReadBufferMetrics {
  qel_metrics::CounterFamily events;  // {role, event}
  qel_metrics::CounterFamily bytes;   // {role, event}
  Labelled<qel_metrics::GaugeFamily> idle_bytes;
  qel_metrics::GaugeFamily capacity_bytes;  // {role, state}, nothing pre-created
};

struct OutboardMetrics {
  qel_metrics::Gauge metadata_bytes;
  qel_metrics::Gauge resident_bytes;
  qel_metrics::Gauge metadata_limit_bytes;
  qel_metrics::Gauge resident_limit_bytes;
  Labelled<qel_metrics::CounterFamily> events;
};

struct WriteResourceMetrics {
  Labelled<qel_metrics::GaugeFamily> native_write;
  qel_metrics::Counter writeback_errors;
  Labelled<qel_metrics::GaugeFamily> catalog_commit;
  Labelled<qel_metrics::GaugeFamily> sidecar_items;
  qel_metrics::Gauge sidecar_control_bytes;
};

struct PeerServeMetrics {
  qel_metrics::Gauge payload_bytes;
  qel_metrics::Gauge payload_peak_bytes;
  qel_metrics::Counter payload_reserved_bytes;
  qel_metrics::Counter payload_released_bytes;
  Labelled<qel_metrics::CounterFamily> object_cache;
  Labelled<qel_metrics::GaugeFamily> resources;
  Labelled<qel_metrics::CounterFamily> events;
};

struct PeerDiskCacheMetrics {
  qel_metrics::Gauge metadata_bytes;
  qel_metrics::Gauge metadata_peak_bytes;
  Labelled<qel_metrics::GaugeFamily> resources;
  Labelled<qel_metrics::CounterFamily> events;
  qel_metrics::Counter data_read_calls;
  Labelled<qel_metrics::CounterFamily> stage_ns;
  Labelled<qel_metrics::CounterFamily> stage_observations;
  Labelled<qel_metrics::CounterFamily> fill_stage_ns;
  Labelled<qel_metrics::CounterFamily> fill_stage_cpu_ns;
  Labelled<qel_metrics::CounterFamily> fill_stage_observations;
  Labelled<qel_metrics::CounterFamily> fill_stage_cpu_observations;
  qel_metrics::Gauge fill_bytes;
  qel_metrics::Gauge fill_peak_bytes;
  qel_metrics::Gauge private_peak_bytes;
  qel_metrics::Gauge stream_reserved_bytes;
  qel_metrics::Gauge stream_reserved_peak_bytes;
  qel_metrics::Gauge stream_private_peak_bytes;
  qel_metrics::Gauge stream_frame_bytes;
  qel_metrics::Gauge stream_frame_peak_bytes;

  // Builds and registers the nineteen families (in this order).
  static std::expected<PeerDiskCacheMetrics, qel_metrics::MetricsError> register_in(
      qel_metrics::Registry& registry);
};

class ReadAuthorizationScope;

// A live native write resource sample.
struct NativeWriteLive {
  std::uint64_t live_limit_bytes = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t live_peak_bytes = 0;
  std::uint64_t live_leases = 0;
  std::uint64_t live_waiters = 0;
  bool stopped = false;
};

using NamedValue = std::pair<std::string_view, std::uint64_t>;

class ReadWorkMetrics {
 public:
  // The process instance of `registry`: the first call builds and registers
  // every family and keeps a clone (without a read-timing table) in the
  // registry; later calls return a clone of it and register nothing.
  static std::expected<ReadWorkMetrics, qel_metrics::MetricsError> register_in(
      qel_metrics::Registry& registry);
  // Bundle constructor for Registry::get_or_register.
  static std::expected<ReadWorkMetrics, qel_metrics::MetricsError> build(
      qel_metrics::Registry& registry);

  // Attaches the read-timing table unless one is attached already; clones
  // made afterwards carry it.
  void attach_diagnostics(std::shared_ptr<ReadDiagnostics> diagnostics);
  const std::shared_ptr<ReadDiagnostics>& diagnostics() const { return diagnostics_; }

  Activities& activities() const { return *activities_; }
  ReadCoreMetrics& core() const { return *core_; }
  ReadBufferMetrics& buffers() const { return *buffers_; }
  OutboardMetrics& outboard() const { return *outboard_; }
  WriteResourceMetrics& writes() const { return *writes_; }
  PeerServeMetrics& peer_serve() const { return *peer_serve_; }
  PeerDiskCacheMetrics& peer_disk_cache() const { return *peer_disk_cache_; }

  // Observers.
  void fetch_event(std::string_view event) const;
  void fetch_resources(std::uint64_t jobs, std::uint64_t metadata_bytes,
                       std::uint64_t metadata_peak_bytes, std::uint64_t job_limit) const;
  void outboard_event(std::string_view event) const;
  void peer_read_event(std::string_view event) const;
  void peer_object_cache(std::string_view result) const;
  void peer_disk_cache_event(std::string_view result) const;
  void hash(std::string_view stage, std::uint64_t bytes) const;
  void copy(std::string_view stage, std::uint64_t bytes) const;
  void crc_read(std::string_view stage, std::uint64_t bytes) const;
  void peer_cache_stage_ns(std::string_view stage, std::uint64_t ns) const;
  void peer_cache_fill_stage(std::string_view stage, std::uint64_t wall_ns, bool cpu_valid,
                             std::uint64_t cpu_ns) const;
  void peer_cache_resources(std::span<const NamedValue> values) const;
  void catalog_commit_resources(std::span<const NamedValue> values) const;
  void source_cache_resources(std::uint64_t entries, std::uint64_t bytes, std::uint64_t peak_bytes,
                              std::uint64_t limit_bytes) const;
  void peer_serve_resources(std::uint64_t residents, std::uint64_t flights, std::uint64_t readers,
                            std::uint64_t payload_limit_bytes,
                            std::uint64_t fixed_control_bytes) const;
  void read_buffer_capacity(std::string_view role, std::uint64_t total, std::uint64_t idle,
                            std::uint64_t limit, std::uint64_t peak) const;
  void sidecar_install_counts(std::uint64_t queued, std::uint64_t active, std::uint64_t limit,
                              std::uint64_t control_bytes) const;
  void native_write_live(const NativeWriteLive& sample) const;
  // Adds one to the read RPC counter of `method` (one of its five values).
  void read_rpc_call(std::string_view method) const;
  // Adds one to the read check of `stage` (one of its ten values).
  void read_check(std::string_view stage) const;

  // A timing scope of one authorisation stage, starting now.
  [[nodiscard]] ReadAuthorizationScope authorization_scope(std::string_view stage) const;

  // Read-timing spans; none when no table is attached.
  [[nodiscard]] std::optional<ReadDiagnosticSpan> diagnostic(std::uint8_t stage) const;
  [[nodiscard]] std::optional<ReadCoarseDiagnosticSpan> coarse_diagnostic(
      std::string_view phase, std::uint64_t bytes) const;
  [[nodiscard]] std::optional<ReadObjectDiagnosticSpan> object_diagnostic(
      std::uint8_t kind, std::span<const std::uint8_t> identity) const;

  // The clock of the authorisation scopes (the system clock unless a test
  // sets another before cloning).
  void set_clock(std::shared_ptr<const qel::clock::Clock> clock) { clock_ = std::move(clock); }
  const std::shared_ptr<const qel::clock::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<Activities> activities_;
  std::shared_ptr<ReadCoreMetrics> core_;
  std::shared_ptr<ReadBufferMetrics> buffers_;
  std::shared_ptr<OutboardMetrics> outboard_;
  std::shared_ptr<WriteResourceMetrics> writes_;
  std::shared_ptr<PeerServeMetrics> peer_serve_;
  std::shared_ptr<PeerDiskCacheMetrics> peer_disk_cache_;
  std::shared_ptr<ReadDiagnostics> diagnostics_;
  std::shared_ptr<const qel::clock::Clock> clock_ = qel::clock::system_clock();
};

// Counts one complete chunk verification scan when it ends, on any path.
class ScanWork {
 public:
  explicit ScanWork(ReadWorkMetrics metrics) : metrics_(std::move(metrics)) {}
  ~ScanWork();
  ScanWork(const ScanWork&) = delete;
  ScanWork& operator=(const ScanWork&) = delete;

  void scanned(std::uint64_t n) { scanned_ += n; }
  void copied(std::uint64_t n) { copied_ += n; }

 private:
  ReadWorkMetrics metrics_;
  std::uint64_t scanned_ = 0;
  std::uint64_t copied_ = 0;
};

// Adds its elapsed time and one call to its stage when it ends, on any path.
class ReadAuthorizationScope {
 public:
  ReadAuthorizationScope(std::string_view stage, ReadWorkMetrics metrics);
  ~ReadAuthorizationScope();
  ReadAuthorizationScope(ReadAuthorizationScope&& o) noexcept;
  ReadAuthorizationScope& operator=(ReadAuthorizationScope&&) = delete;
  ReadAuthorizationScope(const ReadAuthorizationScope&) = delete;

 private:
  std::string_view stage_;
  ReadWorkMetrics metrics_;
  std::chrono::steady_clock::time_point started_;
  bool live_ = true;
};

// Wall and calling-thread CPU time of one peer cache fill stage.
class PeerFillClock {
 public:
  struct Elapsed {
    std::uint64_t wall_ns = 0;
    bool cpu_valid = false;
    std::uint64_t cpu_ns = 0;
  };
  static PeerFillClock start(const qel::clock::Clock& clock);
  Elapsed elapsed(const qel::clock::Clock& clock) const;

 private:
  bool cpu_sampled_ = false;
  std::uint64_t cpu_start_ns_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::thread::id thread_;
};

// The two payload families of the data-plane server.
struct DfsPayloadMetrics {
  qel_metrics::CounterFamily payload_bytes;  // {transport, direction, operation}
  qel_metrics::CounterFamily admissions;     // {operation, outcome}

  static std::expected<DfsPayloadMetrics, qel_metrics::MetricsError> build(
      qel_metrics::Registry& registry);
  static std::expected<DfsPayloadMetrics, qel_metrics::MetricsError> register_in(
      qel_metrics::Registry& registry) {
    return registry.get_or_register<DfsPayloadMetrics>();
  }
  void record(std::string_view transport, std::string_view direction, std::string_view operation,
              std::uint64_t bytes) const;
};

}  // namespace qel::node::metrics
