/*
 * Checks the rules of MetaTxn::validate, the exact stored bytes of an outcome, and the handling of
 * nested digest wrappers. The validation cases start from a small valid transaction and break or
 * extend one part of it, then a single loop compares the messages. The encoding tests decode what
 * they encode and then alter bytes to reach the first value or depth that must be refused.
 */
#include "src/meta/store/txn/txn.h"

#include <gtest/gtest.h>

namespace qel::meta::store::txn {
namespace {

RequestOutcome outcome_for(const RequestKey& k, StoreOperation op) {
  return RequestOutcome{k, op, result::Empty{}};
}

// Passes every rule because the same key and operation are used throughout. Its outcome condition
// and its recorded outcome both sit at index 0, and later cases rely on those positions.
MetaTxn minimal(StoreOperation op = StoreOperation::DfsCreate) {
  RequestKey k("node-1", "req-1");
  MetaTxn t{k, {cond::RequestOutcomeAbsent{k}}, {mutation::RecordOutcome{outcome_for(k, op)}}, op};
  return t;
}

MetaEntity watermark(std::uint64_t w) { return MetaEntity(model::RootEpochWatermark{w}); }
// Only root_epoch matters to the watermark rule; the root id is filler.
MetaEntity reservation(std::uint64_t epoch) {
  model::RootReservationRecord r;
  r.root_id = "r";
  r.root_epoch = epoch;
  return MetaEntity(r);
}

TEST(MetaTxnValidate, RulesInOrder) {
  const char* kKey = "request key must include caller_id and request_id";
  const char* kCond = "transaction must include conditions";
  const char* kMut = "transaction must include mutations";
  const char* kDel = "root epoch watermark cannot be deleted";
  const char* kWm = "root epoch watermark requires an atomic reservation or initial capture";
  const char* kAbsent = "transaction must condition on absent request outcome";
  const char* kRecord = "transaction must record matching request outcome";
  struct Case {
    const char* name;
    MetaTxn txn;
    // Null means the transaction must pass.
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"minimal", minimal(), nullptr});
  {
    // This transaction also lacks conditions and mutations, so getting the key message shows that
    // the key is checked first.
    MetaTxn t;
    t.request_key = RequestKey("node-1", "");
    cases.push_back({"empty request id", t, kKey});
  }
  {
    MetaTxn t = minimal();
    t.conditions.clear();
    cases.push_back({"no conditions", t, kCond});
  }
  {
    MetaTxn t = minimal();
    t.mutations.clear();
    cases.push_back({"no mutations", t, kMut});
  }
  {
    MetaTxn t = minimal();
    // The key still matches, so the operation alone causes the failure.
    std::get<mutation::RecordOutcome>(t.mutations[0]).outcome.operation = StoreOperation::DfsMkdir;
    cases.push_back({"outcome operation differs", t, kRecord});
  }
  {
    MetaTxn t = minimal();
    t.conditions[0] = cond::RequestOutcomeAbsent{RequestKey("node-2", "req-1")};
    cases.push_back({"absent for another caller", t, kAbsent});
  }
  {
    MetaTxn t = minimal(StoreOperation::ReserveRoot);
    // Watermark 6 lies below the 7 being put, and the reservation below carries the same 7.
    t.conditions.push_back(cond::RootEpochWatermark{6});
    t.mutations.push_back(mutation::Put{watermark(7)});
    t.mutations.push_back(mutation::Put{reservation(7)});
    cases.push_back({"atomic reservation", t, nullptr});
    MetaTxn same = t;
    // Index 1 is the watermark condition added after the minimal one. Now 7 < 7 is false, so the
    // put is refused.
    std::get<cond::RootEpochWatermark>(same.conditions[1]).watermark = 7;
    cases.push_back({"reservation needs a lower watermark", same, kWm});
    // Under cleanup this shape fails twice: nothing requires the watermark key to be absent, and 6
    // is not equal to 7.
    MetaTxn cleanup = t;
    cleanup.operation = StoreOperation::CleanupRootGrants;
    std::get<mutation::RecordOutcome>(cleanup.mutations[0]).outcome.operation =
        StoreOperation::CleanupRootGrants;
    cases.push_back({"reservation shape under cleanup", cleanup, kWm});
  }
  {
    MetaTxn t = minimal(StoreOperation::CleanupRootGrants);
    t.conditions.push_back(cond::Absent{MetaKey::root_epoch_watermark()});
    t.conditions.push_back(cond::RootEpochWatermark{9});
    t.mutations.push_back(mutation::Put{watermark(9)});
    cases.push_back({"initial capture", t, nullptr});
    MetaTxn no_absent = t;
    // Removes the Absent condition at index 1 and leaves the exact watermark 9, which is not
    // enough alone.
    no_absent.conditions.erase(no_absent.conditions.begin() + 1);
    cases.push_back({"capture without absent", no_absent, kWm});
  }
  {
    MetaTxn t = minimal(StoreOperation::ReserveRoot);
    t.mutations.push_back(mutation::Delete{MetaKey::root_epoch_watermark()});
    cases.push_back({"delete watermark", t, kDel});
    // Takes away the outcome condition as well, so two rules are broken and the delete message
    // must win.
    t.conditions[0] = cond::Revision{1};
    cases.push_back({"delete reported before the outcome rules", t, kDel});
  }
  for (const Case& tc : cases) {
    auto r = tc.txn.validate();
    if (tc.error == nullptr) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().message();
    } else {
      // An assert rather than an expect, because reading the error of a successful result is not
      // allowed.
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().message(), tc.error) << tc.name;
      EXPECT_EQ(r.error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST);
    }
  }
}

