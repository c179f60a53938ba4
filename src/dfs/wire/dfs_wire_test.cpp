// The DFS wire conversion: every refusal with its fixed text and code, the
// order of the checks, list conversion stopping at the first bad element,
// and the replies' shapes.

#include "src/dfs/wire/dfs_wire.h"

#include <gtest/gtest.h>

namespace {

namespace v1 = qel::meta::v1;
namespace dfs = qel::dfs;
using namespace qel::meta::rpc::dfs_wire;

// Thirty-two bytes is the only length the digest checks accept. The repeated byte is not zero, so
// finding 0x11 in a converted digest shows that the bytes were copied and not left at a default.
const std::string k32(32, '\x11');

// The text of a refusal, checked to be META_CATALOG_INVALID_REQUEST (kind
// InvalidArgument, which the server sends as INVALID_ARGUMENT).
template <class T>
std::string refusal(const Converted<T>& r) {
  // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function returning a
  // string cannot do.
  EXPECT_FALSE(r.has_value());
  // Leaves before error() is called on a result that holds a value. The empty string then also
  // fails the caller's comparison, since every expected text is non-empty.
  if (r) return "";
  EXPECT_EQ(r.error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST);
  EXPECT_EQ(r.error().kind(), qel_error::ErrorKind::InvalidArgument);
  return r.error().message();
}

// An acknowledgement that converts as it stands. Tests spoil a single field of it, so a refusal
// can only come from that field.
v1::DfsReplicaAck good_ack() {
  v1::DfsReplicaAck a;
  a.set_operation_id("op");
  a.set_chunk_id("c");
  a.set_node_id("n1");
  a.set_verified_digest(k32);
  a.set_verified_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  return a;
}

// A claim that passes every check, used as the base for the refusal cases and the round trip. The
// numbers sit on a limit: sync_required_copies equals desired_copies at 3, so raising it to 4 is
// enough to make the config invalid. The chunk uses CRC32C while the acknowledgement uses BLAKE3,
// so both algorithms travel through nested messages.
v1::DfsReplicationClaim good_claim() {
  v1::DfsReplicationClaim c;
  c.set_task_id("repair:c");
  auto* chunk = c.mutable_chunk();
  chunk->set_chunk_id("c");
  chunk->set_length(10);
  chunk->set_content_digest(k32);
  chunk->set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_CRC32C_SEGMENTS_V1);
  auto* g = c.mutable_replica_group();
  g->set_replica_group_id("group:0000000000000001");
  auto* t = g->add_targets();
  t->set_node_id("n1");
  // The device must be present as a nested message; a target without one is refused even if its
  // node id is set.
  t->mutable_device()->set_device_id("d1");
  auto* r = c.mutable_replication();
  r->set_desired_copies(3);
  r->set_sync_required_copies(3);
  r->set_min_distinct_nodes(1);
  r->set_min_distinct_failure_domains(1);
  r->set_local_copy(v1::DFS_LOCAL_COPY_POLICY_PREFERRED);
  return c;
}

TEST(DfsWire, SpecialNodeKindsAndDeviceNumbers) {
  struct Case {
    int kind;
    std::uint64_t rdev;
    bool ok;
  };
  // Kinds 1 and 2 take no device number, so {1, 5} and {2, 1} are refused while the same kinds
  // with 0 pass. Kinds 3 and 4 take one, and {3, 0} shows that zero counts as a number there.
  // Kinds 0, 5 and -1 are refused whatever rdev holds.
  const Case cases[] = {{1, 0, true},  {1, 5, false}, {2, 0, true},  {2, 1, false}, {3, 0, true},
                        {3, 77, true}, {4, 9, true},  {0, 0, false}, {5, 0, false}, {-1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    v1::DfsSpecialNode n;
    // The cast puts numbers into the message that the enumeration does not declare, so the
    // conversion itself has to reject them.
    n.set_kind(static_cast<v1::DfsSpecialNodeKind>(c.kind));
    n.set_rdev(c.rdev);
    auto r = domain_dfs_special_node(n);
    if (c.ok) {
      ASSERT_TRUE(r);
    } else {
      EXPECT_EQ(refusal(r), "DFS special node has an invalid kind/rdev combination");
    }
  }
  // rdev is never set here and reads as 0. That must give a block device numbered 0, not a refusal
  // for a missing number.
  v1::DfsSpecialNode block;
  block.set_kind(v1::DFS_SPECIAL_NODE_KIND_BLOCK_DEVICE);
  auto r = domain_dfs_special_node(block);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dfs::SpecialNode(dfs::SpecialNode::BlockDevice{0}));
}

