/*
 * Pins the encodings of the policies, the write lease and the read grant, and the rules that
 * validate_policies enforces. Stored forms are compared as hex and JSON as exact text, since both
 * are read back by position or name. The refusal tests feed hand-made hex to the decoder, while
 * the last test runs a table of policy sets through validation and compares the message, which
 * also fixes the order of the checks.
 */
#include "src/dfs/policy.h"

#include <gtest/gtest.h>

#include "src/dfs/test_support.h"

namespace qel::dfs {
namespace {

using testing::expect_json_canonical;
using testing::expect_store_round_trip;
using testing::from_hex;
using testing::to_hex;

TEST(Policies, GoldenStoreBytesAndJson) {
  const ReplicationConfig config{3, 2, 2, 1, LocalCopyPolicy::Preferred};
  // Four counts of one byte each, then 01 for Preferred.
  EXPECT_EQ(to_hex(*store_encode(config)), "0302020101");
  EXPECT_EQ(
      *json_text(config),
      R"({"desired_copies":3,"sync_required_copies":2,"min_distinct_nodes":2,"min_distinct_failure_domains":1,"local_copy":"Preferred"})");
  EXPECT_EQ(to_hex(*store_encode(ReplicaFailureConfig{ReplicaFailurePolicy::Degrade, 1})), "0001");
  // 300 is 2 * 128 + 44, so it is written as 44 with the continuation bit (ac) and then 02.
  EXPECT_EQ(to_hex(*store_encode(ReplicaFailureConfig{ReplicaFailurePolicy::Strict, 300})),
            "01ac02");
  // 01 selects External, and each text follows with its length of 2. NodeReplicated has no fields,
  // so the next check expects the lone byte 00.
  EXPECT_EQ(to_hex(*store_encode(DfsDurabilityPolicy(DfsDurabilityPolicy::External{"s1", "g1"}))),
            "01027331026731");
  EXPECT_EQ(to_hex(*store_encode(DfsDurabilityPolicy())), "00");
  const WriteLease lease{InodeId("7"), "n", "s", 2, 1000};
  // The inode id is stored as the text "7" (01 37), not as a number. 1000 is 7 * 128 + 104, giving
  // e8 07.
  EXPECT_EQ(to_hex(*store_encode(lease)), "0137016e017302e807");
  EXPECT_EQ(
      *json_text(lease),
      R"({"inode_id":"7","owner_node_id":"n","owner_session_id":"s","lease_epoch":2,"expires_at_unix_ms":1000})");
  // Checked in JSON alone, as policy.h declares no store form for a grant.
  const DfsReadGrant grant{NamespaceId("ns"),
                           FileVersionId("v"),
                           LayoutRootId("l"),
                           "n",
                           3,
                           9,
                           4,
                           "dfs-read-v1:" + std::string(64, 'a')};
  EXPECT_EQ(
      *json_text(grant),
      R"({"namespace_id":"ns","file_version_id":"v","layout_root_id":"l","caller_node_id":"n","caller_node_epoch":3,"expires_at_unix_ms":9,"fence":4,"token":"dfs-read-v1:)" +
          std::string(64, 'a') + "\"}");
  expect_json_canonical(grant);
}

TEST(Policies, DecoderRefusals) {
  // The first text has eight bytes but the record uses seven: store_read stops at the end of the
  // record and reports no failure for the byte left over. The others hold 81919 in a 16-bit field,
  // a local_copy of 3, and a record that ends before local_copy.
  const struct {
    const char* hex;
    codec::DecodeFailure failure;
  } config_cases[] = {
      {"ffff030000000000", codec::DecodeFailure::None},
      {"ffff04000000", codec::DecodeFailure::BadVarint},
      {"0302020103", codec::DecodeFailure::InvalidValue},
      {"03020201", codec::DecodeFailure::UnexpectedEnd},
  };
  for (const auto& c : config_cases) {
    const Bytes in = from_hex(c.hex);
    codec::Reader r(in);
    ReplicationConfig out;
    store_read(r, out);
    EXPECT_EQ(r.failure(), c.failure) << c.hex;
  }
  EXPECT_EQ(store_decode<ReplicationConfig>(from_hex("ffff0300000000"))->desired_copies, 65535);
  // The policy byte 2 is past Strict (1); below, 02 is past the External variant (1).
  EXPECT_FALSE(store_decode<ReplicaFailureConfig>(from_hex("0201")).has_value());
  EXPECT_FALSE(store_decode<DfsDurabilityPolicy>(from_hex("02")).has_value());
}

TEST(Policies, RoundTripAndEquality) {
  expect_store_round_trip(ReplicationConfig{65535, 1, 2, 3, LocalCopyPolicy::NotRequired});
  expect_store_round_trip(ReplicaFailureConfig{ReplicaFailurePolicy::Strict, 65535});
  expect_store_round_trip(DfsDurabilityPolicy(DfsDurabilityPolicy::External{"s", "g"}));
  expect_store_round_trip(DfsDurabilityPolicy());
  expect_store_round_trip(WriteLease{InodeId("i"), "n", "s", ~0ull, ~0ull});
  // A default policy holds the first variant alternative, which is NodeReplicated.
  EXPECT_EQ(DfsDurabilityPolicy(), DfsDurabilityPolicy(DfsDurabilityPolicy::NodeReplicated{}));
  // The store ids match, so the generation alone must make the two differ.
  EXPECT_NE(DfsDurabilityPolicy(DfsDurabilityPolicy::External{"s", "g1"}),
            DfsDurabilityPolicy(DfsDurabilityPolicy::External{"s", "g2"}));
}

TEST(Policies, StartupInvariants) {
  using External = DfsDurabilityPolicy::External;
  // The one replication config that External durability accepts; the last External case reuses it
  // so that the store id ".." is its sole fault.
  const ReplicationConfig single{1, 1, 1, 1, LocalCopyPolicy::Required};
  // The first three rows try min_degraded_copies at 2, 3 and 0 against a limit of 2 synchronous
  // copies. The row with 0 synchronous copies and a minimum of 3 breaks both rules, and its
  // message shows that replication is checked first. The all-zero row covers a desired count of 0,
  // for which no other count can be in range.
  const struct {
    ReplicationConfig replication;
    std::uint16_t min_degraded;
    DfsDurabilityPolicy durability;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{3, 2, 3, 1, LocalCopyPolicy::Preferred}, 2, {}, nullptr},
      {{3, 2, 3, 1, LocalCopyPolicy::Preferred},
       3,
       {},
       "DFS min_degraded_copies must be in 1..=sync_required_copies"},
      {{3, 2, 3, 1, LocalCopyPolicy::Preferred},
       0,
       {},
       "DFS min_degraded_copies must be in 1..=sync_required_copies"},
      {{3, 0, 3, 1, LocalCopyPolicy::Preferred}, 3, {}, "DFS replication config is invalid"},
      {{2, 3, 1, 1, LocalCopyPolicy::Preferred}, 1, {}, "DFS replication config is invalid"},
      {{3, 2, 4, 1, LocalCopyPolicy::Preferred}, 1, {}, "DFS replication config is invalid"},
      {{3, 2, 2, 0, LocalCopyPolicy::Preferred}, 1, {}, "DFS replication config is invalid"},
      {{0, 0, 0, 0, LocalCopyPolicy::Required}, 0, {}, "DFS replication config is invalid"},
      {single, 1, External{"s1", "g1"}, nullptr},
      {{2, 1, 1, 1, LocalCopyPolicy::Required},
       1,
       External{"s1", "g1"},
       "external durability requires the fixed single-copy configuration"},
      {{1, 1, 1, 1, LocalCopyPolicy::Preferred},
       1,
       External{"s1", "g1"},
       "external durability requires the fixed single-copy configuration"},
      {single, 1, External{"..", "g1"}, "invalid external store identity"},
  };
  for (const auto& c : cases) {
    auto r = validate_policies(c.replication,
                               ReplicaFailureConfig{ReplicaFailurePolicy::Degrade, c.min_degraded},
                               c.durability);
    if (c.error == nullptr) {
      // The streamed message is evaluated just when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // Leaves the test if the policies were accepted, because the next line reads the error.
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qel::dfs
