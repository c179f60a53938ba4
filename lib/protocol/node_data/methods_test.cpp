// The method tables against the generated service definitions: every
// service's methods in declaration order with their paths, kinds, request
// and reply messages; and the typed lookup by request message.

#include "lib/protocol/node_data/methods.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "qel/node/control/v1/node_control.pb.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "qel/node/data/v1/dfs_owner_files.pb.h"
#include "qel/node/data/v1/node_data.pb.h"
#include "qel/node/data/v1/owner_files.pb.h"

namespace {

namespace pb = google::protobuf;
namespace nd = qel_protocol::node_data;

// Holds the message names of one method as text, without their package; check() puts the package
// in front before comparing.
struct MethodRow {
  std::string request;
  std::string reply;
};

// Turns one entry of a method list macro into one initialiser, keeping just the two message names.
// An entry with Req DfsReadRangesRequest and Rep DfsReadRangesFrame becomes
// MethodRow{"DfsReadRangesRequest", "DfsReadRangesFrame"} with a trailing comma, so that the
// entries line up inside a braced list.
#define QEL_ROW(Method, op, Req, Rep, Kind) MethodRow{#Req, #Rep},

// Walks the service descriptor by index, next to the table and the rows, so a method that is
// missing, added or out of order fails. `package` must end in a dot, because it is joined directly
// to the row's name.
void check(std::string_view service, std::span<const nd::MethodEntry> entries,
           const std::vector<MethodRow>& rows, const std::string& package) {
  SCOPED_TRACE(std::string(service));
  // Build one message of each generated file so that the linker keeps it.
  qel::node::data::v1::DfsCloseRdmaReply chunks;
  qel::node::data::v1::DataWriteReply data;
  qel::node::data::v1::DfsOwnerSyncReply owner;
  qel::node::data::v1::OwnerLinkReply files;
  qel::node::control::v1::PingReply control;
  const pb::ServiceDescriptor* s =
      pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  // The checks up to the loop are ASSERTs because they leave the function: the loop dereferences
  // `s` and indexes both lists by the descriptor's count.
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(static_cast<std::size_t>(s->method_count()), entries.size());
  ASSERT_EQ(entries.size(), rows.size());
  for (int i = 0; i < s->method_count(); ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    const nd::MethodEntry& e = entries[static_cast<std::size_t>(i)];
    EXPECT_EQ(e.name, m->name());
    EXPECT_EQ(e.path, "/" + s->full_name() + "/" + m->name());
    // A unary method has to be false on both sides of both checks. A method streaming in both
    // directions would fail one of them, as `kind` holds a single value.
    EXPECT_EQ(m->client_streaming(), e.kind == nd::MethodKind::ClientStreaming) << e.name;
    EXPECT_EQ(m->server_streaming(), e.kind == nd::MethodKind::ServerStreaming) << e.name;
    EXPECT_EQ(m->input_type()->full_name(), package + rows[i].request) << e.name;
    EXPECT_EQ(m->output_type()->full_name(), package + rows[i].reply) << e.name;
  }
}

TEST(NodeDataMethods, TablesFollowTheServiceDefinitions) {
  const std::string data = "qel.node.data.v1.";
  check(nd::kDfsChunksService, nd::kDfsChunksMethods, {QEL_DFS_CHUNKS_METHODS(QEL_ROW)}, data);
  check(nd::kNodeDataService, nd::kNodeDataMethods, {QEL_NODE_DATA_METHODS(QEL_ROW)}, data);
  check(nd::kDfsOwnerFilesService, nd::kDfsOwnerFilesMethods,
        {QEL_DFS_OWNER_FILES_METHODS(QEL_ROW)}, data);
  check(nd::kOwnerFilesService, nd::kOwnerFilesMethods, {QEL_OWNER_FILES_METHODS(QEL_ROW)}, data);
  // NodeControl lives in another package than the four data services, so it gets its own prefix.
  check(nd::kNodeControlService, nd::kNodeControlMethods, {QEL_NODE_CONTROL_METHODS(QEL_ROW)},
        "qel.node.control.v1.");
}

TEST(NodeDataMethods, RequestsNameTheirMethod) {
  using Read = nd::MethodOf<qel::node::data::v1::DfsReadRangesRequest>;
  static_assert(Read::path == "/qel.node.data.v1.DfsChunks/ReadRanges");
  static_assert(Read::kind == nd::MethodKind::ServerStreaming);
  static_assert(std::is_same_v<Read::Reply, qel::node::data::v1::DfsReadRangesFrame>);
  static_assert(nd::MethodOf<qel::node::data::v1::DfsPutReplicaFrame>::path ==
                "/qel.node.data.v1.DfsChunks/PutReplicaStream");
  static_assert(nd::MethodOf<qel::node::data::v1::OwnerFsyncDirRequest>::path ==
                "/qel.node.data.v1.OwnerFiles/FsyncDir");
  static_assert(std::is_same_v<nd::ReplyOf<qel::node::data::v1::DataWriteRequest>,
                               qel::node::data::v1::DataWriteReply>);
  static_assert(nd::MethodOf<qel::node::control::v1::PingRequest>::path ==
                "/qel.node.control.v1.NodeControl/Ping");
  // The static_asserts are settled when the test is compiled; nothing is left to check at run
  // time.
  SUCCEED();
}

}  // namespace
