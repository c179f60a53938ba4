// Every message of qel.node.data.v1 against wire bytes built here from the
// field tables of the protocol (name, number, type), independent of the
// protobuf encoder: encode, decode, numbers a message does not declare
// skipped and dropped. Then the edge cases of the encoding rules as literal
// bytes, and the decode failures with their texts.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/protocol/codec/codec.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "qel/node/data/v1/dfs_owner_files.pb.h"
#include "qel/node/data/v1/node_data.pb.h"
#include "qel/node/data/v1/owner_files.pb.h"
#include "qel/node/data/v1/owner_records.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = qel::node::data::v1;
using qel_protocol::codec::decode;
using qel_protocol::codec::encode;

// Wire bytes written by hand.
std::string varint(std::uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit marking that more follow: 300 becomes AC
  // 02. Kept apart from the codec so that a mistake there cannot also shape the expected bytes.
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The key is itself a varint, so numbers from 16 up need more than one byte: field 99 with wire
// type 0 is 792, written 98 06.
std::string key(int number, int wire) {
  return varint((static_cast<std::uint64_t>(number) << 3) | wire);
}
// Builds strings, bytes, messages and packed runs alike, since they share wire type 2: ld(1, "x")
// is 0A 01 78. The length is always written, even for an empty body.
std::string ld(int number, const std::string& body) {
  return key(number, 2) + varint(body.size()) + body;
}
// Always writes the value, zero included; leaving out defaults is up to the caller, as vi(5, 1) is
// 28 01 and vi(1, 0) is 08 00.
std::string vi(int number, std::uint64_t v) { return key(number, 0) + varint(v); }
// Takes ints because 0xFF in a braced list of char would be a narrowing error where char is
// signed. Bytes are appended one at a time, so zero bytes are kept.
std::string hex(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Field tables as the protocol gives them: "name:number:kind[=Type]" with
// kind s string, y bytes, u uint32, U uint64, i int32 or enumeration code,
// b bool, m optional message, M repeated message, P packed repeated uint32,
// o optional uint32, O optional uint64. A message with a oneof has one row
// per member. Each field is set to a value that shows its type on the wire
// (a uint32 needing five bytes, a negative int32 ten, bytes that are not
// UTF-8, optional scalars present with 0, messages present and empty).
struct Row {
  // The name without its package; find() puts the package in front.
  const char* message;
  // Entries are separated by spaces, and an empty string stands for a message that has no fields.
  const char* fields;
};

// These shorthands rely on adjacent string literals being joined. ACCESS ends in a space so that
// the entry after it stays separate.
#define ENTRY_REPLY "attr:1:m=OwnerFileAttr owner_session_id:2:s"
#define ACCESS "access:1:m=RootAccess "
// A message or field added to the five proto files needs an entry here, or the coverage checks of
// the first test fail. Numbers may have gaps: DfsReadRangesRequest goes from 4 to 6, and a later
// test sends field 5 as an unknown one.
const Row kRows[] = {
    // DfsChunks.
    {"DfsReadRangesRequest",
     "read_id:1:s attempt_id:2:s file_version_id:3:s layout_root_id:4:s "
     "operations:6:M=DfsChunkReadOp include_blake3_outboard:7:b"},
    {"DfsChunkReadOp",
     "operation_index:1:u chunk_id:2:s chunk_offset:3:U length:4:U destination_offset:5:U "
     "source_copy_id:6:s grant:7:m=qel.meta.v1.DfsReadGrant"},
    {"DfsReadRangesFrame", "header:1:m=DfsReadRangesHeader"},
    {"DfsReadRangesFrame", "data:2:y"},
    {"DfsReadRangesFrame", "completion:3:m=DfsReadRangesCompletion"},
    {"DfsReadRangesHeader",
     "read_id:1:s attempt_id:2:s operation_index:3:u chunk_id:4:s chunk_offset:5:U length:6:U "
     "source_copy_id:7:s blake3_outboard:8:y crc32c_table:9:y"},
    {"DfsReadRangesCompletion",
     "read_id:1:s attempt_id:2:s operation_index:3:u source_copy_id:4:s transferred_bytes:5:U "
     "range_checksum:6:y range_checksum_algorithm:7:i crc32c_table:8:y"},
    {"DfsPutReplicaFrame", "header:1:m=DfsPutReplicaHeader"},
    {"DfsPutReplicaFrame", "data:2:y"},
    {"DfsPutReplicaHeader",
     "operation_id:1:s chunk_id:2:s chunk_length:3:U content_digest:4:y placement_revision:5:U "
     "placement_epoch:6:U replica_group_id:7:s ordered_targets:8:M=DfsReplicaTarget "
     "content_digest_algorithm:9:i target_index:10:u initiator_node_id:11:s "
     "initiator_node_epoch:12:U repair_claim:13:m=qel.meta.v1.DfsReplicationClaim"},
    {"DfsReplicaTarget",
     "node_id:1:s node_epoch:2:U data_endpoint:3:s device:4:m=qel.meta.v1.DfsStorageDevice"},
    {"DfsReplicaAck",
     "operation_id:1:s chunk_id:2:s placement_revision:3:U placement_epoch:4:U node_id:5:s "
     "node_epoch:6:U device_id:7:s device_epoch:8:U catalog_revision:9:U persisted_bytes:10:U "
     "verified_digest:11:y verified_digest_algorithm:12:i"},
    {"DfsPutReplicaReply", "durable_acks:1:M=DfsReplicaAck"},
    {"DfsConfirmReplicaRequest",
     "operation_id:1:s chunk_id:2:s expected_digest:3:y placement_revision:4:U "
     "placement_epoch:5:U expected_digest_algorithm:6:i"},
    {"DfsReviewSuspectChunkRequest", "chunk_id:1:s"},
    {"DfsReviewSuspectChunkReply", "reviewed:1:b copy_invalid:2:b"},
    {"DfsNegotiateRdmaRequest",
     "client_info:1:y capacity:2:u handshake_version:3:u put_replica:4:m=DfsPutReplicaHeader"},
    {"DfsNegotiateRdmaRequest", "read_ranges:5:m=DfsReadRangesRequest"},
    {"DfsNegotiateRdmaReply",
     "session_id:1:U server_info:2:y capacity:3:u rdma_enabled:4:b handshake_version:5:u"},
    {"DfsCloseRdmaRequest", "session_id:1:U peer_node_epoch:2:U"},
    {"DfsCloseRdmaReply", ""},
    {"DfsReadRangesRdmaRequest", "request:1:m=DfsReadRangesRequest rdma_session_id:2:U"},
    {"DfsReadRangesRdmaReply",
     "read_id:1:s attempt_id:2:s completions:3:M=DfsReadRangesCompletion transferred_bytes:4:U"},
    {"DfsPutReplicaRdmaRequest",
     "header:1:m=DfsPutReplicaHeader rdma_session_id:2:U region_offset:3:U length:4:U "
     "chunk_offset:5:U staging_id:6:s"},
    // NodeData and DfsOwnerFiles.
    {"DataReadRequest", "session_id:1:U transfer:2:i name:3:s offset:4:U length:5:u"},
    {"DataReadReply", "data:1:y length:2:u"},
    {"DataWriteRequest", "session_id:1:U transfer:2:i name:3:s offset:4:U data:5:y length:6:u"},
    {"DataWriteReply", "written:1:u"},
    {"DfsOwnerHandle",
     "namespace_id:1:s inode_id:2:s owner_node_id:3:s owner_session_id:4:s lease_epoch:5:U "
     "caller_node_id:6:s caller_session_id:7:s opaque_handle:8:y open_seq:9:U"},
    {"DfsOwnerReadRequest", "handle:1:m=DfsOwnerHandle offset:2:U length:3:U"},
    {"DfsOwnerReadReply", "data:1:y visible_write_seq:2:U"},
    {"DfsOwnerWriteRequest",
     "handle:1:m=DfsOwnerHandle operation_id:2:s offset:3:U data:4:y append:5:b "
     "kill_suidgid:6:b"},
    {"DfsOwnerWriteReply", "written:1:U accepted_write_seq:2:U effective_offset:3:U"},
    {"DfsOwnerSyncRequest",
     "handle:1:m=DfsOwnerHandle operation_id:2:s through_write_seq:3:U data_only:4:b"},
    {"DfsOwnerSyncReply",
     "durable_write_seq:1:U file_version_id:2:s proxied_commit:3:m=DfsOwnerProxiedCommit"},
    {"DfsOwnerProxiedCommit", "file_version_id:1:s inode_revision:2:U"},
    {"DfsOwnerResizeRequest",
     "handle:1:m=DfsOwnerHandle operation_id:2:s length:3:U kill_suidgid:4:b"},
    {"DfsOwnerResizeReply", "accepted_write_seq:1:U"},
    // OwnerFiles records.
    {"RootAccess",
     "root_id:1:s root_epoch:2:U access_generation:3:U holder_node_id:4:s home_node_id:5:s "
     "session_id:6:s fencing_token:7:s home_session_id:8:s"},
    {"OwnerCaller", "uid:1:u gid:2:u pid:3:u umask:4:u supplementary_gids:5:P"},
    {"FileIdentity", "opaque:1:y"},
    {"OwnerHandle", "opaque:1:y"},
    {"OwnerDirectoryHandle", "opaque:1:y"},
    {"OwnerSetAttr",
     "mode:1:o uid:2:o gid:3:o size:4:O atime_ns:5:O mtime_ns:6:O kill_suidgid:7:b "
     "timestamps_now:8:b"},
    {"OwnerFileAttr",
     "identity:1:m=FileIdentity kind:2:i mode:3:u uid:4:u gid:5:u size:6:U blocks:7:U "
     "atime_ns:8:U mtime_ns:9:U ctime_ns:10:U nlink:11:u blksize:12:u "
     "special_node:13:m=OwnerSpecialNode"},
    {"OwnerSpecialNode", "kind:1:i rdev:2:U"},
    {"OwnerDirEntry", "name:1:y attr:2:m=OwnerFileAttr next_offset:3:U"},
    {"OwnerFilesystemCapacity",
     "blocks:1:U bfree:2:U bavail:3:U files:4:U ffree:5:U bsize:6:u namelen:7:u frsize:8:u"},
    {"DataPlane", "transfer:1:i rdma_session_id:2:U buffer_offset:3:U"},
    // OwnerFiles namespace and attribute messages.
    {"OwnerLookupRequest", ACCESS "path:2:y expected_parent_identity:3:m=FileIdentity"},
    {"OwnerGetAttrRequest",
     ACCESS "path:2:y expected_file_identity:3:m=FileIdentity handle:4:m=OwnerHandle"},
    {"OwnerStatFsRequest", ACCESS "path:2:y expected_file_identity:3:m=FileIdentity"},
    {"OwnerSetAttrRequest",
     ACCESS "path:2:y expected_file_identity:3:m=FileIdentity attr:4:m=OwnerSetAttr "
            "handle:5:m=OwnerHandle caller:6:m=OwnerCaller"},
    {"OwnerGetXattrRequest",
     ACCESS "path:2:y expected_file_identity:3:m=FileIdentity name:4:y caller:5:m=OwnerCaller"},
    {"OwnerRemoveXattrRequest",
     ACCESS "path:2:y expected_file_identity:3:m=FileIdentity name:4:y caller:5:m=OwnerCaller"},
    {"OwnerListXattrRequest",
     ACCESS "path:2:y expected_file_identity:3:m=FileIdentity caller:4:m=OwnerCaller"},
    {"OwnerSetXattrRequest",
     ACCESS "path:2:y expected_file_identity:3:m=FileIdentity name:4:y value:5:y flags:6:i "
            "caller:7:m=OwnerCaller"},
    {"OwnerMkdirRequest",
     ACCESS "path:2:y mode:3:u expected_parent:4:m=FileIdentity caller:5:m=OwnerCaller"},
    {"OwnerMknodRequest", ACCESS "path:2:y special_node:3:m=OwnerSpecialNode mode:4:u "
                                 "expected_parent:5:m=FileIdentity caller:6:m=OwnerCaller"},
    {"OwnerUnlinkRequest",
     ACCESS "path:2:y expected_file_identity:3:m=FileIdentity expected_parent:4:m=FileIdentity "
            "caller:5:m=OwnerCaller"},
    {"OwnerRmdirRequest",
     ACCESS "path:2:y expected_file_identity:3:m=FileIdentity expected_parent:4:m=FileIdentity "
            "caller:5:m=OwnerCaller"},
    {"OwnerRmdirRootRequest", ACCESS "expected_root:2:m=FileIdentity caller:3:m=OwnerCaller"},
    {"OwnerRenameRequest",
     ACCESS "old_path:2:y new_path:3:y expected_old_identity:4:m=FileIdentity "
            "expected_new_identity:5:m=FileIdentity flags:6:u "
            "expected_old_parent:7:m=FileIdentity expected_new_parent:8:m=FileIdentity "
            "caller:9:m=OwnerCaller"},
    {"OwnerReadlinkRequest", ACCESS "path:2:y expected_file_identity:3:m=FileIdentity"},
    {"OwnerSymlinkRequest",
     ACCESS "link_path:2:y target:3:y expected_parent:4:m=FileIdentity caller:5:m=OwnerCaller"},
    {"OwnerLinkRequest", ACCESS "old_path:2:y new_path:3:y expected_old_identity:4:m=FileIdentity "
                                "expected_new_parent:5:m=FileIdentity caller:6:m=OwnerCaller"},
    {"OwnerLookupReply", ENTRY_REPLY},
    {"OwnerGetAttrReply", ENTRY_REPLY},
    {"OwnerSetAttrReply", ENTRY_REPLY},
    {"OwnerMkdirReply", ENTRY_REPLY},
    {"OwnerMknodReply", ENTRY_REPLY},
    {"OwnerSymlinkReply", ENTRY_REPLY},
    {"OwnerLinkReply", ENTRY_REPLY},
    {"OwnerStatFsReply", "capacity:1:m=OwnerFilesystemCapacity"},
    {"OwnerGetXattrReply", "value:1:y"},
    {"OwnerListXattrReply", "names:1:y"},
    {"OwnerReadlinkReply", "target:1:y"},
    {"OwnerSetXattrReply", ""},
    {"OwnerRemoveXattrReply", ""},
    {"OwnerUnlinkReply", ""},
    {"OwnerRmdirReply", ""},
    {"OwnerRmdirRootReply", ""},
    {"OwnerRenameReply", ""},
    // OwnerFiles handle and data messages.
    {"OwnerCreateRequest", ACCESS "path:2:y flags:3:u mode:4:u expected_parent:5:m=FileIdentity "
                                  "caller:6:m=OwnerCaller kill_suidgid:7:b"},
    {"OwnerOpenRequest",
     ACCESS "path:2:y flags:3:u mode:4:u expected_file_identity:5:m=FileIdentity "
            "kill_suidgid:6:b disable_prefetch:7:b"},
    {"OwnerReadRequest", ACCESS "handle:2:m=OwnerHandle offset:3:U length:4:u plane:5:m=DataPlane"},
    {"OwnerWriteRequest",
     ACCESS "handle:2:m=OwnerHandle offset:3:U data:4:y length:5:u plane:6:m=DataPlane "
            "kill_suidgid:7:b data_checksum:8:y"},
    {"OwnerFlushRequest", ACCESS "handle:2:m=OwnerHandle"},
    {"OwnerReleaseRequest", ACCESS "handle:2:m=OwnerHandle"},
    {"OwnerFsyncRequest", ACCESS "handle:2:m=OwnerHandle datasync:3:b"},
    {"OwnerOpendirRequest", ACCESS "path:2:y expected_file_identity:3:m=FileIdentity"},
    {"OwnerReaddirRequest", ACCESS "handle:2:m=OwnerDirectoryHandle offset:3:U max_entries:4:u"},
    {"OwnerFsyncDirRequest", ACCESS "handle:2:m=OwnerDirectoryHandle datasync:3:b"},
    {"OwnerReleaseDirRequest", ACCESS "handle:2:m=OwnerDirectoryHandle"},
    {"OwnerCreateReply", "handle:1:m=OwnerHandle attr:2:m=OwnerFileAttr owner_session_id:3:s"},
    {"OwnerOpenReply",
     "handle:1:m=OwnerHandle file_identity:2:m=FileIdentity owner_session_id:3:s "
     "attr:4:m=OwnerFileAttr prefetched_data:5:y"},
    {"OwnerReadReply", "data:1:y read:2:u eof:3:b data_checksum:4:y"},
    {"OwnerWriteReply", "written:1:u"},
    {"OwnerOpendirReply",
     "handle:1:m=OwnerDirectoryHandle file_identity:2:m=FileIdentity owner_session_id:3:s"},
    {"OwnerReaddirReply", "entries:1:M=OwnerDirEntry eof:2:b"},
    {"OwnerFlushReply", ""},
    {"OwnerFsyncReply", ""},
    {"OwnerReleaseReply", ""},
    {"OwnerReleaseDirReply", ""},
};
#undef ENTRY_REPLY
#undef ACCESS

// One parsed table entry. The type is filled in only for entries that have an "=Type" part, which
// are the message kinds.
struct FieldSpec {
  std::string name;
  int number = 0;
  char kind = 0;
  std::string type;  // message type, full name
};

// Splits a row into its entries. "operations:6:M=DfsChunkReadOp" gives name operations, number 6,
// kind M and type qel.node.data.v1.DfsChunkReadOp.
std::vector<FieldSpec> parse(const char* fields) {
  std::vector<FieldSpec> out;
  std::istringstream in(fields);
  std::string item;
  while (in >> item) {
    FieldSpec f;
    auto a = item.find(':');
    auto b = item.find(':', a + 1);
    f.name = item.substr(0, a);
    // The number is the text between the two colons, and the kind is the single character after
    // the second.
    f.number = std::stoi(item.substr(a + 1, b - a - 1));
    f.kind = item[b + 1];
    auto eq = item.find('=');
    if (eq != std::string::npos) {
      f.type = item.substr(eq + 1);
      // A type that contains a dot, like qel.meta.v1.DfsReadGrant, comes from another package and
      // is taken as the full name.
      if (f.type.find('.') == std::string::npos) f.type = "qel.node.data.v1." + f.type;
    }
    out.push_back(f);
  }
  // The encoder writes fields in ascending number, and the expected bytes are joined in the order
  // returned here, so the entries are sorted even if a row lists them otherwise.
  std::sort(out.begin(), out.end(),
            [](const FieldSpec& x, const FieldSpec& y) { return x.number < y.number; });
  return out;
}

using CppType = pb::FieldDescriptor::CppType;

// Checks the declared field against its table entry, sets the row's value
// through reflection and returns the bytes that value must encode to.
std::string set_field(pb::Message* m, const FieldSpec& spec) {
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  const pb::FieldDescriptor* f = d->FindFieldByName(spec.name);
  EXPECT_NE(f, nullptr) << spec.name;
  // EXPECT records the failure but does not leave the function, so a missing field has to return
  // here before f is used.
  if (f == nullptr) return {};
  EXPECT_EQ(f->number(), spec.number) << spec.name;
  bool repeated = spec.kind == 'M' || spec.kind == 'P';
  // Only the kinds M and P are repeated; any other kind must be declared as a singular field.
  EXPECT_EQ(f->is_repeated(), repeated) << spec.name;
  int n = spec.number;
  switch (spec.kind) {
    case 's': {
      EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_STRING) << spec.name;
      // The value contains the field number, so two string fields swapped by mistake give
      // different bytes: field 4 carries "s4".
      std::string v = "s" + std::to_string(n);
      r->SetString(m, f, v);
      return ld(n, v);
    }
    case 'y': {
      EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_BYTES) << spec.name;
      // FF cannot occur in UTF-8, which shows that bytes fields are not held to the string rule.
      // The second byte is the field number and tells the fields apart.
      std::string v = "\xFF" + std::string(1, static_cast<char>(n));
      r->SetString(m, f, v);
      return ld(n, v);
    }
    case 'u': {
      EXPECT_EQ(f->cpp_type(), CppType::CPPTYPE_UINT32) << spec.name;
      // The top bit forces the longest uint32 varint and would expose a signed reading. For field
      // 1 the value is written 81 80 80 80 08.
      std::uint32_t v = 0x80000000u | static_cast<std::uint32_t>(n);
      r->SetUInt32(m, f, v);
      return vi(n, v);
    }
    case 'U': {
      EXPECT_EQ(f->cpp_type(), CppType::CPPTYPE_UINT64) << spec.name;
      // Bit 40 lies beyond 32 bits, so a value cut to uint32 anywhere on the way would come back
      // changed.
      std::uint64_t v = (1ull << 40) | static_cast<std::uint64_t>(n);
      r->SetUInt64(m, f, v);
      return vi(n, v);
    }
    case 'i': {
      if (f->cpp_type() == CppType::CPPTYPE_ENUM) {
        // SetEnumValue takes the raw number, and a proto3 enumeration keeps a number that has no
        // name, so -n is usable without knowing the declared values.
        r->SetEnumValue(m, f, -n);
      } else {
        EXPECT_EQ(f->cpp_type(), CppType::CPPTYPE_INT32) << spec.name;
        r->SetInt32(m, f, -n);
      }
      // Negative values are sign-extended to 64 bits before they are written: -7 goes out as 2^64
      // - 7 in ten bytes, for enumerations and int32 alike.
      return vi(n, static_cast<std::uint64_t>(static_cast<std::int64_t>(-n)));
    }
    case 'b':
      EXPECT_EQ(f->cpp_type(), CppType::CPPTYPE_BOOL) << spec.name;
      // False is the default and would leave no bytes to compare, so true is the only value that
      // shows the field.
      r->SetBool(m, f, true);
      return vi(n, 1);
    case 'm':
    case 'M': {
      EXPECT_EQ(f->cpp_type(), CppType::CPPTYPE_MESSAGE) << spec.name;
      // message_type() is meaningful only for message fields, so a wrong type leaves the function
      // after it has been recorded.
      if (f->cpp_type() != CppType::CPPTYPE_MESSAGE) return {};
      EXPECT_EQ(f->message_type()->full_name(), spec.type) << spec.name;
      if (spec.kind == 'm') {
        // Asking for the mutable child is enough to mark it present. With nothing set in it, the
        // wire shows a key and length 0.
        r->MutableMessage(m, f);
        return ld(n, "");
      }
      // Two elements show that a repeated message gets a key and a length for each element, even
      // when the elements are empty.
      r->AddMessage(m, f);
      r->AddMessage(m, f);
      return ld(n, "") + ld(n, "");
    }
    case 'P':
      EXPECT_EQ(f->cpp_type(), CppType::CPPTYPE_UINT32) << spec.name;
      // The packed form puts the elements under one key and one length. 300 needs two bytes, so
      // the length, 3, differs from the element count, 2, and a mix-up of the two would show.
      EXPECT_TRUE(f->is_packed()) << spec.name;
      r->AddUInt32(m, f, static_cast<std::uint32_t>(n));
      r->AddUInt32(m, f, 300);
      return ld(n, varint(n) + varint(300));
    case 'o':
    case 'O':
      // Fields with explicit presence are set to 0 on purpose: the key and a zero byte must be
      // written, where a plain scalar would leave nothing.
      EXPECT_TRUE(f->has_presence()) << spec.name;
      if (spec.kind == 'o') {
        EXPECT_EQ(f->cpp_type(), CppType::CPPTYPE_UINT32) << spec.name;
        r->SetUInt32(m, f, 0);
      } else {
        EXPECT_EQ(f->cpp_type(), CppType::CPPTYPE_UINT64) << spec.name;
        r->SetUInt64(m, f, 0);
      }
      return vi(n, 0);
  }
  // Each case above returns, so this is reached only for a kind letter the switch does not know,
  // meaning a typing error in the table.
  ADD_FAILURE() << "bad kind in table: " << spec.name;
  return {};
}