// Runs the length check through four messages, each with its own text, so a refusal tells which
// digest was wrong. The algorithm check is worked through on the chunk object alone.
TEST(DfsWire, DigestsAndAlgorithms) {
  struct Case {
    std::string digest;
    int algorithm;
    const char* text;  // null: accepted
  };
  // Lengths 31 and 33 sit on either side of the accepted 32. Algorithm 0, the value of an unset
  // field, is reported as required, while 3 and -1 are reported as invalid.
  const Case chunk_cases[] = {
      {k32, 1, nullptr},
      {k32, 2, nullptr},
      {std::string(31, 'x'), 1, "DFS chunk digest must contain 32 bytes"},
      {std::string(33, 'x'), 1, "DFS chunk digest must contain 32 bytes"},
      {std::string(31, 'x'), 0, "DFS chunk digest must contain 32 bytes"},  // digest first
      {k32, 0, "DFS digest algorithm is required"},
      {k32, 3, "DFS digest algorithm is invalid"},
      {k32, -1, "DFS digest algorithm is invalid"},
  };
  for (const auto& c : chunk_cases) {
    SCOPED_TRACE(c.algorithm);
    v1::DfsChunkObject o;
    o.set_chunk_id("c");
    o.set_length(4);
    o.set_content_digest(c.digest);
    o.set_content_digest_algorithm(static_cast<v1::DfsDigestAlgorithm>(c.algorithm));
    auto r = domain_chunk_object(o);
    if (!c.text) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id.str(), "c");
      EXPECT_EQ(r->length, 4u);
      EXPECT_EQ(r->content_digest.bytes[0], 0x11);
      EXPECT_EQ(r->content_digest.algorithm, c.algorithm == 1
                                                 ? dfs::DigestAlgorithm::Blake3
                                                 : dfs::DigestAlgorithm::Crc32cSegmentsV1);
    } else {
      EXPECT_EQ(refusal(r), c.text);
    }
  }

  v1::DfsReplicaAck ack = good_ack();
  // A cleared bytes field reads as an empty string, so a missing digest is refused by the length
  // check with the same text as a short one.
  ack.clear_verified_digest();
  EXPECT_EQ(refusal(domain_replica_ack(ack)), "DFS replica digest must contain 32 bytes");

  // The receipt's own digest is good, so conversion gets as far as the external commit, whose
  // 64-byte digest is refused for being too long.
  v1::DfsChunkReceipt receipt;
  receipt.set_content_digest(k32);
  receipt.set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  auto* ext = receipt.mutable_external_commit();
  ext->set_store_id("store-1");
  ext->set_generation("g1");
  ext->set_verified_digest(std::string(64, 'x'));
  ext->set_verified_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  EXPECT_EQ(refusal(domain_chunk_receipt(receipt)), "external digest must contain 32 bytes");

  // Only the digest fields are set. The refusal still names the digest, not the absent chunk id or
  // targets.
  v1::ValidateDfsReplicaWriteRequest write;
  write.set_content_digest("short");
  write.set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  EXPECT_EQ(refusal(domain_validate_replica_write(write)),
            "DFS replica write digest must contain 32 bytes");
}

