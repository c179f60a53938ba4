/*
 * Streams the operations of one batch in order, each as a header, its data and a completion.
 * stream_dfs_ranges_until makes one OperationStream per operation, and run() picks its route: CRC
 * when the chunk has a CRC table, BLAKE3 groups when the outboard is wanted and the reader opens a
 * group stream, a plain BLAKE3 range otherwise. While one operation streams, a ReadAhead job may
 * fetch the table and range of the next, whose OperationStream then waits for that job in its
 * constructor. Failures unwind as Errors that carry a status, and a refused push also sets gone_,
 * which the loop tests before it reports a failure.
 */
#include "src/node/rpc/data/dfs_range_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "src/node/chunk/crc_table.h"

namespace qel::node::rpc::data {

namespace v1 = qel::node::data::v1;
namespace ps = qel::node::chunk::peer_serve;
using qel_error::Error;
using qel_error::code::NODE_TRANSFER_CORRUPT_DATA;

namespace {

// Writes seven bits per byte, lowest group first, with the top bit set on all bytes but the last:
// 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The string moves into shared storage before the span is taken: a short string may keep its bytes
// inline, so a later move would leave the span pointing at the old place.
Slice string_slice(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  return Slice{owned, std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size())};
}

// The view of `n` bytes at `at` of a verified object; keeps it alive.
Slice object_slice(const ps::PeerReadPayload& payload, std::uint64_t at, std::uint64_t n) {
  auto view = std::make_shared<const ps::PeerObjectView>(ps::PeerObjectView::of(payload, at, n));
  return Slice{view, view->bytes()};
}

// Frame bodies are field 1 (header), 2 (data) and 3 (completion), each
// length-delimited.
Message framed(std::uint8_t field, std::string body) {
  std::string out;
  // One tag byte plus up to five length bytes, enough for bodies below 2^35 bytes without a second
  // allocation.
  out.reserve(body.size() + 6);
  // The field number sits above the three bits of wire type 2, so a header starts with 0x0A and a
  // completion with 0x1A.
  out.push_back(static_cast<char>(field << 3 | 2));
  put_varint(out, body.size());
  out += body;
  return Message{{string_slice(std::move(out))}};
}

// True when the range is made of whole table segments: it starts on a border and ends on one or at
// the table's end, where the last segment may be short. With segments of S bytes (S above 10) and
// a table length of 2S + 10, offset S with length S + 10 passes, while offset S with length 10
// does not.
bool on_segment_bounds(const chunk_crc32c::CrcTable& table, std::uint64_t offset,
                       std::uint64_t length) {
  const std::uint64_t seg = chunk_crc32c::kSegmentBytes;
  return offset % seg == 0 && (length % seg == 0 || offset + length == table.length);
}

// CrcRange is the one result for which crc_route computes a checksum; with the others the
// completion's checksum stays empty. A range off the segment borders gets CrcRange in both Both
// and Receiver mode.
RangeChecksum crc_algorithm(DfsReadCrcMode mode, bool bounds) {
  switch (mode) {
    case DfsReadCrcMode::Both:
      return bounds ? RangeChecksum::CrcSegments : RangeChecksum::CrcRange;
    case DfsReadCrcMode::Receiver:
      return bounds ? RangeChecksum::CrcSegmentsReceiver : RangeChecksum::CrcRange;
    case DfsReadCrcMode::Off:
      break;
  }
  return RangeChecksum::CrcOff;
}

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string digest_string(std::span<const std::uint8_t> d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The CRC table and range of one operation, read on another thread while
// the operation before it streams. Used only when both reads succeeded;
// otherwise the operation reads again itself, so failures surface in order.
struct ReadAhead {
  std::mutex mu;
  std::condition_variable cv;
  // Set after success and failure alike, so that a waiter wakes either way; payload then tells
  // which it was.
  bool done = false;
  // May be empty after a successful job, when the chunk has no CRC table, so it must not be used
  // as the sign of success.
  std::optional<chunk_crc32c::CrcTable> table;
  std::optional<ps::PeerReadPayload> payload;

  // take() waits without a timeout of its own, so an accepted job has to get here whether or not
  // its reads succeeded.
  void finish(qel_error::Result<std::optional<chunk_crc32c::CrcTable>> t,
              qel_error::Result<ps::PeerReadPayload> p) {
    std::lock_guard lock(mu);
    if (t && p) {
      table = std::move(*t);
      payload = std::move(*p);
    }
    done = true;
    cv.notify_all();
  }
  // Waits for the read to end (it is bounded by the store's own waits).
  bool take(std::optional<chunk_crc32c::CrcTable>& t, ps::PeerReadPayload& p) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    if (!payload) return false;
    t = std::move(table);
    p = std::move(*payload);
    return true;
  }
};

// Null means that the operation reads for itself. Batches that want the outboard are left out
// because run() goes straight to a range route once a read-ahead was taken, and would so pass over
// the group stream.
std::shared_ptr<ReadAhead> start_read_ahead(const RangeStreamContext& c, const DfsChunkReadOp& op) {
  if (!c.read_ahead || c.request.include_blake3_outboard) return nullptr;
  auto ahead = std::make_shared<ReadAhead>();
  // The job holds copies and a share of the reader, not references to the context or the
  // operation: the stream can end early and return while the job still runs.
  auto job = [ahead, reader = c.reader, id = op.chunk_id, offset = op.chunk_offset,
              length = op.length, deadline = c.deadline, mode = c.mode] {
    // A chunk without a table still has its range read; a failed lookup ends the job at once, and
    // its error is not kept.
    auto table = reader->peer_crc32c_table(id);
    if (!table) return ahead->finish(std::move(table), std::unexpected(table.error()));
    ahead->finish(std::move(table),
                  reader->read_peer_range_until(id, offset, length, deadline, mode));
  };
  // A job that was not accepted will never call finish(), so handing out `ahead` here would leave
  // the next operation waiting forever.
  if (!c.read_ahead(std::move(job))) return nullptr;
  return ahead;
}

// One operation's streaming; its failures are errors that carry statuses
// unchanged (`status_error`).
class OperationStream {
 public:
  // Blocks until the read-ahead ends, if there is one. When it failed, read_ahead_ stays false and
  // run() starts from the table lookup.
  OperationStream(const RangeStreamContext& c, const DfsChunkReadOp& op,
                  std::shared_ptr<ReadAhead> ahead)
      : c_(c), op_(op) {
    if (ahead) read_ahead_ = ahead->take(ahead_table_, ahead_payload_);
  }

