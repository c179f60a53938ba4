/*
 * Checks that request records turn into the exact JSON and digests that telling retries apart
 * relies on. Two builders supply an unlink and a commit. The tests compare JSON text with
 * literals, digests with each other or with a known hash, and whole records with what an ordered
 * JSON parser writes back. When a literal stops matching, the digest of the same request has
 * changed as well.
 */
#include "src/dfs/request.h"

#include <gtest/gtest.h>

#include "src/dfs/test_support.h"

namespace qel::dfs {
namespace {

using testing::expect_json_canonical;

// Members are given by position, so a change in the member order of UnlinkRequest must be followed
// here.
UnlinkRequest example_unlink() {
  return UnlinkRequest{"node-a",     OperationId("op-1"), NamespaceId("ns"),
                       InodeId("1"), to_bytes("a"),       CallerContext{}};
}

// An unfenced data-only commit of one extent: file bytes 0 to 299 come from offset 0 of chunk c.
// The length 300 is repeated in the version, layout, extent and chunk, so change it in all four
// together.
CommitFileVersion example_commit() {
  CommitFileVersion c;
  c.operation_id = OperationId("op-9");
  c.inode_id = InodeId("7");
  c.write_lease = WriteLease{InodeId("7"), "n", "s", 2, 1000};
  c.expected_inode_revision = 4;
  c.file_version =
      FileVersion{FileVersionId("V"), InodeId("7"), std::nullopt, 300, LayoutRootId("L"), 0};
  c.layout_root = LayoutRoot{LayoutRootId("L"), 300, {Extent{0, 300, ChunkId("c"), 0}}};
  ChunkReceipt receipt;
  receipt.operation_id = OperationId("op-9");
  receipt.chunk = ChunkObject{ChunkId("c"), 300, {}, ChunkEncoding::Raw};
  c.chunk_receipts.push_back(receipt);
  return c;
}

// Accepts a record of any type and also checks that encoding succeeded, so each digest comparison
// below covers that too.
std::string digest_hex(const auto& request) {
  auto d = request_digest(request);
  EXPECT_TRUE(d.has_value());
  return qel::blake3::to_hex(*d);
}

TEST(RequestRecords, UnlinkWorkedExample) {
  EXPECT_EQ(
      *json_text(example_unlink()),
      R"({"caller_id":"node-a","operation_id":"op-1","namespace_id":"ns","parent_inode_id":"1","name":[97],"caller":{"uid":0,"gid":0,"supplementary_gids":[]}})");
  // BLAKE3 of exactly that text, computed with b3sum.
  EXPECT_EQ(digest_hex(example_unlink()),
            "5f1b95bf0ac7aeb3650dd06dbcec6cac2f45d65d2322a73af60df037154c7a0d");
}

TEST(RequestRecords, DigestsSeparateDifferentRequests) {
  RenameRequest rename{"n",           OperationId("op"),     NamespaceId("ns"),
                       InodeId("1"),  to_bytes("a"),         InodeId("2"),
                       to_bytes("b"), RenameMode::NoReplace, {}};
  // The copy differs in mode alone, so unequal digests can come only from that field.
  RenameRequest replace = rename;
  replace.mode = RenameMode::Replace;
  EXPECT_NE(digest_hex(rename), digest_hex(replace));
  EXPECT_NE(json_text(replace)->find(R"("mode":"Replace")"), std::string::npos);

  UnlinkRequest other = example_unlink();
  other.name = to_bytes("b");
  EXPECT_NE(digest_hex(example_unlink()), digest_hex(other));

  // The same groups in another order must count as a different request.
  UnlinkRequest g1 = example_unlink();
  g1.caller.supplementary_gids = {1, 2};
  UnlinkRequest g2 = example_unlink();
  g2.caller.supplementary_gids = {2, 1};
  EXPECT_NE(digest_hex(g1), digest_hex(g2));

  UnlinkRequest raw = example_unlink();
  // These bytes are not valid UTF-8; the name must still encode, as 255 and 254, and hash the same
  // twice.
  raw.name = Bytes{0xff, 0xfe};
  EXPECT_EQ(digest_hex(raw), digest_hex(raw));
  EXPECT_NE(json_text(raw)->find(R"("name":[255,254])"), std::string::npos);
}

TEST(RequestRecords, CommitFenceCloneAndDelta) {
  CommitFileVersion commit = example_commit();
  std::string json = *json_text(commit);
  // With no fence the key is missing altogether, so operation_id comes first.
  EXPECT_TRUE(json.starts_with(R"({"operation_id":"op-9","inode_id":"7","write_lease":{)")) << json;
  EXPECT_NE(json.find(R"("expected_head_version":null,"file_version":{)"), std::string::npos);
  EXPECT_NE(
      json.find(
          R"("clone_source":null,"metadata_delta":{"mode":"DataOnly","mtime_unix_ms":null,"ctime_unix_ms":null,"kill_suidgid":false}})"),
      std::string::npos)
      << json;
  expect_json_canonical(commit);
  // Taken before the optional fields are filled in, for the comparison at the end.
  const std::string unfenced = digest_hex(commit);

  commit.gc_fence = gc::GcFence::WriteGeneration;
  commit.clone_source = CloneSource{"src", 1, 2, 3};
  commit.metadata_delta = {CommitMetadataMode::Full, 5, 6, true};
  commit.expected_head_version = FileVersionId("H");
  json = *json_text(commit);
  EXPECT_TRUE(json.starts_with(R"({"gc_fence":"WriteGeneration","operation_id":)")) << json;
  EXPECT_NE(
      json.find(
          R"("clone_source":{"version":"src","source_offset":1,"destination_offset":2,"length":3})"),
      std::string::npos);
  EXPECT_NE(
      json.find(
          R"("metadata_delta":{"mode":"Full","mtime_unix_ms":5,"ctime_unix_ms":6,"kill_suidgid":true})"),
      std::string::npos);
  expect_json_canonical(commit);
  EXPECT_NE(digest_hex(commit), unfenced);
}

// Unlink and commit are missing here because the tests above already check their JSON.
TEST(RequestRecords, EveryRecordWritesCanonicalJson) {
  // Octal 0755 is 7*64 + 5*8 + 5 = 493, the mode looked for in the mknod text below.
  const InodeAttributes attrs{0755, 1, 2, 1, 3, 4, 5};
  const CallerContext caller{1000, 100, {10, 20}};
  expect_json_canonical(LinkRequest{"n", OperationId("o"), NamespaceId("ns"), InodeId("5"), 3,
                                    InodeId("1"), to_bytes("x"), caller});
  expect_json_canonical(MkdirRequest{"n", OperationId("o"), NamespaceId("ns"), InodeId("1"),
                                     to_bytes("d"), attrs, caller});
  const MknodRequest mknod{"n",
                           OperationId("o"),
                           NamespaceId("ns"),
                           InodeId("1"),
                           to_bytes("dev"),
                           SpecialNode::BlockDevice{2049},
                           attrs,
                           caller};
  EXPECT_NE(
      json_text(mknod)->find(
          R"("name":[100,101,118],"kind":{"BlockDevice":{"rdev":2049}},"attributes":{"mode":493,)"),
      std::string::npos);
  expect_json_canonical(mknod);
  expect_json_canonical(SymlinkRequest{"n", OperationId("o"), NamespaceId("ns"), InodeId("1"),
                                       to_bytes("l"), to_bytes("../t"), attrs, caller});
  ReplicaAck ack;
  ack.chunk_id = ChunkId("c");
  expect_json_canonical(PublishReadCache{"n", "s", 2, OperationId("o"), NamespaceId("ns"),
                                         FileVersionId("v"), LayoutRootId("l"), ack});
  expect_json_canonical(RetireReadCache{"n", "s", 2, OperationId("o"), *read_cache_copy(ack)});
  expect_json_canonical(RestoreFileChunk{"n", OperationId("o"), FileVersionId("v"),
                                         LayoutRootId("l"), example_commit().write_lease,
                                         example_commit().chunk_receipts[0]});
  expect_json_canonical(ClaimReplicationTask{"n", "s", 2, OperationId("o"), 30});
  expect_json_canonical(
      ReportChunkCorruption{"n", "s", 2, OperationId("o"), ChunkId("c"), "d", 1, 2});
  ReportReplicationTask report{"n", "s", 2, OperationId("o"), {}, {ack}, std::nullopt, false};
  // The closing brace in the pattern also proves that source_invalid is the last member.
  EXPECT_NE(json_text(report)->find(R"("error":null,"source_invalid":false})"), std::string::npos);
  report.error = "boom\n";
  // Inside a raw string \n is a backslash and an n, so this looks for the escaped form of the real
  // newline assigned above.
  EXPECT_NE(json_text(report)->find(R"("error":"boom\n","source_invalid":false})"),
            std::string::npos);
  expect_json_canonical(report);
}

}  // namespace
}  // namespace qel::dfs
