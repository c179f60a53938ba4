// ReadRanges of node-b's DfsChunks service, with grants that node-a got
// from a real qel-meta and that node-b validates there: verified bytes of
// BLAKE3 and CRC32C chunks in each read CRC mode, the refusals of invalid
// batches, of another peer's grant and of an expired one, the ninth
// concurrent read, and a chunk file with a flipped byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "src/node/chunk/crc_table.h"
#include "src/node/chunk/outboard.h"
#include "tests/data_plane/peer_link.h"
#include "tests/data_plane/read_test_fixture.h"

namespace qel::data_plane_testing {
namespace {

namespace v1 = qel::node::data::v1;
using data::RpcStatus;

// The reply stream of one call: frames in order and the final status. A
// held sink blocks every push until released (a slow reader).
class RecordingSink final : public data::StreamSink {
 public:
  explicit RecordingSink(bool held = false) : held_(held) {}
  bool push(data::Message m) override {
    std::unique_lock lock(mu_);
    ++pushes_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || finished_; });
    if (finished_) return false;
    std::string bytes;
    for (const auto& s : m.slices)
      bytes.append(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
    v1::DfsReadRangesFrame f;
    EXPECT_TRUE(f.ParseFromString(bytes));
    frames_.push_back(std::move(f));
    return true;
  }
  void finish(std::optional<RpcStatus> status) override {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    status_ = std::move(status);
    cv_.notify_all();
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Ends the call from the reader's side (as a cancelled call does).
  void cancel() { finish(data::plain_status(1, "cancelled by the test")); }
  // Waits (bounded) for the end of the stream.
  bool wait_finished() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return finished_; });
  }
  bool wait_first_push() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return pushes_ > 0 || finished_; });
  }
  std::optional<RpcStatus> status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::vector<v1::DfsReadRangesFrame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_;
  bool finished_ = false;
  int pushes_ = 0;
  std::optional<RpcStatus> status_;
  std::vector<v1::DfsReadRangesFrame> frames_;
};

data::DfsChunkReadOp op_of(const CommittedChunk& c, std::uint32_t index, std::uint64_t offset,
                           std::uint64_t length) {
  data::DfsChunkReadOp op;
  op.operation_index = index;
  op.chunk_id = c.chunk_id;
  op.chunk_offset = offset;
  op.length = length;
  op.source_copy_id = c.copy_id;
  op.grant = c.grant;
  return op;
}

data::DfsReadRangesRequest request_of(const CommittedChunk& c,
                                      std::vector<data::DfsChunkReadOp> ops) {
  data::DfsReadRangesRequest r;
  r.read_id = "read-1";
  r.attempt_id = "attempt-1";
  r.file_version_id = c.file_version_id;
  r.layout_root_id = c.layout_root_id;
  r.operations = std::move(ops);
  return r;
}

data::Message message_of(const data::DfsReadRangesRequest& r) {
  auto bytes = std::make_shared<const std::string>(data::encode_read_ranges_request(r));
  return data::Message{{data::Slice{
      bytes, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size())}}};
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

class ReadRanges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new ServingNode();
    std::string why;
    if (!node_->start(QEL_META_BINARY, QEL_MAKE_CERTS, why)) {
      setup_failure_ = why;
      return;
    }
    auto blake = node_->commit(pattern(100000, 1), false);
    auto crc = node_->commit(pattern(100000, 2), true);
    if (!blake || !crc) {
      setup_failure_ = (!blake ? blake.error() : crc.error()).display();
      return;
    }
    blake3_ = new CommittedChunk(std::move(*blake));
    crc_ = new CommittedChunk(std::move(*crc));
  }
  static void TearDownTestSuite() {
    delete blake3_;
    delete crc_;
    delete node_;
  }
  void SetUp() override {
    ASSERT_TRUE(setup_failure_.empty()) << setup_failure_;
    service_ = node_->service();
  }

  // Runs one call to its end as `peer` with the given crc header.
  std::shared_ptr<RecordingSink> call(const data::DfsReadRangesRequest& r,
                                      std::optional<std::string> mode = std::nullopt,
                                      const std::string& peer = "node-a") {
    auto sink = std::make_shared<RecordingSink>();
    data::CallInfo info;
    if (mode) info.metadata.emplace_back("x-qel-read-crc-mode", *mode);
    info.extensions = node_->as_peer(peer);
    service_->read_ranges(std::move(info), message_of(r), sink);
    EXPECT_TRUE(sink->wait_finished());
    return sink;
  }

  static ServingNode* node_;
  static CommittedChunk* blake3_;
  static CommittedChunk* crc_;
  static std::string setup_failure_;
  std::shared_ptr<data::DfsChunksService> service_;
};

