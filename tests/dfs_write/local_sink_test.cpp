// The single-copy sink against a real chunk store: receipts name the
// placement group that assigns this node's device, under the registration's
// node epoch; without such a group nothing is persisted.
#include <gtest/gtest.h>

#include "src/node/chunk/test_support.h"
#include "src/node/vfs/dfs/write/write_pipeline.h"

namespace {

using namespace qel::node::chunk::testing;
namespace wp = qel::node::vfs::dfs::write_pipeline;
namespace chunk = qel::node::chunk;

constexpr std::uint64_t kNodeEpoch = 7;

qel::dfs::ReplicaGroup group(std::string id, std::uint64_t epoch, std::string node,
                             std::uint64_t node_epoch, qel::dfs::StorageDeviceDescriptor device) {
  qel::dfs::ReplicaTarget t;
  t.node_id = std::move(node);
  t.node_epoch = node_epoch;
  t.device = std::move(device);
  return qel::dfs::ReplicaGroup{std::move(id), epoch, {std::move(t)}};
}

struct Fixture {
  TempDir dir;
  std::shared_ptr<chunk::LocalChunkStore> store =
      *chunk::LocalChunkStore::open(dir.sub("dfs"), "node-a");
  qel::dfs::StorageDeviceDescriptor device = *store->device_descriptor();

  std::shared_ptr<qel::clock::ManualClock> clock = std::make_shared<qel::clock::ManualClock>();
  std::uint64_t epoch = kNodeEpoch;

  // The placement source answers `*groups` as of the call.
  wp::LocalStoreSink sink_over(const std::vector<qel::dfs::ReplicaGroup>* groups, int* calls) {
    return wp::LocalStoreSink(
        store, "node-a", [this] { return epoch; },
        [groups, calls]() -> wp::Result<wp::LocalPlacement> {
          ++*calls;
          return wp::LocalPlacement{42, *groups, {}};
        },
        clock, std::chrono::seconds(1));
  }
  wp::LocalStoreSink sink(std::vector<qel::dfs::ReplicaGroup> groups, int* calls) {
    kept.push_back(std::make_unique<std::vector<qel::dfs::ReplicaGroup>>(std::move(groups)));
    return sink_over(kept.back().get(), calls);
  }
  std::vector<std::unique_ptr<std::vector<qel::dfs::ReplicaGroup>>> kept;
};

TEST(LocalStoreSink, ReceiptsCarryTheAssigningGroupAndTheNodeEpoch) {
  Fixture f;
  int calls = 0;
  auto sink = f.sink({group("group:other", 3, "node-b", kNodeEpoch, f.device),
                      group("group:mine", 5, "node-a", kNodeEpoch, f.device)},
                     &calls);
  std::vector<chunk::staged::StagedChunk> chunks;
  chunks.push_back(blake3_chunk(1000, 1));
  chunks.push_back(blake3_chunk(2000, 2));
  auto stored = sink.put_chunks(std::move(chunks));
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(calls, 1);  // one snapshot per batch
  EXPECT_GT(f.store->device_descriptor()->catalog_revision, f.device.catalog_revision);
  for (const auto& s : *stored) {
    EXPECT_EQ(s.receipt.placement_revision, 42u);
    EXPECT_EQ(s.receipt.placement_epoch, 5u);
    EXPECT_EQ(s.receipt.replica_group_id, "group:mine");
    ASSERT_EQ(s.receipt.durable_acks.size(), 1u);
    const auto& ack = s.receipt.durable_acks[0];
    EXPECT_EQ(ack.node_id, "node-a");
    EXPECT_EQ(ack.node_epoch, kNodeEpoch);
    EXPECT_EQ(ack.device_id, f.device.device_id);
    EXPECT_EQ(ack.device_epoch, f.device.device_epoch);
    EXPECT_EQ(ack.placement_revision, 42u);
    EXPECT_EQ(ack.placement_epoch, 5u);
  }
}

// A group naming this node at another registration, or another incarnation
// of its device, does not assign this copy: the batch fails unpersisted.
TEST(LocalStoreSink, RefusesWithoutAGroupForThisCopy) {
  Fixture f;
  auto stale_device = f.device;
  stale_device.device_epoch += 1;
  auto other_device = f.device;
  other_device.device_id += "-other";
  const std::vector<std::pair<const char*, std::vector<qel::dfs::ReplicaGroup>>> cases = {
      {"no groups", {}},
      {"other node", {group("group:x", 1, "node-b", kNodeEpoch, f.device)}},
      {"stale node epoch", {group("group:x", 1, "node-a", kNodeEpoch - 1, f.device)}},
      {"stale device epoch", {group("group:x", 1, "node-a", kNodeEpoch, stale_device)}},
      {"other device", {group("group:x", 1, "node-a", kNodeEpoch, other_device)}},
  };
  for (const auto& [name, groups] : cases) {
    SCOPED_TRACE(name);
    int calls = 0;
    auto sink = f.sink(groups, &calls);
    std::vector<chunk::staged::StagedChunk> chunks;
    chunks.push_back(blake3_chunk(1000, 3));
    auto stored = sink.put_chunks(std::move(chunks));
    EXPECT_FALSE(stored);
  }
  // Nothing was cataloged.
  EXPECT_EQ(f.store->device_descriptor()->catalog_revision, f.device.catalog_revision);
}

// The sink makes one copy on this node: a placement that asks for more is
// refused with a clear error and nothing is persisted, even when a group
// names this copy; one copy (or a server that says nothing) is written.
TEST(LocalStoreSink, RefusesAPlacementThatAsksForMoreThanOneCopy) {
  Fixture f;
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> copies;  // desired, synchronous
    bool stored;
  };
  const Case cases[] = {
      {"three copies, two synchronous", std::pair<std::uint16_t, std::uint16_t>{3, 2}, false},
      {"two copies, one synchronous", std::pair<std::uint16_t, std::uint16_t>{2, 1}, false},
      {"one copy", std::pair<std::uint16_t, std::uint16_t>{1, 1}, true},
      {"no replication config", std::nullopt, true},
  };
  std::uint8_t salt = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto before = f.store->device_descriptor()->catalog_revision;
    wp::LocalStoreSink sink(
        f.store, "node-a", [&f] { return f.epoch; },
        [&]() -> wp::Result<wp::LocalPlacement> {
          ++calls;
          wp::LocalPlacement p{42, {group("group:mine", 5, "node-a", kNodeEpoch, f.device)}, {}};
          if (c.copies) {
            qel::dfs::ReplicationConfig r;
            r.desired_copies = c.copies->first;
            r.sync_required_copies = c.copies->second;
            p.replication = r;
          }
          return p;
        },
        f.clock, std::chrono::seconds(1));
    std::vector<chunk::staged::StagedChunk> chunks;
    chunks.push_back(blake3_chunk(1000, salt++));
    auto stored = sink.put_chunks(std::move(chunks));
    const auto after = f.store->device_descriptor()->catalog_revision;
    if (c.stored) {
      ASSERT_TRUE(stored) << stored.error().display();
      EXPECT_GT(after, before);
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().code(), qel_error::code::NODE_VFS_UNIMPLEMENTED);
    EXPECT_NE(
        stored.error().message().find("asks for " + std::to_string(c.copies->first) + " copies"),
        std::string::npos)
        << stored.error().message();
    EXPECT_EQ(after, before);
    EXPECT_EQ(calls, 2);  // a cached refusal is asked again once
  }
}

