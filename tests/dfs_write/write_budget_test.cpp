// The metadata budget, its leases and commit scratch, and the ticket queues.
#include "src/node/vfs/dfs/write/write_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/dfs/copy.h"
#include "src/dfs/request.h"

namespace qel::node::vfs::dfs::write_budget {
namespace {

std::shared_ptr<PipelineMetadataBudget> budget(std::uint64_t descriptors = 1024) {
  return PipelineMetadataBudget::create(descriptors, 8, nullptr);
}

BudgetRecord now(const std::shared_ptr<PipelineMetadataBudget>& b) {
  auto r = b->snapshot();
  EXPECT_TRUE(r.has_value());
  return r ? *r : BudgetRecord{};
}

TEST(MetadataBudget, DescriptorReservationsAnswerNoneAtEitherLimit) {
  struct Case {
    const char* name;
    std::uint64_t count_limit;
    std::vector<std::uint64_t> held;  // granted first
    std::uint64_t asked;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"count limit reached with bytes left", 2, {100, 100}, 1, false},
      {"below the count limit", 3, {100, 100}, 1, true},
      {"exactly the byte limit", 1024, {kDescriptorLimitBytes - 10}, 10, true},
      {"one byte over the byte limit", 1024, {kDescriptorLimitBytes - 10}, 11, false},
      {"control bytes are not descriptor room", 1024, {}, kDescriptorLimitBytes + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = budget(c.count_limit);
    std::vector<PipelineMetadataLease> leases;
    for (auto bytes : c.held) {
      auto l = b->reserve(bytes, true);
      ASSERT_TRUE(l.has_value() && l->has_value());
      leases.push_back(std::move(**l));
    }
    auto r = b->reserve(c.asked, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), c.granted);
  }
}

TEST(MetadataBudget, LeasesReturnEverythingTheyHoldWhenDropped) {
  auto b = budget();
  {
    auto l = b->reserve(100, true);
    ASSERT_TRUE(l && *l);
    auto lease = std::move(**l);
    ASSERT_TRUE(lease.set_actual(1000));
    // A descriptor keeps four times its actual size reserved.
    EXPECT_GE(lease.reserved(), 4000u);
    auto r = now(b);
    EXPECT_EQ(r.descriptor_reserved_bytes, lease.reserved());
    EXPECT_EQ(r.descriptor_bytes, 1000u);
    EXPECT_EQ(r.descriptors, 1u);
    // Shrinking keeps the reservation and lowers the actual bytes.
    ASSERT_TRUE(lease.set_actual(10));
    EXPECT_EQ(lease.reserved(), 4000u);
    EXPECT_EQ(now(b).descriptor_bytes, 10u);
    auto c = b->reserve(64, false);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(now(b).control_bytes, 64u);
  }
  auto r = now(b);
  EXPECT_EQ(r.descriptor_reserved_bytes, 0u);
  EXPECT_EQ(r.descriptor_bytes, 0u);
  EXPECT_EQ(r.descriptors, 0u);
  EXPECT_EQ(r.control_bytes, 0u);
  EXPECT_EQ(r.descriptor_peak_count, 1u);
  EXPECT_EQ(r.descriptor_peak_bytes, 1000u);
  EXPECT_EQ(r.control_peak_bytes, 64u);
}

TEST(MetadataBudget, ActualSizesThatCannotBeCoveredFail) {
  auto b = budget();
  auto big = b->reserve(kDescriptorLimitBytes - 1000, true);
  ASSERT_TRUE(big && *big);
  auto l = b->reserve(0, true);
  ASSERT_TRUE(l && *l);
  // 4 x 300 = 1200 more bytes reserved, only 1000 left.
  auto grown = (*l)->set_actual(300);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "native metadata actual capacity exceeds its reservation");
  EXPECT_EQ((*l)->reserved(), 0u);
  ASSERT_TRUE((*l)->set_actual(250));

  // Publication scratch counts against the reservations it was taken from.
  auto s = budget();
  auto d = s->reserve(10000, true);
  ASSERT_TRUE(d && *d);
  auto acc = s->reserve_publication_scratch(10000, 0, 9000);
  ASSERT_TRUE(acc) << acc.error().message();
  auto e = (*d)->set_actual(2000);  // 2000 actual + 9000 scratch > 10000 reserved
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "native receipt cannot consume reserved publication scratch");
  ASSERT_TRUE((*d)->set_actual(1000));
  // Beyond the leases' spare bytes the free descriptor budget pays, as far
  // as it goes.
  {
    auto beyond = s->reserve_publication_scratch(0, 10, 5000);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(now(s).descriptor_reserved_bytes, 15000u);
  }
  EXPECT_EQ(now(s).descriptor_reserved_bytes, 10000u);
  auto too_much = s->reserve_publication_scratch(3000, 10, kDescriptorLimitBytes);
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().message(),
            "native commit cannot fit its pre-reserved publication scratch");
}

TEST(MetadataBudget, CommitAccountingTracksItsActualBytesAndReturnsTheScratch) {
  auto b = budget();
  auto d = b->reserve(0, true);
  ASSERT_TRUE(d && *d);
  ASSERT_TRUE((*d)->set_actual(2000));  // reserved 8000
  {
    auto acc = b->reserve_publication_scratch(6000, 1000, 3000);
    ASSERT_TRUE(acc);
    EXPECT_EQ(now(b).publication_scratch_reserved_bytes, 3000u);
    EXPECT_EQ(now(b).descriptor_bytes, 3000u);
    ASSERT_TRUE((*acc)->set_actual(2500));
    EXPECT_EQ(now(b).descriptor_bytes, 4500u);
    auto over = (*acc)->set_actual(3001);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "native commit metadata exceeds its publication scratch");
    ASSERT_TRUE((*acc)->set_actual(1000));
  }
  EXPECT_EQ(now(b).publication_scratch_reserved_bytes, 0u);
  EXPECT_EQ(now(b).descriptor_bytes, 2000u);
  EXPECT_EQ(now(b).descriptor_peak_bytes, 4500u);
}

