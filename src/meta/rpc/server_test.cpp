// The three qel.meta.v1 routers over a loopback gRPC server with small test
// handlers: exact-path routing, the catch-all answer, the call pipeline's own
// statuses, handler statuses with their details, metadata, and the streamed
// command watch.

#include <grpc/compression.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/protocol/meta/codec.h"
#include "lib/protocol/meta/status.h"
#include "lib/testing/test_pki.h"
#include "lib/tracing/grpc_context.h"
#include "src/meta/rpc/client.h"
#include "src/meta/rpc/dfs_meta_server.h"
#include "src/meta/rpc/meta_routes.h"
#include "src/meta/rpc/meta_server.h"
#include "src/meta/rpc/owner_roots_server.h"

namespace {

namespace v1 = qel::meta::v1;
using namespace qel_protocol::meta;
using namespace std::chrono_literals;

// What the handlers saw, shared by the three test handlers.
struct Recorder {
  // Handlers run on gRPC's threads while the test thread sets and reads these fields, so note,
  // calls and answer take this lock.
  std::mutex mu;
  // Operation names in the order the handlers were entered, written as the snake-case names of the
  // method lists, such as "link".
  std::vector<std::string> ops;
  // Metadata and extensions belong to the most recent call, as each note overwrites them.
  Metadata metadata;
  std::shared_ptr<const Extensions> extensions;
  // While set, answer fails each call with a copy of this status; it stays in force until a test
  // replaces it.
  std::optional<RpcStatus> fail;
  Metadata reply_metadata;
  // Takes precedence over fail: a held call is parked in `held` and gets no answer until a test or
  // TearDown runs the parked closure.
  bool hold = false;
  std::vector<std::function<void()>> held;

  // Handlers call this before answering, so an operation is on record even when its answer is a
  // failure or is held back. Tests rely on that to tell a refusal by the pipeline, which leaves
  // ops empty, from a failure by the handler.
  void note(const char* op, const Metadata& md, std::shared_ptr<const Extensions> ext) {
    std::lock_guard lock(mu);
    ops.push_back(op);
    metadata = md;
    extensions = std::move(ext);
  }
  // Returns a copy, so the caller can inspect it after the lock is gone while other calls go on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return ops;
  }

  // Completes one call in one of three ways: parked when hold is set, failed when fail is set,
  // otherwise answered with the given reply and the configured reply metadata.
  template <class Rep>
  void answer(Done<Rep> done, Rep reply = {}) {
    std::unique_lock lock(mu);
    if (hold) {
      // std::function needs a copyable target, whereas the completion made by the route's pipeline
      // carries a move-only UnaryFinish. Sharing ownership through a pointer makes the parked
      // closure copyable.
      auto d = std::make_shared<Done<Rep>>(std::move(done));
      // A parked call is later answered with a default reply and no metadata; the reply passed in,
      // fail and reply_metadata play no part. The closure does not touch the mutex, so it may be
      // run while the mutex is held.
      held.push_back([d] { (*d)(Response<Rep>{}); });
      return;
    }
    // Both settings are copied under the lock and the lock is released before done runs, because
    // done leads into the routing code, which should not execute with the recorder locked.
    auto fail_copy = fail;
    auto md = reply_metadata;
    lock.unlock();
    if (fail_copy) return done(std::unexpected(*fail_copy));
    done(Response<Rep>{std::move(reply), md});
  }
};

// Replies are built per type; Link echoes the inode id it was given so that
// a test can see the request was decoded.
template <class Rep, class Req>
Rep make_reply(const Req&) {
  return Rep{};
}
// Explicit specializations must be declared before the first use that would instantiate the
// general template, so these two stay above the handler classes whose bodies call make_reply.
template <>
v1::DfsLinkReply make_reply<v1::DfsLinkReply, v1::DfsLinkRequest>(const v1::DfsLinkRequest& r) {
  v1::DfsLinkReply reply;
  reply.mutable_inode()->set_inode_id(r.existing_inode_id());
  return reply;
}
template <>
v1::PingReply make_reply<v1::PingReply, v1::PingRequest>(const v1::PingRequest& r) {
  v1::PingReply reply;
  reply.set_message("pong from " + r.node_id());
  return reply;
}

// Implements the DFS handler interface by expanding one override per entry of the method list.
// Each override records the call first and then answers it through the shared recorder, so a
// method added to the list is covered without further code.
class EchoDfsMeta : public dfs_meta_server::DfsMeta {
 public:
  explicit EchoDfsMeta(std::shared_ptr<Recorder> r) : rec_(std::move(r)) {}
// The Req and Rep parameters are bare message names, completed by the v1:: in the body. #op turns
// the operation into the string that note records, and all_methods stringizes the same argument,
// so expected and recorded names agree.
#define QEL_TEST_OP(Method, op, Req, Rep)                                \
  void op(Request<v1::Req> request, Done<v1::Rep> done) override {       \
    rec_->note(#op, request.metadata, request.extensions);               \
    rec_->answer(std::move(done), make_reply<v1::Rep>(request.message)); \
  }
  QEL_DFS_META_METHODS(QEL_TEST_OP)
#undef QEL_TEST_OP

 private:
  std::shared_ptr<Recorder> rec_;
};

class EchoMeta : public meta_server::Meta {
 public:
  explicit EchoMeta(std::shared_ptr<Recorder> r) : rec_(std::move(r)) {}
#define QEL_TEST_OP(Method, op, Req, Rep)                                \
  void op(Request<v1::Req> request, Done<v1::Rep> done) override {       \
    rec_->note(#op, request.metadata, request.extensions);               \
    rec_->answer(std::move(done), make_reply<v1::Rep>(request.message)); \
  }
  QEL_META_METHODS(QEL_TEST_OP)
#undef QEL_TEST_OP

 private:
  std::shared_ptr<Recorder> rec_;
};

// A command stream driven by the test: items are queued, and the stream is
// pending while the queue is empty and not closed.
class ScriptedStream : public owner_roots_server::RootCommandStream {
 public:
  // State shared between the test and the stream. It is owned through shared_ptr because the
  // server destroys the stream on its own schedule, and the test still reads `dropped` and the
  // remaining items afterwards.
  struct Script {
    std::mutex mu;
    std::deque<owner_roots_server::Poll> items;
    bool closed = false;  // End after the queued items
    // Set when poll reports pending and taken out again by whoever wakes the stream, so one stored
    // callback fires at most once.
    std::function<void()> wake;
    int polls_after_drop = 0;
    bool dropped = false;
    int polls = 0;

