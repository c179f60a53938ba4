/*
 * Builds the FUSE metric families and gives each mount a handle with its series already looked up.
 * build creates and registers the families and touches the label sets known beforehand; for_mount
 * then makes a MountMetrics, whose constructor stores the series in arrays indexed by enum value.
 * The recording methods of MountMetrics mostly just index those arrays, whereas
 * FuseRequestMetrics::record_io looks its labels up on every call.
 */
#include "src/node/fuse/metrics.h"

#include <utility>

#include "src/node/fuse/front_write.h"

namespace qel::node::fuse::metrics {

namespace {

// Positions matter: the MountMetrics constructor files each series under its index here, and the
// recorders find it by the enum's value, so both orders must agree.
constexpr std::string_view kSources[2] = {"page_cache", "write_call"};
constexpr std::string_view kStages[2] = {"queue", "execute"};

}  // namespace

std::expected<FuseRequestMetrics, qel_metrics::MetricsError> FuseRequestMetrics::build(
    qel_metrics::Registry& registry) {
  // The braces fill members by position, so the order here must follow their declaration. The
  // label names also fix the order in which with_labels is given its values.
  FuseRequestMetrics m{
      qel_metrics::CounterFamily::create(
          "qel_fuse_callbacks_total",
          "Implemented FUSE callback entries received by filesystem and operation, including "
          "failures.",
          {"filesystem", "operation"}),
      qel_metrics::HistogramFamily::create(
          "qel_fuse_callback_size_bytes",
          "Requested read and supplied write bytes at FUSE callback entry, including failures; "
          "not application syscall or completed payload sizes.",
          {"filesystem", "operation"}, {4096, 65536, 262144, 1048576}),
      qel_metrics::HistogramFamily::create(
          "qel_fuse_copy_file_range_duration_seconds",
          "Dispatched copy_file_range queue and execution wall time.", {"filesystem", "stage"},
          {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}),
      qel_metrics::HistogramFamily::create(
          "qel_fuse_write_duration_seconds",
          "Dispatched write admission queue and backend execution wall time, including failures.",
          {"filesystem", "source", "stage"}, {0.0001, 0.001, 0.01, 0.1, 1, 5, 30, 60}),
      qel_metrics::CounterFamily::create(
          "qel_fuse_front_write_admissions_total",
          "Ordinary queued writes by admission outcome: acknowledged at once, acknowledged after "
          "waiting, or rejected with the reason.",
          {"filesystem", "outcome"}),
  };
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.callbacks));
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.callback_size));
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.copy_duration));
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.write_duration));
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.admissions));
  // The results are dropped, since these calls serve only to make the series exist before the
  // first request. A mount with another filesystem name gets its series when its MountMetrics is
  // built.
  for (std::string_view fs : {std::string_view("ownerfs"), std::string_view("dfs")}) {
    for (std::size_t i = 0; i < kPrecreatedOps; ++i)
      (void)m.callbacks.with_labels({fs, op_label(static_cast<Op>(i))});
    (void)m.callback_size.with_labels({fs, "read"});
    (void)m.callback_size.with_labels({fs, "write"});
    for (auto stage : kStages) (void)m.copy_duration.with_labels({fs, stage});
    for (auto source : kSources) {
      for (auto stage : kStages) (void)m.write_duration.with_labels({fs, source, stage});
    }
    // Outcomes run from 0 to 8, so a new one needs kOutcomeCount raised or it gets no series here.
    for (std::size_t i = 0; i < front_write::kOutcomeCount; ++i) {
      (void)m.admissions.with_labels(
          {fs, front_write::outcome_label(static_cast<front_write::Outcome>(i))});
    }
  }
  return m;
}

std::shared_ptr<MountMetrics> FuseRequestMetrics::for_mount(std::string_view filesystem) const {
  return std::make_shared<MountMetrics>(*this, std::string(filesystem));
}

// The op's own label picks the size series, whereas MountMetrics::record_io files every op but
// Read under write.
void FuseRequestMetrics::record_io(std::string_view filesystem, Op op, std::uint64_t bytes) const {
  callbacks.with_labels({filesystem, op_label(op)}).inc();
  callback_size.with_labels({filesystem, op_label(op)}).observe(static_cast<double>(bytes));
}

MountMetrics::MountMetrics(const FuseRequestMetrics& families, std::string filesystem)
    : families_(families), filesystem_(std::move(filesystem)) {
  // Taken from the member, because the parameter was moved from in the initializer list.
  const std::string_view fs = filesystem_;
  for (std::size_t i = 0; i < kPrecreatedOps; ++i) {
    callbacks_[i] = families_.callbacks.with_labels({fs, op_label(static_cast<Op>(i))});
  }
  read_size_ = families_.callback_size.with_labels({fs, "read"});
  write_size_ = families_.callback_size.with_labels({fs, "write"});
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t t = 0; t < 2; ++t) {
      // Two stages per source: write_call (1) with queue (0) lands in slot 2, the same sum that
      // write_duration() uses.
      write_duration_[s * 2 + t] =
          families_.write_duration.with_labels({fs, kSources[s], kStages[t]});
    }
    copy_duration_[s] = families_.copy_duration.with_labels({fs, kStages[s]});
  }
  for (std::size_t i = 0; i < front_write::kOutcomeCount; ++i) {
    admissions_[i] = families_.admissions.with_labels(
        {fs, front_write::outcome_label(static_cast<front_write::Outcome>(i))});
  }
}

void MountMetrics::count(Op op) {
  if (op == Op::Ioctl) {
    // Ioctl bypasses the array, and its series is looked up on first use. call_once keeps
    // concurrent first callers from assigning ioctl_ twice, and later callers see the finished
    // value.
    std::call_once(ioctl_once_, [this] {
      ioctl_ = families_.callbacks.with_labels({filesystem_, "ioctl"});
    });
    ioctl_.inc();
    return;
  }
  // An op that gets here must be below kPrecreatedOps, the number of slots the constructor filled.
  callbacks_[static_cast<std::size_t>(op)].inc();
}

void MountMetrics::record_io(Op op, std::uint64_t bytes) {
  count(op);
  (op == Op::Read ? read_size_ : write_size_).observe(static_cast<double>(bytes));
}

void MountMetrics::write_duration(WriteSource source, Stage stage, double seconds) const {
  write_duration_[static_cast<std::size_t>(source) * 2 + static_cast<std::size_t>(stage)].observe(
      seconds);
}

void MountMetrics::copy_duration(Stage stage, double seconds) const {
  copy_duration_[static_cast<std::size_t>(stage)].observe(seconds);
}

}  // namespace qel::node::fuse::metrics