// The store identity is judged by a record check, whose error must come out of the conversion
// untouched. The whole error is therefore compared, instead of going through refusal(), which
// expects one fixed code and kind.
TEST(DfsWire, ExternalStoreIdentityErrorPassesThrough) {
  v1::DfsChunkReceipt receipt;
  receipt.set_content_digest(k32);
  receipt.set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  auto* ext = receipt.mutable_external_commit();
  ext->set_store_id("..");
  ext->set_generation("g1");
  // The digest and its algorithm are good, so the store id is the one thing left to refuse.
  ext->set_verified_digest(k32);
  ext->set_verified_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  auto r = domain_chunk_receipt(receipt);
  ASSERT_FALSE(r);
  // The expected error comes from the check itself, so this test holds even if the check's wording
  // changes.
  auto expected = dfs::validate_external_store_identity("..", "g1");
  ASSERT_FALSE(expected);
  EXPECT_EQ(r.error(), expected.error());

  // ext still points into receipt, so this edits the same message in place. With a plain name and
  // nothing else changed, the receipt converts.
  ext->set_store_id("store-1");
  auto ok = domain_chunk_receipt(receipt);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->external_commit);
  EXPECT_EQ(ok->external_commit->store_id, "store-1");
}

// Two receipts are bad at once, and the text shows which one was reported. Receipt 0 converts,
// receipt 1 passes its own digest and first acknowledgement and fails on the second, and receipt 2
// must not replace that error with its own.
TEST(DfsWire, ReceiptListStopsAtTheFirstBadAcknowledgement) {
  v1::CommitFileVersionRequest commit;
  for (int i = 0; i < 3; ++i) {
    auto* r = commit.add_chunk_receipts();
    r->set_chunk_id("c" + std::to_string(i));
    r->set_content_digest(k32);
    r->set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
    *r->add_durable_acks() = good_ack();
    *r->add_durable_acks() = good_ack();
  }
  // The fault lies in the second acknowledgement of the middle receipt, so the error has to travel
  // up through both the inner and the outer list.
  commit.mutable_chunk_receipts(1)->mutable_durable_acks(1)->set_verified_digest_algorithm(
      v1::DFS_DIGEST_ALGORITHM_UNSPECIFIED);
  commit.mutable_chunk_receipts(2)->set_content_digest("bad");
  auto r = domain_list<dfs::ChunkReceipt>(commit.chunk_receipts(), domain_chunk_receipt);
  EXPECT_EQ(refusal(r), "DFS digest algorithm is required");

  commit.mutable_chunk_receipts(1)->mutable_durable_acks(1)->set_verified_digest_algorithm(
      v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  // Both faults are now mended, which shows that nothing else in the list was being refused.
  commit.mutable_chunk_receipts(2)->set_content_digest(k32);
  auto ok = domain_list<dfs::ChunkReceipt>(commit.chunk_receipts(), domain_chunk_receipt);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  // The ids c0 to c2 follow the position in the list, so finding c2 at index 2 shows that order is
  // kept.
  EXPECT_EQ((*ok)[2].chunk.id.str(), "c2");
  EXPECT_EQ((*ok)[2].durable_acks.size(), 2u);
}

TEST(DfsWire, ReplicationClaimChecksInOrder) {
  ASSERT_TRUE(domain_replication_claim(good_claim()));

  struct Case {
    const char* what;
    // Takes the claim by reference, so the edit changes the copy made in the loop.
    std::function<void(v1::DfsReplicationClaim&)> edit;
    const char* text;
  };
  // Each count is tested at 65536, one above the 16-bit maximum. The range check has to come
  // before narrowing: cut to 16 bits, 65536 would become 0 and the refusal would lose the name of
  // the field. The last three cases fit the range but break the config as a whole: 4 synchronous
  // copies out of 3 desired, no synchronous copies, and no desired copies.
  const Case cases[] = {
      {"no chunk", [](auto& c) { c.clear_chunk(); }, "DFS replication claim requires chunk"},
      {"bad chunk", [](auto& c) { c.mutable_chunk()->set_content_digest(""); },
       "DFS chunk digest must contain 32 bytes"},
      {"no group", [](auto& c) { c.clear_replica_group(); },
       "DFS replication claim requires replica group"},
      {"target without device",
       [](auto& c) { c.mutable_replica_group()->mutable_targets(0)->clear_device(); },
       "DfsReplicaTarget.device is required"},
      {"no config", [](auto& c) { c.clear_replication(); },
       "DFS replication claim requires config"},
      {"local copy 0",
       [](auto& c) {
         c.mutable_replication()->set_local_copy(v1::DFS_LOCAL_COPY_POLICY_UNSPECIFIED);
       },
       "DFS replication local-copy policy is required"},
      {"local copy 4",
       [](auto& c) {
         c.mutable_replication()->set_local_copy(static_cast<v1::DfsLocalCopyPolicy>(4));
       },
       "DFS replication local-copy policy is invalid"},
      {"desired 65536", [](auto& c) { c.mutable_replication()->set_desired_copies(65536); },
       "desired_copies exceeds u16"},
      {"sync 65536", [](auto& c) { c.mutable_replication()->set_sync_required_copies(65536); },
       "sync_required_copies exceeds u16"},
      {"nodes 65536", [](auto& c) { c.mutable_replication()->set_min_distinct_nodes(65536); },
       "min_distinct_nodes exceeds u16"},
      {"domains 65536",
       [](auto& c) { c.mutable_replication()->set_min_distinct_failure_domains(65536); },
       "min_distinct_failure_domains exceeds u16"},
      {"sync above desired", [](auto& c) { c.mutable_replication()->set_sync_required_copies(4); },
       "DFS replication config is invalid"},
      {"sync 0", [](auto& c) { c.mutable_replication()->set_sync_required_copies(0); },
       "DFS replication config is invalid"},
      {"desired 0", [](auto& c) { c.mutable_replication()->set_desired_copies(0); },
       "DFS replication config is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh claim for each case, so one edit cannot leak into the next.
    auto claim = good_claim();
    c.edit(claim);
    EXPECT_EQ(refusal(domain_replication_claim(claim)), c.text);
  }
}

TEST(DfsWire, ReplicaWriteRequestWithAndWithoutRepairClaim) {
  v1::ValidateDfsReplicaWriteRequest w;
  w.set_chunk_id("c");
  w.set_content_digest(k32);
  w.set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  // Index 2 converts although the list holds one target: the conversion carries the index over
  // without comparing it to the list, so that comparison is left to whoever uses the record.
  w.set_target_index(2);
  w.add_ordered_targets()->mutable_device()->set_device_id("d1");
  auto plain = domain_validate_replica_write(w);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->repair_claim);
  EXPECT_EQ(plain->target_index, 2u);
  EXPECT_EQ(plain->ordered_targets.at(0).device.device_id, "d1");

  w.mutable_repair_claim();  // present but empty: still a claim, refused by its conversion
  EXPECT_EQ(refusal(domain_validate_replica_write(w)), "DFS replication claim requires chunk");
  *w.mutable_repair_claim() = good_claim();
  // The same request converts once the claim is filled in, so the claim alone caused the refusal.
  auto repaired = domain_validate_replica_write(w);
  ASSERT_TRUE(repaired);
  ASSERT_TRUE(repaired->repair_claim);
  EXPECT_EQ(repaired->repair_claim->replication.local_copy, dfs::LocalCopyPolicy::Preferred);
}

TEST(DfsWire, MetadataDeltaAndReadValidation) {
  v1::DfsCommitMetadataDelta d;
  // An untouched message has mode 0, reported as required; 3 is a number the conversion does not
  // know and is reported as invalid.
  EXPECT_EQ(refusal(domain_dfs_metadata_delta(d)), "DFS commit metadata mode is required");
  d.set_mode(static_cast<v1::DfsCommitMetadataMode>(3));
  EXPECT_EQ(refusal(domain_dfs_metadata_delta(d)), "DFS commit metadata mode is invalid");
  d.set_mode(v1::DFS_COMMIT_METADATA_MODE_FULL);
  d.set_ctime_unix_ms(5);
  d.set_kill_suidgid(true);
  auto r = domain_dfs_metadata_delta(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, dfs::CommitMetadataMode::Full);
  EXPECT_FALSE(r->mtime_unix_ms);  // 0 is no new time
  EXPECT_EQ(r->ctime_unix_ms, 5u);
  EXPECT_TRUE(r->kill_suidgid);

  v1::DfsReadValidation v;
  v.set_chunk_id("c");
  // The chunk id does not make up for the missing grant. Setting the token below creates the grant
  // message, and that is enough for it to count as present.
  EXPECT_EQ(refusal(domain_read_validation(v)), "read validation grant is missing");
  v.mutable_grant()->set_token("dfs-read-v1:00");
  auto ok = domain_read_validation(v);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->grant.token, "dfs-read-v1:00");
}