    void push(owner_roots_server::Poll p) {
      std::function<void()> w;
      {
        std::lock_guard lock(mu);
        items.push_back(std::move(p));
        // The callback is taken under the lock but called after it is released. It may poll the
        // stream again on this same thread, and poll locks the same non-recursive mutex.
        w = std::exchange(wake, nullptr);
      }
      if (w) w();
    }
  };

  explicit ScriptedStream(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Destruction is the sign that the server has let go of the stream; the test on a departing
  // reader waits for this flag.
  ~ScriptedStream() override {
    std::lock_guard lock(s_->mu);
    s_->dropped = true;
  }

  // Queued items come first, then the end, then pending, so closing the script does not cut off
  // what is still queued. The emptiness check and the storing of wake share one lock, which keeps
  // a push from slipping in between and leaving the stream asleep with an item waiting.
  owner_roots_server::Poll poll(std::function<void()> wake) override {
    std::lock_guard lock(s_->mu);
    ++s_->polls;
    if (!s_->items.empty()) {
      auto p = std::move(s_->items.front());
      s_->items.pop_front();
      return p;
    }
    if (s_->closed) return owner_roots_server::Poll::end();
    s_->wake = std::move(wake);
    return owner_roots_server::Poll::pending();
  }

 private:
  std::shared_ptr<Script> s_;
};

// Derives the id from the revision, so command(3) is "cmd-3" with revision 3 and a test can check
// order by revision alone.
v1::RootCommand command(int revision) {
  v1::RootCommand c;
  c.set_command_id("cmd-" + std::to_string(revision));
  c.set_command_type(v1::ROOT_COMMAND_TYPE_REVOKE);
  c.set_revision(static_cast<std::uint64_t>(revision));
  return c;
}

// The unary operations come from the method list as in the other two handlers. The watch is
// written by hand, as its completion takes a stream in place of a reply message.
class EchoOwnerRoots : public owner_roots_server::OwnerRoots {
 public:
  explicit EchoOwnerRoots(std::shared_ptr<Recorder> r) : rec_(std::move(r)) {}
#define QEL_TEST_OP(Method, op, Req, Rep)                                \
  void op(Request<v1::Req> request, Done<v1::Rep> done) override {       \
    rec_->note(#op, request.metadata, request.extensions);               \
    rec_->answer(std::move(done), make_reply<v1::Rep>(request.message)); \
  }
  QEL_OWNER_ROOTS_UNARY_METHODS(QEL_TEST_OP)
#undef QEL_TEST_OP

  void watch_root_commands(Request<v1::WatchRootCommandsRequest> request,
                           owner_roots_server::StreamDone done) override {
    rec_->note("watch_root_commands", request.metadata, request.extensions);
    std::optional<RpcStatus> fail;
    {
      // The watch does not go through Recorder::answer, so it honours fail but neither hold nor
      // reply_metadata. The status is copied out so that done runs without the lock.
      std::lock_guard lock(rec_->mu);
      fail = rec_->fail;
    }
    if (fail) return done(std::unexpected(*fail));
    done(owner_roots_server::StreamResponse{std::make_unique<ScriptedStream>(script), {}});
  }

  // Public so that tests can queue items before or during a watch. Each watch gets a new stream
  // over this same script, so two watches at once would take items from one queue.
  std::shared_ptr<ScriptedStream::Script> script = std::make_shared<ScriptedStream::Script>();

 private:
  std::shared_ptr<Recorder> rec_;
};

class MetaRpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    start(grpc::InsecureServerCredentials(), grpc::InsecureChannelCredentials());
  }