ServingNode* ReadRanges::node_ = nullptr;
CommittedChunk* ReadRanges::blake3_ = nullptr;
CommittedChunk* ReadRanges::crc_ = nullptr;
std::string ReadRanges::setup_failure_;

// Checks one operation's frames (header, data, completion) starting at
// `at`; returns the index after the completion.
std::size_t expect_operation(const std::vector<v1::DfsReadRangesFrame>& frames, std::size_t at,
                             const CommittedChunk& c, std::uint32_t index, std::uint64_t offset,
                             std::uint64_t length, std::string* bytes_out,
                             v1::DfsReadRangesCompletion* completion_out,
                             v1::DfsReadRangesHeader* header_out = nullptr) {
  EXPECT_LT(at, frames.size());
  if (at >= frames.size()) return at;
  EXPECT_TRUE(frames[at].has_header());
  const auto& h = frames[at].header();
  EXPECT_EQ(h.operation_index(), index);
  EXPECT_EQ(h.chunk_id(), c.chunk_id);
  EXPECT_EQ(h.chunk_offset(), offset);
  EXPECT_EQ(h.length(), length);
  EXPECT_EQ(h.source_copy_id(), c.copy_id);
  EXPECT_EQ(h.read_id(), "read-1");
  if (header_out) *header_out = h;
  std::string bytes;
  ++at;
  while (at < frames.size() && frames[at].body_case() == v1::DfsReadRangesFrame::kData) {
    EXPECT_LE(frames[at].data().size(), 65536u);
    bytes += frames[at].data();
    ++at;
  }
  EXPECT_EQ(bytes.size(), length);
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(c.bytes.data()) + offset, length));
  EXPECT_LT(at, frames.size());
  if (at >= frames.size()) return at;
  EXPECT_TRUE(frames[at].has_completion());
  const auto& done = frames[at].completion();
  EXPECT_EQ(done.operation_index(), index);
  EXPECT_EQ(done.transferred_bytes(), length);
  EXPECT_EQ(done.source_copy_id(), c.copy_id);
  if (bytes_out) *bytes_out = bytes;
  if (completion_out) *completion_out = done;
  return at + 1;
}

TEST_F(ReadRanges, StreamsVerifiedBytesOfCrc32cChunksInEachMode) {
  // The chunk is 100,000 bytes: [65536, 100000) lies on segment bounds,
  // [65536, 99999) does not.
  struct Row {
    std::optional<std::string> header;
    std::uint64_t length;
    int algorithm;
    bool crc_of_range;
  };
  const Row rows[] = {
      {std::nullopt, 34464, 2, false}, {std::nullopt, 34463, 3, true}, {"both", 34464, 2, false},
      {"both", 34463, 3, true},        {"receiver", 34464, 4, false},  {"receiver", 34463, 3, true},
      {"off", 34464, 5, false},        {"off", 34463, 5, false},
  };
  std::string table;
  qel::node::chunk_crc32c::json_append(qel::node::chunk_crc32c::CrcTable::build(crc_->bytes),
                                       table);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header.value_or("(absent)") + " " + std::to_string(row.length));
    auto sink = call(request_of(*crc_, {op_of(*crc_, 0, 65536, row.length)}), row.header);
    ASSERT_FALSE(sink->status()) << sink->status()->message;
    const auto frames = sink->frames();
    std::string bytes;
    v1::DfsReadRangesCompletion done;
    v1::DfsReadRangesHeader header;
    EXPECT_EQ(expect_operation(frames, 0, *crc_, 0, 65536, row.length, &bytes, &done, &header),
              frames.size());
    EXPECT_EQ(header.crc32c_table(), table);
    EXPECT_TRUE(header.blake3_outboard().empty());
    EXPECT_EQ(done.range_checksum_algorithm(), row.algorithm);
    EXPECT_EQ(done.range_checksum(), row.crc_of_range ? le32(qel::crc::crc32c(bytes)) : "");
  }
}

