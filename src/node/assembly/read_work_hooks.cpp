#include "src/node/assembly/read_work_hooks.h"

#include <chrono>
#include <limits>

namespace qel::node::assembly {

namespace {

namespace activity = qel::node::read::activity;
using qel::node::metrics::ReadWorkMetrics;

class WorkSink final : public activity::ReadWorkSink {
 public:
  explicit WorkSink(ReadWorkMetrics m) : m_(std::move(m)) {}
  void copy(std::string_view stage, std::uint64_t bytes) override { m_.copy(stage, bytes); }
  void read_check(std::string_view stage) override { m_.read_check(stage); }
  void fetch_event(std::string_view label) override { m_.fetch_event(label); }
  void fetch_resources(std::uint64_t jobs, std::uint64_t metadata_bytes,
                       std::uint64_t peak_metadata_bytes, std::uint64_t job_limit) override {
    m_.fetch_resources(jobs, metadata_bytes, peak_metadata_bytes, job_limit);
  }

 private:
  ReadWorkMetrics m_;
};

// The activity tallies live in the engine's records; this only moves the
// exported children by the deltas the guards report. The metrics handle is
// kept so the children outlive every guard. The mount's stages (fuse_task,
// completion_wait) keep their tallies in the metrics' own records instead:
// no stage is counted by both.
class StageChildren final : public activity::StageSink {
 public:
  StageChildren(ReadWorkMetrics m, std::size_t stage) : m_(std::move(m)), stage_(stage) {}
  void active(std::int64_t delta) override { c().active.add(delta); }
  void peak(std::int64_t delta) override {
    if (delta > 0) c().peak.inc(static_cast<std::uint64_t>(delta));
  }
  void bytes(std::int64_t delta) override { c().bytes.add(delta); }
  void peak_bytes(std::int64_t delta) override {
    if (delta > 0) c().peak_bytes.inc(static_cast<std::uint64_t>(delta));
  }
  void calls(std::uint64_t n) override { c().calls.inc(n); }
  void nanoseconds(std::uint64_t n) override { c().nanoseconds.inc(n); }

 private:
  qel::node::metrics::PipelineCounters& c() const { return *m_.activities().stages[stage_]; }
  ReadWorkMetrics m_;
  std::size_t stage_;
};

class BufferSink final : public qel::node::read::buffer::BufferMetricsSink {
 public:
  explicit BufferSink(ReadWorkMetrics m) : m_(std::move(m)) {}
  void event(std::string_view role, std::string_view event, std::uint64_t bytes) override {
    if (!known_role(role)) return;
    m_.buffers().events.with_labels({role, event}).inc();
    m_.buffers().bytes.with_labels({role, event}).inc(bytes);
  }
  void gauges(std::string_view role, std::uint64_t accounted, std::uint64_t idle,
              std::uint64_t limit, std::uint64_t peak) override {
    if (!known_role(role)) return;
    if (idle <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      m_.buffers().idle_bytes.family.with_labels({role}).set(static_cast<std::int64_t>(idle));
    }
    m_.read_buffer_capacity(role, accounted, idle, limit, peak);
  }

 private:
  static bool known_role(std::string_view role) { return role == "serve" || role == "reply"; }
  ReadWorkMetrics m_;
};

// One completion wait: a scope of its stage from construction to drop.
class CompletionWait {
 public:
  explicit CompletionWait(ReadWorkMetrics m)
      : m_(std::move(m)), started_(m_.clock()->steady_now()) {
    stage().begin_scope();
  }
  ~CompletionWait() { stage().end_scope(m_.clock()->steady_now() - started_); }
  CompletionWait(const CompletionWait&) = delete;
  CompletionWait& operator=(const CompletionWait&) = delete;

 private:
  qel::node::metrics::PipelineCounters& stage() const {
    return m_.activities().stage(qel::node::metrics::PipelineStage::CompletionWait);
  }
  ReadWorkMetrics m_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

std::shared_ptr<activity::ReadWorkSink> read_work_sink(ReadWorkMetrics metrics) {
  return std::make_shared<WorkSink>(std::move(metrics));
}

std::shared_ptr<const activity::Activities> read_activities(const ReadWorkMetrics& metrics) {
  // Both lists name the same five stages in the same order.
  static_assert(activity::kStageNames.size() == qel::node::metrics::kPipelineStages);
  std::size_t next = 0;
  return activity::Activities::create(
      [&](std::string_view) { return std::make_shared<StageChildren>(metrics, next++); });
}

std::shared_ptr<qel::node::read::buffer::BufferMetricsSink> buffer_metrics_sink(
    ReadWorkMetrics metrics) {
  return std::make_shared<BufferSink>(std::move(metrics));
}

qel::node::fuse::ReadActivity fuse_read_activity(ReadWorkMetrics metrics) {
  qel::node::fuse::ReadActivity a;
  a.tasks = [metrics](std::uint64_t before, std::uint64_t after) {
    auto& c = metrics.activities().stage(qel::node::metrics::PipelineStage::FuseTask);
    // Reports of concurrent changes may arrive out of order: the count and
    // gauge move by each report's difference, so they end exact.
    // A task's rise is reported before its fall, so the sum never drops
    // below zero.
    const std::uint64_t step = after - before;  // modulo 2^64: a fall wraps
    const std::uint64_t owned = c.owned.fetch_add(step, std::memory_order_relaxed) + step;
    c.active.add(static_cast<std::int64_t>(step));
    std::uint64_t peak = c.peak_owned.load(std::memory_order_relaxed);
    while (owned > peak) {
      if (c.peak_owned.compare_exchange_weak(peak, owned, std::memory_order_relaxed)) {
        c.peak.inc(owned - peak);
        break;
      }
    }
    if (after > before) c.calls.inc(after - before);
  };
  a.completion_wait = [metrics]() -> std::shared_ptr<void> {
    return std::make_shared<CompletionWait>(metrics);
  };
  if (metrics.diagnostics()) {
    a.read_record = [metrics]() -> std::function<void(bool)> {
      auto span = metrics.diagnostic(0);  // fuse_read
      if (!span) return nullptr;
      auto held = std::make_shared<qel::node::metrics::ReadDiagnosticSpan>(std::move(*span));
      return [held](bool ok) { held->finish(ok); };
    };
  }
  return a;
}

}  // namespace qel::node::assembly
