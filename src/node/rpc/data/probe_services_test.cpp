// The probe services over real gRPC with mutual TLS: NodeData writes and
// reads probe files of a real probe store (at most 1 MiB, inline only) and
// NodeControl answers its probes.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "lib/error/grpc/error_status.h"
#include "lib/testing/tls_loopback.h"
#include "qel/node/control/v1/node_control.grpc.pb.h"
#include "qel/node/data/v1/node_data.grpc.pb.h"
#include "src/node/diagnostics/storage.h"
#include "src/node/rpc/data/node_control_methods.h"
#include "src/node/rpc/data/node_data.h"
#include "src/node/rpc/data/router.h"

namespace qel::node::rpc::data {
namespace {

using namespace std::chrono_literals;
namespace pb = qel::node::data::v1;
namespace cpb = qel::node::control::v1;
namespace code = qel_error::code;

// What a refused call must look like to the client: the gRPC code, the exact message and the error
// code carried in the status details.
struct Expect {
  grpc::StatusCode status;
  std::string message;
  std::optional<qel_error::ErrorCode> error;  // none: a bare status
};

// Rebuilds the error from the status details, as a receiving node would, and compares its code.
// Without an expected error the details must be empty, so a detail that appears unexpectedly also
// fails.
void expect_refusal(const grpc::Status& s, const Expect& e) {
  EXPECT_EQ(s.error_code(), e.status) << s.error_message();
  EXPECT_EQ(s.error_message(), e.message);
  if (e.error) {
    EXPECT_EQ(qel_transport::grpc::error_status::status_to_error(s).code(), *e.error);
  } else {
    EXPECT_TRUE(s.error_details().empty());
  }
}

// NodeData over a real probe store.
class StoreFiles final : public ProbeFiles {
 public:
  explicit StoreFiles(std::shared_ptr<qel::node::diagnostics::DiagnosticStorage> store)
      : store_(std::move(store)) {}
  qel_error::Result<std::uint64_t> write(std::string_view name, std::uint64_t offset,
                                         const std::vector<std::uint8_t>& bytes) const override {
    // The store reports its own error type; to_error converts it to the common one that ProbeFiles
    // promises, which lets codes such as NODE_STORAGE_NOT_FOUND reach the client.
    auto r = store_->write_blocking(name, offset, bytes);
    if (!r) return std::unexpected(r.error().to_error());
    return *r;
  }
  qel_error::Result<std::vector<std::uint8_t>> read(std::string_view name, std::uint64_t offset,
                                                    std::uint32_t length) const override {
    auto r = store_->read_blocking(name, offset, length);
    if (!r) return std::unexpected(r.error().to_error());
    return std::move(*r);
  }

 private:
  std::shared_ptr<qel::node::diagnostics::DiagnosticStorage> store_;
};

// Serves NodeData and NodeControl from one router on a mutual-TLS loopback server, with a probe
// store in a new temporary directory for each test. Requests go through the generated stubs, so
// encoding, routing and the file work are exercised together.
class ProbeServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qel-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto storage = qel::node::diagnostics::DiagnosticStorage::create(dir_ + "/diagnostics");
    ASSERT_TRUE(storage.has_value());
    // Both services are built from this one registry. No test here registers a session in it, so a
    // session id named by a read is expected to be unknown.
    auto registry = qel::node::rpc::control::RdmaSessionRegistry::create(std::nullopt);
    auto methods = node_control_methods(
        std::make_shared<qel::node::rpc::control::NodeControlService>(registry));
    auto data = node_data_methods(
        std::make_shared<NodeDataService>(registry, std::make_shared<StoreFiles>(*storage)),
        runtime_.handle());
    methods.insert(methods.end(), data.begin(), data.end());
    router_ = std::make_unique<Router>(std::move(methods), nullptr);
    ASSERT_TRUE(loopback_.start([this](grpc::ServerBuilder& b) { router_->register_with(b); }));
    data_ = pb::NodeData::NewStub(loopback_.channel());
    control_ = cpb::NodeControl::NewStub(loopback_.channel());
  }

  void TearDown() override {
    // The server stops before the directory is removed, so the store's files do not vanish under a
    // running call. It also has to stop before router_ is destroyed, which happens ahead of
    // loopback_.
    loopback_.stop();
    std::filesystem::remove_all(dir_);
  }

