// The router over real gRPC with mutual TLS on loopback: routing by exact
// path, the request limit, the three call shapes and what a handler sees of
// the call.
#include "src/node/rpc/data/router.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/testing/tls_loopback.h"

namespace qel::node::rpc::data {
namespace {

using namespace std::chrono_literals;

// The local keeps the joined slice, and so its owner, alive until the bytes are copied; the
// returned string no longer depends on the message.
std::string text_of(const Message& m) {
  auto s = m.contiguous();
  return std::string(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
}

Message message(std::string text) { return Message{{Slice::of(std::move(text))}}; }

// What the caller saw of one call. When the call is cancelled midway, `messages` holds just the
// replies read before that; `trailing` is a multimap because a metadata name may repeat.
struct Reply {
  grpc::Status status;
  std::vector<std::string> messages;
  std::multimap<std::string, std::string> trailing;
};

// The threads the handlers hand their blocking work to; joined at the end.
class Workers {
 public:
  // Covers a fixture that never reached TearDown: destroying a joinable std::thread terminates the
  // process. After an earlier join the list is empty and this does nothing.
  ~Workers() { join(); }
  // Handlers run with the call's recursive lock held. A wait in push or next would release just
  // one level of it, so the reaction it waits for could never take the lock; blocking loops
  // therefore need a thread of their own.
  void run(std::function<void()> body) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(body));
  }
  // Takes the threads out under the lock and joins them without it, so a handler calling run
  // meanwhile is not held up. A thread added after the swap is left for the next join.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Method> methods;
    // Completes inside the handler, handing the request's own slices back as the reply.
    methods.push_back({"/t.S/Echo", UnaryHandler([this](CallInfo, Message req, ReplyDone done) {
                         ++handled_;
                         done(std::move(req));
                       })});
    // Answers the byte count in decimal, so a request at the size limit gets a reply of a few
    // bytes.
    methods.push_back({"/t.S/Size", UnaryHandler([this](CallInfo, Message req, ReplyDone done) {
                         ++handled_;
                         done(message(std::to_string(req.size())));
                       })});
    // Further messages must be "ok".
    methods.back().check_further = [](const Message& m) -> std::optional<RpcStatus> {
      // Sees the second message onwards, never the request itself. With "abc", "ok", "bad" it
      // passes "ok" and refuses "bad", which ends the call while the request is still being read.
      if (text_of(m) == "ok") return std::nullopt;
      return RpcStatus{13, "further message refused", {}, {}};
    };
    methods.push_back(
        {"/t.S/Who", UnaryHandler([](CallInfo info, Message, ReplyDone done) {
           const auto& c = info.extensions->connection;
           // A missing header reads "-" and a missing certificate reads as nothing, so the reply
           // keeps its "header|leaf" form either way.
           std::string leaf =
               c && !c->certificate_chain->empty() ? c->certificate_chain->front() : std::string();
           done(message(std::string(info.header("x-test").value_or("-")) + "|" + leaf));
         })});
    methods.push_back(
        {"/t.S/Fail", UnaryHandler([](CallInfo, Message, ReplyDone done) {
           // Sets every part of a status. "x-extra" is not a reserved name, so it goes out as
           // trailing metadata.
           done(std::unexpected(RpcStatus{9, "refused here", "detail-bytes", {{"x-extra", "1"}}}));
         })});
    // Streams as many frames as the request says, then ends with the status
    // the request names ("3" or "3 fail").
    methods.push_back({"/t.S/Frames", ServerStreamHandler([this](CallInfo, Message req,
                                                                 std::shared_ptr<StreamSink> sink) {
                         workers_.run([req = text_of(req), sink] {
                           // stoi stops at the first character that is no digit, so "3 fail" gives
                           // 3 and the word is looked for separately below.
                           const int n = std::stoi(req);
                           for (int i = 0; i < n; ++i) {
                             // A false push means the call is already over, so no status is owed;
                             // returning drops the sink.
                             if (!sink->push(message("frame-" + std::to_string(i)))) return;
                           }
                           if (req.find("fail") != std::string::npos) {
                             sink->finish(RpcStatus{10, "stopped after frames", "d", {}});
                           } else {
                             sink->finish(std::nullopt);
                           }
                         });
                       })});
    // Pushes until the call ends; reports how the producer stopped.
    methods.push_back(
        {"/t.S/Endless",
         ServerStreamHandler([this](CallInfo, Message, std::shared_ptr<StreamSink> sink) {
           workers_.run([this, sink] {
             int pushed = 0;
             while (sink->push(message(std::string(1024, 'x')))) ++pushed;
             // A promise takes one value and a second set_value throws, so a test may call this
             // method once.
             producer_stopped_.set_value(pushed);
           });
         }),
         2});
    // Counts the request stream: "<messages>:<bytes>", or answers the
    // stream's status item.
    methods.push_back(
        {"/t.S/Count", ClientStreamHandler([this](CallInfo, std::shared_ptr<StreamSource> source,
                                                  ReplyDone done) {
           ++handled_;
           // run takes a std::function, which must be copyable, while the completion can only be
           // moved; the shared pointer makes the lambda copyable.
           workers_.run([source, done = std::make_shared<ReplyDone>(std::move(done))] {
             std::size_t n = 0, bytes = 0;
             for (;;) {
               // An item has three forms: an error (the stream broke), an empty optional (the
               // caller ended it) or a message. The error is tested first because the optional
               // exists only without one.
               auto item = source->next();
               if (!item) return (*done)(std::unexpected(item.error()));
               if (!*item) break;
               ++n;
               bytes += (*item)->size();
             }
             (*done)(message(std::to_string(n) + ":" + std::to_string(bytes)));
           });
         })});
    // No connection table: gRPC terminates TLS itself here.
    router_ = std::make_unique<Router>(std::move(methods), nullptr);
    ASSERT_TRUE(loopback_.start([this](grpc::ServerBuilder& b) { router_->register_with(b); }));
  }