TEST_F(ReadRanges, StreamsVerifiedBytesOfBlake3ChunksWholeAndInPart) {
  const auto whole = qel::blake3::hash(blake3_->bytes);
  struct Row {
    std::uint64_t offset, length;
    std::optional<std::string> header;
  };
  const Row rows[] = {
      {0, 100000, std::nullopt}, {1, 65537, "receiver"}, {99999, 1, "off"}, {0, 100000, "both"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.length));
    auto sink =
        call(request_of(*blake3_, {op_of(*blake3_, 0, row.offset, row.length)}), row.header);
    ASSERT_FALSE(sink->status()) << sink->status()->message;
    const auto frames = sink->frames();
    std::string bytes;
    v1::DfsReadRangesCompletion done;
    v1::DfsReadRangesHeader header;
    EXPECT_EQ(
        expect_operation(frames, 0, *blake3_, 0, row.offset, row.length, &bytes, &done, &header),
        frames.size());
    EXPECT_TRUE(header.crc32c_table().empty());
    EXPECT_TRUE(header.blake3_outboard().empty());
    EXPECT_EQ(done.range_checksum_algorithm(), 1);
    const auto expected = row.length == 100000 ? whole : qel::blake3::hash(bytes);
    EXPECT_EQ(done.range_checksum(), std::string(expected.begin(), expected.end()));
  }
  // Two operations in one batch: both served in order; a 65,537-byte range
  // is two data frames of 65,536 and 1 bytes.
  auto sink = call(request_of(*blake3_, {op_of(*blake3_, 0, 0, 65537), op_of(*blake3_, 1, 7, 10)}));
  ASSERT_FALSE(sink->status()) << sink->status()->message;
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 4u + 3u);
  EXPECT_EQ(frames[1].data().size(), 65536u);
  EXPECT_EQ(frames[2].data().size(), 1u);
  const auto next = expect_operation(frames, 0, *blake3_, 0, 0, 65537, nullptr, nullptr);
  EXPECT_EQ(expect_operation(frames, next, *blake3_, 1, 7, 10, nullptr, nullptr), frames.size());
}

TEST_F(ReadRanges, SendsTheOutboardOfWholeBlake3ChunksWhenAsked) {
  auto big = node_->commit(pattern(4194304, 7), false);
  ASSERT_TRUE(big) << big.error().display();
  for (const CommittedChunk* c : {blake3_, &*big}) {
    SCOPED_TRACE(c->bytes.size());
    auto r = request_of(*c, {op_of(*c, 0, 0, c->bytes.size())});
    r.include_blake3_outboard = true;
    auto sink = call(r);
    ASSERT_FALSE(sink->status()) << sink->status()->message;
    const auto frames = sink->frames();
    v1::DfsReadRangesHeader header;
    v1::DfsReadRangesCompletion done;
    EXPECT_EQ(expect_operation(frames, 0, *c, 0, 0, c->bytes.size(), nullptr, &done, &header),
              frames.size());
    auto record = node_->store()->record(c->chunk_id);
    ASSERT_TRUE(record);
    const auto& outboard = header.blake3_outboard();
    ASSERT_FALSE(outboard.empty());
    EXPECT_TRUE(qel::node::chunk::outboard::ChunkOutboard::validate_encoded_shape(
        record->chunk,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(outboard.data()),
                                      outboard.size())));
    const auto root = qel::blake3::hash(c->bytes);
    EXPECT_EQ(done.range_checksum(), std::string(root.begin(), root.end()));
  }
  // Once the chunk's sidecar is installed, a whole 4 MiB chunk goes out as
  // 128 verified groups of 32,768 bytes.
  ASSERT_TRUE(node_->store()->sidecar_installer().wait_idle(std::chrono::seconds(30)));
  auto r = request_of(*big, {op_of(*big, 0, 0, 4194304)});
  r.include_blake3_outboard = true;
  auto sink = call(r);
  ASSERT_FALSE(sink->status()) << sink->status()->message;
  const auto frames = sink->frames();
  v1::DfsReadRangesHeader header;
  v1::DfsReadRangesCompletion done;
  EXPECT_EQ(expect_operation(frames, 0, *big, 0, 0, 4194304, nullptr, &done, &header),
            frames.size());
  ASSERT_EQ(frames.size(), 1u + 128u + 1u);
  for (std::size_t i = 1; i <= 128; ++i) EXPECT_EQ(frames[i].data().size(), 32768u);
  EXPECT_FALSE(header.blake3_outboard().empty());
  const auto root = qel::blake3::hash(big->bytes);
  EXPECT_EQ(done.range_checksum(), std::string(root.begin(), root.end()));
}

