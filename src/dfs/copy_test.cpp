/*
 * Pins down the derived cache id, the stored bytes and the JSON text of copy records and receipts.
 * The cases start from one example acknowledgement, mostly turned into a record by
 * read_cache_copy, and then change single fields or bytes to see what the id, the decoder and
 * equality react to. The expected bytes and the offsets used for damaging them depend on the short
 * texts and small numbers of that example.
 */
#include "src/dfs/copy.h"

#include <gtest/gtest.h>

#include "src/dfs/test_support.h"

namespace qel::dfs {
namespace {

using testing::expect_json_canonical;
using testing::expect_store_round_trip;
using testing::from_hex;
using testing::to_hex;

// The numbers all differ, so a swap of two fields shows up in the expected bytes or JSON.
// verified_digest stays at its default, which gives the zero bytes at the end of the stored form.
ReplicaAck example_ack() {
  ReplicaAck ack;
  ack.operation_id = OperationId("op");
  ack.chunk_id = ChunkId("c");
  ack.placement_revision = 11;
  ack.placement_epoch = 12;
  ack.node_id = "n";
  ack.node_epoch = 1;
  ack.device_id = "d";
  ack.device_epoch = 7;
  ack.catalog_revision = 9;
  ack.persisted_bytes = 4096;
  return ack;
}

// 6 characters of prefix and 64 hex digits make 70, which is the length byte 46 at the start of
// the stored record.
const std::string kCacheId =
    "cache:2d374835789dc0f00a863e1217b93a9b14f5c9abc9f9741917f86a13d9078c98";

TEST(ReadCacheCopy, DerivesIdFromChunkNodeAndDevice) {
  auto copy = read_cache_copy(example_ack());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->id.str(), kCacheId);
  EXPECT_EQ(copy->role, CopyRole::VerifiedCache);
  EXPECT_EQ(copy->state, CopyState::Ready);
  EXPECT_EQ(copy->location, CopyLocation(CopyLocation::Node{"n", 1, "d", 7, 9}));
  // 4096 takes two varint bytes: its low seven bits are 0, written as 80 with the continuation bit
  // set, and 4096 >> 7 is 32, written as 20. That is the 8020 expected below.
  EXPECT_EQ(copy->persisted_bytes, 4096u);
  // Golden store bytes of that copy.
  EXPECT_EQ(to_hex(*store_encode(*copy)), "46" + to_hex(to_bytes(kCacheId)) +
                                              "0163"
                                              "01"
                                              "00"
                                              "016e"
                                              "01"
                                              "0164"
                                              "07"
                                              "09"
                                              "01"
                                              "8020"
                                              "00" +
                                              std::string(64, '0'));