  // Builds handlers, routes, server and client anew, so a test can call it again after TearDown to
  // change credentials. A fresh recorder is created too, which starts the call list from empty.
  void start(std::shared_ptr<grpc::ServerCredentials> server_credentials,
             std::shared_ptr<grpc::ChannelCredentials> channel_credentials,
             const grpc::ChannelArguments& args = {}) {
    rec_ = std::make_shared<Recorder>();
    owner_roots_ = std::make_shared<EchoOwnerRoots>(rec_);
    dfs_handler_ = std::make_shared<EchoDfsMeta>(rec_);
    routes_ = std::make_unique<MetaRoutes>(
        std::make_shared<meta_server::MetaServer>(std::make_shared<EchoMeta>(rec_)),
        std::make_shared<owner_roots_server::OwnerRootsServer>(owner_roots_),
        std::make_shared<dfs_meta_server::DfsMetaServer>(dfs_handler_));
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 asks the system for a free port. The number is written to `port` when the server
    // starts, so the target string can be built only after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", std::move(server_credentials), &port);
    // The server's tracing layer sits around the routes, as in the server.
    qel_tracing::server::GrpcServerTraceLayer{}.apply(builder);
    // Services have to be registered before the server is built, and gRPC keeps plain pointers to
    // them, so routes_ must outlive server_.
    routes_->register_with(builder);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    target_ = "127.0.0.1:" + std::to_string(port);
    channel_ = grpc::CreateCustomChannel(target_, std::move(channel_credentials), args);
    client_ = std::make_unique<client::MetaClient>(channel_);
  }

  // Also called by hand in the certificate test, and run after a test that has already destroyed
  // the server, so each step has to cope with being repeated or finding nothing left.
  void TearDown() override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->hold = false;
      // Parked calls are completed first, as a server shutting down waits for its open calls. The
      // 2 second deadline below then cancels whatever is still running, such as a watch.
      for (auto& h : rec_->held) h();
      rec_->held.clear();
    }
    client_.reset();
    channel_.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    server_.reset();
  }

  // Result of one raw call. The metadata is copied into owned strings because the client context
  // hands out references into itself and is gone when raw returns.
  struct Raw {
    grpc::Status status;
    std::string reply;
    std::multimap<std::string, std::string> initial;
    std::multimap<std::string, std::string> trailing;
  };