  void TearDown() override {
    // The server stops before the join: a producer may still be blocked in push or next until its
    // call ends, and a running server could still start handlers that add threads.
    loopback_.stop();
    workers_.join();
  }

  // One call on a generic stream: `messages` sent (possibly none), the
  // replies read to the end.
  Reply call(const std::string& path, const std::vector<std::string>& messages,
             std::size_t read_then_cancel = 0, bool gzip = false) {
    grpc::GenericStub stub(loopback_.channel());
    grpc::ClientContext ctx;
    if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    // Bounds a call that hangs, so the test fails instead of blocking forever.
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    ctx.AddMetadata("x-test", "seen");
    grpc::CompletionQueue cq;
    auto stream = stub.PrepareCall(&ctx, path, &cq);
    void* tag;
    bool ok;
    // One operation is outstanding at a time, so the next event is always its own and the tags
    // need no check. False means the operation failed or, for a read, that no message is left.
    auto wait = [&] { return cq.Next(&tag, &ok) && ok; };
    stream->StartCall(reinterpret_cast<void*>(1));
    wait();
    for (const auto& m : messages) {
      grpc::Slice slice(m);
      grpc::ByteBuffer b(&slice, 1);
      stream->Write(b, reinterpret_cast<void*>(2));
      // A write fails once the call has ended, for example after a refusal. The reads and Finish
      // below still run, since they bring the status.
      if (!wait()) break;
    }
    // Ends the request stream. A unary or server-streaming handler starts only when the server's
    // read reports this end, even if its message came long before.
    stream->WritesDone(reinterpret_cast<void*>(3));
    wait();
    Reply r;
    while (true) {
      // Checked before each read, so exactly that many replies are taken; 0 means never cancel.
      if (read_then_cancel != 0 && r.messages.size() == read_then_cancel) {
        ctx.TryCancel();
        break;
      }
      grpc::ByteBuffer in;
      stream->Read(&in, reinterpret_cast<void*>(4));
      if (!wait()) break;
      std::vector<grpc::Slice> slices;
      std::string s;
      if (in.Dump(&slices).ok()) {
        for (auto& sl : slices) s.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
      }
      r.messages.push_back(s);
    }
    stream->Finish(&r.status, reinterpret_cast<void*>(5));
    // Trailing metadata may be read only once Finish has completed.
    cq.Next(&tag, &ok);
    for (auto& [k, v] : ctx.GetServerTrailingMetadata()) {
      r.trailing.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // gRPC requires a completion queue to be shut down and drained before it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return r;
  }

  qel_testing::TlsLoopback loopback_;
  std::unique_ptr<Router> router_;
  std::atomic<int> handled_{0};
  std::promise<int> producer_stopped_;
  // Declared last, hence destroyed first: the threads are joined while the promise and the router
  // they may use still exist.
  Workers workers_;
};

TEST_F(RouterTest, PathsThatNameNoMethodGetStatus12AloneAndRunNothing) {
  for (const char* path : {"/t.S/Ech", "/t.S/echo", "/t.S/Echo/", "/t.X/Echo", "/t.S/EchoX"}) {
    SCOPED_TRACE(path);
    auto r = call(path, {"request"});
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(r.status.error_message(), "");
    EXPECT_TRUE(r.messages.empty());
  }
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(RouterTest, UnaryServesTheFirstMessageByPathWithoutItsQuery) {
  for (const char* path : {"/t.S/Echo", "/t.S/Echo?x=1"}) {
    SCOPED_TRACE(path);
    // Echo has no check for further messages, so "second" is read and dropped. The query goes in
    // the router's lookup.
    auto r = call(path, {"first", "second"});
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.messages, std::vector<std::string>{"first"});
  }
  // Further messages are checked where the method says so, before its
  // handler runs.
  EXPECT_TRUE(call("/t.S/Size", {"abc", "ok", "ok"}).status.ok());
  // The accepted call above ran the handler once; the count restarts so that 0 proves the refused
  // one did not.
  handled_ = 0;
  auto refused = call("/t.S/Size", {"abc", "ok", "bad"});
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.status.error_message(), "further message refused");
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(RouterTest, CompressedRequestsNeverReachAHandler) {
  for (const char* path : {"/t.S/Size", "/t.S/Echo"}) {
    SCOPED_TRACE(path);
    // Both paths are in the table, so this status does not come from a failed lookup: gRPC refuses
    // gzip because register_with disables it. A thousand equal letters shrink well, so the message
    // really travels compressed.
    auto r = call(path, {std::string(1000, 'z')}, 0, true);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << r.status.error_message();
    EXPECT_TRUE(r.messages.empty());
  }
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(RouterTest, HandlerSeesHeadersAndThePeersVerifiedCertificate) {
  // One empty message still counts as a request, unlike sending none, so the handler runs.
  auto r = call("/t.S/Who", {""});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], "seen|" + loopback_.node_der());
}

