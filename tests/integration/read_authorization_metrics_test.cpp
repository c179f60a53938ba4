// A running node's peer-read figures as its REST endpoint shows them: a file
// written and fsynced through node 1's mount is read from node 1 with
// ReadRanges by a caller presenting node 2's certificate and grants that
// qel-meta issued to node 2; node 1's /metrics then counts the read
// authoriser's stages and the payload bytes it sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "src/node/rpc/data/dfs_chunks.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "tests/data_plane/peer_link.h"
#include "tests/integration/cluster.h"

namespace qel::integration {
namespace {

using namespace std::chrono_literals;
namespace data = qel::node::rpc::data;
namespace meta = qel::node::rpc::meta::dfs;
namespace ddfs = qel::dfs;

// The value of the sample of `family` whose labels include all of
// `labels` ("name=\"value\"" each), from a text exposition.
std::optional<double> sample(const std::string& text, const std::string& family,
                             const std::vector<std::string>& labels) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(family + "{", 0) != 0) continue;
    const auto close = line.find('}');
    if (close == std::string::npos) continue;
    const std::string set = line.substr(family.size() + 1, close - family.size() - 1);
    bool all = true;
    for (const auto& l : labels) all = all && set.find(l) != std::string::npos;
    if (all) return std::stod(line.substr(close + 1));
  }
  return std::nullopt;
}

std::string metrics_of(std::uint16_t rest_port) {
  httplib::Client rest("127.0.0.1", rest_port);
  rest.set_read_timeout(30);
  auto r = rest.Get("/metrics");
  if (!r || r->status != 200) return {};
  return r->body;
}

TEST(ReadAuthorizationMetrics, APeerReadIsCountedOnTheServingNodesMetricsEndpoint) {
  Cluster cluster(true, 2);
  ASSERT_EQ(cluster.start(), "");

  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) % 251);
  {
    const std::string path = cluster.mount(0) + "/peer-read";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::close(fd), 0);
  }

  // Node 2's view of the file at qel-meta: its layout and grants to read
  // node 1's copies.
  const std::string pki = cluster.pki_dir() + "/";
  const qel_transport::grpc::security::TlsConfig node2_tls{
      pki + "ca.pem", pki + "node2.pem", pki + "node2.key", "meta.qel.test", true};
  auto client = meta::GrpcDfsMeta::connect(
      {cluster.meta_endpoint(), node2_tls, 10s, "node2", "node2-reader", "default"});
  ASSERT_TRUE(client) << client.error().display();
  const std::string name = "peer-read";
  auto inode = (*client)->lookup(ddfs::InodeId("1"), ddfs::Bytes(name.begin(), name.end()));
  ASSERT_TRUE(inode && *inode && (*inode)->head_version_id)
      << (inode ? "no such file or version" : inode.error().display());
  auto version = (*client)->get_file_version(*(*inode)->head_version_id);
  ASSERT_TRUE(version) << version.error().display();
  ASSERT_EQ(version->layout.file_length, body.size());
  std::vector<ddfs::ChunkId> ids;
  for (const auto& e : version->layout.inline_extents) ids.push_back(e.chunk_id);
  auto sources = (*client)->sources_for(
      {"node2", ddfs::NamespaceId("default"), version->version.id, version->layout.id, ids});
  ASSERT_TRUE(sources) << sources.error().display();

  data::DfsReadRangesRequest request;
  request.read_id = "read-1";
  request.attempt_id = "attempt-1";
  request.file_version_id = version->version.id.str();
  request.layout_root_id = version->layout.id.str();
  for (const auto& e : version->layout.inline_extents) {
    data::DfsChunkReadOp op;
    op.operation_index = static_cast<std::uint32_t>(request.operations.size());
    op.chunk_id = e.chunk_id.str();
    op.chunk_offset = e.chunk_offset;
    op.length = e.length;
    for (const auto& entry : sources->chunks) {
      if (entry.chunk_id != e.chunk_id) continue;
      for (const auto& s : entry.sources) {
        if (s.location.node() && s.location.node()->node_id == "node1") {
          op.source_copy_id = s.copy_id.str();
          op.grant = s.read_grant;
        }
      }
    }
    ASSERT_TRUE(op.grant) << "no copy of " << op.chunk_id << " on node1";
    request.operations.push_back(std::move(op));
  }

  const std::string before = metrics_of(cluster.node_rest_port(0));
  ASSERT_NE(before, "") << cluster.node_log(0);
  const std::string payload = "qel_dfs_payload_bytes_total";
  const std::vector<std::string> sent = {"transport=\"grpc\"", "direction=\"send\"",
                                         "operation=\"read\""};
  const auto sent_before = sample(before, payload, sent);
  ASSERT_TRUE(sent_before) << before;

  data_plane_testing::PeerLink link;
  std::string why;
  ASSERT_TRUE(link.dial(cluster.node_endpoint(0), node2_tls, why)) << why;
  auto reply =
      data_plane_testing::call_server_stream(link.channel(), std::string(data::kReadRangesPath),
                                             data::encode_read_ranges_request(request), {});
  ASSERT_EQ(reply.code, 0) << reply.message << "\n" << cluster.node_log(0);
  std::string read;
  for (const auto& m : reply.messages) {
    qel::node::data::v1::DfsReadRangesFrame f;
    ASSERT_TRUE(f.ParseFromString(m));
    if (f.has_data()) read += f.data();
  }
  EXPECT_EQ(read, body);

  const std::string after = metrics_of(cluster.node_rest_port(0));
  ASSERT_NE(after, "") << cluster.node_log(0);
  EXPECT_EQ(sample(after, payload, sent).value_or(-1), *sent_before + body.size());
  for (const char* stage : {"total", "cache_maintenance", "meta_rpc"}) {
    SCOPED_TRACE(stage);
    const std::vector<std::string> label = {std::string("stage=\"") + stage + "\""};
    const auto calls = "qel_dfs_read_authorization_calls_total";
    const auto ns = "qel_dfs_read_authorization_nanoseconds_total";
    EXPECT_GT(sample(after, calls, label).value_or(0), sample(before, calls, label).value_or(0));
    // The sweep of an empty cache may take no measurable time.
    if (std::string(stage) != "cache_maintenance") {
      EXPECT_GT(sample(after, ns, label).value_or(0), sample(before, ns, label).value_or(0));
    }
  }
}

}  // namespace
}  // namespace qel::integration