  // `transfer` is a plain integer so that the cases can send values such as 3 or -1 that name no
  // mode. A `length` of 0 declares nothing, so the size of `bytes` then goes unchecked against it.
  grpc::Status write(std::int32_t transfer, std::string name, std::uint64_t offset,
                     std::string bytes, std::uint32_t length, pb::DataWriteReply* reply) {
    pb::DataWriteRequest req;
    req.set_transfer(transfer);
    req.set_name(std::move(name));
    req.set_offset(offset);
    req.set_data(std::move(bytes));
    req.set_length(length);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return data_->Write(&ctx, req, reply);
  }

  // `session` matters for the RDMA mode and defaults to 0 for the inline reads.
  grpc::Status read(std::int32_t transfer, std::string name, std::uint64_t offset,
                    std::uint32_t length, pb::DataReadReply* reply, std::uint64_t session = 0) {
    pb::DataReadRequest req;
    req.set_session_id(session);
    req.set_transfer(transfer);
    req.set_name(std::move(name));
    req.set_offset(offset);
    req.set_length(length);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return data_->Read(&ctx, req, reply);
  }

  // Declared first and so destroyed last: the data methods hold a handle to this runtime and run
  // their file work on its blocking pool.
  qel::node::runtime::Runtime runtime_ = qel::node::runtime::Runtime::create({}).value();
  std::string dir_;
  qel_testing::TlsLoopback loopback_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<pb::NodeData::Stub> data_;
  std::unique_ptr<cpb::NodeControl::Stub> control_;
};

constexpr std::uint32_t kMiB = 1048576;
// The refusals that the write and read cases share. Each pairs the message with its error code,
// since several different messages carry the same NODE_TRANSFER_INVALID.
const Expect kTooLarge{grpc::StatusCode::INVALID_ARGUMENT, "transfer exceeds 1MiB",
                       code::NODE_TRANSFER_INVALID};
const Expect kUnknownMode{grpc::StatusCode::INVALID_ARGUMENT, "unknown transfer mode",
                          code::NODE_TRANSFER_INVALID};
const Expect kRequired{grpc::StatusCode::INVALID_ARGUMENT, "transfer is required",
                       code::NODE_TRANSFER_INVALID};
const Expect kNoRdma{grpc::StatusCode::UNIMPLEMENTED, "RDMA feature is not enabled",
                     code::NODE_TRANSFER_UNSUPPORTED};
const Expect kBadName{grpc::StatusCode::INVALID_ARGUMENT, "name must be one trusted path component",
                      code::NODE_STORAGE_INVALID};

// Besides the limits, this fixes which refusal wins when a request breaks two rules, because a
// client sees just the first one.
TEST_F(ProbeServices, WritesUpTo1MiBInlineAndRefusesTheRestInOrder) {
  struct Case {
    const char* what;
    std::int32_t transfer;
    std::size_t size;
    std::uint32_t length;
    std::optional<Expect> refusal;
  };
  const Expect mismatch{grpc::StatusCode::INVALID_ARGUMENT, "inline length/data mismatch",
                        code::NODE_TRANSFER_INVALID};
  // With kMiB + 1 bytes declared as 5, the mismatch is reported and not the size; with mode 3 the
  // size is not mentioned either. For RDMA, inline data and an oversized declared length are
  // refused before the general "not enabled" answer, so that answer needs an otherwise valid
  // request, such as 16 declared bytes and no data.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", 1, kMiB, 0, std::nullopt},
      {"declared length equal", 1, 10, 10, std::nullopt},
      {"one byte over", 1, kMiB + 1, 0, kTooLarge},
      {"mismatch before size", 1, kMiB + 1, 5, mismatch},
      {"declared length other", 1, 10, 9, mismatch},
      {"unknown mode whatever the size", 3, kMiB + 1, 0, kUnknownMode},
      {"negative mode", -1, 1, 0, kUnknownMode},
      {"mode unset", 0, 1, 0, kRequired},
      {"RDMA without data", 2, 0, 16, kNoRdma},
      {"RDMA with data", 2, 4, 0,
       Expect{grpc::StatusCode::INVALID_ARGUMENT, "RDMA write must not include inline data",
              code::NODE_TRANSFER_INVALID}},
      {"RDMA over 1 MiB declared", 2, 0, kMiB + 1, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::DataWriteReply reply;
    auto s = write(c.transfer, "probe-file", 0, std::string(c.size, 'p'), c.length, &reply);
    if (!c.refusal) {
      ASSERT_TRUE(s.ok()) << s.error_message();
      // The reply counts the bytes stored, not the declared length: the first row declares 0 and
      // must still report 1048576.
      EXPECT_EQ(reply.written(), c.size);
      continue;
    }
    expect_refusal(s, *c.refusal);
  }
}

