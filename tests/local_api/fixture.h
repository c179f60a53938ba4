#pragma once
// An in-process local API server over the memory backend, a gRPC client on
// its socket and a broker for the client's regions.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "lib/metrics/metrics.h"
#include "qel/local/v1/local.grpc.pb.h"
#include "src/node/assembly/local_api.h"
#include "src/node/runtime/runtime.h"
#include "tests/fuse/memory_backend.h"
#include "tests/local_api/client.h"

namespace qel::local_testing {

namespace pb = ::qel::local::v1;

inline std::string temp_dir() {
  std::string d = "/tmp/qel-local-XXXXXX";
  if (::mkdtemp(d.data()) == nullptr) return {};
  return d;
}

inline pb::LocalShmGrant grant(const Broker& b, std::uint64_t region, std::uint64_t length,
                               std::uint64_t offset = 0) {
  pb::LocalShmGrant g;
  g.set_broker_socket_path(b.path());
  g.set_token("tok");
  g.set_session_id(7);
  g.set_region_id(region);
  g.set_region_offset(offset);
  g.set_length(static_cast<std::uint32_t>(length));
  return g;
}

struct Server {
  std::string dir = temp_dir();
  std::string socket = dir + "/node/local.sock";
  std::shared_ptr<qel::node::fuse::testing::MemoryBackend> backend =
      std::make_shared<qel::node::fuse::testing::MemoryBackend>();
  qel_metrics::Registry registry;
  std::optional<qel::node::runtime::Runtime> rt;
  std::optional<qel::node::assembly::local_api::LocalApiServer> server;

  explicit Server(bool with_backend = true) {
    auto r = qel::node::runtime::Runtime::create({});
    if (!r) return;
    rt.emplace(std::move(*r));
    qel::node::api::local::LocalApiOptions o;
    o.registry = registry;
    if (with_backend) o.backend = backend;
    auto s = qel::node::assembly::local_api::serve_local_api_blocking(
        socket, rt->handle().executor(), std::move(o));
    if (s) server.emplace(std::move(*s));
  }
  std::unique_ptr<pb::DfsLocalData::Stub> stub() const {
    return pb::DfsLocalData::NewStub(
        ::grpc::CreateChannel("unix:" + socket, ::grpc::InsecureChannelCredentials()));
  }
  // A file at the root with `bytes` bytes of `fill`.
  void put_file(const std::string& name, std::size_t bytes, std::uint8_t fill) {
    qel::node::vfs::CallerContext root;
    auto created = backend->create(root, 1, name, 0644, O_RDWR);
    ASSERT_TRUE(created.has_value());
    std::vector<std::uint8_t> data(bytes, fill);
    if (bytes) {
      ASSERT_TRUE(backend->write(root, created->handle, 0, data).has_value());
    }
    ASSERT_TRUE(backend->release(root, created->handle).has_value());
  }
  std::uint64_t ring_io(const char* event) {
    auto m = registry.get_or_register<qel::node::api::local::LocalApiMetrics>();
    return m ? m->ring_io.with_labels({event}).get() : 0;
  }
  std::uint64_t requests(const char* op, const char* result) {
    auto m = registry.get_or_register<qel::node::api::local::LocalApiMetrics>();
    return m ? m->requests.with_labels({op, result}).get() : 0;
  }
};

inline std::unique_ptr<::grpc::ClientContext> ctx() {
  auto c = std::make_unique<::grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return c;
}

// A client session: an opened file, an iov, a ring and a registration.
struct Session {
  Broker broker;
  std::unique_ptr<Region> iov;
  std::unique_ptr<ClientRing> ring;
  std::string handle;
  std::uint64_t iov_id = 0, ring_id = 0;
  std::uint32_t reg_id = 0;
  std::string error;

  Session(pb::DfsLocalData::Stub& stub, const std::string& broker_path, const std::string& path,
          std::uint64_t block_size, std::uint32_t blocks, std::uint32_t entries,
          std::int32_t io_depth = 0)
      : broker(broker_path) {
    iov = make_iov(block_size, blocks);
    ring = std::make_unique<ClientRing>(entries);
    broker.add(1, ::dup(iov->fd));
    broker.add(2, ::dup(ring->region().fd));
    broker.add(3, ::dup(ring->doorbell_fd()));
    broker.add(4, ::dup(ring->completion_fd()));
    pb::DfsOpenRequest open;
    open.set_path(path);
    open.set_access(pb::DFS_OPEN_ACCESS_READ_WRITE);
    pb::DfsOpenReply opened;
    auto s = stub.Open(ctx().get(), open, &opened);
    if (!s.ok()) {
      error = "open: " + s.error_message();
      return;
    }
    handle = opened.handle().value();
    pb::DfsIovCreateRequest ic;
    *ic.mutable_region() = grant(broker, 1, iov->length);
    ic.set_block_size(block_size);
    ic.set_blocks(blocks);
    pb::DfsIovCreateReply icr;
    s = stub.IovCreate(ctx().get(), ic, &icr);
    if (!s.ok()) {
      error = "iov: " + s.error_message();
      return;
    }
    iov_id = icr.iov_id();
    pb::DfsRingCreateRequest rc;
    *rc.mutable_region() = grant(broker, 2, ring->region().length);
    *rc.mutable_doorbell() = grant(broker, 3, 8);
    *rc.mutable_completion() = grant(broker, 4, 8);
    rc.set_iov_id(iov_id);
    rc.set_entries(entries);
    rc.set_io_depth(io_depth);
    rc.set_timeout_ms(5);
    pb::DfsRingCreateReply rcr;
    s = stub.RingCreate(ctx().get(), rc, &rcr);
    if (!s.ok()) {
      error = "ring: " + s.error_message();
      return;
    }
    ring_id = rcr.ring_id();
    pb::DfsRegisterFileRequest reg;
    reg.mutable_handle()->set_value(handle);
    pb::DfsRegisterFileReply regr;
    s = stub.RegisterFile(ctx().get(), reg, &regr);
    if (!s.ok()) {
      error = "register: " + s.error_message();
      return;
    }
    reg_id = regr.reg_id();
  }
};

}  // namespace qel::local_testing
