#pragma once
// Range streaming of one authorised ReadRanges batch: per operation a
// header frame, data frames of verified bytes (at most 65,536 each, or one
// 32 KiB group of a whole-chunk stream) and a completion frame, pushed into
// the call's reply stream. The bytes come from the chunk store's peer-serve
// reads through `PeerChunkReader`; data frames are views of the verified
// objects, never copies.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "src/node/chunk/peer_reader.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/rpc/data/call.h"
#include "src/node/rpc/data/dfs_chunks.h"

namespace qel::node::rpc::data {

inline constexpr std::uint64_t kDataFrameBytes = 65536;

// Range checksum algorithms of the completion frame.
enum class RangeChecksum : std::int32_t {
  Blake3 = 1,
  CrcSegments = 2,
  CrcRange = 3,
  CrcSegmentsReceiver = 4,
  CrcOff = 5,
};

struct RangeStreamContext {
  std::shared_ptr<qel::node::chunk::peer_serve::PeerChunkReader> reader;
  const DfsReadRangesRequest& request;
  StreamSink& sink;
  const std::optional<DfsPayloadMetrics>& payload_metrics;
  const std::optional<qel::node::metrics::ReadWorkMetrics>& read_metrics;
  std::chrono::steady_clock::time_point deadline;
  DfsReadCrcMode mode;
  const qel::clock::Clock& clock;
  // Where the next operation's range is read while the current one streams
  // (the blocking pool); none: one operation after the other.
  std::function<qel_error::Status(std::move_only_function<void()>)> read_ahead;
};

// Serves the operations in order. Nothing when all were served or the
// receiver went away between operations; the status of the first operation
// that failed otherwise (the caller sends it as the stream's last item).
// Blocks its thread (file reads, a full reply stream).
[[nodiscard]] std::optional<RpcStatus> stream_dfs_ranges_until(const RangeStreamContext& context);

// Wire encodings of the three frame kinds. A data frame is two slices: the
// field prefix and the bytes themselves (not copied).
Message header_frame(const DfsReadRangesRequest& request, const DfsChunkReadOp& op,
                     std::string crc32c_table, Slice outboard);
Message data_frame(Slice bytes);
Message completion_frame(const DfsReadRangesRequest& request, const DfsChunkReadOp& op,
                         std::string checksum, RangeChecksum algorithm);

}  // namespace qel::node::rpc::data
