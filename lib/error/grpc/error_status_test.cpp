/*
 * Checks the conversion between qel errors and gRPC statuses, partly over a real loopback server
 * and partly on statuses built in memory. Small encoders assemble google.rpc.Status bytes by hand,
 * so expected encodings do not depend on the code under test and broken input can be made exactly.
 * In the server tests, a status is registered under a method path, fetched by a client call to
 * that path, and then converted back to an Error. The tests of the fixture share one server, and
 * registered answers stay until overwritten, so a test must register its own answer before it
 * calls.
 */
#include "lib/error/grpc/error_status.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>

namespace {

namespace es = qel_transport::grpc::error_status;
using qel_error::Error;
using qel_error::ErrorCode;
using qel_error::ErrorKind;
namespace code = qel_error::code;

// Minimal protobuf wire encoder, so malformed details can be built exactly.
std::string varint(std::uint64_t v) {
  std::string out;
  // Seven bits go out at a time, lowest first: 300 gives 0xac (0x2c with the high bit set), then
  // 0x02. The final push stands outside the loop, so that 0 still yields one 0x00 byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The tag is the field number shifted left by three, with wire type 0 (varint) in the low bits:
// vfield(1, 9) is 08 09.
std::string vfield(int number, std::uint64_t v) { return varint(number << 3) + varint(v); }
// Wire type 2 marks a length-prefixed field, which serves strings, bytes and nested messages
// alike: lfield(2, "m") is 12 01 6d.
std::string lfield(int number, const std::string& bytes) {
  return varint((number << 3) | 2) + varint(bytes.size()) + bytes;
}
// Zero and empty values are left out, as proto3 encoders do, which lets the result be compared
// byte for byte with real encoder output. Passing code 0 therefore produces a detail with no field
// 1 at all.
std::string detail_bytes(std::uint32_t qel_code, std::int64_t kind, const std::string& message) {
  std::string out;
  if (qel_code != 0) out += vfield(1, qel_code);
  if (kind != 0) out += vfield(2, static_cast<std::uint64_t>(kind));
  if (!message.empty()) out += lfield(3, message);
  return out;
}
// Both fields are written even when empty, so an Any with no value still ends in the two bytes 12
// 00.
std::string any_bytes(const std::string& type_url, const std::string& value) {
  return lfield(1, type_url) + lfield(2, value);
}
std::string qel_any(const std::string& detail) {
  return any_bytes(std::string(es::kErrorDetailTypeUrl), detail);
}
// Unlike the message, the code is written even when it is 0. The Anys become repeated field 3 in
// the order given, so callers decide what a reader meets first.
std::string rich_status(int grpc_code, const std::string& message,
                        std::initializer_list<std::string> anys) {
  std::string out = vfield(1, static_cast<std::uint64_t>(grpc_code));
  if (!message.empty()) out += lfield(2, message);
  for (const std::string& a : anys) out += lfield(3, a);
  return out;
}

// Serves every method path with the status registered for it.
class StatusServer {
 public:
  // The order matters: port 0 lets the system choose a free port, BuildAndStart stores the choice
  // in port_, and only then can the channel's target be formed.
  StatusServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel(fmt_target(), grpc::InsecureChannelCredentials());
  }
  // A deadline of now cancels calls still running instead of waiting for them, so teardown cannot
  // hang on one.
  ~StatusServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  // Replaces any earlier answer for the same path. The lock is needed because gRPC's own threads
  // look up answers in CreateReactor while the test thread writes here.
  void answer(const std::string& method, grpc::Status status) {
    std::lock_guard lock(service_.mu);
    service_.answers[method] = std::move(status);
  }

  // Makes the callback API synchronous: the callback fulfils a promise and the caller waits on its
  // future. The deadline turns a lost answer into a DEADLINE_EXCEEDED status rather than a test
  // that never ends.
  grpc::Status call(const std::string& method,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    grpc::Slice empty;
    // One empty slice makes a real message of zero length; a default-constructed ByteBuffer holds
    // no message that could be sent.
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    // The context, buffers and promise are locals that the call refers to, so this function must
    // not return before the callback has delivered the status.
    return done.get_future().get();
  }

  int port() const { return port_; }

 private:
  struct Service : grpc::CallbackGenericService {
    std::mutex mu;
    std::map<std::string, grpc::Status> answers;

    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      // Paths without a registered answer keep this status, whose message is empty, just as a
      // server without the method would reply.
      grpc::Status status(grpc::StatusCode::UNIMPLEMENTED, "");
      {
        // The status is copied out under the lock, so a later answer() cannot change it while the
        // reactor is sending it.
        std::lock_guard lock(mu);
        auto it = answers.find(ctx->method());
        if (it != answers.end()) status = it->second;
      }
      // Finishes the call from its constructor without reading the request or writing a reply, so
      // the client gets a status and no message. OnDone is the last callback gRPC makes on a
      // reactor, which is why the object may delete itself there.
      struct Reactor : grpc::ServerGenericBidiReactor {
        explicit Reactor(const grpc::Status& s) { Finish(s); }
        void OnDone() override { delete this; }
      };
      return new Reactor(status);
    }
  };

