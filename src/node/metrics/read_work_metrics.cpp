/*
 * Registers the node's read, write and cache metrics with a Registry and gives callers short
 * methods that update them. The build functions create one group each, ReadWorkMetrics::build
 * gathers the groups behind shared pointers, and the update methods then find a series by its
 * label value. Most updates check the label against a fixed list and drop unknown names, while a
 * few pass it straight to the family. Scope objects such as ScanWork and ReadAuthorizationScope
 * report from their destructors, so failed work is counted too. Span requests go on to a
 * ReadDiagnostics table if one was attached, and otherwise return nothing.
 */
#include "src/node/metrics/read_work_metrics.h"

#include <time.h>

#include <limits>
#include <string>
#include <vector>

#include "src/node/metrics/read_diagnostics.h"

namespace qel::node::metrics {

namespace {

using qel_metrics::Counter;
using qel_metrics::CounterFamily;
using qel_metrics::Gauge;
using qel_metrics::GaugeFamily;
using qel_metrics::MetricsError;
using qel_metrics::Registry;
using SV = std::string_view;

// The result of each registration step: the built value, or the error that stopped it.
template <typename T>
using R = std::expected<T, MetricsError>;

// Gauges hold signed 64-bit values while callers pass unsigned ones, so this is the largest value
// that can be stored unchanged.
constexpr std::uint64_t kGaugeMax =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Sets the gauge when the value fits a signed 64-bit integer.
void set_fit(const Gauge& g, std::uint64_t v) {
  // A larger value is skipped and the gauge keeps its last reading. Casting it would turn 2^63
  // into a large negative number.
  if (v <= kGaugeMax) g.set(static_cast<std::int64_t>(v));
}

// A negative duration becomes 0. Cast to unsigned, -5 ns would add almost 2^64 to a counter that
// can't be lowered again.
std::uint64_t sat_ns(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// Label value sets.
constexpr SV kNativeWrite[] = {"live_bytes",
                               "live_peak_bytes",
                               "live_limit_bytes",
                               "live_leases",
                               "live_waiters",
                               "stopped",
                               "descriptor_bytes",
                               "descriptor_peak_bytes",
                               "descriptors",
                               "descriptor_peak_count",
                               "descriptor_reserved_bytes",
                               "publication_scratch_reserved_bytes",
                               "control_bytes",
                               "control_peak_bytes",
                               "control_reserve_bytes",
                               "upload_inflight",
                               "upload_peak",
                               "upload_limit",
                               "pending_generations",
                               "pressure_descriptor",
                               "pressure_live",
                               "completed_uploads",
                               "failed_uploads",
                               "metadata_limit_bytes",
                               "descriptor_limit_bytes"};
// Callers of catalog_commit_resources pass these names as text. A name that is not known to the
// family is dropped without an error, so a renamed entry must be changed at the callers as well.
constexpr SV kCatalogCommit[] = {"requests",
                                 "reserved_bytes",
                                 "peak_reserved_bytes",
                                 "actual_peak_bytes",
                                 "control_limit_bytes",
                                 "groups",
                                 "max_group",
                                 "failed",
                                 "exclusive"};
constexpr SV kSidecarItems[] = {"queued", "active", "limit"};
// The position matters here: build_core stores the counter for entry i in checks[i], and
// read_check searches this array to find i again. Both loops run to kReadChecks, so the array
// needs at least that many entries.
constexpr SV kCheckStages[] = {
    "request_validate",  "serve_state",    "catalog_open", "catalog_fence", "descriptor_encode",
    "descriptor_decode", "authorize_full", "local_probe",  "batch_group",   "full_grant"};
// The entry "root_local_scan" is spelled out again in ~ScanWork, which passes it to the family
// without a check. Change both together, or scans would be counted under a label missing from this
// list.
constexpr SV kHashStages[] = {"root_local_scan",      "stream_range_hash",  "peer_range_in_receive",
                              "root_in_receive",      "root_fallback",      "segment_index_bytes",
                              "cache_segment_hash",   "cache_full_hash",    "outboard_body_hash",
                              "outboard_parent_hash", "crc_descriptor_hash"};
// The entry "scan_to_range" is also spelled out in ~ScanWork.
constexpr SV kCopyStages[] = {
    "peer_frame_detach",      "peer_frame_to_block",    "scan_to_range",
    "pinned_range_to_output", "range_to_frame",         "crc_storage_to_range",
    "frame_to_attempt",       "attempt_to_staging",     "staging_to_output",
    "peer_outboard_metadata", "outboard_range_delivery"};
// Used for both the byte and the call family, which crc_read raises together, so bytes divided by
// calls gives a mean input size per stage.
constexpr SV kCrcStages[] = {"storage_segments", "range_send", "range_receive",
                             "trusted_segments_receive"};
// A ReadAuthorizationScope whose stage is not among these records nothing when it ends.
constexpr SV kAuthStages[] = {"total", "cache_maintenance", "meta_rpc"};
constexpr SV kRpcMethods[] = {"get_inode", "get_file_version", "get_chunk_sources",
                              "validate_read_grants", "peer_read_ranges"};
// source_cache_resources repeats these four names as literals, so the two places must agree.
constexpr SV kSourceCache[] = {"entries", "bytes", "peak_bytes", "limit_bytes"};
constexpr SV kFetchEvents[] = {"scheduled", "skip_disabled", "skip_budget", "skip_grant",
                               "skip_busy", "joined",        "cancelled",   "failed"};
constexpr SV kFetchResources[] = {"jobs", "metadata_bytes", "metadata_peak_bytes", "job_limit"};
// Combined with kBufferEvents into 2 x 4 = 8 label pairs, in each of the two buffer counter
// families.
constexpr SV kBufferRoles[] = {"serve", "reply"};
constexpr SV kBufferEvents[] = {"allocate", "reuse", "return", "zero"};
constexpr SV kOutboardEvents[] = {"reserve_total_failed",      "reserve_resident_failed",
                                  "write_without_proof",       "range_fullscan_fallback",
                                  "range_fullscan_unretained", "sidecar_install_dropped",
                                  "sidecar_install_failed"};
constexpr SV kObjectCache[] = {"hit", "miss"};
// peer_serve_resources writes six of these; it leaves control_bytes and control_peak_bytes alone.
constexpr SV kServeResources[] = {"residents",
                                  "flights",
                                  "readers",
                                  "payload_limit_bytes",
                                  "fixed_control_bytes",
                                  "control_bytes",
                                  "control_peak_bytes",
                                  "control_limit_bytes"};
constexpr SV kPeerReadEvents[] = {"stream_pipeline",
                                  "stream_frame",
                                  "stream_block_alloc",
                                  "stream_block_handoff",
                                  "stream_block_write",
                                  "blocking_authorize",
                                  "blocking_produce",
                                  "blocking_combined",
                                  "data_frame",
                                  "body_vec_allocation",
                                  "shared_frame",
                                  "root_fallback",
                                  "stream_verified_group",
                                  "stream_group_corrupt",
                                  "stream_proof_retired",
                                  "suspect_copy_invalid",
                                  "suspect_copy_not_confirmed"};
constexpr SV kCacheResources[] = {"operations",      "flights",         "fill_body_bytes",
                                  "indexed_entries", "retired_entries", "retired_disk_bytes",
                                  "control_bytes"};
constexpr SV kCacheEvents[] = {"hit", "miss", "fill", "fill_failed", "corrupt_or_io", "fallback"};
// Shared by the time and the observation family, which lets peer_cache_stage_ns check a stage once
// for both.
constexpr SV kCacheStages[] = {"prepare", "data_read", "segment_verify", "stream_read_verify",
                               "finalize"};
// Shared by four families: wall time, CPU time and a count of observations for each. The "total"
// stage covers the others, so adding up all the stages would count the same time twice.
constexpr SV kFillStages[] = {"lock_wait", "lookup",  "prepare", "receive_verify",
                              "store",     "deliver", "total"};
// The order is the index order of Activities::stages, so whoever picks a stage by number depends
// on it. Inserting a name in the middle would move the later stages to other labels.
constexpr SV kPipelineNames[] = {"range_rpc", "reply_bytes", "fuse_task", "completion_wait",
                                 "reply_wait"};

// The four registration functions.
R<Counter> counter(Registry& reg, std::string name, std::string help) {
  // The metric is handed back only after the registry has accepted it. A refusal leaves the
  // function with the error, so a caller does not end up updating a counter that is not exported.
  auto c = Counter::create(std::move(name), std::move(help));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, c));
  return c;
}

R<Gauge> gauge(Registry& reg, std::string name, std::string help) {
  auto g = Gauge::create(std::move(name), std::move(help));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, g));
  return g;
}