// A commit's request bytes live inside its scratch: a write admitted while
// the commit is out pays for its own descriptor only. Counting them beside
// the scratch as well failed such writes whenever the commit's leases had
// just room for its scratch.
TEST(MetadataBudget, AWriteAdmittedDuringACommitIsNotChargedTheCommitsBytes) {
  auto b = budget();
  auto held = b->reserve(4096, true);
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE((*held)->set_actual(1000));  // 3,096 spare
  auto big = b->reserve(2000, true);
  ASSERT_TRUE(big && *big);
  // 5,096 spare; the scratch takes 4,800 of it and leaves 296.
  auto acc = b->reserve_publication_scratch(5096, 1600, 4800);
  ASSERT_TRUE(acc) << acc.error().message();
  EXPECT_EQ(now(b).descriptor_bytes, 2600u);
  for (const std::uint64_t out : {1600u, 4800u}) {  // prepared, then while the call runs
    SCOPED_TRACE(out);
    ASSERT_TRUE((*acc)->set_actual(out));
    auto fresh = b->reserve(224, true);
    ASSERT_TRUE(fresh && *fresh);
    auto admitted = (*fresh)->set_actual(56);
    EXPECT_TRUE(admitted) << admitted.error().message();
  }
  // The scratch itself stays out of reach: the 296 bytes left, no more.
  auto grown = (*big)->set_actual(297);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "native receipt cannot consume reserved publication scratch");
  ASSERT_TRUE((*big)->set_actual(296));
  acc->reset();
  EXPECT_EQ(now(b).descriptor_bytes, 1296u);
  EXPECT_EQ(now(b).publication_actual_bytes, 0u);
  EXPECT_EQ(now(b).publication_scratch_reserved_bytes, 0u);
}

TEST(MetadataBudget, ControlReserveHoldsExactly1024SixtyFourByteLeases) {
  auto b = budget();
  std::vector<PipelineMetadataLease> held;
  for (int i = 0; i < 1024; ++i) {
    auto l = b->reserve(64, false);
    ASSERT_TRUE(l && *l) << i;
    held.push_back(std::move(**l));
  }
  auto more = b->reserve(64, false);
  ASSERT_TRUE(more);
  EXPECT_FALSE(more->has_value());
  // Descriptors do not draw on the control reserve.
  auto d = b->reserve(kDescriptorLimitBytes, true);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->has_value());
  held.pop_back();
  auto again = b->reserve(64, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(MutationTicketQueue, GrowsWithControlLeasesKeepsOrderAndFreesWhenEmpty) {
  auto b = budget();
  MutationTicketQueue q;
  ASSERT_TRUE(q.push(1, *b));
  EXPECT_EQ(q.capacity(), 4u);
  EXPECT_EQ(now(b).control_bytes, 32u);
  for (std::uint64_t t = 2; t <= 5; ++t) ASSERT_TRUE(q.push(t, *b));
  // Grown to 8 slots; the 4-slot ring's lease went back.
  EXPECT_EQ(q.capacity(), 8u);
  EXPECT_EQ(now(b).control_bytes, 64u);
  EXPECT_EQ(now(b).control_peak_bytes, 64u + 32u);
  q.remove(3);   // from the middle
  q.remove(42);  // absent: nothing changes
  q.remove(1);   // the front
  std::vector<std::uint64_t> order;
  while (auto f = q.front()) {
    order.push_back(*f);
    q.remove(*f);
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 4, 5}));
  EXPECT_EQ(q.capacity(), 0u);
  EXPECT_EQ(now(b).control_bytes, 0u);

  // Order survives growth after the ring wrapped around.
  for (std::uint64_t t = 10; t < 14; ++t) ASSERT_TRUE(q.push(t, *b));
  q.remove(10);
  q.remove(11);
  for (std::uint64_t t = 14; t < 20; ++t) ASSERT_TRUE(q.push(t, *b));
  order.clear();
  while (auto f = q.front()) {
    order.push_back(*f);
    q.remove(*f);
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST(MutationTicketQueue, FullControlReserveRefusesGrowth) {
  auto b = budget();
  auto hog = b->reserve(kControlReserveBytes - 16, false);
  ASSERT_TRUE(hog && *hog);
  MutationTicketQueue q;
  auto r = q.push(1, *b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native admission control capacity is full");
  EXPECT_TRUE(q.empty());
}

TEST(HeapEstimates, CountTextsAndSlots) {
  qel::dfs::ChunkReceipt r;
  r.operation_id = qel::dfs::OperationId(std::string(10, 'o'));
  r.chunk.id = qel::dfs::ChunkId(std::string(20, 'c'));
  r.replica_group_id = std::string(5, 'g');
  EXPECT_EQ(receipt_heap(r), 35u);
  qel::dfs::ReplicaAck a;
  a.node_id = "node";
  a.device_id = "dev";
  r.durable_acks.push_back(a);
  EXPECT_EQ(receipt_heap(r), 35u + 184u + 7u);
  qel::dfs::CommitFileVersion c;
  const auto base = commit_heap(c);
  EXPECT_EQ(base, 456u);
  c.layout_root.inline_extents.resize(2);
  c.chunk_receipts.push_back(r);
  EXPECT_EQ(commit_heap(c), base + 2 * 280u + receipt_heap(r));
}

}  // namespace
}  // namespace qel::node::vfs::dfs::write_budget