  // Valid only once BuildAndStart has set port_; before that it would name port 0.
  std::string fmt_target() const { return "127.0.0.1:" + std::to_string(port_); }

  int port_ = 0;
  // Declared before server_, so it is destroyed after it: the server holds a bare pointer to the
  // service.
  Service service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Starts the server once for the whole suite rather than once per test. Answers registered by one
// test are therefore still present in the next.
class ErrorStatusOverGrpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new StatusServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static StatusServer* server_;
};
StatusServer* ErrorStatusOverGrpc::server_ = nullptr;

TEST_F(ErrorStatusOverGrpc, ErrorsSurviveTheRoundTrip) {
  // The port stays 0 if binding failed, in which case the calls below could only time out or be
  // refused.
  ASSERT_NE(server_->port(), 0);
  const Error cases[] = {
      Error::coded(code::META_LOG_FENCED, "metadata log fenced by a newer writer"),
      Error::coded(code::CONFIG_INVALID, ""),  // no message field anywhere
      Error(ErrorCode{0x7f000001}, ErrorKind::Unknown, "uncatalogued, kind 0 omitted"),
      Error(code::CLIENT_REMOTE_STATUS, ErrorKind::Unavailable, "relayed remote status"),
      Error::coded(code::IO_NOT_FOUND, std::string("bytes \x01\x7f and \xc3\xa9", 12)),
  };
  for (const Error& e : cases) {
    SCOPED_TRACE(e.debug());
    // The code's value makes the path different for each case, so no case can be answered with the
    // status of another.
    const std::string method = "/qel.test.v1.Errors/Case" + std::to_string(e.code().value);
    server_->answer(method, es::error_to_status(e));
    grpc::Status received = server_->call(method);
    // The plain gRPC code and message are checked as well as the rebuilt error, since a client
    // that ignores the details sees just those two. They must be read before the status is moved
    // from.
    EXPECT_EQ(received.error_code(), es::grpc_code(e.kind()));
    EXPECT_EQ(received.error_message(), e.message());
    EXPECT_EQ(es::status_to_error(std::move(received)), e);
  }
}

// With no details to read, the conversion has only the gRPC code and message to go by. It reports
// CLIENT_REMOTE_STATUS, takes the kind from the gRPC code and keeps the message.
TEST_F(ErrorStatusOverGrpc, StatusesWithoutDetailsBecomeRemoteStatus) {
  // A method the server does not know: gRPC's own answer, no details.
  Error unknown = es::status_to_error(server_->call("/qel.test.v1.Errors/Missing"));
  EXPECT_EQ(unknown.code(), code::CLIENT_REMOTE_STATUS);
  EXPECT_EQ(unknown.kind(), ErrorKind::Unimplemented);

  server_->answer("/qel.test.v1.Errors/Plain",
                  grpc::Status(grpc::StatusCode::UNAVAILABLE, "backend draining"));
  EXPECT_EQ(es::status_to_error(server_->call("/qel.test.v1.Errors/Plain")),
            Error(code::CLIENT_REMOTE_STATUS, ErrorKind::Unavailable, "backend draining"));
}