// Uploads of one chunk each share one placement snapshot while it is fresh;
// a snapshot that no longer names this copy (the node registered again) is
// fetched anew, and acks carry the epoch of the moment, not the first one.
TEST(LocalStoreSink, OneSnapshotServesARunOfUploadsUnderTheCurrentEpoch) {
  Fixture f;
  int calls = 0;
  std::vector<qel::dfs::ReplicaGroup> groups = {
      group("group:a", 5, "node-a", kNodeEpoch, f.device)};
  auto sink = f.sink_over(&groups, &calls);
  auto put_one = [&](std::uint8_t salt) {
    std::vector<chunk::staged::StagedChunk> chunks;
    chunks.push_back(blake3_chunk(1000, salt));
    return sink.put_chunks(std::move(chunks));
  };
  for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(put_one(10 + i));
  EXPECT_EQ(calls, 1);
  f.clock->advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(put_one(20));
  EXPECT_EQ(calls, 2);

  f.epoch = kNodeEpoch + 1;
  groups = {group("group:b", 6, "node-a", kNodeEpoch + 1, f.device)};
  auto stored = put_one(21);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ((*stored)[0].receipt.replica_group_id, "group:b");
  EXPECT_EQ((*stored)[0].receipt.durable_acks[0].node_epoch, kNodeEpoch + 1);
}

// With its copy in the local store an uploaded chunk is read back from there
// (both identity schemes).
TEST(LocalStoreSink, ReadsUploadedBytesBackFromTheStore) {
  Fixture f;
  int calls = 0;
  auto sink = f.sink({group("group:a", 5, "node-a", kNodeEpoch, f.device)}, &calls);
  for (bool crc : {false, true}) {
    SCOPED_TRACE(crc ? "crc32c" : "blake3");
    std::vector<chunk::staged::StagedChunk> chunks;
    chunks.push_back(crc ? crc_chunk(300000, 4) : blake3_chunk(5000, 4));
    const auto body = chunks[0].body.bytes();
    const std::size_t at = body.size() - 1000;
    const std::vector<std::uint8_t> expect(body.begin() + static_cast<std::ptrdiff_t>(at),
                                           body.end());
    auto stored = sink.put_chunks(std::move(chunks));
    ASSERT_TRUE(stored) << stored.error().display();
    std::vector<std::uint8_t> out(2000, 0xee);
    auto n = sink.read_uploaded_at((*stored)[0].receipt, at, out);
    ASSERT_TRUE(n) << n.error().display();
    ASSERT_EQ(*n, 1000u);  // clamped at the chunk's end
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin()));
  }
}

}  // namespace
