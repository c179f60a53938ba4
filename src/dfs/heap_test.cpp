/*
 * Checks the charge rules against sums worked out by hand, written as one addend per term so that
 * a mismatch can be traced to a field. The first two tests cover records with and without their
 * optional parts, and the last drives the total to the 64-bit limit. Since heap() accumulates,
 * total is set back to 0 before each new record is measured.
 */
#include "src/dfs/heap.h"

#include <gtest/gtest.h>

#include <limits>

namespace qel::dfs {
namespace {

// Builds a claim whose texts have mostly different lengths. The trailing numbers are the expected
// charges and add up to 147; the numeric fields of the target add nothing.
ReplicationClaim claim() {
  ReplicationClaim c;
  c.task_id = ReplicationTaskId("t1");                                           // 2
  c.operation_id = OperationId("op");                                            // 2
  c.worker_node_id = "w";                                                        // 1
  c.worker_session_id = "ses";                                                   // 3
  c.chunk.id = ChunkId("chunk");                                                 // 5
  c.source_copy_id = CopyId("x");                                                // 1
  c.replica_group.id = "group";                                                  // 5
  c.replica_group.targets = {ReplicaTarget{"n", 1, "ep", {"dev", 1, 2, "fd"}}};  // 120 + 1+2+3+2
  return c;
}

TEST(HistoryCharges, WorkedExamples) {
  PlacementRecord p{ChunkId("0123456789"),     "group:ab", 1, 3, {CopyId("abcd"), CopyId("efgh")},
                    PlacementHealth::Satisfied};
  std::uint64_t total = 0;
  ASSERT_TRUE(heap(p, total).has_value());
  // The chunk id, the group id, two slots and two copy ids make 74; revision, epoch and health are
  // free.
  EXPECT_EQ(total, 10u + 8 + 2 * 24 + 4 + 4);

  ReplicationTask task;
  task.id = ReplicationTaskId("repair:c");
  task.chunk_id = ChunkId("c");
  task.existing_copies = {CopyId("x")};
  total = 0;
  ASSERT_TRUE(heap(task, total).has_value());
  // With no error and no claim, the task costs 34.
  EXPECT_EQ(total, 8u + 1 + 24 + 1);
  task.last_error = "oops";
  task.claim = claim();
  total = 0;
  ASSERT_TRUE(heap(task, total).has_value());
  // The same 34, then 4 for "oops", 296 for the claim's body and 147 for what the claim owns: 481
  // in all.
  EXPECT_EQ(total, 8u + 1 + 24 + 1 + 4 + 296 + (2 + 2 + 1 + 3 + 5 + 1 + 5 + 120 + 8));

  CopyRecord copy{CopyId("id"),
                  ChunkId("c"),
                  CopyRole::DurableReplica,
                  CopyLocation::Node{"node", 1, "dev", 1, 1},
                  CopyState::Ready,
                  0,
                  {}};
  total = 0;
  ASSERT_TRUE(heap(copy, total).has_value());
  EXPECT_EQ(total, 2u + 1 + 4 + 3);
  // Switching the location to the external form replaces the node and device texts with three
  // others, so the charge moves from 10 to 11.
  copy.location = CopyLocation::External{"s", "key", "rev1"};
  total = 0;
  ASSERT_TRUE(heap(copy, total).has_value());
  EXPECT_EQ(total, 2u + 1 + 1 + 3 + 4);
}

TEST(HistoryCharges, NamespaceRecords) {
  InodeRecord inode;
  inode.namespace_id = NamespaceId("ns");
  inode.inode_id = InodeId("17");
  std::uint64_t total = 0;
  ASSERT_TRUE(heap(inode, total).has_value());
  EXPECT_EQ(total, 4u);
  inode.head_version_id = FileVersionId("v1");
  inode.symlink_target = Bytes{1, 2, 3};
  inode.xattrs = {{Bytes{1}, Bytes{2, 3}}, {Bytes{4, 5}, Bytes{}}};
  total = 0;
  ASSERT_TRUE(heap(inode, total).has_value());
  // The empty value of the second attribute adds 0, yet its entry still costs the full 1152.
  EXPECT_EQ(total, 4u + 2 + 3 + 2 * 1152 + 1 + 2 + 2);

  const Dentry dentry{{NamespaceId("ns"), InodeId("1"), Bytes{'a', 'b'}}, InodeId("77")};
  total = 0;
  ASSERT_TRUE(heap(dentry, total).has_value());
  EXPECT_EQ(total, 2u + 1 + 2 + 2);
  const FileVersion v{FileVersionId("v"), InodeId("i"), std::nullopt, 0, LayoutRootId("lay"), 0};
  total = 0;
  ASSERT_TRUE(heap(v, total).has_value());
  EXPECT_EQ(total, 1u + 1 + 3);
  const LayoutRoot layout{LayoutRootId("L"), 0, {Extent{0, 1, ChunkId("cc"), 0}}};
  total = 0;
  ASSERT_TRUE(heap(layout, total).has_value());
  EXPECT_EQ(total, 1u + 48 + 2);
  total = 0;
  ASSERT_TRUE(heap(WriteLease{InodeId("7"), "node", "sess", 1, 1}, total).has_value());
  // The lease's three texts have 1, 4 and 4 bytes.
  EXPECT_EQ(total, 9u);
}

TEST(HistoryCharges, OverflowKeepsTheTotal) {
  // Leaves room for exactly 10 more bytes, so a 20-byte id cannot fit.
  const std::uint64_t start = std::numeric_limits<std::uint64_t>::max() - 10;
  std::uint64_t total = start;
  auto r = heap(LayoutRootId(std::string(20, 'x')), total);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "history owned byte overflow");
  EXPECT_EQ(r.error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST);
  EXPECT_EQ(total, start);

  // A record stops at the first term that does not fit; earlier terms stay.
  total = start - 5;
  // The 3-byte inode id fits and moves the total from start - 5 to start - 2. That leaves room for
  // 12 bytes, so the 20-byte node id fails and the session id is never reached.
  WriteLease lease{InodeId("abc"), std::string(20, 'n'), "s", 0, 0};
  EXPECT_FALSE(heap(lease, total).has_value());
  EXPECT_EQ(total, start - 2);

  total = 0;
  // 2^62 * 24 exceeds 64 bits in the product itself, so the failure comes before any addition and
  // total stays 0.
  EXPECT_EQ(heap_slots(total, std::uint64_t{1} << 62, kCopyIdSlotWeight).error().message(),
            "history vector capacity overflow");
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(heap_map_entries(total, std::uint64_t{1} << 60).error().message(),
            "history map capacity overflow");
  // Zero slots succeed and add nothing, which is why the final total is just 8 * 120.
  EXPECT_TRUE(heap_slots(total, 0, kReplicaTargetSlotWeight).has_value());
  EXPECT_TRUE(heap_slots(total, 8, kReplicaTargetSlotWeight).has_value());
  EXPECT_EQ(total, 960u);
}

}  // namespace
}  // namespace qel::dfs