const pb::Descriptor* find(const std::string& name) {
  // Touch one type of each generated file so that the linker keeps it.
  static const pb::Message* linked[] = {
      &v1::DfsReadRangesRequest::default_instance(), &v1::DataReadRequest::default_instance(),
      &v1::DfsOwnerHandle::default_instance(), &v1::OwnerLookupRequest::default_instance(),
      &v1::RootAccess::default_instance()};
  (void)linked;
  // Gives null for a name the linked files do not declare, which the table test turns into a
  // failure.
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName("qel.node.data.v1." + name);
}

// Numbers no message of the package declares, with every wire type: a
// varint, 8 bytes, a length-delimited run, a group holding a field, 4 bytes.
std::string unknown_fields() {
  // The group contains a field numbered 1, a number that most messages here do declare. A decoder
  // that skipped only the group's start key would take that 7 for the message's own field 1.
  return vi(99, 5) + key(99, 1) + std::string(8, '\x01') + ld(99, "x") + key(99, 3) + vi(1, 7) +
         key(99, 4) + key(99, 5) + std::string(4, '\x02');
}

// Takes each row through one path: set the fields by reflection while collecting the expected
// bytes, encode and compare, then decode and encode again. Coverage is checked afterwards in the
// other direction, from the descriptors back to the table.
TEST(NodeDataMessages, EveryMessageMatchesItsFieldTable) {
  // Collects field numbers by message over all rows, since a message with a oneof is spread over
  // several. The three DfsReadRangesFrame rows together give {1, 2, 3}.
  std::map<std::string, std::set<int>> covered;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.message);
    const pb::Descriptor* d = find(row.message);
    ASSERT_NE(d, nullptr);
    // GetPrototype returns a shared default instance; New() makes a separate message from it that
    // the test owns and may change.
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    std::string want;
    // The bare lookup creates the entry, so a message without fields, such as DfsCloseRdmaReply,
    // still counts as covered with an empty set.
    covered[row.message];
    for (const FieldSpec& f : parse(row.fields)) {
      want += set_field(m.get(), f);
      covered[row.message].insert(f.number);
    }
    auto wire = encode(*m);
    ASSERT_TRUE(wire);
    // Compares raw bytes instead of decoding them, so an error made the same way in both encoder
    // and decoder cannot cancel out.
    EXPECT_EQ(*wire, want);

    // Decoding gives back the same value, and fields of numbers the message
    // does not declare are skipped wherever they stand and not kept.
    for (const std::string& in : {want, unknown_fields() + want + unknown_fields()}) {
      // A new message for each input, so that values from the plain bytes cannot stand in for ones
      // lost when unknown fields surround them.
      std::unique_ptr<pb::Message> back(m->New());
      auto r = decode(in, back.get());
      ASSERT_TRUE(r) << r.error();
      // Encoding again must give exactly the plain bytes, which proves both that no declared value
      // was lost and that the unknown fields were not carried along.
      EXPECT_EQ(*encode(*back), want);
    }
  }
  // The table covers every declared field of every message of the package.
  for (const auto& [name, numbers] : covered) {
    // set_field finds table entries that the message lacks; this finds declared fields that the
    // table lacks. Numbers sit in a set, so one listed in two rows counts once.
    EXPECT_EQ(static_cast<int>(numbers.size()), find(name)->field_count()) << name;
  }
  std::set<std::string> files = {
      "qel/node/data/v1/dfs_chunks.proto", "qel/node/data/v1/node_data.proto",
      "qel/node/data/v1/dfs_owner_files.proto", "qel/node/data/v1/owner_files.proto",
      "qel/node/data/v1/owner_records.proto"};
  for (const std::string& file : files) {
    const pb::FileDescriptor* fd = pb::DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    // The count covers the messages at the top level of a file; messages nested inside others
    // would not be visited here.
    for (int i = 0; i < fd->message_type_count(); ++i) {
      EXPECT_TRUE(covered.count(fd->message_type(i)->name())) << fd->message_type(i)->name();
    }
  }
}