  // True when the whole request should stop without a status (the
  // receiver went away before a data frame of a range read).
  qel_error::Result<bool> run() {
    // The job has already looked up the table, so a missing one here means a chunk without a table
    // and needs no second lookup.
    if (read_ahead_) {
      if (ahead_table_) return crc_route(*ahead_table_);
      return blake3_range_route();
    }
    auto table = QEL_TRY(c_.reader->peer_crc32c_table(op_.chunk_id));
    if (table) return crc_route(*table);
    if (c_.request.include_blake3_outboard) {
      auto stream = QEL_TRY(c_.reader->open_peer_group_stream_until(op_.chunk_id, op_.chunk_offset,
                                                                    op_.length, c_.deadline));
      // An empty result is not a failure: the range route below serves the operation instead.
      if (stream) return group_route(*stream);
    }
    return blake3_range_route();
  }

 private:
  // Validates the batch against the clock's present time, so one that was acceptable at the start
  // can still be refused in mid-stream, and then asks whether the store still serves peers.
  qel_error::Status still_valid() {
    if (c_.read_metrics) c_.read_metrics->read_check("request_validate");
    if (auto refused = validate_dfs_read_request(c_.request, c_.clock))
      return std::unexpected(status_error(*refused));
    return c_.reader->ensure_peer_serve_open();
  }