TEST_F(ErrorStatusOverGrpc, HandBuiltDetailsArriveUnchanged) {
  // The foreign Any comes first, so the conversion has to search past it. The inner 9 is
  // FAILED_PRECONDITION and must equal the outer code, while 8 is the number of the
  // FailedPrecondition kind in the detail.
  const std::string details =
      rich_status(9, "fenced",
                  {any_bytes("type.googleapis.com/other.Thing", "x"),
                   qel_any(detail_bytes(code::META_LOG_FENCED.value, 8, "fenced"))});
  server_->answer("/qel.test.v1.Errors/Raw",
                  grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "fenced", details));
  grpc::Status received = server_->call("/qel.test.v1.Errors/Raw");
  // Details are binary and travel in the trailing metadata; comparing the bytes shows that the
  // transport left them alone, apart from how they are later decoded.
  EXPECT_EQ(received.error_details(), details);
  EXPECT_EQ(es::status_to_error(std::move(received)),
            Error(code::META_LOG_FENCED, ErrorKind::FailedPrecondition, "fenced"));
}

TEST(ErrorStatus, EncodingLeavesDefaultsOut) {
  // Empty message, kind Unknown: detail holds only field 1; status has no field 2.
  grpc::Status s = es::error_to_status(Error(ErrorCode{0x7f000002}, ErrorKind::Unknown, ""));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "");
  // The inner 2 is gRPC's UNKNOWN. Comparing whole byte strings also fixes the field order and the
  // absence of fields holding default values.
  EXPECT_EQ(s.error_details(), rich_status(2, "", {qel_any(vfield(1, 0x7f000002))}));

  // Only a code and a message are passed here, so the FailedPrecondition kind has to come from the
  // catalogue entry of the code.
  grpc::Status full = es::coded_status(code::META_LOG_FENCED, "m");
  EXPECT_EQ(full.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(full.error_details(),
            rich_status(9, "m", {qel_any(detail_bytes(code::META_LOG_FENCED.value, 8, "m"))}));
  // Both sides of the comparisons above use this constant and would still agree if it changed, so
  // its length is checked separately.
  EXPECT_EQ(es::kErrorDetailTypeUrl.size(), 44u);
}

