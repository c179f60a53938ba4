#pragma once
// The FUSE request metric families, registered once per process registry
// and shared by every mount; each mount resolves its own series (its
// filesystem label) once, so recording is one atomic update.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/metrics/metrics.h"
#include "src/node/fuse/op.h"

namespace qel::node::fuse::metrics {

using fuse::kOpCount;
using fuse::kPrecreatedOps;
using fuse::Op;
using fuse::op_label;

enum class WriteSource : std::uint8_t { PageCache, WriteCall };
enum class Stage : std::uint8_t { Queue, Execute };

class MountMetrics;

// The five families. Copies share the families.
struct FuseRequestMetrics {
  qel_metrics::CounterFamily callbacks;
  qel_metrics::HistogramFamily callback_size;
  qel_metrics::HistogramFamily copy_duration;
  qel_metrics::HistogramFamily write_duration;
  qel_metrics::CounterFamily admissions;

  // Registers the five families and creates every series of the filesystem
  // labels "ownerfs" and "dfs" at 0. For Registry::get_or_register.
  static std::expected<FuseRequestMetrics, qel_metrics::MetricsError> build(
      qel_metrics::Registry& registry);

  // The series of one mount, resolved once.
  std::shared_ptr<MountMetrics> for_mount(std::string_view filesystem) const;
  // Counts one read or write callback and observes its bytes.
  void record_io(std::string_view filesystem, Op op, std::uint64_t bytes) const;
};

class MountMetrics {
 public:
  MountMetrics(const FuseRequestMetrics& families, std::string filesystem);

  const std::string& filesystem() const { return filesystem_; }
  void count(Op op);
  // Counts a read or write callback and observes its requested bytes.
  void record_io(Op op, std::uint64_t bytes);
  void write_duration(WriteSource source, Stage stage, double seconds) const;
  void copy_duration(Stage stage, double seconds) const;
  const std::array<qel_metrics::Counter, 9>& admissions() const { return admissions_; }

 private:
  FuseRequestMetrics families_;
  std::string filesystem_;
  std::array<qel_metrics::Counter, kPrecreatedOps> callbacks_;
  std::once_flag ioctl_once_;
  qel_metrics::Counter ioctl_;
  qel_metrics::Histogram read_size_;
  qel_metrics::Histogram write_size_;
  std::array<qel_metrics::Histogram, 4> write_duration_;  // source * 2 + stage
  std::array<qel_metrics::Histogram, 2> copy_duration_;
  std::array<qel_metrics::Counter, 9> admissions_;
};

}  // namespace qel::node::fuse::metrics
