// Checks the compiled qel.meta.v1 descriptors against the message and
// service tables of the protocol: every message with each field's number,
// name, type and label, no field or message more, and each service's methods
// with their messages in declaration order.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qel/meta/v1/dfs.pb.h"
#include "qel/meta/v1/dfs_meta.pb.h"
#include "qel/meta/v1/meta.pb.h"
#include "qel/meta/v1/owner_roots.pb.h"
#include "src/meta/rpc/schema_rows.h"

namespace {

namespace pb = google::protobuf;
using namespace qel::meta::rpc::schema_test;

// These rows are compared with the descriptors position by position in
// ServicesDeclareTheirMethodsInOrder, so the order inside a service must follow the declaration
// order of the schema. A new method needs a row here at the matching place and a new total at the
// end of that test. The table is a function-local static, built on first use, so the returned
// reference stays valid between tests.
const std::vector<ServiceRow>& service_table() {
  static const std::vector<ServiceRow> rows = {
      {"qel.meta.v1.Meta",
       {
           {"Ping", "qel.meta.v1.PingRequest", "qel.meta.v1.PingReply", false},
           {"RegisterNode", "qel.meta.v1.RegisterNodeRequest", "qel.meta.v1.RegisterNodeReply",
            false},
           {"LookupNode", "qel.meta.v1.LookupNodeRequest", "qel.meta.v1.LookupNodeReply", false},
       }},
      {"qel.meta.v1.OwnerRoots",
       {
           {"ReserveRoot", "qel.meta.v1.ReserveRootRequest", "qel.meta.v1.ReserveRootReply", false},
           {"ActivateRoot", "qel.meta.v1.ActivateRootRequest", "qel.meta.v1.ActivateRootReply",
            false},
           {"AbortRoot", "qel.meta.v1.AbortRootRequest", "qel.meta.v1.AbortRootReply", false},
           {"DeactivateRoot", "qel.meta.v1.DeactivateRootRequest",
            "qel.meta.v1.DeactivateRootReply", false},
           {"LookupRoot", "qel.meta.v1.LookupRootRequest", "qel.meta.v1.LookupRootReply", false},
           {"ListOwnerRoots", "qel.meta.v1.ListOwnerRootsRequest",
            "qel.meta.v1.ListOwnerRootsReply", false},
           {"ListActiveOutletRoots", "qel.meta.v1.ListActiveOutletRootsRequest",
            "qel.meta.v1.ListActiveOutletRootsReply", false},
           {"AcquireRoot", "qel.meta.v1.AcquireRootRequest", "qel.meta.v1.AcquireRootReply", false},
           {"ValidateRootAccess", "qel.meta.v1.ValidateRootAccessRequest",
            "qel.meta.v1.ValidateRootAccessReply", false},
           {"WatchRootCommands", "qel.meta.v1.WatchRootCommandsRequest", "qel.meta.v1.RootCommand",
            true},
           {"PollRootCommandBatch", "qel.meta.v1.PollRootCommandBatchRequest",
            "qel.meta.v1.RootCommandBatchReply", false},
           {"AckRevocation", "qel.meta.v1.AckRevocationRequest", "qel.meta.v1.AckRevocationReply",
            false},
           {"RecoverRoot", "qel.meta.v1.RecoverRootRequest", "qel.meta.v1.RecoverRootReply", false},
       }},
      {"qel.meta.v1.DfsMeta",
       {
           {"UpdateGcReference", "qel.meta.v1.UpdateDfsGcReferenceRequest",
            "qel.meta.v1.UpdateDfsGcReferenceReply", false},
           {"ReleaseGcReferences", "qel.meta.v1.ReleaseDfsGcReferencesRequest",
            "qel.meta.v1.ReleaseDfsGcReferencesReply", false},
           {"CollectGarbage", "qel.meta.v1.CollectDfsGarbageRequest",
            "qel.meta.v1.CollectDfsGarbageReply", false},
           {"Lookup", "qel.meta.v1.DfsLookupRequest", "qel.meta.v1.DfsLookupReply", false},
           {"Create", "qel.meta.v1.DfsCreateRequest", "qel.meta.v1.DfsCreateReply", false},
           {"Mkdir", "qel.meta.v1.DfsMkdirRequest", "qel.meta.v1.DfsMkdirReply", false},
           {"ReadDir", "qel.meta.v1.DfsReadDirRequest", "qel.meta.v1.DfsReadDirReply", false},
           {"Unlink", "qel.meta.v1.DfsUnlinkRequest", "qel.meta.v1.DfsUnlinkReply", false},
           {"Rmdir", "qel.meta.v1.DfsRmdirRequest", "qel.meta.v1.DfsRmdirReply", false},
           {"Rename", "qel.meta.v1.DfsRenameRequest", "qel.meta.v1.DfsRenameReply", false},
           {"Link", "qel.meta.v1.DfsLinkRequest", "qel.meta.v1.DfsLinkReply", false},
           {"Symlink", "qel.meta.v1.DfsSymlinkRequest", "qel.meta.v1.DfsSymlinkReply", false},
           {"Mknod", "qel.meta.v1.DfsMknodRequest", "qel.meta.v1.DfsMknodReply", false},
           {"ReadLink", "qel.meta.v1.DfsReadLinkRequest", "qel.meta.v1.DfsReadLinkReply", false},
           {"SetInodeAttributes", "qel.meta.v1.DfsSetInodeAttributesRequest",
            "qel.meta.v1.DfsSetInodeAttributesReply", false},
           {"GetXattr", "qel.meta.v1.DfsGetXattrRequest", "qel.meta.v1.DfsGetXattrReply", false},
           {"ListXattr", "qel.meta.v1.DfsListXattrRequest", "qel.meta.v1.DfsListXattrReply", false},
           {"PublishReadCache", "qel.meta.v1.PublishDfsReadCacheRequest",
            "qel.meta.v1.PublishDfsReadCacheReply", false},
           {"RetireReadCache", "qel.meta.v1.RetireDfsReadCacheRequest",
            "qel.meta.v1.RetireDfsReadCacheReply", false},
           {"RestoreFileChunk", "qel.meta.v1.RestoreDfsFileChunkRequest",
            "qel.meta.v1.RestoreDfsFileChunkReply", false},
           {"BindLazySource", "qel.meta.v1.DfsBindLazySourceRequest",
            "qel.meta.v1.DfsSetXattrReply", false},
           {"SetXattr", "qel.meta.v1.DfsSetXattrRequest", "qel.meta.v1.DfsSetXattrReply", false},
           {"RemoveXattr", "qel.meta.v1.DfsRemoveXattrRequest", "qel.meta.v1.DfsRemoveXattrReply",
            false},
           {"OpenWrite", "qel.meta.v1.OpenDfsWriteRequest", "qel.meta.v1.OpenDfsWriteReply", false},
           {"ResolveLockAuthority", "qel.meta.v1.ResolveDfsLockAuthorityRequest",
            "qel.meta.v1.ResolveDfsLockAuthorityReply", false},
           {"ResolveWriteAuthority", "qel.meta.v1.ResolveDfsWriteAuthorityRequest",
            "qel.meta.v1.ResolveDfsWriteAuthorityReply", false},
           {"RenewWriteLease", "qel.meta.v1.RenewDfsWriteLeaseRequest",
            "qel.meta.v1.DfsWriteLeaseReply", false},
           {"GetInode", "qel.meta.v1.GetDfsInodeRequest", "qel.meta.v1.GetDfsInodeReply", false},
           {"GetFileVersion", "qel.meta.v1.GetFileVersionRequest",
            "qel.meta.v1.GetFileVersionReply", false},
           {"GetPlacementSnapshot", "qel.meta.v1.GetDfsPlacementSnapshotRequest",
            "qel.meta.v1.GetDfsPlacementSnapshotReply", false},
           {"ValidateReplicaWrite", "qel.meta.v1.ValidateDfsReplicaWriteRequest",
            "qel.meta.v1.ValidateDfsReplicaWriteReply", false},
           {"ClaimReplicationTask", "qel.meta.v1.ClaimDfsReplicationTaskRequest",
            "qel.meta.v1.ClaimDfsReplicationTaskReply", false},
           {"ReportReplicationTask", "qel.meta.v1.ReportDfsReplicationTaskRequest",
            "qel.meta.v1.ReportDfsReplicationTaskReply", false},
           {"ReportChunkCorruption", "qel.meta.v1.ReportDfsChunkCorruptionRequest",
            "qel.meta.v1.ReportDfsChunkCorruptionReply", false},
           {"GetChunkSources", "qel.meta.v1.GetDfsChunkSourcesRequest",
            "qel.meta.v1.GetDfsChunkSourcesReply", false},
           {"ValidateReadGrants", "qel.meta.v1.ValidateDfsReadGrantsRequest",
            "qel.meta.v1.ValidateDfsReadGrantsReply", false},
           {"ValidateExternalReadGrants", "qel.meta.v1.ValidateExternalReadGrantsRequest",
            "qel.meta.v1.ValidateExternalReadGrantsReply", false},
           {"AuthorizeCurrentExternalRead", "qel.meta.v1.AuthorizeCurrentExternalReadRequest",
            "qel.meta.v1.AuthorizeCurrentExternalReadReply", false},
           {"AuthorizeExternalVersionRead", "qel.meta.v1.AuthorizeExternalVersionReadRequest",
            "qel.meta.v1.AuthorizeExternalVersionReadReply", false},
           {"SyncInodeMetadata", "qel.meta.v1.SyncDfsInodeMetadataRequest",
            "qel.meta.v1.SyncDfsInodeMetadataReply", false},
           {"CommitFileVersion", "qel.meta.v1.CommitFileVersionRequest",
            "qel.meta.v1.CommitFileVersionReply", false},
       }},
  };
  return rows;
}

// Renders a field's type in the notation of FieldRow::type. Maps are handled first because a
// descriptor presents a map as a repeated field of a synthetic entry message; without that branch
// the switch would return the entry's own name.
std::string type_of(const pb::FieldDescriptor* f) {
  if (f->is_map()) {
    // The entry message holds the key as field 0 and the value as field 1, so two string fields
    // give "map<string,string>". A message value would read "message" here, since type_name()
    // yields the kind of type and not the message's name.
    const auto* entry = f->message_type();
    return "map<" + std::string(entry->field(0)->type_name()) + "," +
           std::string(entry->field(1)->type_name()) + ">";
  }
  // Message fields are rendered by full name, so a field that points at a different message of the
  // same shape is still noticed. Enum fields are reduced to "enum"; which enumeration they use is
  // not part of the comparison. Scalars fall to the default and give names such as "uint64".
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return f->message_type()->full_name();
    case pb::FieldDescriptor::TYPE_ENUM:
      return "enum";
    default:
      return f->type_name();
  }
}