  // The status built here is not sent to the receiver: it unwinds the route, and
  // stream_dfs_ranges_until sees gone_ first. Frames must go out through this method, or a lost
  // receiver would go unnoticed.
  qel_error::Status send(Message frame) {
    if (!c_.sink.push(std::move(frame))) {
      gone_ = true;
      return std::unexpected(status_error(plain_status(1, "DFS range consumer disconnected")));
    }
    return {};
  }

  qel_error::Status send_data(Slice bytes, bool blake3) {
    // Read before `bytes` is moved into the frame, as the counters need it afterwards.
    const auto n = bytes.bytes.size();
    using Span = std::optional<qel::node::metrics::ReadCoarseDiagnosticSpan>;
    // Made for the first BLAKE3 data frame of the operation alone, and kept in scope until the
    // push has ended.
    auto span = blake3 && !first_frame_sent_ && c_.read_metrics
                    ? c_.read_metrics->coarse_diagnostic("peer_first_frame_enqueue", n)
                    : Span{};
    first_frame_sent_ = first_frame_sent_ || blake3;
    QEL_TRY(send(data_frame(std::move(bytes))));
    // Reached only after a successful push, so bytes the receiver refused are not counted.
    count_frame(n);
    return {};
  }

  void count_frame(std::uint64_t n) {
    if (c_.read_metrics) {
      c_.read_metrics->peer_read_event("data_frame");
      c_.read_metrics->peer_read_event("shared_frame");
    }
    if (c_.payload_metrics) c_.payload_metrics->record("grpc", "send", "read", n);
  }

  // Gives the read-ahead payload away by move, so a route may call this once per operation.
  qel_error::Result<ps::PeerReadPayload> read_range() {
    if (read_ahead_) return std::move(ahead_payload_);
    return c_.reader->read_peer_range_until(op_.chunk_id, op_.chunk_offset, op_.length, c_.deadline,
                                            c_.mode);
  }

  qel_error::Result<bool> crc_route(const chunk_crc32c::CrcTable& table) {
    auto payload = QEL_TRY(read_range());
    // Tested before the header is sent, so a short range fails without leaving a half-sent
    // operation in the stream.
    if (payload.length != op_.length)
      return std::unexpected(status_error(plain_status(15, "CRC range ended early")));
    const auto algorithm =
        crc_algorithm(c_.mode, on_segment_bounds(table, op_.chunk_offset, op_.length));
    std::string checksum;
    // The sum covers the whole range before the first frame leaves, taken over the same payload
    // that the data frames view.
    if (algorithm == RangeChecksum::CrcRange) {
      auto span = c_.read_metrics ? c_.read_metrics->coarse_diagnostic("crc_range_send", op_.length)
                                  : std::optional<qel::node::metrics::ReadCoarseDiagnosticSpan>{};
      checksum = le32(qel::crc::crc32c(payload.bytes()));
      if (c_.read_metrics) c_.read_metrics->crc_read("range_send", op_.length);
    }
    if (c_.read_metrics) c_.read_metrics->read_check("descriptor_encode");
    std::string json;
    // The header carries the table of the whole chunk, not just the segments this range touches.
    chunk_crc32c::json_append(table, json);
    QEL_TRY(still_valid());
    QEL_TRY(send(header_frame(c_.request, op_, std::move(json), Slice{})));
    // A range of 150,000 bytes goes out as frames of 65,536, 65,536 and 18,928 bytes; a length of
    // 0 gives a header followed directly by the completion. Validity is asked again per frame
    // because a push can block for long on a full reply stream.
    for (std::uint64_t at = 0; at < payload.length; at += kDataFrameBytes) {
      QEL_TRY(still_valid());
      QEL_TRY(send_data(object_slice(payload, at, std::min(kDataFrameBytes, payload.length - at)),
                        false));
    }
    QEL_TRY(send(completion_frame(c_.request, op_, std::move(checksum), algorithm)));
    return false;
  }

