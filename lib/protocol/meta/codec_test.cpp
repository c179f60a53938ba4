// The strict codec against hand-built wire bytes: presence, skipped numbers,
// enumeration and uint32 widths, packed and unpacked lists, UTF-8 rules and
// the failure texts that name the message and field.

#include "lib/protocol/meta/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "qel/meta/v1/dfs.pb.h"
#include "qel/meta/v1/meta.pb.h"
#include "qel/meta/v1/owner_roots.pb.h"

namespace {

namespace v1 = qel::meta::v1;
using qel_protocol::meta::codec::decode;
using qel_protocol::meta::codec::encode;

// Takes ints so that values above 0x7F can be listed without a cast, and appends one by one so
// that zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(MetaCodec, DefaultsAreNotWrittenButPresenceIs) {
  EXPECT_EQ(*encode(v1::DfsFileVersion{}), "");
  EXPECT_EQ(*encode(v1::DfsLookupReply{}), "");  // not found, no inode

  v1::GetFileVersionReply reply;
  reply.mutable_version();  // present but empty
  // 0x0A is (1 << 3) | 2, field 1 as length-delimited, followed by length 0.
  EXPECT_EQ(*encode(reply), bytes({0x0A, 0x00}));

  v1::DfsGcFence fence;
  fence.set_write_generation(false);  // oneof member: has presence
  // The value false is still written: 0x18 is field 3 as a varint, then 0.
  EXPECT_EQ(*encode(fence), bytes({0x18, 0x00}));

  v1::DfsReadDirReply dir;
  dir.set_eof(true);
  EXPECT_EQ(*encode(dir), bytes({0x10, 0x01}));

  v1::DfsInodeAttributeUpdate with_mode, without_mode;
  // Setting 0 explicitly differs from leaving the field unset, as the two encodings below show.
  with_mode.set_mode(0);
  EXPECT_EQ(*encode(with_mode), bytes({0x08, 0x00}));
  EXPECT_EQ(*encode(without_mode), "");

  v1::DfsCommitMetadataDelta delta;
  delta.set_mode(v1::DFS_COMMIT_METADATA_MODE_DATA_ONLY);
  EXPECT_EQ(*encode(delta), bytes({0x08, 0x01}));

  v1::RootCommandBatchReply batch;
  batch.mutable_compacted();
  EXPECT_EQ(*encode(batch), bytes({0x12, 0x00}));
  v1::RootCommandBatchReply back;
  ASSERT_TRUE(decode(*encode(batch), &back));
  EXPECT_TRUE(back.has_compacted());
  // Reading back the empty message must not make its own submessage appear present.
  EXPECT_FALSE(back.compacted().has_recovery_cursor());
}

TEST(MetaCodec, FreeAndUnknownNumbersAreSkipped) {
  // DfsReadDirReply 1, DfsChunkReceipt 5..8, UpdateDfsGcReferenceRequest 8,
  // RootAccess 7, RootLocation 4, each with several wire types.
  v1::DfsReadDirReply dir;
  // 0x0A is the undeclared field 1 with two bytes to skip; 0x10 0x01 is then field 2, eof. Reading
  // eof correctly proves the skip ended at the right byte.
  ASSERT_TRUE(decode(bytes({0x0A, 0x02, 'h', 'i', 0x10, 0x01}), &dir));
  EXPECT_TRUE(dir.eof());

  v1::DfsChunkReceipt receipt;
  // The skipped keys cover four wire types: 0x28 is field 5 as a varint, 0x31 field 6 with eight
  // bytes, 0x3A field 7 with length 0, and 0x45 field 8 with four bytes. 0x12 then starts
  // chunk_id.
  ASSERT_TRUE(decode(bytes({0x28, 0x07, 0x31, 1, 2, 3, 4, 5,    6,    7,  8,
                            0x3A, 0x00, 0x45, 1, 2, 3, 4, 0x12, 0x01, 'c'}),
                     &receipt));
  EXPECT_EQ(receipt.chunk_id(), "c");

  v1::UpdateDfsGcReferenceRequest gc;
  ASSERT_TRUE(decode(bytes({0x40, 0x05}), &gc));
  // Encoding to nothing shows that the skipped number was dropped, not kept as an unknown field.
  EXPECT_EQ(*encode(gc), "");

  v1::RootAccess access;
  ASSERT_TRUE(decode(bytes({0x3A, 0x01, 'x', 0x0A, 0x01, 'r'}), &access));
  EXPECT_EQ(access.root_id(), "r");

  v1::RootLocation location;
  ASSERT_TRUE(decode(bytes({0x20, 0x09, 0x0A, 0x01, 'r'}), &location));
  EXPECT_EQ(location.root_id(), "r");
}