  // One unary call with raw request bytes on any path.
  Raw raw(const std::string& path, const std::string& payload,
          std::shared_ptr<grpc::Channel> channel = nullptr,
          const std::function<void(grpc::ClientContext&)>& setup = {},
          std::chrono::milliseconds timeout = 10s) {
    grpc::ClientContext ctx;
    // The deadline turns a call that is never answered into a failed test instead of a hung one.
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    if (setup) setup(ctx);
    grpc::Slice slice(payload);
    // An empty payload still makes one message of zero bytes, which decodes to a default request.
    // A call with no message at all needs send_messages.
    grpc::ByteBuffer out(&slice, 1), in;
    Raw r;
    // Calling below the generated stubs lets a test use any path text and any bytes, including
    // those that a typed stub could not send.
    r.status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        (channel ? channel : channel_).get(),
        grpc::internal::RpcMethod(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &ctx, out,
        &in);
    std::vector<grpc::Slice> slices;
    // A failed call leaves the buffer invalid, so the reply stays empty. A received buffer can
    // consist of several slices, which are joined here.
    if (in.Valid() && in.Dump(&slices).ok()) {
      for (auto& s : slices) r.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    for (auto& [k, v] : ctx.GetServerInitialMetadata()) {
      r.initial.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    for (auto& [k, v] : ctx.GetServerTrailingMetadata()) {
      r.trailing.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    return r;
  }

  // A channel for requests the server refuses for their size. After such a
  // refusal gRPC's client can take until its own idle timers to tear the
  // connection down, so these channels are kept for the life of the process
  // instead of being destroyed with each test.
  std::shared_ptr<grpc::Channel> refused_size_channel() {
    static auto* kept = new std::vector<std::shared_ptr<grpc::Channel>>();
    grpc::ChannelArguments args;
    // gRPC shares a connection between channels with the same target and arguments. A number that
    // grows with each channel makes the arguments differ, so a connection upset by one refusal is
    // not reused for the next request.
    args.SetInt("qel.test.unique", static_cast<int>(kept->size()));
    kept->push_back(grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args));
    return kept->back();
  }

  // A call that sends `messages` (possibly none) on a bidi generic stream.
  grpc::Status send_messages(const std::string& path, const std::vector<std::string>& messages,
                             std::vector<std::string>* replies = nullptr) {
    // Sends the messages one at a time, half-closes, reads until the server stops, then collects
    // the status. With an empty list it goes straight from the start of the call to the
    // half-close, so the server sees a body without any message.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::CompletionQueue cq;
    auto call = stub.PrepareCall(&ctx, path, &cq);
    void* tag;
    bool ok;
    // One operation is outstanding at a time, so the next event always belongs to it and the tag
    // values need no checking. A false result means that the operation failed, commonly because
    // the call has already ended.
    auto wait = [&] { return cq.Next(&tag, &ok) && ok; };
    call->StartCall(reinterpret_cast<void*>(1));
    wait();
    for (const auto& m : messages) {
      grpc::Slice slice(m);
      grpc::ByteBuffer b(&slice, 1);
      call->Write(b, reinterpret_cast<void*>(2));
      // A failed write means that the server has ended the call early. The loop stops, but the
      // steps below still run, since Finish is what delivers the status.
      if (!wait()) break;
    }
    call->WritesDone(reinterpret_cast<void*>(3));
    wait();
    while (true) {
      grpc::ByteBuffer in;
      call->Read(&in, reinterpret_cast<void*>(4));
      if (!wait()) break;
      if (replies) {
        std::vector<grpc::Slice> slices;
        std::string s;
        if (in.Dump(&slices).ok()) {
          for (auto& sl : slices) s.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
        }
        replies->push_back(s);
      }
    }
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(5));
    cq.Next(&tag, &ok);
    // A completion queue must be shut down and drained before it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  }

  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<EchoOwnerRoots> owner_roots_;
  // An extra reference to the handler, which lets a test watch through a weak pointer whether the
  // server side has released its own.
  std::shared_ptr<EchoDfsMeta> dfs_handler_;
  std::unique_ptr<MetaRoutes> routes_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<client::MetaClient> client_;
};

struct PathOp {
  std::string path;
  std::string op;
};

// Builds path and operation from the same method lists that generate the handlers. For example,
// the DfsMeta entry Link with operation link becomes "/qel.meta.v1.DfsMeta/Link" and "link".
// WatchRootCommands is absent, since that list holds the unary methods.
std::vector<PathOp> all_methods() {
  std::vector<PathOp> out;
#define QEL_META_ROW(Method, op, Req, Rep) out.push_back({"/qel.meta.v1.Meta/" #Method, #op});
#define QEL_OWNER_ROW(Method, op, Req, Rep) \
  out.push_back({"/qel.meta.v1.OwnerRoots/" #Method, #op});
#define QEL_DFS_ROW(Method, op, Req, Rep) out.push_back({"/qel.meta.v1.DfsMeta/" #Method, #op});
  QEL_META_METHODS(QEL_META_ROW)
  QEL_OWNER_ROOTS_UNARY_METHODS(QEL_OWNER_ROW)
  QEL_DFS_META_METHODS(QEL_DFS_ROW)
#undef QEL_META_ROW
#undef QEL_OWNER_ROW
#undef QEL_DFS_ROW
  return out;
}

TEST_F(MetaRpcServer, EveryExactPathReachesItsOwnOperation) {
  auto methods = all_methods();
  // OwnerRoots counts 12 here against 13 in the service, the difference being the streamed watch.
  // The total is 56.
  ASSERT_EQ(methods.size(), 3u + 12u + 41u);
  for (const auto& m : methods) {
    SCOPED_TRACE(m.path);
    // Zero bytes are a valid encoding of any proto3 message, so one payload serves all the request
    // types.
    auto r = raw(m.path, "");
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    auto calls = rec_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), m.op);
  }
  // Together with the check in the loop, this shows that each call entered exactly one handler
  // operation.
  EXPECT_EQ(rec_->calls().size(), methods.size());
  // Every operation saw the connection information.
  ASSERT_NE(rec_->extensions, nullptr);
  ASSERT_TRUE(rec_->extensions->connection);
  // rfind with position 0 matches at the start of the text alone, so this is a prefix test; the
  // client's port varies from run to run.
  EXPECT_EQ(rec_->extensions->connection->remote_addr.text().rfind("127.0.0.1:", 0), 0u);
  ASSERT_NE(rec_->extensions->connection->certificate_chain, nullptr);
  EXPECT_TRUE(rec_->extensions->connection->certificate_chain->empty());  // no TLS here
}

TEST_F(MetaRpcServer, EveryOperationSeesTheCallersCertificateChain) {
  // SetUp has already started a server without TLS; it is taken down so that start can build
  // another with certificates.
  TearDown();
  auto pki = qel_testing::make_test_pki();
  grpc::SslServerCredentialsOptions server_tls(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  server_tls.pem_root_certs = qel_testing::read_text(pki.ca_cert);
  server_tls.pem_key_cert_pairs.push_back(
      {qel_testing::read_text(pki.node_key), qel_testing::read_text(pki.node_cert)});
  grpc::SslCredentialsOptions client_tls;
  client_tls.pem_root_certs = server_tls.pem_root_certs;
  client_tls.pem_private_key = qel_testing::read_text(pki.node_key);
  client_tls.pem_cert_chain = qel_testing::read_text(pki.node_cert);
  grpc::ChannelArguments args;
  // The client connects to a numeric loopback address, so the name to verify against the server's
  // certificate is given explicitly.
  args.SetSslTargetNameOverride(qel_testing::kTestServerName);
  start(grpc::SslServerCredentials(server_tls), grpc::SslCredentials(client_tls), args);

  for (const auto& m : all_methods()) {
    SCOPED_TRACE(m.path);
    auto r = raw(m.path, "");
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    // The lock ends with each pass of the loop. Holding it across the next raw call would block
    // the handler in note.
    std::lock_guard lock(rec_->mu);
    EXPECT_EQ(rec_->ops.back(), m.op);
    ASSERT_NE(rec_->extensions, nullptr);
    ASSERT_TRUE(rec_->extensions->connection);
    ASSERT_NE(rec_->extensions->connection->certificate_chain, nullptr);
    EXPECT_FALSE(rec_->extensions->connection->certificate_chain->empty());
  }
  // The watch and a path with a query see it too.
  owner_roots_->script->closed = true;
  qel_error::Status result = client_->watch_root_commands(v1::WatchRootCommandsRequest{},
                                                          [](v1::RootCommand) { return true; });
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(raw("/qel.meta.v1.DfsMeta/Link?q", "").status.ok());
  std::lock_guard lock(rec_->mu);
  EXPECT_EQ(rec_->ops.back(), "link");
  EXPECT_FALSE(rec_->extensions->connection->certificate_chain->empty());
}

TEST_F(MetaRpcServer, PathsThatNameNoMethodAreUnimplementedWithoutAHandler) {
  // The cases cover a changed letter case in method and service, a trailing slash, extra letters,
  // a method of another service, a missing method name and an unknown service. In the "%3F" case
  // the escaped question mark must not be taken for the start of a query.
  const char* paths[] = {
      "/qel.meta.v1.DfsMeta/link",    "/qel.meta.v1.DfsMeta/Link/",
      "/qel.meta.v1.DfsMeta/Linkx",   "/qel.meta.v1.Meta/ping",
      "/qel.meta.v1.Meta/Ping/",      "/qel.meta.v1.Meta/Pingx",
      "/qel.meta.v1.OwnerRoots/Ping", "/qel.meta.v1.DfsMeta/",
      "/qel.meta.v1.Unknown/Ping",    "/qel.meta.v1.dfsmeta/Link",
      "/qel.meta.v1.DfsMeta/Link%3F", "/qel.meta.v1.OwnerRoots/WatchRootCommandsx",
  };
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    // A large body is never read.
    auto r = raw(p, std::string(1 << 20, 'x'));
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(r.status.error_message(), "");
    EXPECT_EQ(r.status.error_details(), "");
    EXPECT_EQ(r.reply, "");
  }
  EXPECT_TRUE(rec_->calls().empty());
}

TEST_F(MetaRpcServer, QueryIsNotPartOfThePath) {
  v1::DfsLinkRequest link;
  link.set_existing_inode_id("inode:7");
  // The query sends the call through the catch-all service. Getting the inode id back proves that
  // the request was decoded and handed to the same operation as without a query.
  auto r = raw("/qel.meta.v1.DfsMeta/Link?trace=1", *codec::encode(link));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  v1::DfsLinkReply reply;
  ASSERT_TRUE(codec::decode(r.reply, &reply));
  EXPECT_EQ(reply.inode().inode_id(), "inode:7");
  EXPECT_EQ(rec_->calls(), std::vector<std::string>{"link"});
}

// Within a service the rows form groups of equal length: Mkdir, Rmdir and Mknod have 5 letters,
// the next three methods 11 and the last two 14. A lookup that went by length would confuse them.
TEST_F(MetaRpcServer, EqualLengthPathsReachTheirOwnOperations) {
  const PathOp rows[] = {
      {"/qel.meta.v1.DfsMeta/Mkdir", "mkdir"},
      {"/qel.meta.v1.DfsMeta/Rmdir", "rmdir"},
      {"/qel.meta.v1.DfsMeta/Mknod", "mknod"},
      {"/qel.meta.v1.OwnerRoots/ReserveRoot", "reserve_root"},
      {"/qel.meta.v1.OwnerRoots/AcquireRoot", "acquire_root"},
      {"/qel.meta.v1.OwnerRoots/RecoverRoot", "recover_root"},
      {"/qel.meta.v1.OwnerRoots/DeactivateRoot", "deactivate_root"},
      {"/qel.meta.v1.OwnerRoots/ListOwnerRoots", "list_owner_roots"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(raw(row.path, "").status.ok());
    EXPECT_EQ(rec_->calls().back(), row.op);
  }
}

TEST_F(MetaRpcServer, MalformedRequestIsInternalWithTheDecoderText) {
  struct Case {
    std::string path;
    std::string payload;
    std::string text;
  };
  const std::string prefix = "failed to decode Protobuf message: ";
  // In the first case the key 0x42 is 8 * 8 + 2, that is field 8 with wire type 2,
  // length-delimited, where the field expects a varint. The second announces 5 bytes but supplies
  // one, and the last ends in a varint byte whose continuation bit promises another.
  const Case cases[] = {
      {"/qel.meta.v1.DfsMeta/Create", std::string("\x42\x01\x05", 3),
       "DfsCreateRequest.lease_seconds: invalid wire type: LengthDelimited (expected Varint)"},
      {"/qel.meta.v1.DfsMeta/Rename", std::string("\x3A\x05\x61", 3),
       "DfsRenameRequest.new_name: buffer underflow"},
      {"/qel.meta.v1.DfsMeta/Create", std::string("\x1A\x01\xFF", 3),
       "DfsCreateRequest.namespace_id: invalid string value: data is not UTF-8 encoded"},
      {"/qel.meta.v1.Meta/RegisterNode", std::string("\x12\x02\x08\x01", 4),
       "RegisterNodeRequest.node: NodeDescriptor.node_id: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"/qel.meta.v1.OwnerRoots/WatchRootCommands", std::string("\x18\x80", 2),
       "WatchRootCommandsRequest.after_revision: buffer underflow"},
      // The same through the catch-all (a query in the path).
      {"/qel.meta.v1.DfsMeta/Create?x", std::string("\x42\x01\x05", 3),
       "DfsCreateRequest.lease_seconds: invalid wire type: LengthDelimited (expected Varint)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    grpc::Status status;
    // The watch is a server-streaming method, so it needs a reader in place of the unary helper.
    // The expected status is the same either way.
    if (c.path.find("Watch") != std::string::npos) {
      client::CallOptions options;
      grpc::ClientContext ctx;
      grpc::Slice slice(c.payload);
      grpc::ByteBuffer out(&slice, 1);
      std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
          grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
              channel_.get(),
              grpc::internal::RpcMethod(c.path.c_str(),
                                        grpc::internal::RpcMethod::SERVER_STREAMING),
              &ctx, out));
      grpc::ByteBuffer item;
      // The request is rejected before a stream exists, so no item comes ahead of the status.
      EXPECT_FALSE(reader->Read(&item));
      status = reader->Finish();
    } else {
      status = raw(c.path, c.payload).status;
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), prefix + c.text);
    EXPECT_EQ(status.error_details(), "");
  }
  EXPECT_TRUE(rec_->calls().empty());
}

// A DfsSetXattrRequest whose whole encoding is exactly `size` bytes.
std::string request_of_size(std::size_t size) {
  // For 4194304 bytes the value has 4194299. A four-byte varint covers lengths from 2097152 to
  // 268435455, so the subtraction of 5 holds only for sizes in that region; the size check below
  // reports any other.
  std::size_t value = size - 5;  // key 0x3A and a 4-byte length varint
  v1::DfsSetXattrRequest r;
  r.set_value(std::string(value, 'v'));
  std::string out = *codec::encode(r);
  EXPECT_EQ(out.size(), size);
  return out;
}

TEST_F(MetaRpcServer, RequestLimitIsFourMebibytesWithTheOwnText) {
  // The limit is inclusive, as the check refuses a size greater than it: 4 * 1024 * 1024 = 4194304
  // bytes pass and one more byte is refused.
  auto at_limit = raw("/qel.meta.v1.DfsMeta/SetXattr", request_of_size(4194304));
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();
  for (std::string path : {"/qel.meta.v1.DfsMeta/SetXattr", "/qel.meta.v1.DfsMeta/SetXattr?q"}) {
    SCOPED_TRACE(path);
    auto over = raw(path, request_of_size(4194305), refused_size_channel());
    EXPECT_EQ(over.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(over.status.error_message(),
              "Error, decoded message length too large: found 4194305 bytes, the limit is: "
              "4194304 bytes");
  }
  // The one recorded call is the request at the limit; neither oversized request got to the
  // handler.
  EXPECT_EQ(rec_->calls().size(), 1u);
}

TEST_F(MetaRpcServer, LargerRequestsAreRefusedWithoutAHandler) {
  // Up to the transport's receive limit the pipeline answers itself; above
  // it gRPC refuses the message before the pipeline sees it.
  const std::pair<std::size_t, grpc::StatusCode> rows[] = {
      {4194306, grpc::StatusCode::OUT_OF_RANGE},
      {static_cast<std::size_t>(kTransportReceiveLimit), grpc::StatusCode::OUT_OF_RANGE},
      {static_cast<std::size_t>(kTransportReceiveLimit) + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& [size, code] : rows) {
    // The plain path and the path with a query enter through different services, so the bounds are
    // tried on both.
    for (std::string path : {"/qel.meta.v1.DfsMeta/SetXattr", "/qel.meta.v1.DfsMeta/SetXattr?q"}) {
      SCOPED_TRACE(path + " " + std::to_string(size));
      auto r = raw(path, request_of_size(size), refused_size_channel());
      EXPECT_EQ(r.status.error_code(), code) << r.status.error_message();
    }
  }
  EXPECT_TRUE(rec_->calls().empty());
}

TEST_F(MetaRpcServer, EmptyBodyIsMissingRequestMessage) {
  for (std::string path : {"/qel.meta.v1.DfsMeta/Link", "/qel.meta.v1.DfsMeta/Link?q",
                           "/qel.meta.v1.OwnerRoots/WatchRootCommands?q"}) {
    SCOPED_TRACE(path);
    // No message differs from an empty one: an empty message is a valid default request, while
    // here the payload is absent and the pipeline answers before any decoding.
    auto status = send_messages(path, {});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "Missing request message.");
  }
  EXPECT_TRUE(rec_->calls().empty());
}

TEST_F(MetaRpcServer, FurtherRequestMessagesAreCheckedAndDiscarded) {
  v1::DfsLinkRequest first, second;
  first.set_existing_inode_id("inode:first");
  second.set_existing_inode_id("inode:second");
  std::vector<std::string> replies;
  // The first message is the request. The second passes the check and is dropped, so there is one
  // reply and it carries the first id.
  auto ok = send_messages("/qel.meta.v1.DfsMeta/Link?q",
                          {*codec::encode(first), *codec::encode(second)}, &replies);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  ASSERT_EQ(replies.size(), 1u);
  v1::DfsLinkReply reply;
  ASSERT_TRUE(codec::decode(replies[0], &reply));
  EXPECT_EQ(reply.inode().inode_id(), "inode:first");

  // The second message announces 9 bytes and ends there. Its first message is valid, yet the count
  // below stays at 1, so the handler is not started until the rest of the body has been checked.
  auto bad = send_messages("/qel.meta.v1.DfsMeta/Link?q",
                           {*codec::encode(first), std::string("\x22\x09", 2)});
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error_message(),
            "failed to decode Protobuf message: DfsLinkRequest.existing_inode_id: buffer "
            "underflow");
  EXPECT_EQ(rec_->calls().size(), 1u);
}

TEST_F(MetaRpcServer, HandlerStatusReachesTheCallerWithItsDetailsBytes) {
  RpcStatus conflict = error_status(
      qel_error::Error::coded(qel_error::code::META_DFS_CONFLICT, "DFS inode revision changed"));
  // Kept as raw bytes to compare with what arrives, since the details must come through unchanged
  // and not merely decode to the same error.
  const std::string details = conflict.details;
  ASSERT_FALSE(details.empty());
  // Metadata attached to a failing status is expected among the trailing metadata, where raw
  // collects it.
  conflict.metadata = {{"x-qel-hint", "retry"}};
  {
    std::lock_guard lock(rec_->mu);
    rec_->fail = conflict;
  }
  for (std::string path :
       {"/qel.meta.v1.DfsMeta/Rename", "/qel.meta.v1.Meta/Ping", "/qel.meta.v1.DfsMeta/Rename?q"}) {
    SCOPED_TRACE(path);
    auto r = raw(path, "");
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(r.status.error_message(), "DFS inode revision changed");
    EXPECT_EQ(r.status.error_details(), details);
    ASSERT_EQ(r.trailing.count("x-qel-hint"), 1u);
    EXPECT_EQ(r.trailing.find("x-qel-hint")->second, "retry");
  }

  // A status built from an Error round-trips to the same Error.
  const qel_error::Error error =
      qel_error::Error::coded(qel_error::code::META_NODE_PROTOCOL_VERSION, "protocol 6");
  {
    std::lock_guard lock(rec_->mu);
    rec_->fail = error_status(error);
  }
  auto pinged = client_->ping(v1::PingRequest{});
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error(), error);
  {
    // Puts the conflict back, because the round trip above replaced the status that the handlers
    // fail with.
    std::lock_guard lock(rec_->mu);
    rec_->fail = conflict;
  }

