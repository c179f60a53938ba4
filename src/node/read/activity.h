// The read engine's counting hooks. The engine and its parts bump these;
// the node's data-path metrics attach to them (a `ReadWorkSink` for the
// labelled counters, a `StageSink` per stage for the pipeline gauges). With
// nothing attached every hook is a no-op.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/clock/clock.h"

namespace qel::node::read::activity {

// Labelled counters of the data path. Called from many threads at once;
// implementations must not block.
class ReadWorkSink {
 public:
  virtual ~ReadWorkSink() = default;
  // Bytes copied between buffers, by stage ("staging_to_output",
  // "attempt_to_staging", "prefetch_parts_to_reply").
  virtual void copy(std::string_view stage, std::uint64_t bytes) = 0;
  // One read control operation, by stage ("batch_group", "local_probe").
  virtual void read_check(std::string_view stage) = 0;
  // One object-fetch outcome ("skip_budget", "joined", ...).
  virtual void fetch_event(std::string_view label) = 0;
  // The object fetcher's gauges: jobs holding a permit, metadata bytes
  // (permits plus the fetcher's own charge), their peak, the job limit.
  virtual void fetch_resources(std::uint64_t /*jobs*/, std::uint64_t /*metadata_bytes*/,
                               std::uint64_t /*peak_metadata_bytes*/, std::uint64_t /*job_limit*/) {
  }
};

// The six stage-labelled metric handles of one pipeline stage. Gauges move
// by signed deltas; counters only grow.
class StageSink {
 public:
  virtual ~StageSink() = default;
  virtual void active(std::int64_t delta) = 0;
  virtual void peak(std::int64_t delta) = 0;
  virtual void bytes(std::int64_t delta) = 0;
  virtual void peak_bytes(std::int64_t delta) = 0;
  virtual void calls(std::uint64_t n) = 0;
  virtual void nanoseconds(std::uint64_t n) = 0;
};

// Per-stage counters: the stage's handles, then the live values.
struct Counters {
  explicit Counters(std::shared_ptr<StageSink> s) : sink(std::move(s)) {}
  std::shared_ptr<StageSink> sink;
  std::atomic<std::uint64_t> active_scopes{0};
  std::atomic<std::uint64_t> peak_active_scopes{0};
  std::atomic<std::uint64_t> owned_bytes{0};
  std::atomic<std::uint64_t> peak_owned_bytes{0};
};

enum class Stage : std::size_t { RangeRpc, ReplyBytes, FuseTask, CompletionWait, ReplyWait };
inline constexpr std::array<std::string_view, 5> kStageNames = {
    "range_rpc", "reply_bytes", "fuse_task", "completion_wait", "reply_wait"};

// One shared Counters per stage, in the order of `Stage`.
struct Activities {
  std::array<std::shared_ptr<Counters>, 5> stages;
  // Builds every stage from `make(stage name)`.
  template <typename Make>
  static std::shared_ptr<Activities> create(Make&& make) {
    auto a = std::make_shared<Activities>();
    for (std::size_t i = 0; i < kStageNames.size(); ++i) {
      a->stages[i] = std::make_shared<Counters>(make(kStageNames[i]));
    }
    return a;
  }
  const std::shared_ptr<Counters>& of(Stage s) const { return stages[static_cast<std::size_t>(s)]; }
};

// One open scope of a stage; counted from construction to destruction.
// An empty guard (no activities registered) counts nothing.
class ActivityGuard {
 public:
  ActivityGuard() = default;
  // Opens a scope of `stage` carrying `bytes`; empty when `activities` is null.
  static ActivityGuard start(const Activities* activities, Stage stage, std::uint64_t bytes,
                             const qel::clock::Clock& clock);
  ActivityGuard(ActivityGuard&& o) noexcept;
  ActivityGuard& operator=(ActivityGuard&& o) noexcept;
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
  ~ActivityGuard();

  bool active() const { return counters_ != nullptr; }

 private:
  void end();
  std::shared_ptr<Counters> counters_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point started_{};
  const qel::clock::Clock* clock_ = nullptr;
};

}  // namespace qel::node::read::activity