TEST_F(ReadRanges, RefusesInvalidBatchesWithTheirStatusesBeforeAnySlot) {
  const auto good = [&] { return request_of(*blake3_, {op_of(*blake3_, 0, 0, 4096)}); };
  struct Row {
    const char* what;
    std::function<void(data::DfsReadRangesRequest&)> edit;
    int code;
    const char* message;
    bool detail;
  };
  const Row rows[] = {
      {"empty attempt id", [](auto& r) { r.attempt_id.clear(); }, 3,
       "DFS read batch identity or operation count is invalid", true},
      {"129 operations",
       [&](auto& r) {
         r.operations.clear();
         for (std::uint32_t i = 0; i < 129; ++i) r.operations.push_back(op_of(*blake3_, i, 0, 1));
       },
       3, "DFS read batch identity or operation count is invalid", true},
      {"no grant", [](auto& r) { r.operations[0].grant.reset(); }, 7,
       "DFS read operation has no grant", false},
      {"epoch 0", [](auto& r) { r.operations[0].grant->caller_node_epoch = 0; }, 7,
       "DFS read operation grant identity or expiry is invalid", false},
      {"empty token", [](auto& r) { r.operations[0].grant->token.clear(); }, 7,
       "DFS read operation grant identity or expiry is invalid", false},
      {"another version", [](auto& r) { r.file_version_id = "v-other"; }, 7,
       "DFS read operation grant identity or expiry is invalid", false},
      {"indexes 0, 2", [&](auto& r) { r.operations.push_back(op_of(*blake3_, 2, 0, 1)); }, 3,
       "DFS read operation is invalid", true},
      {"length 0", [](auto& r) { r.operations[0].length = 0; }, 3, "DFS read operation is invalid",
       true},
      {"end overflows", [](auto& r) { r.operations[0].chunk_offset = ~std::uint64_t{0}; }, 3,
       "DFS read operation is invalid", true},
      {"8 MiB and one byte",
       [&](auto& r) {
         r.operations = {op_of(*blake3_, 0, 0, 4194304), op_of(*blake3_, 1, 0, 4194305)};
       },
       3, "DFS read batch exceeds byte budget", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = good();
    row.edit(r);
    auto sink = call(r);
    ASSERT_TRUE(sink->status());
    EXPECT_EQ(sink->status()->code, row.code);
    EXPECT_EQ(sink->status()->message, row.message);
    EXPECT_EQ(!sink->status()->details.empty(), row.detail);
    EXPECT_TRUE(sink->frames().empty());
    EXPECT_EQ(service_->read_slots()->available(), 8u);
  }
  // Exactly 8 MiB passes validation (and is then read as far as the chunk
  // allows: here the authoriser or the store decides, not the budget).
  auto r = good();
  r.operations = {op_of(*blake3_, 0, 0, 4194304), op_of(*blake3_, 1, 0, 4194304)};
  auto sink = call(r);
  if (sink->status()) {
    EXPECT_NE(sink->status()->message, "DFS read batch exceeds byte budget");
  }

  struct Header {
    std::string value;
    const char* message;
  };
  for (const Header& h :
       {Header{"Both", "unknown read CRC mode"}, Header{"none", "unknown read CRC mode"},
        Header{"bo th", "invalid read CRC mode metadata"}}) {
    auto refused = call(good(), h.value);
    ASSERT_TRUE(refused->status());
    EXPECT_EQ(refused->status()->code, 3);
    EXPECT_EQ(refused->status()->message, h.message);
  }
}

TEST_F(ReadRanges, RefusesAnotherPeersGrantAnExpiredGrantAndUnknownCallers) {
  const auto r = request_of(*blake3_, {op_of(*blake3_, 0, 0, 4096)});
  // node-c holds a trusted certificate but presents node-a's grant.
  auto other = call(r, std::nullopt, "node-c");
  ASSERT_TRUE(other->status());
  EXPECT_EQ(other->status()->code, 7);
  EXPECT_EQ(other->status()->message,
            "DFS read grant caller does not match the authenticated peer");

  // A caller without a certificate.
  auto sink = std::make_shared<RecordingSink>();
  data::CallInfo info;
  info.extensions = std::make_shared<data::Extensions>();
  service_->read_ranges(std::move(info), message_of(r), sink);
  ASSERT_TRUE(sink->wait_finished());
  ASSERT_TRUE(sink->status());
  EXPECT_EQ(sink->status()->message,
            "OwnerFiles peer connection has no verified mTLS client certificate");

  // A grant whose caller id was rewritten to match the caller: the request
  // passes the local checks, the metadata server refuses the forged grant.
  auto forged = r;
  forged.operations[0].grant->caller_node_id = "node-c";
  auto refused = call(forged, std::nullopt, "node-c");
  ASSERT_TRUE(refused->status());
  EXPECT_EQ(refused->status()->code, 7);
  EXPECT_TRUE(refused->frames().empty());

  // The same grant once its expiry has passed on the serving node's clock.
  auto later = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point(
          std::chrono::milliseconds(blake3_->grant.expires_at_unix_ms)),
      std::chrono::steady_clock::now());
  service_ = node_->service(later);
  auto expired = call(r);
  ASSERT_TRUE(expired->status());
  EXPECT_EQ(expired->status()->code, 7);
  EXPECT_EQ(expired->status()->message, "DFS read operation grant identity or expiry is invalid");
}