// First checks round trips, then refusals. A read returns the whole range or fails, so a caller
// never has to handle a short result.
TEST_F(ProbeServices, ReadsBackExactlyWhatWasWrittenAndNeverShort) {
  pb::DataWriteReply w;
  // Ten bytes at offset 100 of a new file make it 110 bytes long. The untouched range 0 to 99 must
  // read back as zeros, which the next read checks together with the data.
  ASSERT_TRUE(write(1, "fresh.probe", 100, "0123456789", 0, &w).ok());
  EXPECT_EQ(w.written(), 10u);
  pb::DataReadReply r;
  ASSERT_TRUE(read(1, "fresh.probe", 0, 110, &r).ok());
  EXPECT_EQ(r.data(), std::string(100, '\0') + "0123456789");
  EXPECT_EQ(r.length(), 110u);
  // Offset 110 is exactly the end of the file. A zero-length read there lies within the file and
  // succeeds with no data.
  ASSERT_TRUE(read(1, "fresh.probe", 110, 0, &r).ok());
  EXPECT_EQ(r.data(), "");
  EXPECT_EQ(r.length(), 0u);

  std::string big(kMiB, 'b');
  // One differing byte makes the position of the content visible; in a block of equal bytes, data
  // returned from a shifted offset would compare equal.
  big[12345] = 'x';
  ASSERT_TRUE(write(1, "big", 0, big, kMiB, &w).ok());
  ASSERT_TRUE(read(1, "big", 0, kMiB, &r).ok());
  EXPECT_EQ(r.data(), big);

  struct Case {
    const char* what;
    std::int32_t transfer;
    std::string name;
    std::uint64_t offset;
    std::uint32_t length;
    std::uint64_t session;
    Expect refusal;
  };
  // Read answers an RDMA transfer differently from Write: it reports the unknown session, where
  // Write reports that RDMA is not enabled.
  const Expect unknown_session{grpc::StatusCode::FAILED_PRECONDITION, "unknown RDMA session",
                               code::NODE_RDMA_SESSION_UNKNOWN};
  // Here the size is checked before the mode, the opposite of Write: mode 7 with kMiB + 1 bytes
  // gives the size refusal. In "beyond the end", offset 100 plus 11 bytes needs 111 of the file's
  // 110, so the read fails instead of returning the 10 bytes that exist. The last rows show that a
  // name must be a single plain path component, so it cannot lead out of the store's directory.
  const std::vector<Case> cases = {
      {"over 1 MiB, even with an invalid mode", 7, "big", 0, kMiB + 1, 0, kTooLarge},
      {"mode unset", 0, "big", 0, 1, 0, kRequired},
      {"unknown mode", 5, "big", 0, 1, 0, kUnknownMode},
      {"RDMA, session 0", 2, "big", 0, 1, 0, unknown_session},
      {"RDMA, any session", 2, "big", 0, 1, 987654321, unknown_session},
      {"beyond the end", 1, "fresh.probe", 100, 11, 0,
       Expect{grpc::StatusCode::INVALID_ARGUMENT, "requested range is outside the file",
              code::NODE_STORAGE_INVALID}},
      {"missing file", 1, "missing", 0, 1, 0,
       Expect{grpc::StatusCode::NOT_FOUND, "No such file or directory (os error 2)",
              code::NODE_STORAGE_NOT_FOUND}},
      {"dot", 1, ".", 0, 1, 0, kBadName},
      {"dot dot", 1, "..", 0, 1, 0, kBadName},
      {"slash", 1, "a/b", 0, 1, 0, kBadName},
      {"empty", 1, "", 0, 1, 0, kBadName},
      {"other character", 1, "a b", 0, 1, 0, kBadName},
      {"256 bytes", 1, std::string(256, 'n'), 0, 1, 0, kBadName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(read(c.transfer, c.name, c.offset, c.length, &r, c.session), c.refusal);
  }
}

TEST_F(ProbeServices, NodeControlAnswersPingNegotiationAndClose) {
  // The match is case-sensitive: "ping" becomes "pong", while "PING" comes back unchanged.
  for (auto [sent, answer] :
       std::vector<std::pair<std::string, std::string>>{{"ping", "pong"}, {"PING", "PING"}}) {
    cpb::PingRequest req;
    req.set_payload(sent);
    cpb::PingReply reply;
    grpc::ClientContext ctx;
    ASSERT_TRUE(control_->Ping(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.payload(), answer);
  }
  {
    cpb::NegotiateDataRequest req;
    req.set_handshake_version(1);
    req.set_capacity(64);
    cpb::NegotiateDataReply reply;
    grpc::ClientContext ctx;
    ASSERT_TRUE(control_->NegotiateData(&ctx, req, &reply).ok());
    // Comparing the serialized bytes covers the whole message: 0x28 is the tag of field 5 as a
    // varint and 0x01 its value, so a further field set in the reply would fail the test.
    EXPECT_EQ(reply.SerializeAsString(), std::string("\x28\x01", 2));
  }
  {
    // Version 1 was accepted above; version 2 must be refused with an error and not answered by a
    // reply that offers another version.
    cpb::NegotiateDataRequest req;
    req.set_handshake_version(2);
    cpb::NegotiateDataReply reply;
    grpc::ClientContext ctx;
    expect_refusal(control_->NegotiateData(&ctx, req, &reply),
                   Expect{grpc::StatusCode::FAILED_PRECONDITION,
                          "unsupported RDMA handshake version", code::NODE_RDMA_HANDSHAKE_VERSION});
  }
  {
    cpb::CloseDataRequest req;
    // No session 42 was opened, and closing it must still succeed, so a client may close without
    // knowing whether the session exists.
    req.set_session_id(42);
    cpb::CloseDataReply reply;
    grpc::ClientContext ctx;
    EXPECT_TRUE(control_->CloseData(&ctx, req, &reply).ok());
  }
}

// Sends raw bytes through a generic stub, because a typed stub would encode a well-formed message
// and could not produce these payloads.
TEST_F(ProbeServices, MalformedRequestsAreRefusedBeforeAnyWork) {
  struct Case {
    const char* path;
    std::string payload;
  };
  // 0x1a is the tag of field 3 with a length, 2 is that length, and 0xc3 opens a two-byte UTF-8
  // sequence that 0x28 cannot continue. The framing is therefore valid and the text alone is
  // wrong, which a decoder that skips the UTF-8 check would accept.
  const std::string bad_name("\x1a\x02\xc3\x28", 4);  // field 3, invalid UTF-8
  const std::vector<Case> cases = {
      {"/qel.node.data.v1.NodeData/Write", bad_name},
      {"/qel.node.data.v1.NodeData/Read", bad_name},
      {"/qel.node.data.v1.NodeData/Read", std::string("\x08\xff", 2)},  // truncated varint
      {"/qel.node.control.v1.NodeControl/Ping", std::string("\x0a\x02\xc3\x28", 4)},
      {"/qel.node.control.v1.NodeControl/CloseData", std::string("\x0a\x01", 2)},  // wire type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    grpc::GenericStub stub(loopback_.channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    grpc::Slice slice(c.payload);
    grpc::ByteBuffer request(&slice, 1), response;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<grpc::Status> status;
    // The callback runs on a gRPC thread, so the status is handed over under the mutex; the
    // deadline above bounds the wait that follows.
    stub.UnaryCall(&ctx, c.path, grpc::StubOptions(), &request, &response, [&](grpc::Status st) {
      std::lock_guard lock(mu);
      status = std::move(st);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return status.has_value(); });
    EXPECT_EQ(status->error_code(), grpc::StatusCode::INTERNAL);
    // Just the prefix is compared, since the text after it comes from the codec and differs from
    // payload to payload.
    EXPECT_TRUE(status->error_message().starts_with("failed to decode Protobuf message: "))
        << status->error_message();
    // A decoding failure is a bare status: decode_request fills in the code and the message and
    // leaves the details empty, unlike the refusals of the services themselves.
    EXPECT_TRUE(status->error_details().empty());
  }
}

}  // namespace
}  // namespace qel::node::rpc::data
