/*
 * Pins the exact store bytes, the JSON text, the ordering and the equality of the namespace
 * records, and checks that the store decoder refuses broken input. Three builders supply the
 * sample records: a minimal directory inode, an inode with its optional fields filled, and a small
 * layout. Numbers are stored in seven-bit groups, low group first, and texts behind their length,
 * which is how the hex strings can be read. Tests that patch bytes by offset rely on the directory
 * inode staying as it is.
 */
#include "src/dfs/namespace.h"

#include <gtest/gtest.h>

#include "src/dfs/test_support.h"

namespace qel::dfs {
namespace {

using testing::expect_json_canonical;
using testing::expect_store_round_trip;
using testing::from_hex;
using testing::to_hex;

// Encodes to 18 bytes: ids in bytes 0 to 4, kind at 5, attributes at 6 to 13, the two empty
// optionals at 14 and 15, the xattr count at 16 and the revision at 17.
InodeRecord directory_inode() {
  InodeRecord r;
  r.namespace_id = NamespaceId("ns");
  r.inode_id = InodeId("1");
  r.kind = InodeKind::Directory{};
  r.attributes.mode = 0755;
  r.attributes.nlink = 2;
  r.revision = 1;
  return r;
}

InodeRecord full_inode() {
  InodeRecord r;
  r.namespace_id = NamespaceId("ns");
  r.inode_id = InodeId("42");
  r.kind = InodeKind::Symlink{};
  r.attributes = {0120777, 1000, 100, 1, 5, 6, 7};
  r.head_version_id = FileVersionId("v1");
  r.symlink_target = Bytes{0xff, 0x00, '/'};
  // Given out of name order, with one name that is not UTF-8 and two empty values.
  r.xattrs = {{to_bytes("user.b"), to_bytes("2")}, {{0x80, 0x00}, {}}, {to_bytes("user.a"), {}}};
  r.revision = 1u << 20;
  return r;
}

LayoutRoot example_layout() {
  return LayoutRoot{LayoutRootId("L"), 300, {Extent{0, 300, ChunkId("c"), 0}}};
}

TEST(NamespaceRecords, GoldenStoreBytes) {
  EXPECT_EQ(to_hex(*store_encode(DentryKey{NamespaceId("ns"), InodeId("1"), to_bytes("a")})),
            "026e7301310161");
  // 014c is "L"; ac02 is 300, since 300 = 2 * 128 + 44 and the first byte is 44 with its top bit
  // set. Then come one extent, offset 0, length 300, chunk "c" and chunk offset 0.
  EXPECT_EQ(to_hex(*store_encode(example_layout())), "014cac020100ac02016300");
  // 0755 is 493, or 3 * 128 + 109, hence ed03.
  EXPECT_EQ(to_hex(*store_encode(directory_inode())), "026e73013101ed0300000200000000000001");
  EXPECT_EQ(
      to_hex(*store_encode(Dentry{{NamespaceId("ns"), InodeId("1"), to_bytes("a")}, InodeId("7")})),
      "026e73013101610137");

  // The kind sits after the two ids: character device 2049, fifo, block 0.
  auto kind_bytes = [](InodeKind kind) {
    InodeRecord r = directory_inode();
    r.kind = std::move(kind);
    // Ten hex digits cover the five bytes of "ns" and "1" with their lengths; the next eight are
    // four bytes starting at the kind.
    return to_hex(*store_encode(r)).substr(10, 8);
  };
  EXPECT_EQ(kind_bytes(InodeKind::Special{SpecialNode::CharDevice{2049}}), "03038110");
  // Shorter kinds leave attribute bytes in the window, so just the leading digits are compared.
  EXPECT_EQ(kind_bytes(InodeKind::Special{SpecialNode::Fifo{}}).substr(0, 4), "0300");
  EXPECT_EQ(kind_bytes(InodeKind::Special{SpecialNode::BlockDevice{0}}).substr(0, 6), "030200");

  const std::string inode = to_hex(*store_encode(directory_inode()));
  EXPECT_EQ(to_hex(*store_encode(RenameOutcome{directory_inode(), std::nullopt})), inode + "00");
  EXPECT_EQ(to_hex(*store_encode(RenameOutcome{directory_inode(), directory_inode()})),
            inode + "01" + inode);
}

TEST(NamespaceRecords, DigestMatchesIndependentHash) {
  // BLAKE3 of the directory inode's 18 bytes, computed with b3sum.
  EXPECT_EQ(qel::blake3::to_hex(store_digest(directory_inode())),
            "7f74adf1fd93aad9698c5fd31e7444a1ed7b1194b3e1806b0a4fb58e37352c01");
}

TEST(NamespaceRecords, XattrsAreWrittenInNameOrder) {
  InodeRecord r = directory_inode();
  r.xattrs = {{to_bytes("b"), to_bytes("2")}, {to_bytes("a"), to_bytes("1")}};
  const std::string hex = to_hex(*store_encode(r));
  // Two entries, "a" before "b". A name is written as hex text, so "a" (0x61) becomes the
  // characters 6 and 1: length 02, bytes 36 31. Values stay raw.
  EXPECT_NE(hex.find("02"
                     "023631"
                     "0131"
                     "023632"
                     "0132"),
            std::string::npos)
      << hex;
}

TEST(NamespaceRecords, JsonForms) {
  FileVersion v{FileVersionId("V"), InodeId("7"), FileVersionId("P"), 300, LayoutRootId("L"), 0};
  EXPECT_EQ(
      *json_text(v),
      R"({"id":"V","inode_id":"7","parent_version":"P","length":300,"layout_root":"L","created_at_unix_ms":0})");
  v.parent_version.reset();
  EXPECT_NE(json_text(v)->find(R"("parent_version":null)"), std::string::npos);
  EXPECT_EQ(to_hex(*store_encode(v)),
            "0156013700"
            "ac02"
            "014c"
            "00");
  EXPECT_EQ(
      *json_text(example_layout()),
      R"({"id":"L","file_length":300,"inline_extents":[{"file_offset":0,"length":300,"chunk_id":"c","chunk_offset":0}]})");
  // JSON numbers are decimal, so octal 0644 appears as 420.
  EXPECT_EQ(
      *json_text(InodeAttributes{0644, 1, 2, 3, 4, 5, 6}),
      R"({"mode":420,"uid":1,"gid":2,"nlink":3,"atime_unix_ms":4,"mtime_unix_ms":5,"ctime_unix_ms":6})");
  EXPECT_EQ(*json_text(SpecialNode(SpecialNode::CharDevice{7})), R"({"CharDevice":{"rdev":7}})");
  EXPECT_EQ(*json_text(SpecialNode(SpecialNode::Socket{})), R"("Socket")");
  expect_json_canonical(v);
  expect_json_canonical(example_layout());
}

TEST(NamespaceRecords, EqualityCoversEveryField) {
  LayoutRoot a = example_layout();
  LayoutRoot b = example_layout();
  EXPECT_EQ(a, b);
  b.inline_extents[0].chunk_id = ChunkId("d");
  EXPECT_NE(a, b);
  InodeRecord x = full_inode();
  InodeRecord y = full_inode();
  EXPECT_EQ(x, y);
  y.xattrs[to_bytes("user.b")] = to_bytes("3");
  EXPECT_NE(x, y);
  EXPECT_NE(InodeKind(InodeKind::Special{SpecialNode::BlockDevice{1}}),
            InodeKind(InodeKind::Special{SpecialNode::BlockDevice{2}}));
  EXPECT_NE(InodeKind(InodeKind::Special{SpecialNode::BlockDevice{1}}),
            InodeKind(InodeKind::Special{SpecialNode::CharDevice{1}}));
}

TEST(NamespaceRecords, DentryKeysOrderBytewise) {
  // 0x7f and 0x80 would swap places if name bytes were compared as signed.
  const DentryKey lo{NamespaceId("ns"), InodeId("1"), Bytes{0x7f}};
  const DentryKey hi{NamespaceId("ns"), InodeId("1"), Bytes{0x80}};
  const DentryKey prefix{NamespaceId("ns"), InodeId("1"), Bytes{}};
  EXPECT_LT(lo, hi);
  EXPECT_LT(prefix, lo);
  // The namespace decides first: "n" sorts before "ns" although inode "9" is after "1".
  EXPECT_LT((DentryKey{NamespaceId("n"), InodeId("9"), {}}), prefix);
}

TEST(NamespaceRecords, RoundTripThroughStoreForm) {
  expect_store_round_trip(directory_inode());
  expect_store_round_trip(full_inode());
  for (const InodeKind& kind :
       {InodeKind(InodeKind::File{}), InodeKind(InodeKind::Special{SpecialNode::Socket{}}),
        InodeKind(InodeKind::Special{SpecialNode::BlockDevice{~0ull}}),
        InodeKind(InodeKind::Special{SpecialNode::CharDevice{2049}})}) {
    InodeRecord r = full_inode();
    r.kind = kind;
    expect_store_round_trip(r);
  }
  // Entry names are arbitrary bytes, not UTF-8.
  expect_store_round_trip(DentryKey{NamespaceId("ns"), InodeId("1"), Bytes{0xff, 0xfe, 0x00}});
  expect_store_round_trip(Dentry{{NamespaceId(""), InodeId(""), {}}, InodeId("x")});
  expect_store_round_trip(RenameOutcome{full_inode(), directory_inode()});
  expect_store_round_trip(FileVersion{FileVersionId("v2"), InodeId("7"), FileVersionId("v1"), ~0ull,
                                      LayoutRootId("L"), 1700000000000});
  // file_length stays 300 while the 50 extents run far past it; the store form does not tie the
  // two together.
  LayoutRoot big = example_layout();
  for (std::uint64_t i = 1; i < 50; ++i) {
    big.inline_extents.push_back(Extent{i * 4194304, 4194304, ChunkId("c" + std::to_string(i)), i});
  }
  expect_store_round_trip(big);
  expect_store_round_trip(LayoutRoot{});
}

TEST(NamespaceRecords, SharedLayoutCellIsWrittenAsItsValue) {
  const auto cell = std::make_shared<const LayoutRoot>(example_layout());
  // A shared pointer adds no bytes of its own, so the pointee can be shared in memory without
  // changing the stored form.
  EXPECT_EQ(testing::walk_encode(cell), *store_encode(example_layout()));
  std::shared_ptr<const LayoutRoot> back;
  ASSERT_EQ(testing::walk_decode(testing::walk_encode(cell), back), codec::DecodeFailure::None);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, example_layout());
}

TEST(NamespaceRecords, DecoderRefusesBadKindIndexes) {
  Bytes inode = *store_encode(directory_inode());
  inode[5] = 0x04;  // InodeKind has four variants
  EXPECT_EQ(store_decode<InodeRecord>(inode).error().message(),
            "Deserialization of a value failed");
  // 3 selects Special, so the decoder next reads a SpecialNode index, and the inserted 4 is out of
  // range.
  inode[5] = 0x03;
  inode.insert(inode.begin() + 6, 0x04);  // SpecialNode has four variants
  EXPECT_FALSE(store_decode<InodeRecord>(inode).has_value());
  // An optional head version tagged 2.
  Bytes bad_tag = *store_encode(directory_inode());
  // Offset 14 is 5 id bytes, 1 kind byte and 8 attribute bytes, of which mode takes two.
  bad_tag[14] = 0x02;
  EXPECT_EQ(store_decode<InodeRecord>(bad_tag).error().message(),
            codec::describe(codec::DecodeFailure::BadOptionTag));
}

}  // namespace
}  // namespace qel::dfs