TEST(MetaCodec, EnumerationsAreSignExtendedAndUint32IsNot) {
  v1::DfsRenameRequest rename;
  rename.set_mode(static_cast<v1::DfsRenameMode>(-1));
  // -1 is widened to 64 bits, so it takes ten bytes: nine carry 63 one-bits and the last carries
  // the top bit. Decoding it back also exercises the largest tenth byte the walk accepts.
  EXPECT_EQ(*encode(rename),
            bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  v1::DfsRenameRequest back;
  ASSERT_TRUE(decode(*encode(rename), &back));
  EXPECT_EQ(static_cast<int>(back.mode()), -1);

  // Values outside the list are kept for the receiver to refuse.
  v1::DfsChunkObject chunk;
  ASSERT_TRUE(decode(bytes({0x20, 0x03}), &chunk));
  EXPECT_EQ(static_cast<int>(chunk.content_digest_algorithm()), 3);

  v1::DfsCallerContext caller;
  caller.set_uid(4294967295u);
  // Without sign extension 32 bits need only five bytes: four carry 28 bits and 0x0F the remaining
  // four.
  EXPECT_EQ(*encode(caller), bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(MetaCodec, RepeatedScalarsArePackedAndAcceptedEitherWay) {
  v1::DfsCallerContext caller;
  caller.add_supplementary_gids(1);
  caller.add_supplementary_gids(300);
  // One key, 0x1A, covers the list: length 3, then 1 in one byte and 300 as 0xAC 0x02.
  EXPECT_EQ(*encode(caller), bytes({0x1A, 0x03, 0x01, 0xAC, 0x02}));
  v1::DfsCallerContext unpacked;
  // The same values with a key before each one: 0x18 is field 3 again, now as a varint.
  ASSERT_TRUE(decode(bytes({0x18, 0x01, 0x18, 0xAC, 0x02}), &unpacked));
  EXPECT_EQ(unpacked.supplementary_gids_size(), 2);
  EXPECT_EQ(unpacked.supplementary_gids(1), 300u);

  v1::RootAccess access;
  access.add_rights(v1::ROOT_RIGHT_LOOKUP);
  access.add_rights(v1::ROOT_RIGHT_READ);
  access.add_rights(v1::ROOT_RIGHT_MANAGE);
  EXPECT_EQ(*encode(access), bytes({0x42, 0x03, 0x01, 0x02, 0x04}));
  v1::RootAccess three;
  // Enumerations can be packed as well, so the list written under 0x42 is also accepted as
  // separate varints under 0x40.
  ASSERT_TRUE(decode(bytes({0x40, 0x01, 0x40, 0x02, 0x40, 0x04}), &three));
  EXPECT_EQ(three.rights_size(), 3);

  v1::DfsLayoutRoot layout;
  // The offsets are 10, 9 and 8, so finding 8 at index 2 shows that order survives the round trip.
  for (int i = 0; i < 3; ++i) layout.add_inline_extents()->set_file_offset(10 - i);
  v1::DfsLayoutRoot layout_back;
  ASSERT_TRUE(decode(*encode(layout), &layout_back));
  EXPECT_EQ(layout_back.inline_extents(2).file_offset(), 8u);
}

TEST(MetaCodec, NamesAreRawBytesButStringsMustBeUtf8) {
  v1::DfsCreateRequest create;
  // 0xFF never occurs in valid UTF-8, so this name passes only because the field is bytes, not
  // string.
  std::string name(255, '\xFF');
  create.set_name(name);
  v1::DfsCreateRequest back;
  ASSERT_TRUE(decode(*encode(create), &back));
  EXPECT_EQ(back.name(), name);

  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  auto bad = decode(bytes({0x1A, 0x02, 0xC3, 0x28}), &back);  // namespace_id
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "failed to decode Protobuf message: DfsCreateRequest.namespace_id: invalid string "
            "value: data is not UTF-8 encoded");
}

TEST(MetaCodec, MapEntriesRepeatKeysWithLastValue) {
  // labels {a: x}, {a: y}
  v1::NodeDescriptor node;
  // Each map entry travels as a nested message of six bytes, with the key as field 1 and the value
  // as field 2. The later entry replaces the earlier one.
  ASSERT_TRUE(decode(bytes({0x1A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'x', 0x1A, 0x06, 0x0A, 0x01,
                            'a', 0x12, 0x01, 'y'}),
                     &node));
  ASSERT_EQ(node.labels().size(), 1u);
  EXPECT_EQ(node.labels().at("a"), "y");

  v1::RegisterNodeRequest reg;
  // 0x12 0x00 is an empty node: it counts as present although its fields hold defaults.
  ASSERT_TRUE(decode(bytes({0x12, 0x00, 0x20, 0x07}), &reg));
  EXPECT_TRUE(reg.has_node());
  EXPECT_EQ(reg.node().node_id(), "");
}

TEST(MetaCodec, MalformedInputNamesMessageFieldAndReason) {
  struct Case {
    const char* what;
    std::string wire;
    const char* text;
  };
  const std::string prefix = "failed to decode Protobuf message: ";
  // Texts without a field name come from keys refused before a field is known. In the last case
  // the sixth byte adds 1 << 35 = 34359738368, beyond a 32-bit key. In the eleven-byte case the
  // walk already stops at the tenth byte, which exceeds 1.
  const Case cases[] = {
      {"length-delimited lease_seconds", bytes({0x42, 0x01, 0x05}),
       "DfsCreateRequest.lease_seconds: invalid wire type: LengthDelimited (expected Varint)"},
      {"varint name", bytes({0x28, 0x01}),
       "DfsCreateRequest.name: invalid wire type: Varint (expected LengthDelimited)"},
      {"field number 0", bytes({0x00, 0x01}), "invalid tag value: 0"},
      {"wire type 7", bytes({0x0F}), "invalid wire type value: 7"},
      {"truncated varint", bytes({0x40, 0x80}), "DfsCreateRequest.lease_seconds: buffer underflow"},
      {"length beyond buffer", bytes({0x0A, 0x05, 'a'}),
       "DfsCreateRequest.caller_id: buffer underflow"},
      {"nested attributes", bytes({0x32, 0x02, 0x0A, 0x00}),
       "DfsCreateRequest.attributes: DfsInodeAttributes.mode: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"eleven-byte varint",
       bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "DfsCreateRequest.lease_seconds: invalid varint"},
      {"key above 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "invalid key value: 34359738368"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.what);
    v1::DfsCreateRequest out;
    auto r = decode(c.wire, &out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), prefix + c.text);
  }
}

}  // namespace