// Renders a field's label in the notation of FieldRow::label. The order of the tests matters: a
// map field also reports itself as repeated, so asking is_repeated() first would label it
// "repeated".
std::string label_of(const pb::FieldDescriptor* f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "repeated";
  // A proto3 optional field lives in a synthetic oneof made by the protobuf compiler.
  // real_containing_oneof() leaves that one out, so an optional field passes on to the next test
  // instead of being labelled as a member of a oneof nobody declared.
  if (const auto* oneof = f->real_containing_oneof()) return "oneof " + oneof->name();
  if (f->has_optional_keyword()) return "optional";
  return "singular";
}

// The service-only file has no message to touch; referring to its descriptor
// table links its object in, which registers it with the generated pool.
const void* volatile dfs_meta_file = &descriptor_table_qel_2fmeta_2fv1_2fdfs_5fmeta_2eproto;

// The tests reach descriptors through this function, not through generated_pool() directly,
// because a lookup by name finds just those files that are linked in and registered. Repeated
// calls are harmless, and the returned descriptors belong to the pool, so callers do not free
// them.
const pb::DescriptorPool* pool() {
  // Touch each generated file so that the generated pool has built it.
  qel::meta::v1::DfsFileVersion::descriptor();
  qel::meta::v1::PingRequest::descriptor();
  qel::meta::v1::RootAccess::descriptor();
  return pb::DescriptorPool::generated_pool();
}