// Builds a one-label family and asks for the child of each listed value up front, so those series
// exist before their first event.
R<Labelled<CounterFamily>> counter_vec(Registry& reg, std::string name, std::string help,
                                       std::string label, std::span<const SV> initial) {
  auto f = CounterFamily::create(std::move(name), std::move(help), {std::move(label)});
  Labelled<CounterFamily> l{f, initial, {}};
  // Children are added in the order of `initial`, so position i in one belongs to position i in
  // the other.
  for (auto v : initial) l.children.push_back(f.with_labels({v}));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, f));
  return l;
}

R<Labelled<GaugeFamily>> gauge_vec(Registry& reg, std::string name, std::string help,
                                   std::vector<std::string> labels, std::span<const SV> initial) {
  // Only single-label families are looked up by value.
  const bool single = labels.size() == 1;
  // The labels are moved away here, which is why `single` was worked out first: a moved-from
  // vector no longer has a size to rely on.
  auto f = GaugeFamily::create(std::move(name), std::move(help), std::move(labels));
  Labelled<GaugeFamily> l{f, initial, {}};
  if (single) {
    for (auto v : initial) l.children.push_back(f.with_labels({v}));
  } else {
    for (auto v : initial) (void)f.with_labels({v});
  }
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, f));
  return l;
}

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves the value into lhs. The inner scope lets the same temporary name serve many uses in one
// function, and the do-while makes each use a single statement. It works only inside functions
// that return an expected with the same error type.
#define QEL_ASSIGN(lhs, expr)                            \
  do {                                                   \
    auto qel_a_ = (expr);                                \
    if (!qel_a_) return std::unexpected(qel_a_.error()); \
    lhs = std::move(*qel_a_);                            \
  } while (0)

// Builds the write-side group. Each step registers at once, and the first error ends the function,
// so the later metrics are then neither created nor registered.
R<WriteResourceMetrics> build_writes(Registry& reg) {
  WriteResourceMetrics w;
  QEL_ASSIGN(w.native_write,
             gauge_vec(reg, "qel_dfs_native_write_resources",
                       "Native live, upload and unpublished control capacity with lifetime peaks "
                       "and cumulative events; excludes S3, idle pool, allocator and RSS.",
                       {"resource"}, kNativeWrite));
  QEL_ASSIGN(w.writeback_errors,
             counter(reg, "qel_dfs_native_writeback_errors_total",
                     "DFS background errors retained for delivery, including repeated attempts."));
  QEL_ASSIGN(w.catalog_commit,
             gauge_vec(reg, "qel_dfs_catalog_commit_resources",
                       "Catalog control capacity and completed groups; excludes caller-owned "
                       "bodies and the existing oversized-batch path.",
                       {"resource"}, kCatalogCommit));
  QEL_ASSIGN(w.sidecar_items,
             gauge_vec(reg, "qel_dfs_sidecar_install_items",
                       "Bounded optional sidecar items; queued plus active never exceeds limit.",
                       {"state"}, kSidecarItems));
  QEL_ASSIGN(w.sidecar_control_bytes,
             gauge(reg, "qel_dfs_sidecar_install_control_bytes",
                   "Conservative same-ledger capacity charge for sidecar control containers, ID "
                   "buffers and worker path; retained while idle until shutdown."));
  return w;
}