TEST(StoreOperation, EncodingAndLabels) {
  using Bytes = std::vector<std::uint8_t>;
  RequestOutcome o = outcome_for(RequestKey("a", "b"), StoreOperation::DfsRetireReadCache);
  Bytes enc = qel::dfs::store_encode(o).value();
  // Each text is a length and its bytes, then come operation 39 as 0x27 and the result index 13
  // for Empty, six bytes in all.
  EXPECT_EQ(enc, (Bytes{1, 'a', 1, 'b', 0x27, 13}));
  EXPECT_EQ(encoded_size(o), enc.size());
  EXPECT_EQ(label(StoreOperation::DfsRetireReadCache), "dfs_retire_read_cache");
  EXPECT_EQ(label(StoreOperation::RegisterNode), "register_node");
  auto back = qel::dfs::store_decode<RequestOutcome>(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
  // Byte 4 is the operation, and 0x28 is 40, one past the last declared value.
  enc[4] = 0x28;
  EXPECT_FALSE(qel::dfs::store_decode<RequestOutcome>(enc));
}

TEST(OperationResult, DigestWrappersChargeOneBoxPerLevelAndRoundTrip) {
  model::RootRecord root{"root", 9, "h", "s", "p", "", 0, 0};
  OperationResult inner(result::Root{root});
  OperationResult once(result::Digested{Digest{1}, Box<OperationResult>(inner)});
  OperationResult twice(result::Digested{Digest{2}, Box<OperationResult>(once)});
  std::uint64_t plain = 0;
  std::uint64_t nested = 0;
  ASSERT_TRUE(heap(inner, plain));
  ASSERT_TRUE(heap(twice, nested));
  // Two levels add 2 * 304 = 608 bytes to the cost of the plain root.
  EXPECT_EQ(nested, plain + 2 * kBoxedOperationResult);
  // The epoch is found through both wrappers.
  EXPECT_EQ(twice.root_epoch(), 9u);
  RequestOutcome o{RequestKey("c", "r"), StoreOperation::ActivateRoot, twice};
  auto back = qel::dfs::store_decode<RequestOutcome>(qel::dfs::store_encode(o).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
  // Stored bytes cannot nest digest wrappers without bound.
  std::vector<std::uint8_t> deep;
  // Each round appends one wrapper of 33 bytes: index 0 and a 32-byte digest. That makes 129
  // wrappers, one over the limit.
  for (int i = 0; i < 129; ++i) {
    deep.push_back(0);
    deep.insert(deep.end(), 32, 0);
  }
  // Ends the chain with a complete Empty result, so the depth is the only reason to refuse it.
  deep.push_back(13);
  EXPECT_FALSE(qel::dfs::store_decode<OperationResult>(deep));
  // Dropping the first 33 bytes removes one whole wrapper and leaves 128, the deepest chain
  // accepted.
  deep.erase(deep.begin(), deep.begin() + 33);
  EXPECT_TRUE(qel::dfs::store_decode<OperationResult>(deep));
  // A copy is deep: changing it leaves the original.
  OperationResult copy = twice;
  // Were the box shared between the copies, this would turn the epoch of the original into 0 too.
  std::get<result::Digested>(copy.value).result = Box<OperationResult>(OperationResult());
  EXPECT_EQ(twice.root_epoch(), 9u);
  EXPECT_EQ(copy.root_epoch(), 0u);
}

}  // namespace
}  // namespace qel::meta::store::txn