TEST_F(ReadRanges, ANinthConcurrentReadIsRefusedWhileEightStream) {
  const auto r = request_of(*blake3_, {op_of(*blake3_, 0, 0, 100000)});
  std::vector<std::shared_ptr<RecordingSink>> slow;
  for (int i = 0; i < 8; ++i) {
    auto sink = std::make_shared<RecordingSink>(true);
    data::CallInfo info;
    info.extensions = node_->as_peer("node-a");
    service_->read_ranges(std::move(info), message_of(r), sink);
    ASSERT_TRUE(sink->wait_first_push());
    slow.push_back(sink);
  }
  EXPECT_EQ(service_->read_slots()->available(), 0u);
  auto ninth = call(r);
  ASSERT_TRUE(ninth->status());
  EXPECT_EQ(ninth->status()->code, 8);
  EXPECT_EQ(ninth->status()->message, "DFS peer read slots are full");
  // Readers that go away free their slots; a reader that keeps reading gets
  // its whole range.
  for (int i = 0; i < 7; ++i) slow[i]->cancel();
  slow[7]->release();
  ASSERT_TRUE(slow[7]->wait_finished());
  EXPECT_FALSE(slow[7]->status());
  EXPECT_EQ(expect_operation(slow[7]->frames(), 0, *blake3_, 0, 0, 100000, nullptr, nullptr),
            slow[7]->frames().size());
  auto again = call(r);
  EXPECT_FALSE(again->status());
}

TEST_F(ReadRanges, AChunkFileWithAFlippedByteIsNeverStreamed) {
  auto victim = node_->commit(pattern(70000, 9), false);
  ASSERT_TRUE(victim) << victim.error().display();
  auto record = node_->store()->record(victim->chunk_id);
  ASSERT_TRUE(record);
  auto path = node_->store()->path_for_record(*record);
  ASSERT_TRUE(path) << path.error().display();
  const int fd = ::open(path->c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::uint8_t byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, 40000), 1);
  byte ^= 0x01;
  ASSERT_EQ(::pwrite(fd, &byte, 1, 40000), 1);
  ::close(fd);

  auto sink = call(request_of(*victim, {op_of(*victim, 0, 0, 70000)}));
  ASSERT_TRUE(sink->status());
  EXPECT_EQ(sink->status()->code, 15);
  EXPECT_EQ(sink->status()->message.rfind("local Chunk '" + victim->chunk_id + "' ", 0), 0u)
      << sink->status()->message;
  // Whatever was sent before the failure holds no byte of the chunk.
  for (const auto& f : sink->frames()) EXPECT_NE(f.body_case(), v1::DfsReadRangesFrame::kData);
  bool quarantined = false;
  for (const auto& q : node_->store()->quarantined_chunks())
    quarantined = quarantined || q.id() == victim->chunk_id;
  EXPECT_TRUE(quarantined);
}

TEST_F(ReadRanges, AFailedOperationEndsTheStreamAfterTheFramesBeforeIt) {
  auto file = node_->commit_file({pattern(5000, 11), pattern(5000, 12), pattern(5000, 13)}, false);
  ASSERT_TRUE(file) << file.error().display();
  const auto& chunks = *file;
  auto record = node_->store()->record(chunks[1].chunk_id);
  ASSERT_TRUE(record);
  auto path = node_->store()->path_for_record(*record);
  ASSERT_TRUE(path);
  ASSERT_EQ(::unlink(path->c_str()), 0);
  auto sink =
      call(request_of(chunks[0], {op_of(chunks[0], 0, 0, 5000), op_of(chunks[1], 1, 0, 5000),
                                  op_of(chunks[2], 2, 0, 5000)}));
  ASSERT_TRUE(sink->status());
  EXPECT_NE(sink->status()->code, 0);
  const auto frames = sink->frames();
  // The first operation whole, then the status: nothing of the others.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(expect_operation(frames, 0, chunks[0], 0, 0, 5000, nullptr, nullptr), 3u);
  for (const auto& f : frames) {
    EXPECT_FALSE(f.has_header() && f.header().operation_index() == 2);
    EXPECT_NE(
        f.body_case() == v1::DfsReadRangesFrame::kData && f.data().size() == 5000 &&
            f.data() == std::string(reinterpret_cast<const char*>(chunks[1].bytes.data()), 5000),
        true);
  }
}

