/*
 * Pins down the behaviour that stored data depends on: key order, exact encoded bytes, decode
 * failures, heap charges and the ordering rules of watch batches. Most checks compare against
 * literal bytes or sums, so a change to a variant's order or to a field list shows up here as a
 * changed format. The last part does the same for the garbage collection records, which are
 * encoded on their own, without an entity index.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "src/dfs/codec.h"
#include "src/meta/store/model/meta_entity.h"
#include "src/meta/store/model/meta_key.h"
#include "src/meta/store/model/watch.h"

namespace qel::meta::store::model {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const MetaKey& k) { return qel::dfs::store_encode(k).value(); }
Bytes encode(const MetaEntity& e) { return qel::dfs::store_encode(e).value(); }

// Takes the name as raw bytes so that tests can use names that are not valid text.
MetaKey dentry(const char* ns, const char* parent, Bytes name) {
  return MetaKey::dentry(
      qel::dfs::DentryKey{qel::dfs::NamespaceId(ns), qel::dfs::InodeId(parent), std::move(name)});
}

TEST(MetaKeyOrder, VariantIndexThenFieldsAsUnsignedBytes) {
  // node-1 is a prefix of node-10, so the session ids are never compared.
  EXPECT_LT(MetaKey::node_session("node-1", "b"), MetaKey::node_session("node-10", "a"));
  // The index decides first: kind 0 sorts before kind 1, however large its texts are.
  EXPECT_LT(MetaKey::node_session("zzz", "zzz"), MetaKey::current_node_session(""));
  EXPECT_LT(MetaKey{key::Reserved{}}, MetaKey::root(""));
  EXPECT_GT(MetaKey::root("\xff"), MetaKey{key::Reserved{}});
  EXPECT_EQ(MetaKey{key::DfsGc{}}, MetaKey{key::DfsGc{}});
  EXPECT_LT(MetaKey{key::DfsGc{}}, MetaKey{key::DfsReplicaFailureConfig{}});
  // Names that are not UTF-8, with NUL and bytes above 0x7f, order as bytes.
  EXPECT_LT(dentry("n", "p", {0x61}), dentry("n", "p", {0x61, 0x00}));
  // As signed bytes 0x80 would be -128 and sort before 0x7f.
  EXPECT_LT(dentry("n", "p", {0x7f}), dentry("n", "p", {0x80}));
  // The parents p and q differ, so the names are not compared.
  EXPECT_LT(dentry("n", "p", {0xff}), dentry("n", "q", {}));
  EXPECT_LT(MetaKey::root_grant("r", "h", "s1"), MetaKey::root_grant("r", "h", "s2"));
}

TEST(MetaKeyEncoding, FixedBytes) {
  // Kind 3, length 2, then the bytes of "r1".
  EXPECT_EQ(encode(MetaKey::root("r1")), (Bytes{0x03, 0x02, 0x72, 0x31}));
  EXPECT_EQ(encode(MetaKey{key::DfsGc{}}), (Bytes{0x16}));
  EXPECT_EQ(encode(MetaKey{key::DfsReplicaFailureConfig{}}), (Bytes{0x17}));
  EXPECT_EQ(encode(MetaKey::node_session("a", "b")), (Bytes{0x00, 0x01, 0x61, 0x01, 0x62}));
  EXPECT_EQ(encode(MetaKey::current_node_session("a")), (Bytes{0x01, 0x01, 0x61}));
  // A length of 128 no longer fits seven bits: 0x80 carries the low bits, all zero, plus the
  // continuation flag, and 0x01 adds 1 times 128.
  Bytes long_text = encode(MetaKey::root(std::string(128, 'x')));
  EXPECT_EQ(long_text[1], 0x80);
  EXPECT_EQ(long_text[2], 0x01);
  EXPECT_EQ(store_size(MetaKey::root("r1")), 4u);
}

TEST(MetaKeyDecoding, FailuresAndExactConsumption) {
  struct Case {
    Bytes bytes;
    qel::dfs::codec::DecodeFailure failure;
  };
  // In order: index 24 is one past the last kind; a text claims 5 bytes but 1 follows; 0xff is not
  // UTF-8; and the fifth varint byte adds 16 times 2^28, which is 2^32 and too large for a 32-bit
  // index.
  const Case cases[] = {
      {{0x18}, qel::dfs::codec::DecodeFailure::InvalidValue},
      {{0x03, 0x05, 0x61}, qel::dfs::codec::DecodeFailure::UnexpectedEnd},
      {{0x03, 0x01, 0xff}, qel::dfs::codec::DecodeFailure::BadUtf8},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, qel::dfs::codec::DecodeFailure::BadVarint},
  };
  for (const Case& tc : cases) {
    qel::dfs::codec::Reader r(tc.bytes);
    MetaKey k;
    store_read(r, k);
    EXPECT_EQ(r.failure(), tc.failure);
  }
  // The key ends after three bytes. The two behind it are not an error when the caller asks for
  // the count used.
  Bytes longer{0x03, 0x01, 0x61, 0x09, 0x09};
  std::size_t used = 0;
  auto k = qel::dfs::store_decode<MetaKey>(longer, &used);
  ASSERT_TRUE(k);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(*k, MetaKey::root("a"));
  // 0x83 0x00 is 3 written in two bytes. It is accepted, so decoding and encoding again need not
  // give back the same bytes.
  auto over_long = qel::dfs::store_decode<MetaKey>(Bytes{0x83, 0x00, 0x01, 0x61});
  ASSERT_TRUE(over_long);
  EXPECT_EQ(*over_long, MetaKey::root("a"));
  // Every variant round-trips, including those that never key an entity.
  const MetaKey all[] = {MetaKey{key::Reserved{}}, MetaKey{key::Request{RequestKey("c", "r")}},
                         dentry("n", "p", {0x00, 0xff}),
                         MetaKey{key::DfsReference{"n", "s", "write:x"}},
                         MetaKey::root_command_ack("c", "n", "s")};
  for (const MetaKey& key : all)
    EXPECT_EQ(qel::dfs::store_decode<MetaKey>(encode(key)).value(), key);
}

TEST(MetaEntity, EncodingCharsAndSharedLayoutEquality) {
  // Index 17 is 0x11. 300 is 2 times 128 plus 44, so its low byte is 44 with the continuation
  // flag, 0xac, followed by 0x02.
  EXPECT_EQ(encode(MetaEntity(RootEpochWatermark{300})), (Bytes{0x11, 0xac, 0x02}));
  RootRecord a{"r", 1, "h", "s", "p", "nfs://x", 0, 0};
  RootRecord b = a;
  // This field takes part in equality but not in the encoding, so equal digests do not prove that
  // two records are equal.
  b.home_nfs_addr.clear();
  EXPECT_NE(MetaEntity(a), MetaEntity(b));
  EXPECT_EQ(encode(MetaEntity(a)), encode(MetaEntity(b)));
  EXPECT_EQ(qel::dfs::store_digest(MetaEntity(a)), qel::dfs::store_digest(MetaEntity(b)));
  RootAccessGrant g;
  Bytes gb = encode(MetaEntity(g));
  // 1 tag + 6 empty texts + 2 zero numbers = 9 bytes before the rights list.
  EXPECT_EQ(gb[10], 0x00);

  qel::dfs::LayoutRoot layout{qel::dfs::LayoutRootId("l"), 10, {}};
  for (int i = 0; i < 1000; ++i) {
    layout.inline_extents.push_back({static_cast<std::uint64_t>(i), 1, qel::dfs::ChunkId("c"), 0});
  }
  MetaEntity e = MetaEntity::layout_root(layout);
  MetaEntity clone = e;
  // Comparing addresses shows that the copy shares the cell; equal contents alone would not.
  EXPECT_EQ(clone.as<LayoutRootCell>()->layout.get(), e.as<LayoutRootCell>()->layout.get());
  EXPECT_EQ(clone, e);
  auto decoded = qel::dfs::store_decode<MetaEntity>(encode(e));
  ASSERT_TRUE(decoded);
  // The decoded entity has a cell of its own, so this equality comes from comparing the layouts
  // themselves.
  EXPECT_EQ(*decoded, e);
  EXPECT_EQ(entity_key(e), MetaKey::layout_root(qel::dfs::LayoutRootId("l")));
  EXPECT_EQ(e.label(), "dfs_layout_root");
  // 21 is the first invalid entity index and 24 the first invalid key index; both must report the
  // same message.
  EXPECT_EQ(qel::dfs::store_decode<MetaEntity>(Bytes{0x15}).error().message(),
            qel::dfs::store_decode<MetaKey>(Bytes{0x18}).error().message());
}

TEST(MetaEntity, KeysOfEntitiesAndCharges) {
  NodeSession s{"n1", "s1", "g", "d", "r", "nfs", true, {{"dev", 1, 2, "fd"}}, 3, 4};
  EXPECT_EQ(entity_key(MetaEntity(s)), MetaKey::node_session("n1", "s1"));
  std::uint64_t total = 0;
  ASSERT_TRUE(heap(MetaEntity(s), total));
  // The six texts of the session give 10 bytes and the two inside its list element give 5; with
  // the 64 the total is 79.
  EXPECT_EQ(total, 2u + 2 + 1 + 1 + 1 + 3 + 64 + 3 + 2);
  const MetaKey free_keys[] = {MetaKey{key::Reserved{}},
                               MetaKey{key::DfsReplicationConfig{}},
                               MetaKey{key::DfsDurabilityPolicy{}},
                               MetaKey::root_epoch_watermark(),
                               MetaKey{key::DfsGc{}},
                               MetaKey{key::DfsReplicaFailureConfig{}}};
  for (const MetaKey& k : free_keys) {
    std::uint64_t t = 0;
    ASSERT_TRUE(heap(k, t));
    EXPECT_EQ(t, 0u);
  }
  std::uint64_t t = 0;
  ASSERT_TRUE(heap(dentry("ns", "parent", {1, 2, 3}), t));
  // Namespace 2, parent 6 and name 3 make 11; the name counts by its bytes.
  EXPECT_EQ(t, 2u + 6 + 3);
  // The counter is already at its maximum, so even the one byte of "x" must be reported as an
  // error and not wrap round to 0.
  t = std::numeric_limits<std::uint64_t>::max();
  auto overflow = heap(MetaKey::root("x"), t);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "history owned byte overflow");
  EXPECT_EQ(MetaEntity(RootCommandRecord{"c", "h", "s", "r", 7, 1, false}).root_epoch(), 7u);
  // A node session carries no root epoch, hence 0.
  EXPECT_EQ(MetaEntity(s).root_epoch(), 0u);
}

TEST(WatchBatch, ValidateOrder) {
  auto ev = [](StoreRevision r, std::uint32_t i) {
    return WatchEvent{MetaKey::root("r"), std::nullopt, r, i};
  };
  auto batch = [](std::vector<WatchEvent> e, StoreRevision after, StoreRevision next) {
    return WatchBatch{WatchEvents{std::move(e), after, next}};
  };
  const char* kOrder = "watch events must be strictly ordered";
  const char* kNext = "next_revision must be greater than the last event";
  struct Case {
    WatchBatch b;
    const char* error;
  };
  // With after at 5 the first event must be later than revision 5, so (5, 0) is refused. Within a
  // revision the index must rise, so (6, 1) twice fails, and (7, 0) followed by (6, 5) goes
  // backwards. A last event at 7 needs a next revision of at least 8. An empty batch passes even
  // with next at 0, and a compaction notice has no events to check.
  const Case cases[] = {
      {batch({ev(6, 0), ev(6, 1), ev(7, 0)}, 5, 8), nullptr},
      {batch({ev(6, 0), ev(6, 1), ev(7, 0)}, 5, 7), kNext},
      {batch({ev(6, 1), ev(6, 1)}, 5, 8), kOrder},
      {batch({ev(5, 0)}, 5, 8), kOrder},
      {batch({ev(7, 0), ev(6, 5)}, 5, 8), kOrder},
      {batch({}, 5, 0), nullptr},
      {WatchBatch{WatchCompacted{1, 2, 3, false}}, nullptr},
  };
  for (const Case& tc : cases) {
    auto r = tc.b.validate_order();
    if (tc.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace qel::meta::store::model

namespace qel::dfs::gc {
namespace {

TEST(GcRecords, EncodingAndStoredReferenceIds) {
  using Bytes = std::vector<std::uint8_t>;
  // The varint for 300, then a zero count for each of the two empty lists.
  EXPECT_EQ(store_encode(GcState{300, {}, {}}).value(), (Bytes{0xac, 0x02, 0x00, 0x00}));
  GcReference r{"n", "s", "id", std::nullopt, false, {}, std::nullopt, std::nullopt, std::nullopt};
  // Three texts, then inode option, publication, empty chunks, three options.
  EXPECT_EQ(store_encode(r).value(), (Bytes{1, 'n', 1, 's', 2, 'i', 'd', 0, 0, 0, 0, 0, 0}));
  // The three texts take bytes 0 to 6 and the inode option byte 7, which puts the publication flag
  // at 8. A flag of 2 must be refused, not read as true.
  Bytes bad = store_encode(r).value();
  bad[8] = 2;  // publication
  EXPECT_FALSE(store_decode<GcReference>(bad));
  // Only the exact prefix "write:" causes a rewrite, in which the rest is replaced by its
  // generation id, even when it is empty. Another case or a missing colon leaves the id as it is.
  EXPECT_EQ(stored_reference_id("write:abc"), "write:" + ChunkObject::generation_id("abc"));
  EXPECT_EQ(stored_reference_id("write:"), "write:" + ChunkObject::generation_id(""));
  EXPECT_EQ(stored_reference_id("Write:abc"), "Write:abc");
  EXPECT_EQ(stored_reference_id("write"), "write");
  // There is room for one more byte, but the record's texts need four.
  std::uint64_t total = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(heap(r, total).error().message(), "history owned byte overflow");
}

}  // namespace
}  // namespace qel::dfs::gc
