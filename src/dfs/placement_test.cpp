/*
 * Fixes the stored bytes and JSON texts of the placement records and checks what the decoder
 * refuses. Four example builders supply small records with one-letter texts, so that the expected
 * hex can be read by hand and byte offsets can be counted. The tests take a fresh example, alter
 * one part, and compare the encoding, the decode failure or the equality result. A change in field
 * order or enum numbering shows up here first as a golden mismatch.
 */
#include "src/dfs/placement.h"

#include <gtest/gtest.h>

#include "src/dfs/test_support.h"

namespace qel::dfs {
namespace {

using testing::expect_json_canonical;
using testing::expect_store_round_trip;
using testing::to_hex;
using testing::walk_encode;

// One target with a device, enough to exercise both levels of nesting; the claim example embeds
// this group.
ReplicaGroup example_group() {
  return ReplicaGroup{
      "g", 3, {ReplicaTarget{"n", 5, "e", StorageDeviceDescriptor{"d", 7, 9, "f"}}}};
}

PlacementRecord example_placement() {
  return PlacementRecord{
      ChunkId("c"), "g", 3, 3, {CopyId("x"), CopyId("y")}, PlacementHealth::UnderReplicated};
}

// Shares the task id, chunk and source copy with example_task, so the two can be joined into one
// record.
ReplicationClaim example_claim() {
  ReplicationClaim claim;
  claim.task_id = ReplicationTaskId("repair:c");
  claim.operation_id = OperationId("op");
  claim.worker_node_id = "w";
  claim.worker_node_epoch = 4;
  claim.worker_session_id = "s";
  claim.expires_at_unix_ms = 1000;
  claim.fence = 2;
  claim.chunk = ChunkObject{ChunkId("c"), 10, {}, ChunkEncoding::Raw};
  claim.source_copy_id = CopyId("x");
  claim.placement_revision = 8;
  claim.replica_group = example_group();
  claim.replication = ReplicationConfig{3, 2, 2, 1, LocalCopyPolicy::Preferred};
  return claim;
}

// Has an error but no claim; tests that need a claim add it themselves, which lets them compare
// the two forms.
ReplicationTask example_task() {
  ReplicationTask task;
  task.id = ReplicationTaskId("repair:c");
  task.chunk_id = ChunkId("c");
  task.placement_epoch = 3;
  task.desired_copies = 3;
  task.existing_copies = {CopyId("x")};
  task.state = ReplicationTaskState::RetryWaiting;
  task.attempt = 2;
  task.next_retry_unix_ms = 5000;
  task.last_error = "no source";
  return task;
}

TEST(PlacementRecords, GoldenStoreBytes) {
  // Goes through walk_encode because placement.h declares no store form for a group. The bytes are
  // id, epoch 3, a target count of 1, then the target with its device inline.
  EXPECT_EQ(to_hex(walk_encode(example_group())),
            "016703"
            "01"
            "016e05016501640709"
            "0166");
  EXPECT_EQ(to_hex(*store_encode(example_placement())),
            "0163016703030201780179"
            "01");
  PlacementRecord wide = example_placement();
  wide.desired_copies = 65535;
  // Ten hex digits are the five bytes of both ids and the epoch. 65535 then takes three bytes of
  // seven bits each, low bits first: 7f, 7f and 3, with the high bit set on the first two.
  EXPECT_EQ(to_hex(*store_encode(wide)).substr(10, 6), "ffff03");
  EXPECT_EQ(to_hex(*store_encode(StorageDeviceDescriptor{"d", 7, 9, "f"})), "016407090166");

  ReplicationTask task = example_task();
  const std::string without = to_hex(*store_encode(task));
  // The tail is a present flag, the length 9 with the text "no source", and 00 for the missing
  // claim.
  EXPECT_TRUE(
      without.ends_with("01"
                        "096e6f20736f75726365"
                        "00"))
      << without;
  task.claim = example_claim();
  const std::string with = to_hex(*store_encode(task));
  // Drops the closing 00, puts 01 in its place and appends the claim encoded on its own, which
  // proves that nesting adds no other bytes.
  EXPECT_EQ(with.substr(0, without.size() - 2) + "01" + to_hex(*store_encode(example_claim())),
            with);
}

TEST(PlacementRecords, DecoderRefusals) {
  Bytes placement = *store_encode(example_placement());
  // Health is the last byte, and 3 is one above its highest value.
  placement.back() = 0x03;
  EXPECT_EQ(store_decode<PlacementRecord>(placement).error().message(),
            codec::describe(codec::DecodeFailure::InvalidValue));
  // Encoded afresh, so that the bad health byte cannot be the cause of the next failure.
  placement = *store_encode(example_placement());
  placement[5] = 0xff;  // desired_copies: a third byte above 03
  placement[6] = 0xff;
  // The three bytes now spell 81919, too large for 16 bits. They also overwrite the copy count and
  // the first id's length, but decoding fails before it gets there.
  placement[7] = 0x04;
  EXPECT_EQ(store_decode<PlacementRecord>(placement).error().message(),
            codec::describe(codec::DecodeFailure::BadVarint));

  Bytes task = *store_encode(example_task());
  const std::size_t state = 9 + 2 + 1 + 1 + 1 + 2;  // ids, epoch, desired, count, copy id
  // Guards the hand-counted offset: byte 16 must hold RetryWaiting, or the next line would corrupt
  // some other field.
  ASSERT_EQ(task[state], 0x02);
  task[state] = 0x05;
  EXPECT_FALSE(store_decode<ReplicationTask>(task).has_value());
}

TEST(PlacementRecords, RoundTripAndEquality) {
  expect_store_round_trip(example_placement());
  expect_store_round_trip(PlacementRecord{});
  ReplicationTask task = example_task();
  expect_store_round_trip(task);
  // With last_error cleared, this is the reverse of the first task, so each optional is tried both
  // present and absent.
  task.claim = example_claim();
  task.last_error.reset();
  expect_store_round_trip(task);
  ReplicationClaim empty_group = example_claim();
  empty_group.replica_group.targets.clear();
  expect_store_round_trip(empty_group);
  expect_store_round_trip(example_claim());
  expect_store_round_trip(StorageDeviceDescriptor{"dev", ~0ull, 0, "rack-1"});
  // A corrupt copy count fails on the missing data, not by exhausting memory.
  Bytes task_bytes = *store_encode(example_task());
  task_bytes.resize(13);  // up to the copy count
  // Nine bytes that form a valid count of 2^63 - 1 with no data behind it, so the failure comes
  // from the missing first id and not from the number itself.
  task_bytes.insert(task_bytes.end(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});
  EXPECT_EQ(store_decode<ReplicationTask>(task_bytes).error().message(),
            codec::describe(codec::DecodeFailure::UnexpectedEnd));

  ReplicationTask a = example_task();
  ReplicationTask b = example_task();
  EXPECT_EQ(a, b);
  b.claim = example_claim();
  EXPECT_NE(a, b);
  a.claim = example_claim();
  EXPECT_EQ(a, b);
  // Reaches the deepest text in the record to show that equality does not stop at the claim or the
  // group.
  a.claim->replica_group.targets[0].device.failure_domain = "other";
  EXPECT_NE(a, b);
}

TEST(PlacementRecords, JsonForms) {
  const std::string claim = *json_text(example_claim());
  EXPECT_TRUE(
      claim.starts_with(R"({"task_id":"repair:c","operation_id":"op","worker_node_id":"w")"));
  EXPECT_NE(
      claim.find(
          R"("replica_group":{"id":"g","placement_epoch":3,"targets":[{"node_id":"n","node_epoch":5,"data_endpoint":"e","device":{"device_id":"d","device_epoch":7,"catalog_revision":9,"failure_domain":"f"}}]},"replication":{"desired_copies":3,"sync_required_copies":2,"min_distinct_nodes":2,"min_distinct_failure_domains":1,"local_copy":"Preferred"}})"),
      std::string::npos)
      << claim;
  expect_json_canonical(example_claim());
  EXPECT_EQ(
      *json_text(example_placement()),
      R"({"chunk_id":"c","replica_group_id":"g","placement_epoch":3,"desired_copies":3,"copies":["x","y"],"health":"UnderReplicated"})");
  const std::string task = *json_text(example_task());
  EXPECT_TRUE(task.ends_with(
      R"("state":"RetryWaiting","attempt":2,"next_retry_unix_ms":5000,"last_error":"no source","claim":null})"))
      << task;

  // The REST rendering goes through a generic value whose members sort by name.
  ReplicationTask with_claim = example_task();
  with_claim.claim = example_claim();
  // In declared order chunk_id comes before attempt and desired_copies before claim, so both
  // comparisons below would fail on text that was not sorted.
  const std::string rest = nlohmann::json::parse(*json_text(with_claim)).dump();
  EXPECT_LT(rest.find("\"attempt\""), rest.find("\"chunk_id\""));
  EXPECT_LT(rest.find("\"claim\""), rest.find("\"desired_copies\""));
}

}  // namespace
}  // namespace qel::dfs