TEST_F(ReadRanges, ANodeWithoutStoreOrReadAuthorityRefusesAfterAdmission) {
  const auto r = request_of(*blake3_, {op_of(*blake3_, 0, 0, 4096)});
  struct Row {
    const char* what;
    bool with_store, deny;
    int code;
    const char* message;
  };
  const Row rows[] = {
      {"no chunk store", false, false, 14, "DFS local ChunkStore is not available"},
      {"no read authority", true, true, 12,
       "DFS read grant authority is not wired; peer reads are denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    service_ = node_->service(qel::clock::system_clock(), row.with_store, row.deny);
    auto sink = call(r);
    ASSERT_TRUE(sink->status());
    EXPECT_EQ(sink->status()->code, row.code);
    EXPECT_EQ(sink->status()->message, row.message);
    EXPECT_TRUE(sink->frames().empty());
    EXPECT_EQ(service_->read_slots()->available(), 8u);
  }
}

TEST_F(ReadRanges, CountsThePayloadBytesItSends) {
  const auto counter = [&] {
    auto text = qel_metrics::encode_text(node_->registry());
    const std::string series =
        "qel_dfs_payload_bytes_total{transport=\"grpc\",direction=\"send\",operation=\"read\"} ";
    const auto at = text->find(series);
    return at == std::string::npos ? -1 : std::stoll(text->substr(at + series.size()));
  };
  const auto before = counter();
  ASSERT_GE(before, 0);
  auto sink = call(request_of(*crc_, {op_of(*crc_, 0, 5, 70000)}));
  ASSERT_FALSE(sink->status());
  EXPECT_EQ(counter(), before + 70000);
  const auto text = *qel_metrics::encode_text(node_->registry());
  EXPECT_NE(
      text.find("qel_dfs_peer_admissions_total{operation=\"replica\",outcome=\"rejected\"} 0"),
      std::string::npos);
}

TEST_F(ReadRanges, ServesPeersOverGrpcWithMutualTlsInBothModes) {
  const Pki pki{node_->root() + "/pki"};
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "authentication only");
    PeerLink as_a, as_c;
    std::string why;
    ASSERT_TRUE(as_a.start(data::dfs_chunks_read_methods(service_), pki.tls("node-b", encrypted),
                           pki.tls("node-a", encrypted), why))
        << why;
    auto r = request_of(*crc_, {op_of(*crc_, 0, 0, 100000), op_of(*crc_, 1, 1, 99)});
    auto reply = call_server_stream(as_a.channel(), std::string(data::kReadRangesPath),
                                    data::encode_read_ranges_request(r),
                                    {{"x-qel-read-crc-mode", "receiver"}});
    ASSERT_EQ(reply.code, 0) << reply.message;
    std::vector<v1::DfsReadRangesFrame> frames;
    for (const auto& m : reply.messages) {
      frames.emplace_back();
      ASSERT_TRUE(frames.back().ParseFromString(m));
    }
    v1::DfsReadRangesCompletion first, second;
    const auto next = expect_operation(frames, 0, *crc_, 0, 0, 100000, nullptr, &first);
    EXPECT_EQ(expect_operation(frames, next, *crc_, 1, 1, 99, nullptr, &second), frames.size());
    EXPECT_EQ(first.range_checksum_algorithm(), 4);
    EXPECT_EQ(second.range_checksum_algorithm(), 3);

    // node-c's certificate is trusted, but the grants name node-a.
    ASSERT_TRUE(as_c.start(data::dfs_chunks_read_methods(service_), pki.tls("node-b", encrypted),
                           pki.tls("node-c", encrypted), why))
        << why;
    auto refused = call_server_stream(as_c.channel(), std::string(data::kReadRangesPath),
                                      data::encode_read_ranges_request(r), {});
    EXPECT_EQ(refused.code, 7);
    EXPECT_EQ(refused.message, "DFS read grant caller does not match the authenticated peer");
    EXPECT_TRUE(refused.messages.empty());
  }
}

}  // namespace
}  // namespace qel::data_plane_testing
