/*
 * Tests diagnose against an in-memory transport, and once against the real one. FakeTransport logs
 * each step and hands out a FakePeer that reads and writes the transport's own store, so a case
 * can inspect the bytes after the run. Cases inject faults through meta_down or through the shape
 * hook, which alters the peer just before diagnose receives it. The table checks both the
 * resulting error and how many steps were reached.
 */
#include "src/node/diagnostics/probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace qel::node::diagnostics;
using qel_error::Result;
namespace code = qel_error::code;

// A peer whose replies a case shapes; it records what reached it.
struct FakePeer final : DataPeerClient {
  // Points into the FakeTransport that made this peer, so the transport must outlive it.
  std::vector<std::uint8_t>* store;
  std::optional<std::uint32_t> written_override;
  std::optional<std::uint32_t> length_override;
  bool corrupt = false;
  std::string mode() const override { return "grpc"; }
  Result<std::uint32_t> write(const std::string& name, std::uint64_t,
                              const std::vector<std::uint8_t>& data) override {
    // Ties the name to node_id from settings(): "probe-" plus "node-7". A change to either side
    // makes the write fail with "bad name".
    if (name != "probe-node-7") return qel_error::fail(code::NODE_STORAGE_INVALID, "bad name");
    *store = data;
    return written_override.value_or(static_cast<std::uint32_t>(data.size()));
  }
  Result<DataReadReply> read(const std::string&, std::uint64_t, std::uint32_t length) override {
    // The reply gets its own copy of the stored bytes. length_override changes only the announced
    // length, not the data.
    DataReadReply r{*store, length_override.value_or(length)};
    // Flips one bit and keeps the size, so the reply passes the shape check and only the content
    // comparison can catch it.
    if (corrupt) r.data[0] ^= 1;
    return r;
  }
};

struct FakeTransport final : ProbeTransport {
  // Steps in the order they were reached. A step is logged before it can fail, so a failed one
  // counts too.
  std::vector<std::string> calls;
  std::vector<std::uint8_t> store;
  std::function<void(FakePeer&)> shape;
  bool meta_down = false;
  Result<std::string> meta_ping(const ProbeSettings& s) override {
    calls.push_back("meta:" + s.node_id);
    if (meta_down) return qel_error::fail(code::CLIENT_CONNECTION_UNAVAILABLE, "meta is down");
    return std::string("pong node-7");
  }
  Result<std::string> control_ping(const ProbeSettings&) override {
    calls.push_back("control");
    return std::string("pong");
  }
  Result<std::unique_ptr<DataPeerClient>> connect_grpc_data(const ProbeSettings&) override {
    calls.push_back("data");
    auto p = std::make_unique<FakePeer>();
    p->store = &store;
    // Runs after the store is attached, so a hook may rely on it.
    if (shape) shape(*p);
    return std::unique_ptr<DataPeerClient>(std::move(p));
  }
};

// The fake never dials the endpoints; they only have to be present to pass the first checks.
ProbeSettings settings(const char* mode = "grpc") {
  ProbeSettings s;
  s.meta_endpoint = "https://127.0.0.1:1";
  s.peer_endpoint = "https://127.0.0.1:2";
  s.node_id = "node-7";
  s.data_mode = mode;
  return s;
}

TEST(Diagnose, ASuccessfulRunWritesAndReadsTheProbeThroughThePeer) {
  // Both modes must give the same report: "auto" ends up on gRPC and is reported as "grpc".
  for (const char* mode : {"grpc", "auto"}) {
    FakeTransport t;
    auto report = diagnose(settings(mode), t);
    ASSERT_TRUE(report) << report.error().display();
    // Compares the whole text, which also pins the key order and the compact form.
    EXPECT_EQ(*report,
              R"({"bytes":8,"meta":"pong node-7","mode":"grpc","ok":true,"peer_control":"pong"})");
    EXPECT_EQ(t.calls, (std::vector<std::string>{"meta:node-7", "control", "data"}));
    EXPECT_EQ(std::string(t.store.begin(), t.store.end()), "QELhello");
  }
}

TEST(Diagnose, TheFirstFailingStepDecidesTheError) {
  struct Case {
    const char* what;
    std::function<void(ProbeSettings&, FakeTransport&)> setup;
    qel_error::ErrorCode code;
    std::string message;
    // 0 means refused on configuration, 1 stopped at the metadata ping, and 3 got as far as the
    // data connection.
    std::size_t calls;  // remote steps reached
  } cases[] = {
      {"no endpoints",
       [](ProbeSettings& s, FakeTransport&) { s.meta_endpoint.reset(), s.peer_endpoint.reset(); },
       code::DIAGNOSTICS_NOT_CONFIGURED, "diagnostics requires meta_endpoint", 0},
      {"no peer", [](ProbeSettings& s, FakeTransport&) { s.peer_endpoint.reset(); },
       code::DIAGNOSTICS_NOT_CONFIGURED, "diagnostics requires peer_endpoint", 0},
      {"meta down", [](ProbeSettings&, FakeTransport& t) { t.meta_down = true; },
       code::CLIENT_CONNECTION_UNAVAILABLE, "meta is down", 1},
      {"rdma", [](ProbeSettings& s, FakeTransport&) { s.data_mode = "rdma"; },
       code::NODE_TRANSFER_UNSUPPORTED, "RDMA feature is not enabled", 3},
      {"write count",
       [](ProbeSettings&, FakeTransport& t) {
         // One less than the eight bytes sent, so the write reply is rejected before any read.
         t.shape = [](FakePeer& p) { p.written_override = 7; };
       },
       code::CLIENT_PROTOCOL_VIOLATION, "gRPC write reply count mismatch", 3},
      {"read shape",
       [](ProbeSettings&, FakeTransport& t) {
         t.shape = [](FakePeer& p) { p.length_override = 9; };
       },
       code::CLIENT_PROTOCOL_VIOLATION, "gRPC read reply shape mismatch", 3},
      {"corrupt",
       [](ProbeSettings&, FakeTransport& t) { t.shape = [](FakePeer& p) { p.corrupt = true; }; },
       code::NODE_TRANSFER_CORRUPT_DATA, "data roundtrip mismatch", 3},
  };
  for (const auto& c : cases) {
    // Fresh settings and transport for each case, so that no fault or logged step carries over to
    // the next.
    auto s = settings();
    FakeTransport t;
    c.setup(s, t);
    auto r = diagnose(s, t);
    // Stops here if the run succeeded, because the checks below read an error that would not
    // exist.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(t.calls.size(), c.calls) << c.what;
    // The mode is refused after connecting but before the write, so nothing may have reached the
    // store.
    if (std::string(c.what) == "rdma") {
      EXPECT_TRUE(t.store.empty());
    }
  }
}

TEST(Diagnose, AnUnreachableMetadataServerFailsBeforeThePeer) {
  // Nothing listens on the metadata port: the real transport gives up
  // within the time-out and never dials the peer.
  auto s = settings();
  // Keeps the test short, as this value bounds the wait for the connection.
  s.timeout = std::chrono::milliseconds(300);
  s.meta_endpoint = "http://127.0.0.1:1";
  auto transport = grpc_probe_transport();
  auto r = diagnose(s, *transport);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code::CLIENT_CONNECTION_UNAVAILABLE) << r.error().display();
}

}  // namespace