R<ReadCoreMetrics> build_core(Registry& reg) {
  ReadCoreMetrics c;
  {
    // Built by hand rather than with counter_vec, because read_check reaches these counters by
    // index through a fixed array. The family itself is not kept in the struct, only its children
    // are.
    auto f = CounterFamily::create(
        "qel_dfs_read_checks_total",
        "Executed read control operations; fixed-stage counters, not elapsed time.", {"stage"});
    for (std::size_t i = 0; i < kReadChecks; ++i) c.checks[i] = f.with_labels({kCheckStages[i]});
    QEL_METRICS_TRY(qel_metrics::register_collector(reg, f));
  }
  QEL_ASSIGN(
      c.scan_bytes,
      counter(reg, "qel_dfs_read_scan_bytes_total",
              "Logical file bytes read and hashed by complete immutable Chunk verification."));
  QEL_ASSIGN(c.scans, counter(reg, "qel_dfs_read_scans_total",
                              "Immutable Chunk verification scans, including failed scans."));
  QEL_ASSIGN(c.hash_bytes,
             counter_vec(reg, "qel_dfs_read_hash_bytes_total",
                         "Actual BLAKE3 input bytes by fixed read stage, including failed work; "
                         "root, outboard and legacy segment hashes are separate executions.",
                         "stage", kHashStages));
  QEL_ASSIGN(c.copy_bytes,
             counter_vec(reg, "qel_dfs_read_copy_bytes_total",
                         "Explicit DFS read user-space copies by payload or proof-metadata stage, "
                         "including local Bao verification copies; excludes transport codec, TLS "
                         "and kernel copies.",
                         "stage", kCopyStages));
  QEL_ASSIGN(c.crc_bytes,
             counter_vec(reg, "qel_dfs_crc32c_read_bytes_total",
                         "Actual CRC32C read input bytes, including failed work; descriptor "
                         "hashes are separate.",
                         "stage", kCrcStages));
  // Has the same stage list as the byte family above, as crc_read updates the two with one label.
  QEL_ASSIGN(c.crc_calls,
             counter_vec(reg, "qel_dfs_crc32c_read_calls_total",
                         "Actual CRC32C read checksum invocations, including failed work.", "stage",
                         kCrcStages));
  QEL_ASSIGN(c.authorization_ns,
             counter_vec(reg, "qel_dfs_read_authorization_nanoseconds_total",
                         "Complete authorization scope wall time; scopes can nest and overlap.",
                         "stage", kAuthStages));
  QEL_ASSIGN(c.authorization_calls,
             counter_vec(reg, "qel_dfs_read_authorization_calls_total",
                         "Authorization scope calls, including cache hits and failures.", "stage",
                         kAuthStages));
  QEL_ASSIGN(c.rpc_calls,
             counter_vec(reg, "qel_dfs_read_rpc_calls_total",
                         "Client read RPC invocations, including failures; not server success "
                         "counts.",
                         "method", kRpcMethods));
  QEL_ASSIGN(c.source_cache,
             gauge_vec(reg, "qel_dfs_source_cache_resources",
                       "Retained source metadata estimates; excludes caller-owned replies, "
                       "payload and other authorization caches.",
                       {"resource"}, kSourceCache));
  QEL_ASSIGN(c.fetch_events, counter_vec(reg, "qel_dfs_fetch_events_total",
                                         "Bounded native object fetch scheduling outcomes.",
                                         "event", kFetchEvents));
  QEL_ASSIGN(c.fetch_resources,
             gauge_vec(reg, "qel_dfs_fetch_resources",
                       "Fetch tasks and actual metadata charges in the existing proof ledger; no "
                       "body quota.",
                       {"resource"}, kFetchResources));
  return c;
}

R<ReadBufferMetrics> build_buffers(Registry& reg) {
  // These families have two labels, which the one-label helper for counters can't build, so they
  // are created, filled and registered step by step.
  ReadBufferMetrics b;
  b.events = CounterFamily::create(
      "qel_dfs_read_buffer_events_total",
      "Read buffer allocation/reuse/return events; zero counts explicit initialization.",
      {"role", "event"});
  b.bytes = CounterFamily::create("qel_dfs_read_buffer_bytes_total",
                                  "Actual capacity allocated/reused/returned or explicit bytes "
                                  "zeroed.",
                                  {"role", "event"});
  // Asks for every role and event pair before registration, so a pair that never occurs is still
  // present instead of missing.
  for (auto role : kBufferRoles) {
    for (auto event : kBufferEvents) {
      (void)b.events.with_labels({role, event});
      (void)b.bytes.with_labels({role, event});
    }
  }
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, b.events));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, b.bytes));
  QEL_ASSIGN(b.idle_bytes,
             gauge_vec(reg, "qel_dfs_read_buffer_idle_bytes",
                       "Idle initialized buffer capacity; native async idle plus active storage "
                       "shares a fixed byte budget.",
                       {"role"}, kBufferRoles));
  // No children are asked for here. The role and state pairs first appear when
  // read_buffer_capacity is called for a role.
  b.capacity_bytes = GaugeFamily::create(
      "qel_dfs_read_buffer_capacity_bytes",
      "Pool-owned storage by role/state; active plus idle equals total; legacy detached Vec "
      "storage excluded.",
      {"role", "state"});
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, b.capacity_bytes));
  return b;
}

R<OutboardMetrics> build_outboard(Registry& reg) {
  OutboardMetrics o;
  QEL_ASSIGN(o.metadata_bytes, gauge(reg, "qel_dfs_outboard_metadata_bytes",
                                     "All live Node outboard ledger charges, including resident "
                                     "and working metadata; not RSS."));
  QEL_ASSIGN(o.resident_bytes, gauge(reg, "qel_dfs_outboard_resident_bytes",
                                     "Resident subset of the same Node outboard ledger, retained "
                                     "until the last allocation owner releases."));
  QEL_ASSIGN(o.metadata_limit_bytes,
             gauge(reg, "qel_dfs_outboard_metadata_limit_bytes",
                   "Shared Node outboard ledger limit; resident is a subset, not another pool."));
  QEL_ASSIGN(o.resident_limit_bytes,
             gauge(reg, "qel_dfs_outboard_resident_limit_bytes",
                   "Resident admission sublimit within the shared Node outboard ledger."));
  QEL_ASSIGN(o.events, counter_vec(reg, "qel_dfs_outboard_events_total",
                                   "Bounded outboard admission failures and actual native "
                                   "write/range fallback events.",
                                   "event", kOutboardEvents));
  return o;
}

