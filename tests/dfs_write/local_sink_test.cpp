// The single-copy sink against a real chunk store: receipts name the
// placement group that assigns this node's device, under the registration's
// node epoch; without such a group nothing is persisted.
#include <gtest/gtest.h>

#include "src/node/chunk/test_support.h"
#include "src/node/vfs/dfs/write_pipeline.h"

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

  wp::LocalStoreSink sink(std::vector<qel::dfs::ReplicaGroup> groups, int* calls) {
    return wp::LocalStoreSink(
        store, "node-a", kNodeEpoch,
        [groups = std::move(groups), calls]() -> wp::Result<wp::LocalPlacement> {
          ++*calls;
          return wp::LocalPlacement{42, groups};
        });
  }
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

}  // namespace