TEST(DfsWire, InodeRecordsGoOutWithAttributesAndOrderedXattrs) {
  dfs::InodeRecord bare;
  bare.namespace_id = dfs::NamespaceId("ns");
  bare.inode_id = dfs::InodeId("1");
  bare.kind = dfs::InodeKind(dfs::InodeKind::Directory{});
  bare.revision = 3;
  auto w = wire_dfs_inode(bare);
  // Attributes go out as a present message even for a record that never set them. An absent head
  // version or symlink target becomes an empty string, while an absent special node stays unset.
  EXPECT_TRUE(w.has_attributes());
  EXPECT_EQ(w.head_version_id(), "");
  EXPECT_EQ(w.symlink_target(), "");
  EXPECT_EQ(w.xattrs_size(), 0);
  EXPECT_FALSE(w.has_special_node());
  EXPECT_EQ(w.kind(), v1::DFS_INODE_KIND_DIRECTORY);
  EXPECT_EQ(w.revision(), 3u);

  dfs::InodeRecord node = bare;
  node.kind = dfs::InodeKind(dfs::InodeKind::Special{dfs::SpecialNode::CharDevice{259}});
  node.head_version_id = dfs::FileVersionId("v1");
  // Octal: the POSIX character-device type bits 020000 with permissions 0644. The mode must go out
  // whole, with its type bits.
  node.attributes.mode = 020644;
  // Inserted as b, 0xC3, a and expected out as a, b, 0xC3, which is order by unsigned byte.
  // Compared as signed chars, 0xC3 would be negative and come first. A lone 0xC3 is also not valid
  // UTF-8, so names have to be handled as raw bytes.
  node.xattrs[dfs::to_bytes("user.b")] = dfs::to_bytes("2");
  node.xattrs[dfs::Bytes{'u', 's', 'e', 'r', '.', 0xC3}] = dfs::to_bytes("3");
  node.xattrs[dfs::to_bytes("user.a")] = dfs::to_bytes("1");
  w = wire_dfs_inode(node);
  EXPECT_EQ(w.kind(), v1::DFS_INODE_KIND_SPECIAL_NODE);
  ASSERT_TRUE(w.has_special_node());
  EXPECT_EQ(w.special_node().kind(), v1::DFS_SPECIAL_NODE_KIND_CHAR_DEVICE);
  EXPECT_EQ(w.special_node().rdev(), 259u);
  EXPECT_EQ(w.head_version_id(), "v1");
  EXPECT_EQ(w.attributes().mode(), 020644u);
  ASSERT_EQ(w.xattrs_size(), 3);
  EXPECT_EQ(w.xattrs(0).name(), "user.a");
  EXPECT_EQ(w.xattrs(1).name(), "user.b");
  EXPECT_EQ(w.xattrs(2).name(), std::string("user.\xC3"));
}