  // The client rebuilds the catalogued error from the detail.
  auto renamed = client_->rename(v1::DfsRenameRequest{});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code(), qel_error::code::META_DFS_CONFLICT);
  EXPECT_EQ(renamed.error().kind(), qel_error::ErrorKind::FailedPrecondition);
  EXPECT_EQ(renamed.error().message(), "DFS inode revision changed");
}

TEST_F(MetaRpcServer, PipelineStatusesCarryNoDetailAndReachTheClientAsRemoteStatus) {
  v1::DfsCreateRequest create;
  auto r = raw("/qel.meta.v1.DfsMeta/Create", std::string("\x42\x01\x05", 3));
  EXPECT_EQ(r.status.error_details(), "");
  // Without details there is no catalogued code to recover, so the client reports the generic
  // remote status code and derives the kind from the gRPC code, here INTERNAL.
  auto e = client::error_from_status(static_cast<int>(r.status.error_code()),
                                     r.status.error_message(), r.status.error_details());
  EXPECT_EQ(e.code(), qel_error::code::CLIENT_REMOTE_STATUS);
  EXPECT_EQ(e.kind(), qel_error::ErrorKind::Internal);
}

TEST_F(MetaRpcServer, MetadataTravelsBothWays) {
  {
    std::lock_guard lock(rec_->mu);
    // The second entry uses a header name that the transport sets itself; the call must still
    // succeed with it present.
    rec_->reply_metadata = {{"x-qel-reply", "r1"}, {"content-type", "text/plain"}};
  }
  auto r = raw("/qel.meta.v1.Meta/Ping", "", nullptr,
               [](grpc::ClientContext& ctx) { ctx.AddMetadata("x-qel-caller", "node-a"); });
  ASSERT_TRUE(r.status.ok());
  bool seen = false;
  // The recorded metadata may hold entries added by the client library, so the pair is searched
  // for instead of comparing the whole.
  for (const auto& [k, v] : rec_->metadata) seen |= (k == "x-qel-caller" && v == "node-a");
  EXPECT_TRUE(seen);
  // Reply metadata of a successful call arrives as initial metadata, unlike that of a failing
  // status.
  ASSERT_EQ(r.initial.count("x-qel-reply"), 1u);
  EXPECT_EQ(r.initial.find("x-qel-reply")->second, "r1");
  EXPECT_EQ(r.initial.count("grpc-encoding"), 0u);
}

