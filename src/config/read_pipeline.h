#pragma once
// Limits of the asynchronous read pipeline (the `dfs_read_pipeline` table).

#include <array>
#include <cstdint>
#include <string_view>

#include "lib/error/error.h"

namespace qel::config {

struct ReadPipelineLimits {
  std::uint64_t max_rpcs = 4;
  std::uint64_t max_reply_bytes = 268435456;
  std::uint64_t max_disk_reads = 2;
  std::uint64_t max_batch_ops = 4;
  std::uint64_t max_pending = 256;
  std::uint64_t task_timeout_ms = 30000;

  // The keys of the table, in declaration order.
  static constexpr std::array<std::string_view, 6> kKeys{"max_rpcs",       "max_reply_bytes",
                                                         "max_disk_reads", "max_batch_ops",
                                                         "max_pending",    "task_timeout_ms"};

  // The ranges the pipeline runs with; CONFIG_INVALID when one is outside.
  qel_error::Status validate() const;

  bool operator==(const ReadPipelineLimits&) const = default;
};

}  // namespace qel::config
