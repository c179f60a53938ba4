// The node's checks on DFS replies: each refusal with its fixed text, the
// order in which checks run where a reply breaks two rules, and the records
// a valid reply yields.

#include "src/node/rpc/meta/dfs_wire/dfs_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qel/meta/v1/dfs.pb.h"

namespace {

namespace wire = qel::node::rpc::meta::dfs_wire;
namespace v1 = qel::meta::v1;
namespace dfs = qel::dfs;

// Builds a chunk that the converters accept as it stands, so a case can change a single field and
// know what caused the refusal. The digest is 32 bytes because the size is checked, and the
// default length of 100 is the bound that the range cases count against.
v1::DfsChunkObject chunk(std::string id = "c1", std::uint64_t length = 100) {
  v1::DfsChunkObject c;
  c.set_chunk_id(std::move(id));
  c.set_length(length);
  c.set_content_digest(std::string(32, '\x7f'));
  c.set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  return c;
}

// Starting point for the inode cases: a regular file with attributes present. The mode is octal,
// the regular-file type bits plus 0644. There is no special node, which the special-kind case
// relies on.
v1::DfsInodeRecord inode() {
  v1::DfsInodeRecord r;
  r.set_namespace_id("ns");
  r.set_inode_id("7");
  r.set_kind(v1::DFS_INODE_KIND_REGULAR_FILE);
  r.mutable_attributes()->set_mode(0100644);
  r.set_revision(3);
  return r;
}

// Sets the local-copy policy to a valid value so that the four counts alone decide the outcome.
// With (65536, 0, 0, 0) the counts break both the 16-bit limit and the relations between them, and
// the expected text shows that the limit is tested first. With (3, 4, 1, 1) each count fits in 16
// bits, so the relation sync <= desired is what fails.
v1::DfsReplicationConfig config(std::uint32_t desired, std::uint32_t sync, std::uint32_t nodes,
                                std::uint32_t domains) {
  v1::DfsReplicationConfig c;
  c.set_desired_copies(desired);
  c.set_sync_required_copies(sync);
  c.set_min_distinct_nodes(nodes);
  c.set_min_distinct_failure_domains(domains);
  c.set_local_copy(v1::DFS_LOCAL_COPY_POLICY_PREFERRED);
  return c;
}

// A complete candidate held by a node: location, endpoint and read grant are all there. The source
// cases each take one of these away or swap it, and the valid-reply test uses it unchanged for
// chunk c1.
v1::DfsSourceCandidate node_source() {
  v1::DfsSourceCandidate s;
  s.set_copy_id("copy");
  s.set_chunk_id("c1");
  s.set_role(v1::DFS_SOURCE_ROLE_DURABLE_REPLICA);
  s.set_state(v1::DFS_COPY_STATE_READY);
  s.mutable_location()->mutable_node()->set_node_id("node-b");
  s.set_data_endpoint("10.0.0.2:7000");
  s.mutable_read_grant()->set_token("t");
  return s;
}

// One row of the table. The message is built inside `convert`, so no row can affect another, and
// `message` is compared in full, not as a substring.
struct Refusal {
  const char* name;
  std::function<qel_error::Status()> convert;
  const char* message;
};

// Drops the converted value and keeps the outcome. The converters return different record types,
// and this lets them share the single function signature in Refusal.
template <class R>
qel_error::Status status(const R& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// Runs a table of malformed replies through the converters. Where a row breaks two rules at once,
// the expected text also fixes which check comes first, so reordering checks in a converter can
// fail here even though the reply is still refused.
TEST(NodeDfsWire, RefusesEachMalformedReplyWithItsText) {
  const Refusal cases[] = {
      {"inode without attributes, even with a bad kind",
       [] {
         auto r = inode();
         r.clear_attributes();
         // The cast puts a number in the field that the inode kinds do not cover. If kind were
         // checked before attributes, the text would be the invalid-kind one used in the next
         // case.
         r.set_kind(static_cast<v1::DfsInodeKind>(9));
         return status(wire::domain_dfs_inode(r));
       },
       "Meta reply missing DfsInodeRecord.attributes"},
      {"kind 0",
       [] {
         auto r = inode();
         r.set_kind(v1::DFS_INODE_KIND_UNSPECIFIED);
         return status(wire::domain_dfs_inode(r));
       },
       "DFS entry has an invalid inode kind"},
      {"special kind without its node",
       [] {
         auto r = inode();
         // Changing the kind is enough to break the record, because inode() never sets a special
         // node.
         r.set_kind(v1::DFS_INODE_KIND_SPECIAL_NODE);
         return status(wire::domain_dfs_inode(r));
       },
       "Meta reply missing special_node"},
      {"fifo with rdev",
       [] {
         auto r = inode();
         r.set_kind(v1::DFS_INODE_KIND_SPECIAL_NODE);
         r.mutable_special_node()->set_kind(v1::DFS_SPECIAL_NODE_KIND_FIFO);
         // A FIFO has no device number, so an rdev of 1 contradicts the kind.
         r.mutable_special_node()->set_rdev(1);
         return status(wire::domain_dfs_inode(r));
       },
       "DfsSpecialNode has an invalid kind/rdev combination"},
      {"entry with an empty name, even with a bad kind",
       [] {
         v1::DfsDirEntry e;
         // Name and kind both stay at their defaults. The inode id is filled in, so the empty name
         // is what the text refers to, and it is reported ahead of the kind.
         e.set_inode_id("7");
         return status(wire::domain_dfs_dir_entry(e));
       },
       "DfsDirEntry has an empty name or inode id"},
      {"31-byte digest",
       [] {
         auto c = chunk();
         // One byte short of the required 32, with the algorithm left valid.
         c.set_content_digest(std::string(31, 'x'));
         return status(wire::domain_chunk_object(c));
       },
       "DfsChunkObject digest must contain 32 bytes"},
      {"digest algorithm 3",
       [] {
         auto c = chunk();
         // The digest keeps its 32 bytes, so the refusal can come only from the algorithm number.
         c.set_content_digest_algorithm(static_cast<v1::DfsDigestAlgorithm>(3));
         return status(wire::domain_chunk_object(c));
       },
       "DFS digest algorithm is invalid"},
      {"target without device",
       [] { return status(wire::domain_replica_target(v1::DfsReplicaTarget())); },
       "Meta reply missing DfsReplicaTarget.device"},
      {"local copy 0",
       [] {
         auto c = config(3, 1, 1, 1);
         // The counts 3, 1, 1, 1 satisfy sync <= desired and fit in 16 bits, which leaves the
         // policy as the one broken field.
         c.set_local_copy(v1::DFS_LOCAL_COPY_POLICY_UNSPECIFIED);
         return status(wire::domain_replication_config(c));
       },
       "DFS replication config has an invalid local-copy policy"},
      {"desired 65536 before the relations",
       [] { return status(wire::domain_replication_config(config(65536, 0, 0, 0))); },
       "desired_copies exceeds u16"},
      {"domains 65536",
       [] { return status(wire::domain_replication_config(config(3, 1, 1, 65536))); },
       "min_distinct_failure_domains exceeds u16"},
      {"sync above desired",
       [] { return status(wire::domain_replication_config(config(3, 4, 1, 1))); },
       "Meta returned an invalid DFS replication config"},
      {"desired 0", [] { return status(wire::domain_replication_config(config(0, 0, 0, 0))); },
       "Meta returned an invalid DFS replication config"},
      {"claim without replication",
       [] {
         v1::DfsReplicationClaim c;
         *c.mutable_chunk() = chunk();
         // Calling the mutable accessor marks the submessage as present even though nothing is put
         // in it. Without this line the claim would lack two parts, and the text could name the
         // group instead of the replication.
         c.mutable_replica_group();
         return status(wire::domain_replication_claim(c));
       },
       "Meta reply missing DfsReplicationClaim.replication"},
      {"source without location",
       [] {
         auto s = node_source();
         s.clear_location();
         return status(wire::domain_dfs_source_candidate(s));
       },
       "Meta reply missing DfsSourceCandidate.location"},
      {"empty location",
       [] {
         auto s = node_source();
         // Unlike the case above, the location message stays present here but names neither a node
         // nor an external store, so it gets a different text.
         s.mutable_location()->Clear();
         return status(wire::domain_dfs_source_candidate(s));
       },
       "DfsCopyLocation is empty"},
      {"node source with an empty endpoint",
       [] {
         auto s = node_source();
         s.set_data_endpoint("");
         return status(wire::domain_dfs_source_candidate(s));
       },
       "Node source requires a Peer endpoint"},
      {"external source with an empty endpoint",
       [] {
         auto s = node_source();
         // The candidate began with a node location. The expected text shows that the external one
         // now decides which endpoint rule applies.
         s.mutable_location()->mutable_external()->set_store_id("s");
         // Setting an empty string still counts as carrying the field. An external source is
         // refused for having an endpoint at all, while a node source is refused for having an
         // empty one.
         s.set_data_endpoint("");
         return status(wire::domain_dfs_source_candidate(s));
       },
       "External source cannot carry a Peer endpoint"},
      {"role 0",
       [] {
         auto s = node_source();
         s.set_role(v1::DFS_SOURCE_ROLE_UNSPECIFIED);
         return status(wire::domain_dfs_source_candidate(s));
       },
       "DfsSourceCandidate has an invalid copy role"},
      {"state 4",
       [] {
         auto s = node_source();
         s.set_state(static_cast<v1::DfsCopyState>(4));
         return status(wire::domain_dfs_source_candidate(s));
       },
       "DfsSourceCandidate has an invalid copy state"},
      {"source without grant",
       [] {
         auto s = node_source();
         s.clear_read_grant();
         return status(wire::domain_dfs_source_candidate(s));
       },
       "Meta reply missing DfsSourceCandidate.read_grant"},
      {"chunk of another id",
       [] {
         v1::DfsChunkSources s;
         // The reply names its chunk twice, here and inside the chunk object, and the two ids must
         // agree. c2 against c1 does not.
         s.set_chunk_id("c2");
         *s.mutable_chunk() = chunk("c1");
         return status(wire::domain_dfs_chunk_sources(s));
       },
       "chunk source object identity mismatch"},
      {"range one byte past the chunk",
       [] {
         v1::DfsChunkSources s;
         s.set_chunk_id("c1");
         *s.mutable_chunk() = chunk("c1", 100);
         auto* r = s.add_allowed_ranges();
         // The range ends at 50 + 51 = 101, one past the length of 100. A length of 50 would end
         // exactly on the boundary.
         r->set_offset(50);
         r->set_length(51);
         return status(wire::domain_dfs_chunk_sources(s));
       },
       "chunk source grant ranges exceed the bounded object identity"},
      {"range without a chunk",
       [] {
         v1::DfsChunkSources s;
         s.set_chunk_id("c1");
         // With no chunk object there is no length to hold the range against, so even a single
         // byte at offset 0 is refused.
         s.add_allowed_ranges()->set_length(1);
         return status(wire::domain_dfs_chunk_sources(s));
       },
       "chunk source grant ranges exceed the bounded object identity"},
      {"range whose end overflows",
       [] {
         v1::DfsChunkSources s;
         s.set_chunk_id("c1");
         *s.mutable_chunk() = chunk("c1", 100);
         auto* r = s.add_allowed_ranges();
         // The offset is 2^64 - 1, so adding the length of 2 wraps round to 1. A plain sum
         // compared with 100 would let this range through, which is why the end must be computed
         // with an overflow check.
         r->set_offset(~0ull);
         r->set_length(2);
         return status(wire::domain_dfs_chunk_sources(s));
       },
       "chunk source grant ranges exceed the bounded object identity"},
      {"external read at a node location",
       [] {
         v1::DfsExternalAuthorizedRead e;
         // Marks the authorization and its validation as present but leaves them empty. The
         // validation has no chunk id or grant either, so the expected text also shows that the
         // kind of location is tested before both.
         e.mutable_authorized()->mutable_validation();
         *e.mutable_chunk() = chunk();
         e.mutable_location()->mutable_node();
         return status(wire::domain_external_authorized_read(e));
       },
       "external authorization requires external location"},
  };
  for (const auto& c : cases) {
    auto r = c.convert();
    // This has to be an ASSERT: reading error() from a result that holds a value is not allowed.
    // The two checks after it are EXPECTs, so a wrong code or text is reported and the loop goes
    // on to the next row.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), qel_error::code::CLIENT_PROTOCOL_VIOLATION) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Builds replies that must be accepted and looks at the records they become. The inode `r` and the
// sources `s` are reused and changed along the way, so later steps depend on what earlier ones
// left in them.
TEST(NodeDfsWire, ValidRepliesBecomeTheirRecords) {
  auto r = inode();
  r.set_head_version_id("");
  auto* x1 = r.add_xattrs();
  x1->set_name("user.a");
  x1->set_value("old");
  // A repeated attribute name is not refused. The later entry replaces the earlier one, so the
  // record ends up with one attribute whose value is "new".
  auto* x2 = r.add_xattrs();
  x2->set_name("user.a");
  x2->set_value("new");
  // A regular file carrying a special node is still a regular file.
  r.mutable_special_node()->set_kind(v1::DFS_SPECIAL_NODE_KIND_FIFO);
  auto record = wire::domain_dfs_inode(r);
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_TRUE(record->kind.is_file());
  // The head version was set to an empty string above, and the record treats that as having no
  // version.
  EXPECT_FALSE(record->head_version_id.has_value());
  EXPECT_FALSE(record->symlink_target.has_value());
  ASSERT_EQ(record->xattrs.size(), 1u);
  EXPECT_EQ(record->xattrs.begin()->second, dfs::Bytes({'n', 'e', 'w'}));

  // A block device keeps its rdev, 0 included.
  r.set_kind(v1::DFS_INODE_KIND_SPECIAL_NODE);
  r.mutable_special_node()->set_kind(v1::DFS_SPECIAL_NODE_KIND_BLOCK_DEVICE);
  // Sets the field explicitly, because a block device needs an rdev and 0 is a valid one.
  r.mutable_special_node()->set_rdev(0);
  auto device = wire::domain_dfs_inode(r);
  ASSERT_TRUE(device.has_value());
  // special() gives a pointer that is null for other kinds, so it is asserted before the next line
  // reads through it.
  ASSERT_NE(device->kind.special(), nullptr);
  EXPECT_TRUE(std::holds_alternative<dfs::SpecialNode::BlockDevice>(device->kind.special()->value));

  // 128 ranges, the last ending exactly at the chunk's end, are accepted.
  v1::DfsChunkSources s;
  s.set_chunk_id("c1");
  *s.mutable_chunk() = chunk("c1", 128);
  // Range i covers the single byte at offset i, so the last one ends at 127 + 1 = 128, the chunk's
  // length.
  for (int i = 0; i < 128; ++i) {
    auto* range = s.add_allowed_ranges();
    range->set_offset(static_cast<std::uint64_t>(i));
    range->set_length(1);
  }
  *s.add_sources() = node_source();
  auto sources = wire::domain_dfs_chunk_sources(s);
  ASSERT_TRUE(sources.has_value()) << sources.error().display();
  EXPECT_EQ(sources->allowed_ranges.size(), 128u);
  ASSERT_EQ(sources->sources.size(), 1u);
  EXPECT_EQ(sources->sources[0].state, dfs::CopyState::Ready);
  EXPECT_EQ(sources->sources[0].data_endpoint, "10.0.0.2:7000");
  // The 129th range covers offset 0, length 1, and would fit in the chunk. The count alone makes
  // it fail, which fixes the limit at 128.
  s.add_allowed_ranges()->set_length(1);
  EXPECT_FALSE(wire::domain_dfs_chunk_sources(s).has_value());

  // Claims survive the trip out and back.
  v1::DfsReplicationClaim claim;
  claim.set_task_id("repair:c1");
  *claim.mutable_chunk() = chunk();
  auto* target = claim.mutable_replica_group()->add_targets();
  target->set_node_id("node-b");
  target->mutable_device()->set_device_id("d");
  *claim.mutable_replication() = config(3, 2, 2, 1);
  auto converted = wire::domain_replication_claim(claim);
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  // The comparison is made between two records rather than two wire messages, so it covers what
  // the record keeps from the claim.
  auto back = wire::domain_replication_claim(wire::wire_replication_claim(*converted));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *converted);
}

// Takes one external read through its checks in order by repairing or breaking one field at a
// time: object key, then grant, then success, then the store id.
TEST(NodeDfsWire, ExternalReadMustNameTheChunksObjectKey) {
  dfs::DigestBytes digest{};
  // The same byte that chunk() repeats in its digest. The id below is derived from this digest and
  // the length 100, so both must match the chunk that is built from it.
  digest.fill(0x7f);
  const auto id = dfs::ChunkObject::generational_blake3_id("w1", digest, 100);
  auto c = chunk(id.str(), 100);
  auto record = wire::domain_chunk_object(c);
  ASSERT_TRUE(record.has_value());
  // The key is computed from the store, the revision and the chunk record. The location below has
  // to use the same "store" and "gen1" to arrive at the same key.
  auto key = dfs::external_object_key("store", "gen1", *record);
  ASSERT_TRUE(key.has_value()) << key.error().display();

  v1::DfsExternalAuthorizedRead e;
  // `validation`, like `ext` below, points into `e`, so later edits through them show up in the
  // next conversion without building the message again.
  auto* validation = e.mutable_authorized()->mutable_validation();
  validation->set_chunk_id(id.str());
  *e.mutable_chunk() = c;
  auto* ext = e.mutable_location()->mutable_external();
  ext->set_store_id("store");
  ext->set_object_revision("gen1");
  // One extra character breaks the key while store, revision and chunk id still agree.
  ext->set_object_key(*key + "x");
  auto wrong_key = wire::domain_external_authorized_read(e);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().message(), "external authorization identity mismatch");

  // The grant is asked for only once the identity holds.
  ext->set_object_key(*key);
  auto no_grant = wire::domain_external_authorized_read(e);
  ASSERT_FALSE(no_grant.has_value());
  EXPECT_EQ(no_grant.error().message(), "Meta reply missing ExternalReadAuthorization.grant");

  validation->mutable_grant()->set_token("t");
  auto ok = wire::domain_external_authorized_read(e);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->location.object_key, *key);

  // A store id the key rule refuses comes back with its own text.
  ext->set_store_id("../x");
  auto bad_store = wire::domain_external_authorized_read(e);
  ASSERT_FALSE(bad_store.has_value());
  // Only the code is compared, since the text belongs to the key rule and not to this converter.
  EXPECT_EQ(bad_store.error().code(), qel_error::code::CLIENT_PROTOCOL_VIOLATION);
}

// Converts one receipt twice, first without and then with an external commit, and checks that
// digest bytes survive the move into a protobuf string.
TEST(NodeDfsWire, ReceiptsCarryDigestsAndTheExternalCommitOnlyWhenPresent) {
  dfs::ChunkReceipt receipt;
  receipt.operation_id = dfs::OperationId("op");
  receipt.chunk.id = dfs::ChunkId("c1");
  receipt.chunk.length = 9;
  receipt.chunk.content_digest = {dfs::DigestAlgorithm::Crc32cSegmentsV1, {}};
  // A byte with its high bit set at the front, with another at the very end of the ack's digest
  // below, would reveal a truncated or altered copy.
  receipt.chunk.content_digest.bytes[0] = 0xff;
  dfs::ReplicaAck ack;
  ack.node_id = "node-b";
  ack.verified_digest.bytes[31] = 0x80;
  // Two acks let the checks read index 1, which proves that the conversion goes past the first
  // element.
  receipt.durable_acks = {ack, ack};
  auto w = wire::wire_chunk_receipt(receipt);
  EXPECT_EQ(w.content_digest().size(), 32u);
  // Plain char may be signed, in which case 0xff would read as -1, so the byte is cast before it
  // is compared.
  EXPECT_EQ(static_cast<unsigned char>(w.content_digest()[0]), 0xffu);
  EXPECT_EQ(w.content_digest_algorithm(), v1::DFS_DIGEST_ALGORITHM_CRC32C_SEGMENTS_V1);
  ASSERT_EQ(w.durable_acks_size(), 2);
  // The ack never sets its algorithm, so this also fixes BLAKE3 as the default of a digest.
  EXPECT_EQ(w.durable_acks(1).verified_digest_algorithm(), v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  EXPECT_EQ(static_cast<unsigned char>(w.durable_acks(1).verified_digest()[31]), 0x80u);
  EXPECT_FALSE(w.has_external_commit());
  receipt.external_commit = dfs::ExternalCommitReceipt{"store", "gen", "key", 9, {}};
  EXPECT_TRUE(wire::wire_chunk_receipt(receipt).has_external_commit());
}

}  // namespace