TEST_F(MetaRpcServer, CompressedRequestsAreRefusedBeforeTheHandler) {
  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  auto gzip = grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
  // A run of 100 equal bytes shrinks under gzip. gRPC sends a message uncompressed when
  // compression would not make it smaller, so a short payload could miss the case.
  auto r = raw("/qel.meta.v1.Meta/Ping", std::string(100, '\0'), gzip);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(rec_->calls().empty());
  // An uncompressed reply, whatever the caller accepts.
  auto plain = raw("/qel.meta.v1.Meta/Ping", "");
  EXPECT_TRUE(plain.status.ok());
  EXPECT_EQ(plain.initial.count("grpc-encoding"), 0u);
}

TEST_F(MetaRpcServer, ClientCallsDecodeTheirReplies) {
  v1::PingRequest ping;
  ping.set_node_id("node-a");
  auto pong = client_->ping(ping);
  ASSERT_TRUE(pong) << pong.error().display();
  EXPECT_EQ(pong->message(), "pong from node-a");

  // Replies whose messages are not formed from the method's name.
  EXPECT_TRUE(client_->bind_lazy_source(v1::DfsBindLazySourceRequest{}));
  EXPECT_TRUE(client_->renew_write_lease(v1::RenewDfsWriteLeaseRequest{}));
  EXPECT_TRUE(client_->poll_root_command_batch(v1::PollRootCommandBatchRequest{}));
  EXPECT_EQ(rec_->calls(),
            (std::vector<std::string>{"ping", "bind_lazy_source", "renew_write_lease",
                                      "poll_root_command_batch"}));
}

