/*
 * Starts the API in the test's own process, so a test can drive it through stubs on the socket and
 * also look at the backend and the metrics behind it. The constructor builds the probe storage,
 * the runtime and then the server, and returns quietly at the first step that fails. A test must
 * therefore check that server holds a value before it uses the rest.
 */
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
#include <thread>

#include "lib/metrics/metrics.h"
#include "qel/local/v1/local.grpc.pb.h"
#include "src/node/assembly/local_api.h"
#include "src/node/assembly/threads.h"
#include "src/node/diagnostics/storage.h"
#include "src/node/runtime/runtime.h"
#include "tests/fuse/memory_backend.h"
#include "tests/local_api/client.h"
#include "tests/local_api/session.h"

namespace qel::local_testing {

namespace pb = ::qel::local::v1;

inline std::string temp_dir() {
  // mkdtemp replaces the six X characters in place, so d holds the real path afterwards. A failure
  // gives an empty string.
  std::string d = "/tmp/qel-local-XXXXXX";
  if (::mkdtemp(d.data()) == nullptr) return {};
  return d;
}

struct Server {
  std::string dir = temp_dir();
  std::string socket = dir + "/node/local.sock";
  std::shared_ptr<qel::node::fuse::testing::MemoryBackend> backend =
      std::make_shared<qel::node::fuse::testing::MemoryBackend>();
  qel_metrics::Registry registry;
  std::optional<qel::node::runtime::Runtime> rt;
  std::shared_ptr<qel::node::diagnostics::DiagnosticStorage> probes;
  // Declared last and so destroyed first, while the runtime whose executor it was given still
  // exists.
  std::optional<qel::node::assembly::local_api::LocalApiServer> server;

  explicit Server(bool with_backend = true) {
    auto store = qel::node::diagnostics::DiagnosticStorage::create(dir + "/probes");
    if (!store) return;
    probes = *store;
    auto r = qel::node::runtime::Runtime::create({});
    if (!r) return;
    rt.emplace(std::move(*r));
    qel::node::api::local::LocalApiOptions o;
    o.registry = registry;
    o.usrbio_read_threads =
        qel::node::assembly::threads::usrbio_reads(std::thread::hardware_concurrency());
    if (with_backend) o.backend = backend;
    auto s = qel::node::assembly::local_api::serve_local_api_blocking(
        socket, rt->handle().executor(), std::move(o), probes);
    if (s) server.emplace(std::move(*s));
  }
  std::unique_ptr<pb::DfsLocalData::Stub> stub() const {
    return pb::DfsLocalData::NewStub(
        ::grpc::CreateChannel("unix:" + socket, ::grpc::InsecureChannelCredentials()));
  }
  std::unique_ptr<pb::LocalData::Stub> data_stub() const {
    return pb::LocalData::NewStub(
        ::grpc::CreateChannel("unix:" + socket, ::grpc::InsecureChannelCredentials()));
  }
  // A file at the root with `bytes` bytes of `fill`.
  void put_file(const std::string& name, std::size_t bytes, std::uint8_t fill) {
    // The assertions here return from this helper only, so after a failure the calling test goes
    // on with the failure recorded. With zero bytes the write is left out and the file stays
    // empty.
    qel::node::vfs::CallerContext root;
    auto created = backend->create(root, 1, name, 0644, O_RDWR);
    ASSERT_TRUE(created.has_value());
    std::vector<std::uint8_t> data(bytes, fill);
    if (bytes) {
      ASSERT_TRUE(backend->write(root, created->handle, 0, data).has_value());
    }
    ASSERT_TRUE(backend->release(root, created->handle).has_value());
  }
  // Gives 0 both for an untouched counter and when the metrics cannot be had from the registry.
  std::uint64_t ring_io(const char* event) {
    auto m = registry.get_or_register<qel::node::api::local::LocalApiMetrics>();
    return m ? m->ring_io.with_labels({event}).get() : 0;
  }
  std::uint64_t requests(const char* op, const char* result) {
    auto m = registry.get_or_register<qel::node::api::local::LocalApiMetrics>();
    return m ? m->requests.with_labels({op, result}).get() : 0;
  }
};

}  // namespace qel::local_testing
