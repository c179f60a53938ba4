#include "src/config/read_pipeline.h"

namespace qel::config {

namespace {
bool within(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; }
}  // namespace

qel_error::Status ReadPipelineLimits::validate() const {
  const bool ok = within(max_rpcs, 1, 128) && within(max_reply_bytes, 8388608, 1073741824) &&
                  within(max_disk_reads, 1, 128) && within(max_batch_ops, 1, 128) &&
                  within(max_pending, 1, 65536) && within(task_timeout_ms, 1, 60000);
  if (!ok) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID,
                           "read pipeline requires RPC/disk/batch limits 1..=128, reply bytes "
                           "8MiB..=1GiB and timeout 1..=60000ms");
  }
  return {};
}

}  // namespace qel::config