TEST_F(MetaRpcServer, AbandonedCallReleasesTheHandler) {
  {
    std::lock_guard lock(rec_->mu);
    // Keeps the handler from answering, so the call can end only through the client's 200 ms
    // timeout.
    rec_->hold = true;
  }
  client::CallOptions options;
  options.timeout = 200ms;
  auto r = client_->lookup(v1::DfsLookupRequest{}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_error::ErrorKind::DeadlineExceeded);
  // Completing after the caller left is harmless.
  {
    std::lock_guard lock(rec_->mu);
    for (auto& h : rec_->held) h();
    rec_->held.clear();
    rec_->hold = false;
  }
  // The test gives up its own reference and then destroys the server before the routes it uses. If
  // the abandoned call still held the handler, the weak pointer would not expire.
  std::weak_ptr<EchoDfsMeta> weak = dfs_handler_;
  dfs_handler_.reset();
  server_->Shutdown(std::chrono::system_clock::now() + 2s);
  server_.reset();
  routes_.reset();
  EXPECT_TRUE(weak.expired());
}

std::vector<v1::RootCommand> watch(client::MetaClient& c, qel_error::Status* result,
                                   std::size_t stop_after = 0) {
  std::vector<v1::RootCommand> got;
  *result = c.watch_root_commands(v1::WatchRootCommandsRequest{}, [&](v1::RootCommand cmd) {
    got.push_back(std::move(cmd));
    // Returning false stops the watch. With stop_after 1 the first command makes the size 1, which
    // is not below 1, so reading ends there; 0 reads to the end of the stream.
    return stop_after == 0 || got.size() < stop_after;
  });
  return got;
}