TEST_F(ErrorStatusOverGrpc, MessagesThatAreNotUtf8AreSentWithReplacementCharacters) {
  // One U+FFFD (ef bf bd) stands for each maximal invalid part. 0xc0 cannot start a sequence, so
  // c0 af gives two, whereas e2 82 is the beginning of a valid sequence and gives one. f4 90 would
  // lie above U+10FFFF, so its four bytes are replaced singly. The last row is valid and stays as
  // it is.
  struct Case {
    std::string sent;
    std::string received;
  } cases[] = {
      {std::string("name \xff end"), "name \xef\xbf\xbd end"},
      {std::string("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong "/"
      {std::string("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {std::string("\xe2\x82"), "\xef\xbf\xbd"},  // truncated, one subpart
      {std::string("\xf4\x90\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("ok \xe2\x82\xac \xf0\x9f\x98\x80"), "ok \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    const std::string method = "/qel.test.v1.Errors/Utf8";
    // The path is reused, each answer replacing the previous one. The message is carried both in
    // the status and in the detail, and a mismatch is rejected on receipt, so the replacement has
    // to be the same in both places.
    server_->answer(method, es::coded_status(code::IO_NOT_FOUND, c.sent));
    EXPECT_EQ(es::status_to_error(server_->call(method)),
              Error::coded(code::IO_NOT_FOUND, c.received));
  }
}

TEST(ErrorStatus, KindsMapToTheirGrpcCodes) {
  // Kinds have a numbering of their own, separate from gRPC's: FailedPrecondition is 8 inside a
  // detail but 9 as a gRPC code. A cast from one to the other would be wrong, so both directions
  // are checked for each row.
  const std::pair<ErrorKind, int> table[] = {
      {ErrorKind::Unknown, 2},
      {ErrorKind::Cancelled, 1},
      {ErrorKind::OutOfRange, 11},
      {ErrorKind::InvalidArgument, 3},
      {ErrorKind::NotFound, 5},
      {ErrorKind::AlreadyExists, 6},
      {ErrorKind::PermissionDenied, 7},
      {ErrorKind::ResourceExhausted, 8},
      {ErrorKind::FailedPrecondition, 9},
      {ErrorKind::Aborted, 10},
      {ErrorKind::Unimplemented, 12},
      {ErrorKind::Internal, 13},
      {ErrorKind::Unavailable, 14},
      {ErrorKind::DataLoss, 15},
      {ErrorKind::Unauthenticated, 16},
      {ErrorKind::DeadlineExceeded, 4},
  };
  for (auto [kind, number] : table) {
    EXPECT_EQ(static_cast<int>(es::grpc_code(kind)), number);
    EXPECT_EQ(es::kind_of_grpc_code(number), kind);
  }
  // 0 is OK, which is no error, and 17 is one past the last gRPC code; neither has a kind, so both
  // read as Unknown.
  EXPECT_EQ(es::kind_of_grpc_code(0), ErrorKind::Unknown);
  EXPECT_EQ(es::kind_of_grpc_code(17), ErrorKind::Unknown);
}

// One received status and the error it must become. The code and message are the outer ones that
// gRPC itself carries, and the details are raw bytes that may contradict them.
struct DetailCase {
  const char* name;
  int grpc_code;
  std::string message;
  std::string details;
  Error expected;
};

// Rejected details share one code and the Internal kind, and differ only in the text. Comparing
// the text is thus what shows which check turned the input away.
Error invalid(const char* text) {
  return Error(code::CLIENT_PROTOCOL_INVALID_ERROR_DETAIL, ErrorKind::Internal, text);
}

// Rows run roughly in the order of the checks: outer message, code and message agreement,
// presence, duplicates, detail decoding, identity, then kind. Where a row breaks two rules, the
// expected text fixes which check comes first; an undecodable detail beside a good one must be
// reported as a duplicate.
TEST(ErrorStatus, ReceivedDetailsAreCheckedInOrder) {
  const std::uint32_t fenced = code::META_LOG_FENCED.value;  // FailedPrecondition (8)
  // A valid detail only where the outer code is 9 and the message is "m"; rows using other values
  // do so to break exactly that agreement.
  const std::string ok_any = qel_any(detail_bytes(fenced, 8, "m"));
  // Some rows depend on exact numbers. In the truncated Any, 1a opens field 3 and 05 promises five
  // bytes, but one follows. Kind 9 is Aborted, which fits gRPC code 10, so only the catalogue can
  // reject it for the fenced code. Kinds 20 and 99 are out of range: they become Unknown without
  // having to match the gRPC code, unless the code is catalogued with a fixed kind.
  // CLIENT_REMOTE_STATUS is accepted with differing kinds.
  const DetailCase cases[] = {
      {"no details, deadline", 4, "late", "",
       Error(code::CLIENT_REMOTE_STATUS, ErrorKind::DeadlineExceeded, "late")},
      {"no details, OK code", 0, "", "", Error(code::CLIENT_REMOTE_STATUS, ErrorKind::Unknown, "")},
      {"not a google.rpc.Status", 9, "m", "\xff\xff", invalid("invalid google.rpc.Status")},
      {"truncated Any", 9, "m", vfield(1, 9) + lfield(2, "m") + "\x1a\x05\x0a",
       invalid("invalid google.rpc.Status")},
      {"inner code differs", 9, "m", rich_status(10, "m", {ok_any}),
       invalid("inconsistent outer and inner gRPC status")},
      {"inner message differs", 9, "m", rich_status(9, "m ", {ok_any}),
       invalid("inconsistent outer and inner gRPC status")},
      {"inner code missing", 9, "m", lfield(2, "m") + lfield(3, ok_any),
       invalid("inconsistent outer and inner gRPC status")},
      {"no Any at all", 9, "m", rich_status(9, "m", {}), invalid("missing QEL ErrorDetail")},
      {"only foreign Any", 9, "m",
       rich_status(9, "m", {any_bytes("type.googleapis.com/qel.error.v1.ErrorDetailX", "")}),
       invalid("missing QEL ErrorDetail")},
      {"two equal details", 9, "m", rich_status(9, "m", {ok_any, ok_any}),
       invalid("duplicate QEL ErrorDetail")},
      {"duplicate beats invalid value", 9, "m", rich_status(9, "m", {qel_any("\xff"), ok_any}),
       invalid("duplicate QEL ErrorDetail")},
      {"detail does not decode", 9, "m", rich_status(9, "m", {qel_any("\x08")}),
       invalid("invalid QEL ErrorDetail")},
      {"identity 0", 9, "m", rich_status(9, "m", {qel_any(detail_bytes(0, 8, "m"))}),
       invalid("invalid QEL error identity or message")},
      {"detail message differs", 9, "m",
       rich_status(9, "m", {qel_any(detail_bytes(fenced, 8, "n"))}),
       invalid("invalid QEL error identity or message")},
      {"kind disagrees with code", 10, "m",
       rich_status(10, "m", {qel_any(detail_bytes(fenced, 8, "m"))}),
       invalid("QEL kind disagrees with gRPC code")},
      {"catalogue kind differs", 10, "m",
       rich_status(10, "m", {qel_any(detail_bytes(fenced, 9, "m"))}),
       invalid("known QEL code disagrees with catalog kind")},
      {"catalogued code, kind out of range", 9, "m",
       rich_status(9, "m", {qel_any(detail_bytes(fenced, 20, "m"))}),
       invalid("known QEL code disagrees with catalog kind")},
      {"accepted beside a foreign Any", 9, "m",
       rich_status(9, "m",
                   {any_bytes("type.googleapis.com/google.rpc.DebugInfo", "\x0a\x01x"), ok_any}),
       Error(code::META_LOG_FENCED, ErrorKind::FailedPrecondition, "m")},
      {"unknown detail field skipped", 9, "m",
       rich_status(9, "m", {qel_any(detail_bytes(fenced, 8, "m") + vfield(9, 1))}),
       Error(code::META_LOG_FENCED, ErrorKind::FailedPrecondition, "m")},
      {"uncatalogued, kind 20", 13, "m",
       rich_status(13, "m", {qel_any(detail_bytes(0x7f000001, 20, "m"))}),
       Error(ErrorCode{0x7f000001}, ErrorKind::Unknown, "m")},
      {"uncatalogued, kind kept", 3, "m",
       rich_status(3, "m", {qel_any(detail_bytes(0x7f000001, 3, "m"))}),
       Error(ErrorCode{0x7f000001}, ErrorKind::InvalidArgument, "m")},
      {"remote status with any kind", 14, "m",
       rich_status(14, "m", {qel_any(detail_bytes(code::CLIENT_REMOTE_STATUS.value, 12, "m"))}),
       Error(code::CLIENT_REMOTE_STATUS, ErrorKind::Unavailable, "m")},
      {"remote status, kind out of range", 14, "m",
       rich_status(14, "m", {qel_any(detail_bytes(code::CLIENT_REMOTE_STATUS.value, 99, "m"))}),
       Error(code::CLIENT_REMOTE_STATUS, ErrorKind::Unknown, "m")},
  };
  for (const DetailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is built directly, because some rows, such as code 0 with no details, could not
    // come back from a server as an error.
    grpc::Status status(static_cast<grpc::StatusCode>(c.grpc_code), c.message, c.details);
    EXPECT_EQ(es::status_to_error(std::move(status)), c.expected);
  }
}

}  // namespace