// Builds the group for serving peers. The payload gauges show the current and peak charge, while
// the reserved and released counters only grow.
R<PeerServeMetrics> build_peer_serve(Registry& reg) {
  PeerServeMetrics p;
  QEL_ASSIGN(p.payload_bytes,
             gauge(reg, "qel_dfs_peer_read_payload_bytes",
                   "Charged Peer read payload capacity, including resident and still-pinned "
                   "objects."));
  QEL_ASSIGN(p.payload_peak_bytes,
             gauge(reg, "qel_dfs_peer_read_payload_peak_bytes",
                   "Peak charged capacity in the shared Peer read payload budget."));
  QEL_ASSIGN(p.payload_reserved_bytes,
             counter(reg, "qel_dfs_peer_read_payload_reserved_bytes_total",
                     "Peer read payload capacity admitted by the shared budget."));
  QEL_ASSIGN(p.payload_released_bytes,
             counter(reg, "qel_dfs_peer_read_payload_released_bytes_total",
                     "Peer read payload capacity released after its final owner drops."));
  QEL_ASSIGN(p.object_cache,
             counter_vec(reg, "qel_dfs_peer_read_object_cache_total",
                         "Verified-object LRU lookups; never a source of read authority.", "result",
                         kObjectCache));
  QEL_ASSIGN(p.resources,
             gauge_vec(reg, "qel_dfs_peer_serve_resources",
                       "Bounded serve control owners and configured body limit; control "
                       "allocations are not body or proof capacity.",
                       {"resource"}, kServeResources));
  QEL_ASSIGN(p.events,
             counter_vec(reg, "qel_dfs_peer_read_events_total",
                         "Peer read task submissions and body-frame events; not elapsed time or "
                         "completion counts.",
                         "event", kPeerReadEvents));
  return p;
}

R<Activities> build_activities(Registry& reg) {
  auto fam = [](std::string name, std::string help) {
    return std::make_pair(std::move(name), std::move(help));
  };
  // Names and help texts in the order in which the iterator below takes them. The pairing is by
  // position alone: swapping two entries would give, for example, the peak family the name of the
  // byte gauge.
  const auto names = {
      fam("qel_dfs_read_pipeline_active",
          "Currently owned scopes, by stage; source_io is file calls, not device queue depth."),
      fam("qel_dfs_read_pipeline_peak", "Process-lifetime peak simultaneously owned scopes."),
      fam("qel_dfs_read_pipeline_bytes",
          "Currently owned reply buffer capacity; excludes idle pools, allocator and transport."),
      fam("qel_dfs_read_pipeline_peak_bytes", "Process-lifetime peak accounted byte capacity."),
      fam("qel_dfs_read_pipeline_calls_total", "Scope starts including failures and retries."),
      fam("qel_dfs_read_pipeline_nanoseconds_total",
          "Sum of scope wall durations; overlaps are not additive E2E time."),
  };
  auto it = names.begin();
  auto active = GaugeFamily::create(it->first, it->second, {"stage"});
  ++it;
  // The peaks are counters although they describe a level. raise_peak adds only the rise over the
  // old peak, so the counter's total equals the highest level reached.
  auto peak = CounterFamily::create(it->first, it->second, {"stage"});
  ++it;
  auto bytes = GaugeFamily::create(it->first, it->second, {"stage"});
  ++it;
  auto peak_bytes = CounterFamily::create(it->first, it->second, {"stage"});
  ++it;
  auto calls = CounterFamily::create(it->first, it->second, {"stage"});
  ++it;
  auto nanos = CounterFamily::create(it->first, it->second, {"stage"});
  Activities a;
  for (std::size_t i = 0; i < kPipelineStages; ++i) {
    // One shared block per stage holds its six children together with the atomics behind the
    // peaks. Code that shares the block therefore works on the same ownership counts.
    auto s = std::make_shared<PipelineCounters>();
    const SV n = kPipelineNames[i];
    s->active = active.with_labels({n});
    s->peak = peak.with_labels({n});
    s->bytes = bytes.with_labels({n});
    s->peak_bytes = peak_bytes.with_labels({n});
    s->calls = calls.with_labels({n});
    s->nanoseconds = nanos.with_labels({n});
    a.stages[i] = std::move(s);
  }
  // Registration comes last, when the children of all stages have been created.
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, active));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, peak));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, bytes));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, peak_bytes));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, calls));
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, nanos));
  return a;
}

// Raises `peak` to `now` and adds the rise to the peak counter.
void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t now, const Counter& counter) {
  // Relaxed order is enough, because the peak is a number on its own and no other data is
  // published through it.
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  // Ends without a change once the stored peak is at least `now`, whether it was so from the start
  // or another thread raised it meanwhile.
  while (now > seen) {
    // A failed exchange, which the weak form may also report for no reason, reloads `seen` with
    // the current peak, so the loop compares again with fresh data.
    if (peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
      // Only the thread that won the exchange adds, and only its own step. With a peak of 3 and
      // threads arriving with 4 and 5, the counter gains 1 and then 1, or 2 and then nothing;
      // either way it ends at 5.
      counter.inc(now - seen);
      return;
    }
  }
}