TEST(DfsWire, ClaimTaskAndGrantRoundTripTheirNumbers) {
  auto claim = domain_replication_claim(good_claim());
  ASSERT_TRUE(claim);
  auto back = wire_replication_claim(*claim);
  EXPECT_EQ(back.chunk().content_digest(), k32);
  EXPECT_EQ(back.chunk().content_digest_algorithm(), v1::DFS_DIGEST_ALGORITHM_CRC32C_SEGMENTS_V1);
  EXPECT_EQ(back.replication().local_copy(), v1::DFS_LOCAL_COPY_POLICY_PREFERRED);
  EXPECT_EQ(back.replication().desired_copies(), 3u);
  EXPECT_TRUE(back.replica_group().targets(0).has_device());
  // Converting the written message once more and comparing whole records catches a field that
  // wire_replication_claim drops or changes, including those not checked one by one above.
  auto again = domain_replication_claim(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *claim);

  dfs::ReplicationTask task;
  task.id = dfs::ReplicationTaskId("repair:c");
  task.state = dfs::ReplicationTaskState::BlockedNoSource;
  // The largest 16-bit value must arrive as 65535 in the wider message field, with no sign or
  // truncation error.
  task.desired_copies = 65535;
  task.existing_copies = {dfs::CopyId("a"), dfs::CopyId("b")};
  auto wt = wire_replication_task(task);
  EXPECT_EQ(wt.state(), v1::DFS_REPLICATION_TASK_STATE_BLOCKED_NO_SOURCE);
  EXPECT_EQ(wt.desired_copies(), 65535u);
  EXPECT_FALSE(wt.has_claim());
  EXPECT_FALSE(wt.has_last_error());
  EXPECT_EQ(wt.existing_copy_ids(1), "b");
  task.claim = *claim;
  // An empty error text is still a set one. It must go out as present, unlike the unset last_error
  // checked above.
  task.last_error = "";
  wt = wire_replication_task(task);
  EXPECT_TRUE(wt.has_claim());
  EXPECT_TRUE(wt.has_last_error());

  // The replication config and digest bytes are left at their defaults. The reply must still carry
  // the config as a present message and the digest at its full 32 bytes.
  dfs::ReplicaWriteGrant grant;
  grant.failure.policy = dfs::ReplicaFailurePolicy::Strict;
  grant.failure.min_degraded_copies = 2;
  grant.content_digest.algorithm = dfs::DigestAlgorithm::Crc32cSegmentsV1;
  auto wg = wire_replica_write_grant(grant);
  EXPECT_TRUE(wg.has_replication());
  EXPECT_TRUE(wg.has_failure());
  EXPECT_EQ(wg.failure().policy(), v1::DFS_REPLICA_FAILURE_POLICY_STRICT);
  EXPECT_EQ(wg.failure().min_degraded_copies(), 2u);
  EXPECT_EQ(wg.content_digest().size(), 32u);
  EXPECT_EQ(wg.content_digest_algorithm(), v1::DFS_DIGEST_ALGORITHM_CRC32C_SEGMENTS_V1);
}

// domain_dfs_layout returns a plain record and so has no way to refuse. The extents arrive at
// offsets 20, 10 and 0 and must stay in that order; sorting them would put offset 0 first. Code
// that needs ordered extents has to check for itself.
TEST(DfsWire, LayoutIsTakenAsItIs) {
  v1::DfsLayoutRoot l;
  l.set_layout_root_id("layout:1");
  l.set_file_length(30);
  for (int i = 0; i < 3; ++i) {
    auto* e = l.add_inline_extents();
    e->set_file_offset(20 - 10 * i);  // out of order: not checked here
    e->set_length(10);
    e->set_chunk_id("c" + std::to_string(i));
  }
  auto r = domain_dfs_layout(l);
  EXPECT_EQ(r.id.str(), "layout:1");
  ASSERT_EQ(r.inline_extents.size(), 3u);
  EXPECT_EQ(r.inline_extents[0].file_offset, 20u);
  EXPECT_EQ(r.inline_extents[2].chunk_id.str(), "c2");
}

}  // namespace