TEST_F(MetaRpcServer, WatchStreamsItemsThenEndsOk) {
  auto script = owner_roots_->script;
  // The items are queued before any stream exists, so no wake is stored and the sender can drain
  // them without going pending.
  for (int i = 1; i <= 1000; ++i) script->push(owner_roots_server::Poll::item(command(i)));
  script->closed = true;
  qel_error::Status result;
  auto got = watch(*client_, &result);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i].revision(), static_cast<std::uint64_t>(i + 1));
}

TEST_F(MetaRpcServer, WatchWithoutItemsEndsOk) {
  owner_roots_->script->closed = true;
  qel_error::Status result;
  EXPECT_TRUE(watch(*client_, &result).empty());
  EXPECT_TRUE(result);
}

TEST_F(MetaRpcServer, WatchStatusItemEndsTheCallAfterTheItemsBeforeIt) {
  auto script = owner_roots_->script;
  for (int i = 1; i <= 3; ++i) script->push(owner_roots_server::Poll::item(command(i)));
  script->push(owner_roots_server::Poll::failed(error_status(qel_error::Error::coded(
      qel_error::code::META_STORE_BUSY,
      "watch response expired or failed; poll again from last complete revision"))));
  script->push(owner_roots_server::Poll::item(command(4)));  // never polled
  qel_error::Status result;
  auto got = watch(*client_, &result);
  EXPECT_EQ(got.size(), 3u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), qel_error::code::META_STORE_BUSY);
  std::lock_guard lock(script->mu);
  // The command queued behind the failure is still there, which shows that the stream was not
  // polled again once it had reported a status.
  EXPECT_EQ(script->items.size(), 1u);
}

TEST_F(MetaRpcServer, WatchOperationStatusIsTheCallStatus) {
  {
    std::lock_guard lock(rec_->mu);
    // Code 7 is PERMISSION_DENIED in gRPC. The operation fails before handing over a stream, and
    // the client maps the code to its error kind.
    rec_->fail = RpcStatus{7, "authenticated node a does not match node_id b", {}, {}};
  }
  qel_error::Status result;
  EXPECT_TRUE(watch(*client_, &result).empty());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "authenticated node a does not match node_id b");
  EXPECT_EQ(result.error().kind(), qel_error::ErrorKind::PermissionDenied);
}

TEST_F(MetaRpcServer, WatchSendsALoneItemAtOnceAndDropsTheStreamWhenTheReaderLeaves) {
  auto script = owner_roots_->script;
  script->push(owner_roots_server::Poll::item(command(1)));
  // The stream stays pending after the first item: the reader still gets it,
  // then stops reading, which cancels the call.
  qel_error::Status result;
  auto got = watch(*client_, &result, 1);
  ASSERT_EQ(got.size(), 1u);
  // Stopping from the callback counts as a normal end for the client, even though the call is
  // cancelled on the wire.
  EXPECT_TRUE(result);
  bool dropped = false;
  // The server notices the cancellation on its own threads, so the flag is polled for up to 200 *
  // 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !dropped; ++i) {
    {
      std::lock_guard lock(script->mu);
      dropped = script->dropped;
    }
    if (!dropped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dropped);
}

TEST_F(MetaRpcServer, WatchItemsProducedLaterWakeTheSender) {
  auto script = owner_roots_->script;
  std::thread producer([script] {
    for (int i = 1; i <= 5; ++i) {
      // The pauses give the sender time to drain the queue and go pending, so that later items
      // depend on the stored wake being called.
      std::this_thread::sleep_for(20ms);
      script->push(owner_roots_server::Poll::item(command(i)));
    }
    std::this_thread::sleep_for(20ms);
    std::function<void()> w;
    {
      std::lock_guard lock(script->mu);
      script->closed = true;
      // Closing does not go through push, so the producer has to take and call the wake itself;
      // otherwise a pending stream would not learn that it has ended.
      w = std::exchange(script->wake, nullptr);
    }
    if (w) w();
  });
  qel_error::Status result;
  auto got = watch(*client_, &result);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // terminates the program.
  producer.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(got.size(), 5u);
}

}  // namespace