// Clamps where set_fit skips: a skipped delta would leave the gauge unmoved by a real change. The
// clamped value can also be negated without overflow, which release_bytes needs.
std::int64_t as_gauge_delta(std::uint64_t n) {
  return n <= kGaugeMax ? static_cast<std::int64_t>(n) : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

void PipelineCounters::begin_scope() {
  // fetch_add returns the count before the addition, so 1 is added to include this scope. Taking
  // the level from this one atomic step gives each of two simultaneous starts its own level, so
  // the higher one is not missed.
  const std::uint64_t now = owned.fetch_add(1, std::memory_order_relaxed) + 1;
  raise_peak(peak_owned, now, peak);
  active.add(1);
  calls.inc();
}

// Call it once for each begin_scope. The peak is left as it is, and a negative wall time adds 0
// nanoseconds while the scope still closes.
void PipelineCounters::end_scope(std::chrono::nanoseconds wall) {
  owned.fetch_sub(1, std::memory_order_relaxed);
  active.add(-1);
  nanoseconds.inc(sat_ns(wall));
}

void PipelineCounters::add_bytes(std::uint64_t n) {
  // As in begin_scope, the new level includes this addition: with 100 bytes owned, adding 50
  // offers 150 as a possible peak.
  const std::uint64_t now = bytes_owned.fetch_add(n, std::memory_order_relaxed) + n;
  raise_peak(peak_bytes_owned, now, peak_bytes);
  bytes.add(as_gauge_delta(n));
}

// Pass the same amounts that were given to add_bytes. Both sides clamp in the same way, so even an
// oversized amount is cancelled exactly when it is released in one piece.
void PipelineCounters::release_bytes(std::uint64_t n) {
  bytes_owned.fetch_sub(n, std::memory_order_relaxed);
  bytes.add(-as_gauge_delta(n));
}

// Builds and registers the cache group alone; ReadWorkMetrics::build calls it as one of its steps.
// Calling it again on the same registry would try to register the same names a second time.
R<PeerDiskCacheMetrics> PeerDiskCacheMetrics::register_in(Registry& reg) {
  PeerDiskCacheMetrics p;
  QEL_ASSIGN(p.metadata_bytes,
             gauge(reg, "qel_dfs_peer_disk_cache_metadata_bytes",
                   "Resident cache proof and identity charges; the shared Node ledger also covers "
                   "in-flight outboards and proof work. Excludes payload and directory "
                   "bookkeeping."));
  QEL_ASSIGN(p.metadata_peak_bytes,
             gauge(reg, "qel_dfs_peer_disk_cache_metadata_peak_bytes",
                   "Peak resident cache proof and identity charges within the shared Node "
                   "outboard budget."));
  QEL_ASSIGN(p.resources,
             gauge_vec(reg, "qel_dfs_peer_disk_cache_resources",
                       "Bounded native Peer cache resources; body_bytes is logical admission, "
                       "control_bytes is charged metadata, neither is RSS.",
                       {"resource"}, kCacheResources));
  QEL_ASSIGN(p.events, counter_vec(reg, "qel_dfs_peer_disk_cache_events_total",
                                   "Disposable native Peer disk cache outcomes; no authority or "
                                   "durability.",
                                   "result", kCacheEvents));
  QEL_ASSIGN(p.data_read_calls,
             counter(reg, "qel_dfs_peer_disk_cache_data_read_calls_total",
                     "Actual cache body-region read attempts, including failed or interrupted "
                     "attempts; excludes header and trailing EOF probes."));
  QEL_ASSIGN(p.stage_ns, counter_vec(reg, "qel_dfs_peer_disk_cache_stage_nanoseconds_total",
                                     "Aggregated cache read-range wall time by fixed stage; not "
                                     "exclusive Node CPU or full FUSE latency.",
                                     "stage", kCacheStages));
  // Raised by one each time stage time is added, so time divided by observations gives the mean
  // for a stage.
  QEL_ASSIGN(p.stage_observations,
             counter_vec(reg, "qel_dfs_peer_disk_cache_stage_observations_total",
                         "Cache stage aggregates observed once per cache operation, including "
                         "failed work.",
                         "stage", kCacheStages));
  QEL_ASSIGN(p.fill_stage_ns,
             counter_vec(reg, "qel_dfs_peer_disk_cache_fill_stage_nanoseconds_total",
                         "Whole-object fill wall time by fixed stage, including failures; total is "
                         "a parent, not an extra exclusive stage.",
                         "stage", kFillStages));
  QEL_ASSIGN(p.fill_stage_cpu_ns,
             counter_vec(reg, "qel_dfs_peer_disk_cache_fill_stage_thread_cpu_nanoseconds_total",
                         "Calling-thread CPU for synchronous fill scopes; excludes transport "
                         "workers and remote CPU, never pure network wait.",
                         "stage", kFillStages));
  QEL_ASSIGN(p.fill_stage_observations,
             counter_vec(reg, "qel_dfs_peer_disk_cache_fill_stage_observations_total",
                         "Fill stage observations, including failed work; prepare can contain "
                         "multiple disjoint scopes per fill.",
                         "stage", kFillStages));
  // CPU time has its own observation count because a sample is not always valid. Dividing CPU time
  // by the wall-time count would make the mean too low.
  QEL_ASSIGN(p.fill_stage_cpu_observations,
             counter_vec(reg, "qel_dfs_peer_disk_cache_fill_stage_thread_cpu_observations_total",
                         "Fill observations with a valid same-thread CPU sample; missing CPU is "
                         "not an observed zero.",
                         "stage", kFillStages));
  QEL_ASSIGN(p.fill_bytes, gauge(reg, "qel_dfs_peer_disk_cache_fill_bytes",
                                 "Temporary complete-object fill bytes, held until the body is "
                                 "dropped; no resident payload cache."));
  QEL_ASSIGN(p.fill_peak_bytes, gauge(reg, "qel_dfs_peer_disk_cache_fill_peak_bytes",
                                      "Peak temporary complete-object fill bytes, serialized by "
                                      "the cache operation guard."));
  QEL_ASSIGN(p.private_peak_bytes,
             gauge(reg, "qel_dfs_peer_disk_cache_private_peak_bytes",
                   "Peak complete-object fill plus private output for one native read; not Node "
                   "RSS."));
  QEL_ASSIGN(p.stream_reserved_bytes,
             gauge(reg, "qel_dfs_peer_disk_cache_stream_reserved_bytes",
                   "Conservative same-budget 4MiB streaming fill reservation held until producer "
                   "and frames drain; not allocated RAM or admission."));
  QEL_ASSIGN(p.stream_reserved_peak_bytes,
             gauge(reg, "qel_dfs_peer_disk_cache_stream_reserved_peak_bytes",
                   "Peak conservative streaming fill reservation; mutually exclusive with legacy "
                   "full-body fill for one cache operation."));
  QEL_ASSIGN(p.stream_private_peak_bytes,
             gauge(reg, "qel_dfs_peer_disk_cache_stream_private_peak_bytes",
                   "Peak conservative streaming fill reservation plus private output; not Node "
                   "RSS."));
  QEL_ASSIGN(p.stream_frame_bytes,
             gauge(reg, "qel_dfs_peer_disk_cache_stream_frame_bytes",
                   "Owned reusable payload block capacity through free pool, producer, queue and "
                   "consumer; excludes bounded control fields and transport buffers."));
  QEL_ASSIGN(p.stream_frame_peak_bytes,
             gauge(reg, "qel_dfs_peer_disk_cache_stream_frame_peak_bytes",
                   "Peak owned streaming payload backing capacity; not reservation or total "
                   "transport RAM."));
  return p;
}

// Runs the seven build steps in turn and stops at the first error. The result object is filled
// only after all have succeeded, so a caller gets either a complete set or an error. Collectors
// registered before a failing step are not removed here.
R<ReadWorkMetrics> ReadWorkMetrics::build(Registry& reg) {
  ReadWorkMetrics m;
  auto writes = build_writes(reg);
  if (!writes) return std::unexpected(writes.error());
  auto core = build_core(reg);
  if (!core) return std::unexpected(core.error());
  auto buffers = build_buffers(reg);
  if (!buffers) return std::unexpected(buffers.error());
  auto outboard = build_outboard(reg);
  if (!outboard) return std::unexpected(outboard.error());
  auto serve = build_peer_serve(reg);
  if (!serve) return std::unexpected(serve.error());
  auto cache = PeerDiskCacheMetrics::register_in(reg);
  if (!cache) return std::unexpected(cache.error());
  auto activities = build_activities(reg);
  if (!activities) return std::unexpected(activities.error());
  // Each group goes behind a shared pointer, so copies of ReadWorkMetrics, such as the one an
  // authorization scope keeps, update the same metrics and are cheap to make.
  m.writes_ = std::make_shared<WriteResourceMetrics>(std::move(*writes));
  m.core_ = std::make_shared<ReadCoreMetrics>(std::move(*core));
  m.buffers_ = std::make_shared<ReadBufferMetrics>(std::move(*buffers));
  m.outboard_ = std::make_shared<OutboardMetrics>(std::move(*outboard));
  m.peer_serve_ = std::make_shared<PeerServeMetrics>(std::move(*serve));
  m.peer_disk_cache_ = std::make_shared<PeerDiskCacheMetrics>(std::move(*cache));
  m.activities_ = std::make_shared<Activities>(std::move(*activities));
  return m;
}

// The way in for callers that may share a registry. Calling build directly a second time would
// register the same names twice, so the registry is asked for the set it may already hold.
R<ReadWorkMetrics> ReadWorkMetrics::register_in(Registry& registry) {
  return registry.get_or_register<ReadWorkMetrics>();
}

void ReadWorkMetrics::attach_diagnostics(std::shared_ptr<ReadDiagnostics> diagnostics) {
  // The first table stays and later ones are ignored. The pointer belongs to this object, so a
  // copy made before the call still has no table: attach first, then hand out copies. The check
  // and the assignment take no lock, so this belongs in set-up, before other threads use the
  // object.
  if (!diagnostics_) diagnostics_ = std::move(diagnostics);
}

namespace {

// Adds to a series only if its label value is known. The stored child is tried first; the family
// lookup is the slower way for a known value without one. An unknown value is dropped, which keeps
// a stray string from creating a new series.
template <typename Family>
void inc_known(const Labelled<Family>& f, SV v, std::uint64_t n = 1) {
  if (auto* c = f.child(v)) {
    c->inc(n);
  } else if (f.known(v)) {
    f.family.with_labels({v}).inc(n);
  }
}

// The gauge version of inc_known, with the same order of lookup. The value can be dropped for two
// reasons: the name is unknown, or the number does not fit a signed 64-bit gauge.
template <typename Family>
void set_known(const Labelled<Family>& f, SV v, std::uint64_t value) {
  if (auto* c = f.child(v)) {
    set_fit(*c, value);
  } else if (f.known(v)) {
    set_fit(f.family.with_labels({v}), value);
  }
}

}  // namespace

void ReadWorkMetrics::fetch_event(SV event) const { inc_known(core_->fetch_events, event); }

// The four gauges are stored one after another, not as a unit, so a reader in between can see new
// jobs beside old byte counts.
void ReadWorkMetrics::fetch_resources(std::uint64_t jobs, std::uint64_t metadata_bytes,
                                      std::uint64_t metadata_peak_bytes,
                                      std::uint64_t job_limit) const {
  const auto& f = core_->fetch_resources;
  set_known(f, "jobs", jobs);
  set_known(f, "metadata_bytes", metadata_bytes);
  set_known(f, "metadata_peak_bytes", metadata_peak_bytes);
  set_known(f, "job_limit", job_limit);
}

// One call adds one event. A name outside kOutboardEvents changes nothing and the caller is not
// told.
void ReadWorkMetrics::outboard_event(SV event) const { inc_known(outboard_->events, event); }
void ReadWorkMetrics::peer_read_event(SV event) const { inc_known(peer_serve_->events, event); }
void ReadWorkMetrics::peer_object_cache(SV result) const {
  inc_known(peer_serve_->object_cache, result);
}
void ReadWorkMetrics::peer_disk_cache_event(SV result) const {
  inc_known(peer_disk_cache_->events, result);
}
// Adds the number of input bytes, not of calls: hashing 4096 bytes under a known stage raises its
// counter by 4096.
void ReadWorkMetrics::hash(SV stage, std::uint64_t bytes) const {
  inc_known(core_->hash_bytes, stage, bytes);
}
namespace {
// Unlike inc_known, this has no check for unknown values: a label outside the list goes to the
// family as it is. Callers must therefore pass names from a fixed set, never text that varies from
// one request to the next.
void inc_any(const Labelled<CounterFamily>& f, SV v, std::uint64_t n) {
  if (auto* c = f.child(v)) {
    c->inc(n);
  } else {
    f.family.with_labels({v}).inc(n);
  }
}
}  // namespace

// Goes through inc_any, so a stage missing from kCopyStages is still counted, under its own label.
void ReadWorkMetrics::copy(SV stage, std::uint64_t bytes) const {
  inc_any(core_->copy_bytes, stage, bytes);
}
// Bytes and calls are raised together. A checksum over zero bytes adds nothing to the first but
// still counts as one call in the second.
void ReadWorkMetrics::crc_read(SV stage, std::uint64_t bytes) const {
  inc_any(core_->crc_bytes, stage, bytes);
  inc_any(core_->crc_calls, stage, 1);
}
void ReadWorkMetrics::read_rpc_call(SV method) const { inc_known(core_->rpc_calls, method); }

// Searches the names in order and stops at the first match. The index found is the one build_core
// used when it filled the array. An unknown stage falls out of the loop and counts nothing.
void ReadWorkMetrics::read_check(SV stage) const {
  for (std::size_t i = 0; i < kReadChecks; ++i) {
    if (kCheckStages[i] == stage) {
      core_->checks[i].inc();
      return;
    }
  }
}

void ReadWorkMetrics::peer_cache_stage_ns(SV stage, std::uint64_t ns) const {
  // A time of 0 is taken as no measurement, so it does not raise the observation count and pull
  // the mean down. Calls with 300, 0 and 500 give 800 ns over 2 observations, a mean of 400.
  if (ns == 0 || !peer_disk_cache_->stage_ns.known(stage)) return;
  peer_disk_cache_->stage_ns.family.with_labels({stage}).inc(ns);
  peer_disk_cache_->stage_observations.family.with_labels({stage}).inc();
}

// Records one fill stage, with the CPU part kept apart from the wall part. Calls with 700 ns wall
// and 200 ns valid CPU, then 300 ns wall and no valid CPU, give 1000 ns over 2 wall observations
// and 200 ns over 1 CPU observation. Unlike peer_cache_stage_ns, a wall time of 0 still counts as
// an observation.
void ReadWorkMetrics::peer_cache_fill_stage(SV stage, std::uint64_t wall_ns, bool cpu_valid,
                                            std::uint64_t cpu_ns) const {
  const auto& p = *peer_disk_cache_;
  // One check is enough for all four families, because they were built from the same stage list.
  if (!p.fill_stage_ns.known(stage)) return;
  p.fill_stage_ns.family.with_labels({stage}).inc(wall_ns);
  p.fill_stage_observations.family.with_labels({stage}).inc();
  // Without a valid sample neither CPU family is touched, since adding an observation of 0 would
  // look like a stage that used no CPU.
  if (cpu_valid) {
    p.fill_stage_cpu_ns.family.with_labels({stage}).inc(cpu_ns);
    p.fill_stage_cpu_observations.family.with_labels({stage}).inc();
  }
}

void ReadWorkMetrics::peer_cache_resources(std::span<const NamedValue> values) const {
  // Only the names in the list are written, and the other gauges keep their last values. If a name
  // comes twice, the later value stands, provided that it fits the gauge.
  for (const auto& [name, v] : values) set_known(peer_disk_cache_->resources, name, v);
}

// Works like peer_cache_resources: a partial list is allowed, and names outside kCatalogCommit are
// ignored.
void ReadWorkMetrics::catalog_commit_resources(std::span<const NamedValue> values) const {
  for (const auto& [name, v] : values) set_known(writes_->catalog_commit, name, v);
}

void ReadWorkMetrics::source_cache_resources(std::uint64_t entries, std::uint64_t bytes,
                                             std::uint64_t peak_bytes,
                                             std::uint64_t limit_bytes) const {
  const auto& f = core_->source_cache;
  set_known(f, "entries", entries);
  set_known(f, "bytes", bytes);
  set_known(f, "peak_bytes", peak_bytes);
  set_known(f, "limit_bytes", limit_bytes);
}

void ReadWorkMetrics::peer_serve_resources(std::uint64_t residents, std::uint64_t flights,
                                           std::uint64_t readers, std::uint64_t payload_limit_bytes,
                                           std::uint64_t fixed_control_bytes) const {
  const auto& f = peer_serve_->resources;
  set_known(f, "residents", residents);
  set_known(f, "flights", flights);
  set_known(f, "readers", readers);
  set_known(f, "payload_limit_bytes", payload_limit_bytes);
  set_known(f, "fixed_control_bytes", fixed_control_bytes);
  // The one value here that does not come from the caller. It is written again with each call, so
  // the gauge has its limit from the first report on.
  set_known(f, "control_limit_bytes", 65536);
}

// Reports one role's pool as five states, of which "active" is derived from the others. The role
// is not checked against a list here, so callers must keep to the fixed role names.
void ReadWorkMetrics::read_buffer_capacity(SV role, std::uint64_t total, std::uint64_t idle,
                                           std::uint64_t limit, std::uint64_t peak) const {
  const auto& f = buffers_->capacity_bytes;
  set_fit(f.with_labels({role, "total"}), total);
  // With total 100 and idle 30, active is 70. If idle is larger, say 12 against a total of 10, the
  // result is 0, because the unsigned subtraction would wrap to a huge number.
  set_fit(f.with_labels({role, "active"}), idle > total ? 0 : total - idle);
  set_fit(f.with_labels({role, "idle"}), idle);
  set_fit(f.with_labels({role, "limit"}), limit);
  set_fit(f.with_labels({role, "peak"}), peak);
}

// The three item counts are labelled gauges and pass the name check. The control bytes are a plain
// gauge, so only the size check applies to them.
void ReadWorkMetrics::sidecar_install_counts(std::uint64_t queued, std::uint64_t active,
                                             std::uint64_t limit,
                                             std::uint64_t control_bytes) const {
  set_known(writes_->sidecar_items, "queued", queued);
  set_known(writes_->sidecar_items, "active", active);
  set_known(writes_->sidecar_items, "limit", limit);
  set_fit(writes_->sidecar_control_bytes, control_bytes);
}

// Writes only the labels that describe live capacity. The rest of the family, such as the
// descriptor and upload values, keeps what was last stored.
void ReadWorkMetrics::native_write_live(const NativeWriteLive& s) const {
  const auto& f = writes_->native_write;
  set_known(f, "live_bytes", s.live_bytes);
  set_known(f, "live_peak_bytes", s.live_peak_bytes);
  set_known(f, "live_limit_bytes", s.live_limit_bytes);
  set_known(f, "live_leases", s.live_leases);
  set_known(f, "live_waiters", s.live_waiters);
  set_known(f, "stopped", s.stopped ? 1 : 0);
}

// The scope gets its own copy of this object, so it can still report after the ReadWorkMetrics it
// was made from is gone. Keep the returned value in a variable: the time ends when it is
// destroyed.
ReadAuthorizationScope ReadWorkMetrics::authorization_scope(SV stage) const {
  return ReadAuthorizationScope(stage, *this);
}

// Returns nothing if no table is attached or if the table has no free slot, so callers must test
// the result before using it. A span that is dropped without finish(true) is recorded as a
// failure, and its slot stays used.
std::optional<ReadDiagnosticSpan> ReadWorkMetrics::diagnostic(std::uint8_t stage) const {
  if (!diagnostics_) return std::nullopt;
  return diagnostics_->begin(stage);
}

// Returns nothing without a table, and also for a phase name the table does not know. The interval
// lasts until the span is destroyed, so it has to be held for as long as the measured work runs.
std::optional<ReadCoarseDiagnosticSpan> ReadWorkMetrics::coarse_diagnostic(
    SV phase, std::uint64_t bytes) const {
  if (!diagnostics_) return std::nullopt;
  return diagnostics_->begin_coarse(phase, bytes);
}

// Follows the same rule as diagnostic(): no table or a full object table gives nothing, and an
// unfinished span counts as a failed verification.
std::optional<ReadObjectDiagnosticSpan> ReadWorkMetrics::object_diagnostic(
    std::uint8_t kind, std::span<const std::uint8_t> identity) const {
  if (!diagnostics_) return std::nullopt;
  return diagnostics_->begin_object(kind, identity);
}

// Reports in the destructor, so a scan that stops early still counts with the bytes it reached. A
// scan of 4096 bytes that copied 1024 adds 1 scan, 4096 scanned bytes, 4096 hashed bytes and 1024
// copied bytes.
ScanWork::~ScanWork() {
  auto& c = metrics_.core();
  c.scans.inc();
  c.scan_bytes.inc(scanned_);
  // The scanned bytes are added a second time, as hash input: a verification scan hashes what it
  // reads, and the hash family must include that work.
  c.hash_bytes.family.with_labels({"root_local_scan"}).inc(scanned_);
  c.copy_bytes.family.with_labels({"scan_to_range"}).inc(copied_);
}

// The start time is read through the member metrics_, not the parameter, which has been moved from
// by then. This needs metrics_ to be declared before started_ in the class, since members are
// initialised in declaration order.
ReadAuthorizationScope::ReadAuthorizationScope(SV stage, ReadWorkMetrics metrics)
    : stage_(stage), metrics_(std::move(metrics)), started_(metrics_.clock()->steady_now()) {}

// Takes over the original start time, so the recorded duration covers the whole scope and not just
// the part after the move.
ReadAuthorizationScope::ReadAuthorizationScope(ReadAuthorizationScope&& o) noexcept
    : stage_(o.stage_), metrics_(o.metrics_), started_(o.started_), live_(o.live_) {
  // The source must not report when it is destroyed, or one scope would be counted as two calls
  // and its time added twice.
  o.live_ = false;
}

ReadAuthorizationScope::~ReadAuthorizationScope() {
  if (!live_) return;
  const auto& c = metrics_.core();
  if (!c.authorization_ns.known(stage_)) return;
  // If the clock went backwards, this adds 0 nanoseconds, and the call is still counted below.
  c.authorization_ns.family.with_labels({stage_}).inc(
      sat_ns(metrics_.clock()->steady_now() - started_));
  c.authorization_calls.family.with_labels({stage_}).inc();
}

namespace {

// The calling thread's CPU time; CPU time is not a time of day, so it is read
// from the kernel directly.
std::optional<std::uint64_t> thread_cpu_ns() {
  timespec ts{};
  // A failed call or a negative second count gives no value at all, so callers can tell a missing
  // sample from a true CPU time of 0.
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  // Widened to unsigned 64-bit before the multiplication, so it does not overflow where time_t is
  // narrower. 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

// Takes the wall and CPU starting points for one fill stage. The same thread should later call
// elapsed() if the CPU part is wanted.
PeerFillClock PeerFillClock::start(const qel::clock::Clock& clock) {
  PeerFillClock c;
  c.started_ = clock.steady_now();
  const auto cpu = thread_cpu_ns();
  // Kept as a separate flag, because the 0 stored next to it on failure could also be a real
  // reading.
  c.cpu_sampled_ = cpu.has_value();
  c.cpu_start_ns_ = cpu.value_or(0);
  // The CPU clock read above counts only the calling thread, so the reading means something only
  // together with that thread's id.
  c.thread_ = std::this_thread::get_id();
  return c;
}

// Changes nothing in the object, so it can be called again for a later reading from the same
// start. Wall time is always filled in; CPU time stays marked invalid unless all the checks below
// pass.
PeerFillClock::Elapsed PeerFillClock::elapsed(const qel::clock::Clock& clock) const {
  Elapsed e;
  e.wall_ns = sat_ns(clock.steady_now() - started_);
  // On another thread the difference would compare two unrelated CPU clocks, so no CPU value is
  // given there.
  if (cpu_sampled_ && std::this_thread::get_id() == thread_) {
    const auto now = thread_cpu_ns();
    // Guards the unsigned subtraction: a start of 500 and a reading of 800 give 300, while a
    // reading below the start would wrap and is treated as invalid.
    if (now && *now >= cpu_start_ns_) {
      e.cpu_valid = true;
      e.cpu_ns = *now - cpu_start_ns_;
    }
  }
  return e;
}

R<DfsPayloadMetrics> DfsPayloadMetrics::build(Registry& reg) {
  DfsPayloadMetrics m;
  // Label values are matched by position, so each with_labels call must follow this order:
  // transport, direction, operation.
  m.payload_bytes =
      CounterFamily::create("qel_dfs_payload_bytes_total",
                            "Actual DFS file payload bytes transferred; descriptors are excluded.",
                            {"transport", "direction", "operation"});
  // Prepares four series: for each of the two transports, received replica bytes and sent read
  // bytes. The other combinations get no series here.
  for (auto t : {"grpc", "rdma"}) {
    (void)m.payload_bytes.with_labels({t, "recv", "replica"});
    (void)m.payload_bytes.with_labels({t, "send", "read"});
  }
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, m.payload_bytes));
  m.admissions = CounterFamily::create(
      "qel_dfs_peer_admissions_total",
      "Peer replica receive slots: taken at once, taken after queueing, or rejected when the "
      "admission deadline expired.",
      {"operation", "outcome"});
  // One series for each outcome, so a count of no rejections shows as a series at zero and not as
  // a missing one.
  for (auto o : {"immediate", "waited", "rejected"}) (void)m.admissions.with_labels({"replica", o});
  QEL_METRICS_TRY(qel_metrics::register_collector(reg, m.admissions));
  return m;
}

// Passes the three labels on without checking them against a list, so callers must use fixed
// names. A combination not prepared in build goes to the family in the same way.
void DfsPayloadMetrics::record(SV transport, SV direction, SV operation,
                               std::uint64_t bytes) const {
  payload_bytes.with_labels({transport, direction, operation}).inc(bytes);
}

}  // namespace qel::node::metrics