  qel_error::Result<bool> group_route(ps::PeerGroupReader& stream) {
    QEL_TRY(still_valid());
    const auto& outboard = stream.outboard();
    auto encoded = outboard->encoded();
    QEL_TRY(send(header_frame(c_.request, op_, {}, Slice{outboard, encoded})));
    // Gives the reader two questions to ask between groups: whether the receiver is still there,
    // and whether the batch may still be served.
    ps::StreamChecks checks{[this] { return !gone_; }, [this] { return still_valid(); }};
    while (true) {
      auto group = QEL_TRY(stream.next_group(checks));
      if (!group) break;
      // Moved to the heap and owned by its slice, so the bytes outlive this turn of the loop while
      // the reply stream still holds the frame.
      auto frame = std::make_shared<ps::PeerStreamFrame>(std::move(*group));
      QEL_TRY(send_data(Slice{frame, frame->bytes()}, true));
    }
    // The checksum is the root the outboard already holds; this route hashes nothing itself.
    QEL_TRY(send(completion_frame(c_.request, op_, digest_string(outboard->root().bytes),
                                  RangeChecksum::Blake3)));
    return false;
  }

  qel_error::Result<bool> blake3_range_route() {
    auto payload = QEL_TRY(read_range());
    if (payload.length != op_.length)
      return qel_error::fail(NODE_TRANSFER_CORRUPT_DATA,
                             "local Chunk ended before the requested DFS range");
    const auto& object = *payload.object;
    std::optional<qel::dfs::DigestBytes> root;
    Slice outboard;
    // The recorded digest can stand for the range only if the range is the whole object. So the
    // offset must be 0, the payload, held bytes, chunk, stored form and file identity must agree
    // on one length, and the content digest must equal the stored checksum. Reading the first
    // 4,096 bytes of a 10,000-byte chunk fails the length test and is hashed below. The sign of
    // identity.size is tested before the cast, which would turn a negative size into a huge one.
    if (object.record && payload.offset == 0) {
      const auto& rec = *object.record;
      const auto held = static_cast<std::uint64_t>(object.bytes.size());
      if (payload.length == held && rec.chunk.length == held && rec.stored_length == held &&
          object.identity.size >= 0 && static_cast<std::uint64_t>(object.identity.size) == held &&
          rec.chunk.content_digest.algorithm == rec.stored_checksum.algorithm &&
          rec.chunk.content_digest.bytes == rec.stored_checksum.bytes) {
        root = rec.chunk.content_digest.bytes;
        if (c_.request.include_blake3_outboard && object.outboard)
          outboard = Slice{object.outboard, object.outboard->encoded()};
      }
    }
    QEL_TRY(still_valid());
    QEL_TRY(send(header_frame(c_.request, op_, {}, std::move(outboard))));
    qel::blake3::Hasher hasher;
    for (std::uint64_t at = 0; at < payload.length; at += kDataFrameBytes) {
      if (gone_) return true;
      const auto n = std::min(kDataFrameBytes, payload.length - at);
      auto slice = object_slice(payload, at, n);
      // Hashed in frame order, and before send_data takes the slice away.
      if (!root) {
        hasher.update(slice.bytes);
        if (c_.read_metrics) c_.read_metrics->hash("stream_range_hash", n);
      }
      QEL_TRY(send_data(std::move(slice), true));
    }
    std::string checksum;
    if (root) {
      checksum = digest_string(*root);
    } else {
      const auto d = hasher.finalize();
      checksum = digest_string(d);
    }
    QEL_TRY(send(completion_frame(c_.request, op_, std::move(checksum), RangeChecksum::Blake3)));
    return false;
  }

  const RangeStreamContext& c_;
  const DfsChunkReadOp& op_;
  bool first_frame_sent_ = false;
  bool gone_ = false;
  // True when the two fields below were filled by a finished read-ahead; it stays true after
  // read_range() has moved the payload out.
  bool read_ahead_ = false;
  std::optional<chunk_crc32c::CrcTable> ahead_table_;
  ps::PeerReadPayload ahead_payload_;