// Walks from the table to the descriptors. Rows are matched by field number, so their order within
// a message is free, while an equal field count together with a hit for each distinct number
// leaves no room for an untabled field. PackageHoldsNoMessageOutsideTheTables covers the opposite
// direction.
TEST(MetaSchema, EveryMessageMatchesItsTable) {
  for (const auto& row : message_table()) {
    SCOPED_TRACE(row.name);
    const pb::Descriptor* d = pool()->FindMessageTypeByName(row.name);
    // An assertion that ends the test, since the lines below dereference the pointer. The scoped
    // trace above adds the message name to the failure text.
    ASSERT_NE(d, nullptr) << "message missing";
    EXPECT_EQ(d->field_count(), static_cast<int>(row.fields.size()));
    for (const auto& want : row.fields) {
      SCOPED_TRACE(want.name);
      const pb::FieldDescriptor* f = d->FindFieldByNumber(want.number);
      ASSERT_NE(f, nullptr) << "no field " << want.number;
      EXPECT_EQ(f->name(), want.name);
      EXPECT_EQ(type_of(f), want.type);
      EXPECT_EQ(label_of(f), want.label);
      // Only repeated numeric, bool and enum fields can be packed; strings and messages cannot, so
      // they are skipped. Proto3 packs by default, which means a field marked packed=false would
      // fail here.
      if (f->is_repeated() && f->is_packable()) {
        EXPECT_TRUE(f->is_packed()) << "repeated scalars are written packed";
      }
    }
  }
}