  // Only chunk, node and device with its epoch enter the id.
  ReplicaAck other = example_ack();
  other.node_epoch = 2;
  other.catalog_revision = 10;
  other.persisted_bytes = 1;
  other.verified_digest.bytes[0] = 1;
  other.operation_id = OperationId("op2");
  EXPECT_EQ(read_cache_copy(other)->id.str(), kCacheId);
  // The device epoch is part of the hashed identity, so this one change is enough for a new id.
  other.device_epoch = 8;
  EXPECT_NE(read_cache_copy(other)->id.str(), kCacheId);
  // Texts are JSON-escaped inside the hashed identity, so no two acks alias.
  ReplicaAck a = example_ack();
  // Without escaping, a and b would both give ["c","n","d","d",7] and share an id.
  a.chunk_id = ChunkId("c\",\"n");
  a.node_id = "d";
  ReplicaAck b = example_ack();
  b.node_id = "n\",\"d";
  EXPECT_NE(read_cache_copy(a)->id, read_cache_copy(b)->id);
}

TEST(CopyRecords, ExternalLocationBytesAndJson) {
  CopyRecord copy = *read_cache_copy(example_ack());
  // Only the location is replaced; the id still comes from the node identity, so the checks on
  // kCacheId below hold.
  copy.location = CopyLocation::External{"s", "k", "r"};
  const std::string hex = to_hex(*store_encode(copy));
  // Chunk id c, role 1, location index 1 for External, its three texts each with a length byte,
  // then state 1 for Ready.
  EXPECT_NE(hex.find("0163"
                     "01"
                     "01"
                     "0173"
                     "016b"
                     "0172"
                     "01"),
            std::string::npos)
      << hex;
  EXPECT_EQ(*json_text(copy.location),
            R"({"External":{"store_id":"s","object_key":"k","object_revision":"r"}})");
  EXPECT_EQ(
      *json_text(CopyLocation(CopyLocation::Node{"n", 1, "d", 7, 9})),
      R"({"Node":{"node_id":"n","node_epoch":1,"device_id":"d","device_epoch":7,"catalog_revision":9}})");
  const std::string json = *json_text(copy);
  EXPECT_TRUE(json.starts_with(R"({"id":")" + kCacheId +
                               R"(","chunk_id":"c","role":"VerifiedCache","location":{"External")"))
      << json;
  EXPECT_NE(
      json.find(
          R"("state":"Ready","persisted_bytes":4096,"verified_digest":{"algorithm":"Blake3","bytes":[0,)"),
      std::string::npos);
  expect_json_canonical(copy);
}

TEST(CopyRecords, DecoderRefusesOutOfRangeIndexes) {
  const CopyRecord copy = *read_cache_copy(example_ack());
  const Bytes good = *store_encode(copy);
  // 1 length byte, 70 characters of id and 2 bytes for the chunk id put the role at offset 73.
  const std::size_t role = 1 + kCacheId.size() + 2;  // after the two ids
  // Skips role and location index (2), node id (2), node epoch (1), device id (2), device epoch
  // (1) and catalog revision (1), which gives offset 82. The asserts below catch a layout change
  // before the wrong bytes are damaged.
  const std::size_t state = role + 2 + 2 + 1 + 2 + 1 + 1;
  ASSERT_EQ(good[role], 0x01);
  ASSERT_EQ(good[state], 0x01);
  // Each value is the first one out of range: 3 for the three roles, 2 for the two locations, 4
  // for the four states. state + 3 is the digest's algorithm, after the state byte and the two
  // bytes of 4096.
  const struct {
    std::size_t at;
    std::uint8_t value;
  } cases[] = {{role, 0x03}, {role + 1, 0x02}, {state, 0x04}, {state + 3, 0x02}};
  for (const auto& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    auto r = store_decode<CopyRecord>(bad);
    ASSERT_FALSE(r.has_value()) << c.at;
    EXPECT_EQ(r.error().message(), codec::describe(codec::DecodeFailure::InvalidValue));
  }
  // Leaves 31 of the 32 digest bytes. The array has no length prefix, so only the end of the input
  // can reveal the loss.
  Bytes short_digest(good.begin(), good.end() - 1);
  EXPECT_EQ(store_decode<CopyRecord>(short_digest).error().message(),
            codec::describe(codec::DecodeFailure::UnexpectedEnd));
}

TEST(CopyRecords, EqualityAndRoundTrip) {
  const CopyRecord a = *read_cache_copy(example_ack());
  CopyRecord b = a;
  EXPECT_EQ(a, b);
  // Differs from a only in the device epoch, 8 against 7, so equality has to look inside the
  // location's alternative.
  b.location = CopyLocation::Node{"n", 1, "d", 8, 9};
  EXPECT_NE(a, b);
  CopyRecord e1 = a;
  e1.location = CopyLocation::External{"s", "k", "r1"};
  CopyRecord e2 = a;
  e2.location = CopyLocation::External{"s", "k", "r2"};
  EXPECT_NE(e1, e2);
  expect_store_round_trip(a);
  expect_store_round_trip(e1);
  // Covers values that read_cache_copy does not produce: another role, state and digest algorithm,
  // and digest bytes other than zero, where a lost byte would show.
  CopyRecord staged = e1;
  staged.role = CopyRole::ExternalCommitted;
  staged.state = CopyState::Deleting;
  staged.verified_digest = {DigestAlgorithm::Crc32cSegmentsV1, {}};
  staged.verified_digest.bytes.fill(0xee);
  expect_store_round_trip(staged);
}

TEST(ChunkReceipts, JsonLeavesOutMissingExternalCommit) {
  ChunkReceipt receipt;
  receipt.operation_id = OperationId("op");
  receipt.chunk = ChunkObject{ChunkId("c"), 1, {}, ChunkEncoding::Raw};
  receipt.replica_group_id = "g";
  std::string json = *json_text(receipt);
  // The closing brace directly after the empty list shows that the left-out field leaves neither a
  // comma nor a null.
  EXPECT_NE(json.find(R"("replica_group_id":"g","durable_acks":[]})"), std::string::npos) << json;
  EXPECT_EQ(json.find("external_commit"), std::string::npos);
  expect_json_canonical(receipt);

  receipt.durable_acks.push_back(example_ack());
  receipt.external_commit = ExternalCommitReceipt{"s1", "g1", "key", 1, {}};
  json = *json_text(receipt);
  EXPECT_NE(
      json.find(
          R"(}],"external_commit":{"store_id":"s1","generation":"g1","object_key":"key","persisted_bytes":1,"verified_digest":)"),
      std::string::npos)
      << json;
  // From the inside out, these close the digest's byte list, the digest, the external commit and
  // the receipt, so external_commit is the last field.
  EXPECT_TRUE(json.ends_with("]}}}")) << json;
  expect_json_canonical(receipt);
  EXPECT_TRUE(
      json_text(example_ack())
          ->starts_with(
              R"({"operation_id":"op","chunk_id":"c","placement_revision":11,"placement_epoch":12,"node_id":"n","node_epoch":1,"device_id":"d","device_epoch":7,"catalog_revision":9,"persisted_bytes":4096,"verified_digest":{)"));
}

}  // namespace
}  // namespace qel::dfs