// After a request refused for its size gRPC's client can take until its own
// idle timers (about 10 s) to tear its connection down when the channel is
// destroyed: such channels are kept for the life of the process.
void keep_channel(std::shared_ptr<grpc::Channel> channel) {
  // Never deleted on purpose: a plain static vector would destroy its channels at exit and meet
  // the same delay there.
  static auto* kept = new std::vector<std::shared_ptr<grpc::Channel>>();
  kept->push_back(std::move(channel));
}

TEST_F(RouterTest, RequestMessagesAreHeldToTheLimitAndOneMustArrive) {
  keep_channel(loopback_.channel());
  struct Case {
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string text;
  };
  // The limit itself is accepted and one byte more is not. 4194305 bytes are still under the 8 MiB
  // gRPC lets through, so the refusal carries the router's own text.
  const std::vector<Case> cases = {
      {{std::string(kRequestLimit, 'a')}, grpc::StatusCode::OK, ""},
      {{std::string(kRequestLimit + 1, 'a')},
       grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
       "bytes"},
      {{}, grpc::StatusCode::INTERNAL, "Missing request message."},
  };
  for (const auto& c : cases) {
    handled_ = 0;
    auto r = call("/t.S/Size", c.messages);
    EXPECT_EQ(r.status.error_code(), c.code);
    EXPECT_EQ(r.status.error_message(), c.text);
    EXPECT_EQ(handled_.load(), c.code == grpc::StatusCode::OK ? 1 : 0);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(r.messages.at(0), std::to_string(kRequestLimit));
    }
  }
}

TEST_F(RouterTest, HandlerStatusReachesTheCallerUnchanged) {
  auto r = call("/t.S/Fail", {"x"});
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(r.status.error_message(), "refused here");
  EXPECT_EQ(r.status.error_details(), "detail-bytes");
  EXPECT_TRUE(r.messages.empty());
  auto extra = r.trailing.find("x-extra");
  ASSERT_NE(extra, r.trailing.end());
  EXPECT_EQ(extra->second, "1");
}

TEST_F(RouterTest, ServerStreamDeliversItsFramesThenItsEnd) {
  auto ok = call("/t.S/Frames", {"3"});
  EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_EQ(ok.messages, (std::vector<std::string>{"frame-0", "frame-1", "frame-2"}));

  // The failing end waits until the queued frames are written, so all three arrive ahead of the
  // status.
  auto failed = call("/t.S/Frames", {"3 fail"});
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(failed.status.error_message(), "stopped after frames");
  EXPECT_EQ(failed.messages, (std::vector<std::string>{"frame-0", "frame-1", "frame-2"}));

  auto many = call("/t.S/Frames", {"200"});
  EXPECT_TRUE(many.status.ok());
  EXPECT_EQ(many.messages.size(), 200u);
}

TEST_F(RouterTest, ServerStreamProducerStopsWhenTheCallerGoes) {
  auto future = producer_stopped_.get_future();
  auto r = call("/t.S/Endless", {"go"}, 3);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::CANCELLED);
  // The producer blocked in push on the full queue wakes up with false.
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  // Three frames were received, so at least three pushes succeeded; how many more depends on
  // buffering, so there is no upper bound.
  EXPECT_GE(future.get(), 3);
}

TEST_F(RouterTest, ClientStreamReadsToTheEndOrPassesTheBrokenItem) {
  keep_channel(loopback_.channel());
  struct Case {
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string reply_or_text;
  };
  // An empty stream is valid here, unlike in the unary case, and counts "0:0". The second case
  // adds up 2 + 3 + 100000 bytes. In the third "ab" is counted first, then the oversized message
  // comes out of next as an error, which replaces the count.
  const std::vector<Case> cases = {
      {{}, grpc::StatusCode::OK, "0:0"},
      {{"ab", "cde", std::string(100000, 'z')}, grpc::StatusCode::OK, "3:100005"},
      {{"ab", std::string(kRequestLimit + 1, 'a')},
       grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
       "bytes"},
  };
  for (const auto& c : cases) {
    auto r = call("/t.S/Count", c.messages);
    EXPECT_EQ(r.status.error_code(), c.code) << r.status.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(r.messages, std::vector<std::string>{c.reply_or_text});
    } else {
      EXPECT_EQ(r.status.error_message(), c.reply_or_text);
    }
  }
}

}  // namespace
}  // namespace qel::node::rpc::data