// Collects every message declared in the package, nested ones included.
void collect(const pb::Descriptor* d, std::set<std::string>* out) {
  // A map field brings along a nested entry message that the schema never spells out. Tables
  // describe such fields by the "map" label, so counting the entry would leave a name in the
  // declared set with no row to match it.
  if (d->options().map_entry()) return;
  out->insert(d->full_name());
  // The recursion reaches messages at any nesting depth. A nested message enters the set under its
  // full name, with the outer message's name in front, and the table has to use the same form.
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

TEST(MetaSchema, PackageHoldsNoMessageOutsideTheTables) {
  std::set<std::string> declared;
  // This list bounds the search: a message in a schema file that is not named here would go
  // unnoticed, so a new file of the package has to be added, and linked in through pool() as well.
  for (const char* file : {"qel/meta/v1/dfs.proto", "qel/meta/v1/meta.proto",
                           "qel/meta/v1/owner_roots.proto", "qel/meta/v1/dfs_meta.proto"}) {
    const pb::FileDescriptor* fd = pool()->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    EXPECT_EQ(fd->package(), "qel.meta.v1");
    // The syntax is pinned because the labels depend on it: in proto3 a field with neither keyword
    // nor oneof has no presence tracking, which is what "singular" stands for in the rows, and
    // repeated scalars are packed by default.
    EXPECT_EQ(fd->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    for (int i = 0; i < fd->message_type_count(); ++i) collect(fd->message_type(i), &declared);
  }
  std::set<std::string> tabled;
  for (const auto& row : message_table()) {
    // The second member of insert's result is false for a name already present. Comparing the two
    // sets alone would hide a message listed twice, because a set keeps one copy.
    EXPECT_TRUE(tabled.insert(row.name).second) << "table lists " << row.name << " twice";
  }
  EXPECT_EQ(declared, tabled);
}

// Enumerations are reached through the fields of the tabled messages, so one used by several
// fields is checked once per field, and one that no field uses is not looked at.
TEST(MetaSchema, EnumerationsHaveZeroUnsetAndOnePrefix) {
  for (const auto& row : message_table()) {
    const pb::Descriptor* d = pool()->FindMessageTypeByName(row.name);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->type() != pb::FieldDescriptor::TYPE_ENUM) continue;
      SCOPED_TRACE(f->full_name());
      const pb::EnumDescriptor* e = f->enum_type();
      const pb::EnumValueDescriptor* unset = e->FindValueByNumber(0);
      ASSERT_NE(unset, nullptr);
      const std::string suffix = "UNSPECIFIED";
      // This has to stop the test on failure, because the prefix is found by cutting 11 characters
      // off the end of the name. A value ROOT_COMMAND_TYPE_UNSPECIFIED gives the prefix
      // ROOT_COMMAND_TYPE_, which ROOT_COMMAND_TYPE_REVOKE satisfies.
      ASSERT_TRUE(unset->name().ends_with(suffix)) << unset->name();
      const std::string prefix = unset->name().substr(0, unset->name().size() - suffix.size());
      for (int v = 0; v < e->value_count(); ++v) {
        EXPECT_TRUE(e->value(v)->name().starts_with(prefix)) << e->value(v)->name();
        // Protobuf writes a negative enum number as a ten-byte varint, while small non-negative
        // ones take a single byte.
        EXPECT_GE(e->value(v)->number(), 0);
      }
    }
  }
}

TEST(MetaSchema, ServicesDeclareTheirMethodsInOrder) {
  for (const auto& row : service_table()) {
    SCOPED_TRACE(row.name);
    const pb::ServiceDescriptor* s = pool()->FindServiceByName(row.name);
    ASSERT_NE(s, nullptr);
    // The loop uses the descriptor's index on row.methods as well, so the counts must agree before
    // it starts; with unequal counts it could read past the end of the row.
    ASSERT_EQ(s->method_count(), static_cast<int>(row.methods.size()));
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      const MethodRow& want = row.methods[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(m->name(), want.name);
      EXPECT_EQ(m->input_type()->full_name(), want.input);
      EXPECT_EQ(m->output_type()->full_name(), want.output);
      // The rows have no column for client streaming because no method of these services uses it;
      // the rule is checked here for each of them.
      EXPECT_FALSE(m->client_streaming());
      EXPECT_EQ(m->server_streaming(), want.server_streaming);
    }
  }
  // Fixed totals also catch a method removed from the schema and the table together, which the
  // loop above would accept. The 13 of OwnerRoots include the streamed WatchRootCommands. The
  // service pointers are known to be non-null here, since the loop has already asserted the same
  // three names.
  EXPECT_EQ(pool()->FindServiceByName("qel.meta.v1.Meta")->method_count(), 3);
  EXPECT_EQ(pool()->FindServiceByName("qel.meta.v1.OwnerRoots")->method_count(), 13);
  EXPECT_EQ(pool()->FindServiceByName("qel.meta.v1.DfsMeta")->method_count(), 41);
}

}  // namespace