// Literal bytes of the encoding rules' edge cases, both ways.
TEST(NodeDataMessages, EdgeCasesEncodeAndDecodeToTheirBytes) {
  // One value and its exact wire form. The loop at the end uses the pair in both directions.
  struct Case {
    const char* what;
    // Builds a new message on each call, so a case owns no message itself and the table can be
    // const.
    std::function<std::unique_ptr<pb::Message>()> make;
    std::string wire;
  };
  // Wraps a lambda that returns a pointer to a concrete message class into one that returns a
  // pointer to the base, so each case can use typed setters and still share one function type.
  auto make = [](auto fill) { return [fill]() -> std::unique_ptr<pb::Message> { return fill(); }; };
  const Case cases[] = {
      {"empty request: booleans false and index 0 not written", make([] {
         auto m = std::make_unique<v1::DfsReadRangesRequest>();
         // The added operation exists although its only set field has the default value, so field
         // 6 appears with length 0 as 32 00.
         m->add_operations()->set_operation_index(0);
         return m;
       }),
       hex({0x32, 0x00})},
      {"frame data of zero bytes is a present member", make([] {
         auto m = std::make_unique<v1::DfsReadRangesFrame>();
         // Setting a oneof member to an empty value still selects it, so key 12 and a zero length
         // are written. A plain bytes field outside a oneof would vanish.
         m->set_data("");
         return m;
       }),
       hex({0x12, 0x00})},
      {"frame header with every field default", make([] {
         auto m = std::make_unique<v1::DfsReadRangesFrame>();
         // Selecting the header without filling it is enough for 0A 00, which stays distinct from
         // a frame with no member at all.
         m->mutable_header();
         return m;
       }),
       hex({0x0A, 0x00})},
      {"frame without a member", make([] { return std::make_unique<v1::DfsPutReplicaFrame>(); }),
       ""},
      {"negative checksum algorithm takes ten bytes", make([] {
         auto m = std::make_unique<v1::DfsReadRangesCompletion>();
         // Key 38 is field 7 as a varint. Nine bytes of FF carry 63 one-bits and the closing 01
         // carries the 64th, because -1 is extended to 64 bits.
         m->set_range_checksum_algorithm(-1);
         return m;
       }),
       hex({0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"operation_index 2^31 takes five bytes", make([] {
         auto m = std::make_unique<v1::DfsChunkReadOp>();
         // The four bytes of 80 carry 28 zero bits, and 2^31 >> 28 leaves 8 for the last byte.
         m->set_operation_index(0x80000000u);
         return m;
       }),
       hex({0x08, 0x80, 0x80, 0x80, 0x80, 0x08})},
      {"target_index 2^31 takes five bytes", make([] {
         auto m = std::make_unique<v1::DfsPutReplicaHeader>();
         // Field 10 still has a one-byte key, 10 << 3 = 0x50, and the value is encoded just as in
         // the case before.
         m->set_target_index(0x80000000u);
         return m;
       }),
       hex({0x50, 0x80, 0x80, 0x80, 0x80, 0x08})},
      {"close reply is empty", make([] { return std::make_unique<v1::DfsCloseRdmaReply>(); }), ""},
      {"owner write without handle; append and kill_suidgid as one byte", make([] {
         auto m = std::make_unique<v1::DfsOwnerWriteRequest>();
         // Only the two flags are on the wire, fields 5 and 6, each as key and 01. The unset
         // handle leaves no trace.
         m->set_append(true);
         m->set_kill_suidgid(true);
         return m;
       }),
       hex({0x28, 0x01, 0x30, 0x01})},
      {"owner write with an empty handle", make([] {
         auto m = std::make_unique<v1::DfsOwnerWriteRequest>();
         // The counterpart of the case above: touching the handle makes it present, so a receiver
         // can tell an empty handle from none.
         m->mutable_handle();
         return m;
       }),
       hex({0x0A, 0x00})},
      {"sync reply with a default proxied commit", make([] {
         auto m = std::make_unique<v1::DfsOwnerSyncReply>();
         // A commit whose fields are all default must still arrive as present, as 1A 00, since its
         // presence is information of its own.
         m->mutable_proxied_commit();
         return m;
       }),
       hex({0x1A, 0x00})},
      {"negative transfer code", make([] {
         auto m = std::make_unique<v1::DataReadRequest>();
         // -2 differs from -1 only in the first value byte: its low seven bits are 7E, which with
         // the continuation bit give FE.
         m->set_transfer(-2);
         return m;
       }),
       hex({0x10, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"set-attr mode present with 0", make([] {
         auto m = std::make_unique<v1::OwnerSetAttr>();
         // Mode is an optional scalar, so 0 is a value that was set and gets written, unlike a
         // plain uint32.
         m->set_mode(0);
         return m;
       }),
       hex({0x08, 0x00})},
      {"truncate to size 0 inside a set-attr request", make([] {
         auto m = std::make_unique<v1::OwnerSetAttrRequest>();
         // Reads outside in: field 4 with 2 bytes, then field 4 of the attributes with value 0.
         // Dropping the zero would turn a truncation into a request that changes nothing.
         m->mutable_attr()->set_size(0);
         return m;
       }),
       hex({0x22, 0x02, 0x20, 0x00})},
      {"present identity with empty opaque", make([] {
         auto m = std::make_unique<v1::OwnerLookupRequest>();
         // The expected identity is present with no opaque bytes, which must not decode as a
         // request without an expectation.
         m->mutable_expected_parent_identity();
         return m;
       }),
       hex({0x1A, 0x00})},
      {"packed supplementary gids", make([] {
         auto m = std::make_unique<v1::OwnerCaller>();
         // Key 2A is field 5 with wire type 2. The 3 bytes that follow are 05 for the first id and
         // AC 02 for 300.
         m->add_supplementary_gids(5);
         m->add_supplementary_gids(300);
         return m;
       }),
       hex({0x2A, 0x03, 0x05, 0xAC, 0x02})},
      {"root access inside a lookup", make([] {
         auto m = std::make_unique<v1::OwnerLookupRequest>();
         // The outer length 0A counts both inner fields: 2 + 6 bytes for the root id and 2 for the
         // epoch, 10 in all.
         m->mutable_access()->set_root_id("root-1");
         m->mutable_access()->set_root_epoch(3);
         return m;
       }),
       hex({0x0A, 0x0A, 0x0A, 0x06, 0x72, 0x6F, 0x6F, 0x74, 0x2D, 0x31, 0x10, 0x03})},
      {"setxattr flags -1", make([] {
         auto m = std::make_unique<v1::OwnerSetXattrRequest>();
         // Flags are a signed field, so -1 takes ten bytes here too, behind key 30 for field 6.
         m->set_flags(-1);
         return m;
       }),
       hex({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"path bytes that are not UTF-8", make([] {
         auto m = std::make_unique<v1::OwnerReadlinkRequest>();
         // A path is declared as bytes, so the lone FF is accepted; in a string field the same
         // byte would be refused.
         m->set_path("a\xFF");
         return m;
       }),
       hex({0x12, 0x02, 0x61, 0xFF})},
      {"listxattr names a and bc", make([] {
         auto m = std::make_unique<v1::OwnerListXattrReply>();
         // The length 5 is needed because a construction from the bare literal would stop at the
         // first zero byte and lose "bc".
         m->set_names(std::string("a\0bc\0", 5));
         return m;
       }),
       hex({0x0A, 0x05, 0x61, 0x00, 0x62, 0x63, 0x00})},
      {"empty listxattr names", make([] { return std::make_unique<v1::OwnerListXattrReply>(); }),
       ""},
      {"read reply at eof without data", make([] {
         auto m = std::make_unique<v1::OwnerReadReply>();
         // The empty data and the zero count are defaults and leave no bytes, so the end-of-file
         // flag is all that is sent.
         m->set_eof(true);
         return m;
       }),
       hex({0x18, 0x01})},
      {"readdir reply at eof without entries", make([] {
         auto m = std::make_unique<v1::OwnerReaddirReply>();
         // An empty repeated field has no wire form, so an empty directory is just the flag in
         // field 2.
         m->set_eof(true);
         return m;
       }),
       hex({0x10, 0x01})},
      {"rdma write: plane, length and checksum, no data", make([] {
         auto m = std::make_unique<v1::OwnerWriteRequest>();
         // Setter order does not matter: the bytes follow field numbers 5, 6, 8. The plane has
         // length 4, holding 08 02 for the transfer code and 10 07 for the session, and the
         // checksum's length 20 is 32 in decimal.
         m->set_length(4);
         m->mutable_plane()->set_transfer(v1::TRANSFER_MODE_RDMA);
         m->mutable_plane()->set_rdma_session_id(7);
         m->set_data_checksum(std::string(32, '\x11'));
         return m;
       }),
       hex({0x28, 0x04, 0x32, 0x04, 0x08, 0x02, 0x10, 0x07, 0x42, 0x20}) + std::string(32, '\x11')},
      {"open reply with empty prefetched data", make([] {
         auto m = std::make_unique<v1::OwnerOpenReply>();
         // The prefetched data has no presence of its own, so when empty it is left out and only
         // the session id in field 3 remains. A reader cannot tell empty from never set.
         m->set_owner_session_id("h");
         return m;
       }),
       hex({0x1A, 0x01, 0x68})},
      {"release reply is empty", make([] { return std::make_unique<v1::OwnerReleaseReply>(); }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = c.make();
    EXPECT_EQ(*encode(*m), c.wire);
    std::string appended = "head";
    // encode_append must add to what the string already holds, so it starts with "head" and has to
    // come out with that text unchanged in front.
    ASSERT_TRUE(qel_protocol::codec::encode_append(*m, &appended));
    EXPECT_EQ(appended, "head" + c.wire);
    std::unique_ptr<pb::Message> back(m->New());
    ASSERT_TRUE(decode(c.wire, back.get()));
    // Both messages go through protobuf's own serializer, so this compares the decoded value with
    // the built one without using the codec's encoder.
    EXPECT_EQ(back->SerializeAsString(), m->SerializeAsString());
  }
}

// Decoding rules that the bytes alone do not show: presence, merges,
// replacement of oneof members, values kept as read.
TEST(NodeDataMessages, DecodeKeepsPresenceMergesAndReplaces) {
  // Field 5 of a read request, of each wire type, decodes as if absent.
  for (const std::string& five : {vi(5, 1), key(5, 1) + std::string(8, 'x'), ld(5, "abc"),
                                  key(5, 5) + "abcd", key(5, 3) + vi(1, 1) + key(5, 4)}) {
    v1::DfsReadRangesRequest r;
    ASSERT_TRUE(decode(five, &r));
    // A parser that kept the unknown field would count it in the message's size, so a size of 0
    // shows that it was dropped and not merely ignored.
    EXPECT_EQ(r.ByteSizeLong(), 0u);
  }

  // An empty buffer is the default request.
  v1::DfsReadRangesRequest empty;
  ASSERT_TRUE(decode("", &empty));
  EXPECT_EQ(empty.operations_size(), 0);

  // A grant sent twice merges: the second copy's fields win, the others stay.
  v1::DfsChunkReadOp op;
  // The first grant sets fields 1 and 2, the second only field 2. Merging therefore leaves "g1"
  // from the first copy and "c2" from the second, while replacing would have lost "g1".
  ASSERT_TRUE(decode(ld(7, ld(1, "g1") + ld(2, "c1")) + ld(7, ld(2, "c2")), &op));
  EXPECT_EQ(op.grant().namespace_id(), "g1");
  EXPECT_EQ(op.grant().file_version_id(), "c2");

  // Both authority members on the wire: the last one is kept.
  v1::DfsNegotiateRdmaRequest neg;
  ASSERT_TRUE(decode(ld(4, ld(2, "chunk")) + ld(5, ld(1, "read")), &neg));
  ASSERT_TRUE(neg.has_read_ranges());
  EXPECT_EQ(neg.read_ranges().read_id(), "read");
  // The same message is decoded into again with the members the other way round, so the read
  // request from before must give way as well.
  ASSERT_TRUE(decode(ld(5, ld(1, "read")) + ld(4, ld(2, "chunk")), &neg));
  ASSERT_TRUE(neg.has_put_replica());
  EXPECT_EQ(neg.put_replica().chunk_id(), "chunk");

  // A frame member of another kind replaces the held one with a fresh value;
  // a header met twice merges.
  v1::DfsReadRangesFrame frame;
  // The data between the two headers drops the first one. The second then starts from an empty
  // header, so the chunk id "c" is gone and only operation index 2 is set.
  ASSERT_TRUE(decode(ld(1, ld(4, "c")) + ld(2, "x") + ld(1, vi(3, 2)), &frame));
  ASSERT_TRUE(frame.has_header());
  EXPECT_EQ(frame.header().chunk_id(), "");
  EXPECT_EQ(frame.header().operation_index(), 2u);
  // Without data in between, the second header adds its index to the first and the chunk id stays.
  ASSERT_TRUE(decode(ld(1, ld(4, "c")) + ld(1, vi(3, 2)), &frame));
  EXPECT_EQ(frame.header().chunk_id(), "c");
  EXPECT_EQ(frame.header().operation_index(), 2u);

  // Two identities in one attribute record merge; the later opaque wins.
  v1::OwnerFileAttr attr;
  ASSERT_TRUE(decode(ld(1, ld(1, "a")) + ld(1, ld(1, "b")), &attr));
  EXPECT_EQ(attr.identity().opaque(), "b");

  // Kinds outside the enumeration stay as read; so do transfer codes.
  for (int kind : {9, -1}) {
    // -1 is sent in its sign-extended ten-byte form and must come back as -1, not as a large
    // positive number or the default.
    ASSERT_TRUE(decode(vi(2, static_cast<std::uint64_t>(static_cast<std::int64_t>(kind))), &attr));
    EXPECT_EQ(static_cast<int>(attr.kind()), kind);
  }

  // Packed and unpacked gids decode to the same list.
  v1::OwnerCaller caller;
  // Here each id has its own key 28, field 5 as a varint: 05, then AC 02 for 300. The packed form
  // would use key 2A once.
  ASSERT_TRUE(decode(hex({0x28, 0x05, 0x28, 0xAC, 0x02}), &caller));
  ASSERT_EQ(caller.supplementary_gids_size(), 2);
  EXPECT_EQ(caller.supplementary_gids(1), 300u);

  // Optional scalars and messages: absent differs from present with 0.
  v1::OwnerSetAttr set;
  // The same field is read from no bytes and then from 08 00; its value is 0 both times, so only
  // has_mode() tells them apart.
  ASSERT_TRUE(decode("", &set));
  EXPECT_FALSE(set.has_mode());
  ASSERT_TRUE(decode(hex({0x08, 0x00}), &set));
  EXPECT_TRUE(set.has_mode());
  v1::OwnerRenameRequest rename;
  // Field 4 with length 0 makes the old identity present but empty; field 5 was not sent, so the
  // new identity stays absent.
  ASSERT_TRUE(decode(ld(4, ""), &rename));
  EXPECT_TRUE(rename.has_expected_old_identity());
  EXPECT_FALSE(rename.has_expected_new_identity());

  // A 32-bit field keeps the low 32 bits; a boolean is any non-zero value.
  v1::DfsChunkReadOp wide;
  // The varint is valid at 64 bits and decoding does not refuse it; cutting 2^32 + 7 to 32 bits
  // leaves 7.
  ASSERT_TRUE(decode(vi(1, (1ull << 32) | 7), &wide));
  EXPECT_EQ(wide.operation_index(), 7u);
  v1::DfsReviewSuspectChunkReply flags;
  ASSERT_TRUE(decode(vi(1, 2), &flags));
  EXPECT_TRUE(flags.reviewed());
}

// Unknown groups nested `groups` deep inside the identity of a readdir
// reply's entry (three message levels below the top).
std::string deep_groups(int groups) {
  // Starts from the innermost field, wraps it in the groups, and then in the three messages:
  // identity in attr, attr in the entry, entry in the reply.
  std::string g = vi(1, 1);
  // Wire type 3 opens a group and 4 closes it, both with number 50, which the identity does not
  // declare, so the groups take the path that skips unknown fields.
  for (int i = 0; i < groups; ++i) g = key(50, 3) + g + key(50, 4);
  return ld(1, ld(2, ld(1, g)));
}

// Error texts are compared in full, since they are part of the codec's behaviour. Errors found in
// a key, before a field is known, carry no path of their own; those inside a field name the
// message and field, innermost first.
TEST(NodeDataMessages, MalformedInputFailsWithItsPath) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // C3 opens a two-byte sequence and must be followed by a byte from 80 to BF; 28 is not one, so
  // the text is invalid although its length is right.
  const std::string bad_utf8 = "\xC3\x28";
  struct Case {
    const char* what;
    // A default instance that serves only as the factory for the message decoded into.
    const pb::Message* type;
    std::string wire;
    std::string text;  // empty: decodes
  };
  // The bounds are exact. 80 80 80 80 80 01 is 2^35, past a 32-bit key. In the overrunning header
  // the inner string claims 5 bytes; "ab" and "cde" would supply them, but only "ab" lies inside
  // the header, so the error is the exceeded length and not an underflow. For nesting, three
  // messages and 97 groups make 100 levels and pass, while 98 groups make 101 and fail.
  const Case cases[] = {
      {"bad chunk id in the second operation", &v1::DfsReadRangesRequest::default_instance(),
       ld(6, ld(2, "ok")) + ld(6, ld(2, bad_utf8)),
       "DfsChunkReadOp.chunk_id: DfsReadRangesRequest.operations: invalid string value: data "
       "is not UTF-8 encoded"},
      {"bad holder id in a lookup's access", &v1::OwnerLookupRequest::default_instance(),
       ld(1, ld(4, bad_utf8)),
       "RootAccess.holder_node_id: OwnerLookupRequest.access: invalid string value: data is not "
       "UTF-8 encoded"},
      {"bad owner session id", &v1::OwnerLookupReply::default_instance(), ld(2, bad_utf8),
       "OwnerLookupReply.owner_session_id: invalid string value: data is not UTF-8 encoded"},
      {"key above 32 bits", &v1::DfsReadRangesFrame::default_instance(),
       hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "invalid key value: 34359738368"},
      {"wire type 6", &v1::DfsReadRangesFrame::default_instance(), hex({0x0E}),
       "invalid wire type value: 6"},
      {"field number 0", &v1::DfsPutReplicaFrame::default_instance(), hex({0x02, 0x00}),
       "invalid tag value: 0"},
      {"data sent as a varint", &v1::DfsPutReplicaFrame::default_instance(), vi(2, 1),
       "DfsPutReplicaFrame.data: invalid wire type: Varint (expected LengthDelimited)"},
      {"truncated data frame", &v1::DfsReadRangesFrame::default_instance(),
       key(2, 2) + varint(10) + "12345", "DfsReadRangesFrame.data: buffer underflow"},
      {"header field running past the header", &v1::DfsReadRangesFrame::default_instance(),
       ld(1, key(4, 2) + varint(5) + "ab") + "cde",
       "DfsReadRangesHeader.chunk_id: DfsReadRangesFrame.header: delimited length exceeded"},
      {"eleven-byte varint", &v1::DataReadRequest::default_instance(),
       key(1, 0) + std::string(10, '\xFF') + "\x01", "DataReadRequest.session_id: invalid varint"},
      {"end group without a start", &v1::OwnerFileAttr::default_instance(), key(99, 4),
       "unexpected end group tag"},
      {"group closed by another number", &v1::OwnerFileAttr::default_instance(),
       key(98, 3) + key(99, 4), "unexpected end group tag"},
      {"groups at the nesting limit", &v1::OwnerReaddirReply::default_instance(), deep_groups(97),
       ""},
      {"groups beyond the nesting limit", &v1::OwnerReaddirReply::default_instance(),
       deep_groups(98),
       "OwnerFileAttr.identity: OwnerDirEntry.attr: "
       "OwnerReaddirReply.entries: recursion limit reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new message for each case, so a failed decode cannot leave partial values for the next
    // one.
    std::unique_ptr<pb::Message> out(c.type->New());
    auto r = decode(c.wire, out.get());
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error();
      // Nothing more to compare for input that must decode; without this the check below would
      // demand a failure.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), prefix + c.text);
  }
}

}  // namespace