 public:
  bool receiver_gone() const { return gone_; }
};

}  // namespace

Message header_frame(const DfsReadRangesRequest& request, const DfsChunkReadOp& op,
                     std::string crc32c_table, Slice outboard) {
  v1::DfsReadRangesHeader h;
  h.set_read_id(request.read_id);
  h.set_attempt_id(request.attempt_id);
  h.set_operation_index(op.operation_index);
  h.set_chunk_id(op.chunk_id);
  h.set_chunk_offset(op.chunk_offset);
  h.set_length(op.length);
  h.set_source_copy_id(op.source_copy_id);
  // An empty outboard selects the plain encoding. With an outboard the table argument is not
  // written, so callers pass one or the other.
  if (outboard.bytes.empty()) {
    h.set_crc32c_table(std::move(crc32c_table));
    return framed(1, h.SerializeAsString());
  }
  // Field 8 (the outboard) is the last field written when there is no CRC
  // table (BLAKE3 chunks): its bytes follow the encoded prefix as their own
  // slice.
  std::string body = h.SerializeAsString();
  std::string field;
  field.push_back(static_cast<char>(8 << 3 | 2));
  put_varint(field, outboard.bytes.size());
  std::string prefix;
  prefix.push_back(static_cast<char>(1 << 3 | 2));
  // The length counts the outboard although it travels in its own slice: a body of 100 bytes, a
  // 3-byte field prefix and an outboard of 300 bytes give 403.
  put_varint(prefix, body.size() + field.size() + outboard.bytes.size());
  prefix += body;
  prefix += field;
  Message m;
  m.slices.push_back(string_slice(std::move(prefix)));
  m.slices.push_back(std::move(outboard));
  return m;
}

Message data_frame(Slice bytes) {
  std::string prefix;
  prefix.push_back(static_cast<char>(2 << 3 | 2));
  // A full frame of 65,536 bytes gets the prefix 0x12 0x80 0x80 0x04; an empty one is the prefix
  // alone, with length 0 and no second slice.
  put_varint(prefix, bytes.bytes.size());
  Message m;
  m.slices.push_back(string_slice(std::move(prefix)));
  if (!bytes.bytes.empty()) m.slices.push_back(std::move(bytes));
  return m;
}

Message completion_frame(const DfsReadRangesRequest& request, const DfsChunkReadOp& op,
                         std::string checksum, RangeChecksum algorithm) {
  v1::DfsReadRangesCompletion c;
  c.set_read_id(request.read_id);
  c.set_attempt_id(request.attempt_id);
  c.set_operation_index(op.operation_index);
  c.set_source_copy_id(op.source_copy_id);
  // The requested length: both range routes have compared it with the payload's length before
  // sending a frame.
  c.set_transferred_bytes(op.length);
  c.set_range_checksum(std::move(checksum));
  c.set_range_checksum_algorithm(static_cast<std::int32_t>(algorithm));
  return framed(3, c.SerializeAsString());
}

std::optional<RpcStatus> stream_dfs_ranges_until(const RangeStreamContext& context) {
  const auto& ops = context.request.operations;
  std::shared_ptr<ReadAhead> ahead;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    // Taken out before the next job replaces it, so that an operation never receives the range of
    // its successor.
    auto mine = std::move(ahead);
    // The next range is read while this one streams.
    if (i + 1 < ops.size()) ahead = start_read_ahead(context, ops[i + 1]);
    // Built after the next read was started, so that read already runs while this constructor
    // waits for its own.
    OperationStream stream(context, op, std::move(mine));
    // A failed push also comes back as an error, so receiver_gone() has to be asked before the
    // outcome is turned into a status.
    auto outcome = stream.run();
    // A receiver that went away is told nothing.
    if (stream.receiver_gone()) return std::nullopt;
    if (!outcome) return error_to_rpc_status(outcome.error());
    if (*outcome) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qel::node::rpc::data
