#include "lib/rest/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/log_capture.h"

namespace qel::rest {
namespace {

using qel::error::RestResponse;
using SteadyClock = std::chrono::steady_clock;

// A raw client socket, for what an HTTP client library would not send.
class Raw {
 public:
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything until the server closes, or until `limit` passes.
  std::string read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto end = SteadyClock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
      if (left <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until `count` answers (each with a Content-Length) have come.
  std::string read_answers(std::size_t count) {
    std::string out;
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    while (answers_in(out) < count && SteadyClock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  static std::size_t answers_in(const std::string& s) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while ((pos = s.find("HTTP/1.1 ", pos)) != std::string::npos) {
      const auto head_end = s.find("\r\n\r\n", pos);
      if (head_end == std::string::npos) break;
      const auto cl = s.find("Content-Length: ", pos);
      const std::size_t len = std::stoul(s.substr(cl + 16));
      if (s.size() < head_end + 4 + len) break;
      ++n;
      pos = head_end + 4 + len;
    }
    return n;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

struct Served {
  explicit Served(HttpLimits limits = {}) : server(limits) {
    server.get("/v1/ping", [](const RestRequest&) {
      return RestResponse{200, "application/json", R"({"message":"pong"})"};
    });
    server.get(R"(/v1/roots/([^/]*))", [](const RestRequest& r) {
      return RestResponse{200, "text/plain", r.matches.at(0)};
    });
    server.post("/v1/echo", [](const RestRequest& r) {
      return RestResponse{200, "text/plain", r.body + "|" + r.peer.substr(0, 10)};
    });
    server.get("/v1/big", [](const RestRequest&) {
      return RestResponse{200, "text/plain", std::string(16 << 20, 'x')};
    });
    EXPECT_TRUE(server.bind("127.0.0.1", 0));
    EXPECT_TRUE(server.start("qel-test-rest"));
  }
  HttpServer server;
};

TEST(HttpServer, RoutesAnswerAndTheRouterRefusesUnknownPathsAndWrongMethods) {
  Served s;
  httplib::Client c("127.0.0.1", s.server.port());
  auto ping = c.Get("/v1/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");
  auto root = c.Get("/v1/roots/a%20b?x=1");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, "a b");
  auto echo = c.Post("/v1/echo", "hello", "text/plain");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "hello|127.0.0.1:");
  auto missing = c.Get("/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Every other method on a routed path is 405 with the methods it has.
  struct Case {
    std::string method;
    std::string path;
    std::string allow;
  };
  for (const Case& k : {Case{"POST", "/v1/ping", "GET"}, Case{"PUT", "/v1/ping", "GET"},
                        Case{"DELETE", "/v1/roots/r", "GET"}, Case{"HEAD", "/v1/ping", "GET"},
                        Case{"PATCH", "/v1/ping", "GET"}, Case{"OPTIONS", "/v1/ping", "GET"},
                        Case{"BREW", "/v1/ping", "GET"}, Case{"GET", "/v1/echo", "POST"}}) {
    Raw r(s.server.port());
    ASSERT_TRUE(
        r.send(k.method + " " + k.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = r.read_to_close();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 405 Method Not Allowed") << k.method << " " << k.path;
    EXPECT_NE(answer.find("\r\nAllow: " + k.allow + "\r\n"), std::string::npos) << answer;
  }
  // An unknown path stays 404 whatever the method.
  Raw r(s.server.port());
  ASSERT_TRUE(r.send("PUT /v1/nothing HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(status_line(r.read_to_close()), "HTTP/1.1 404 Not Found");
}

TEST(HttpServer, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  Served s;
  Raw r(s.server.port());
  ASSERT_TRUE(
      r.send("GET /v1/roots/one HTTP/1.1\r\n\r\nPOST /v1/echo HTTP/1.1\r\nContent-Length: 3\r\n\r\n"
             "abcGET /v1/roots/two HTTP/1.1\r\n\r\n"));
  const std::string answers = r.read_answers(3);
  const auto one = answers.find("\r\n\r\none");
  const auto abc = answers.find("\r\n\r\nabc|");
  const auto two = answers.find("\r\n\r\ntwo");
  ASSERT_NE(one, std::string::npos) << answers;
  ASSERT_NE(abc, std::string::npos) << answers;
  ASSERT_NE(two, std::string::npos) << answers;
  EXPECT_LT(one, abc);
  EXPECT_LT(abc, two);
  // The connection stays open for more.
  ASSERT_TRUE(r.send("GET /v1/ping HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(status_line(r.read_to_close()), "HTTP/1.1 200 OK");
}

TEST(HttpServer, RequestsThatCannotBeServedAreRefusedAndClosed) {
  HttpLimits limits;
  limits.max_head_bytes = 1024;
  limits.max_body_bytes = 100;
  limits.max_target_bytes = 200;
  Served s(limits);
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"garbage\r\n\r\n", "400 Bad Request"},
      {"GET  /v1/ping HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"GET v1/ping HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"GET /v1/roots/%zz HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"GET /v1/roots/%2 HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"GET /v1/ping HTTP/2.0\r\n\r\n", "505 HTTP Version Not Supported"},
      {"GET /v1/ping HTTP/1.1\r\nno colon\r\n\r\n", "400 Bad Request"},
      {"POST /v1/echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
      {"POST /v1/echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400 Bad Request"},
      {"POST /v1/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "501 Not Implemented"},
      {"POST /v1/echo HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "413 Content Too Large"},
      {"GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", "414 URI Too Long"},
      {"GET /v1/ping HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"GET /v1/ping HTTP/1.1\r\nX: " + std::string(2000, 'a'),
       "431 Request Header Fields Too Large"},
  };
  for (const Case& k : cases) {
    Raw r(s.server.port());
    ASSERT_TRUE(r.send(k.request));
    const std::string answer = r.read_to_close();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 " + k.status) << k.request.substr(0, 60);
    EXPECT_TRUE(r.closed()) << k.request.substr(0, 60);
  }
}

// Clients that send slowly or not at all hold no worker: with 64 of them
// attached, more than the workers, a ping is answered as fast as alone.
TEST(HttpServer, SixtyFourSlowClientsDoNotDelayAPing) {
  Served s;
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 64; ++i) {
    auto r = std::make_unique<Raw>(s.server.port());
    ASSERT_TRUE(r->connected());
    switch (i % 4) {
      case 0:  // a header line now and then, never the end of the head
        ASSERT_TRUE(r->send("GET /v1/ping HTTP/1.1\r\nX-Slow: 1\r\n"));
        break;
      case 1:  // half a request line
        ASSERT_TRUE(r->send("GET /v1/pi"));
        break;
      case 2:  // a head announcing a body that does not come
        ASSERT_TRUE(r->send("POST /v1/echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"));
        break;
      default:  // nothing at all
        break;
    }
    slow.push_back(std::move(r));
  }
  // One more line for the trickling ones, so that they are busy while the
  // pings run.
  for (int i = 0; i < 64; i += 4) ASSERT_TRUE(slow[i]->send("X-Slow: 2\r\n"));

  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    httplib::Client c("127.0.0.1", s.server.port());
    c.set_read_timeout(5, 0);
    const auto t0 = SteadyClock::now();
    auto ping = c.Get("/v1/ping");
    const auto t1 = SteadyClock::now();
    ASSERT_TRUE(ping) << "ping " << i << " unanswered";
    EXPECT_EQ(ping->status, 200);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Every ping within 100 ms: judged on the median, so that a loaded test
  // machine that stalls one of them does not fail the test; the slowest
  // still has to come well before the slow clients' deadline.
  EXPECT_LT(ms[ms.size() / 2], 100.0);
  EXPECT_LT(ms.back(), 2000.0);
  // The slow clients are still attached: none was answered or closed.
  for (auto& r : slow) {
    pollfd p{r->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
}

TEST(HttpServer, TheWholeRequestHasOneDeadlineAndASlowReaderIsCutOff) {
  HttpLimits limits;
  limits.request_deadline = std::chrono::milliseconds(300);
  limits.write_deadline = std::chrono::milliseconds(300);
  Served s(limits);

  // Trickling bytes do not extend the deadline: 408 and closed.
  {
    Raw r(s.server.port());
    ASSERT_TRUE(r.send("GET /v1/ping HTTP/1.1\r\n"));
    const auto t0 = SteadyClock::now();
    std::string answer;
    while (!r.closed() && SteadyClock::now() - t0 < std::chrono::seconds(10)) {
      r.send("X: 1\r\n");
      answer += r.read_to_close(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(r.closed());
    EXPECT_EQ(status_line(answer), "HTTP/1.1 408 Request Timeout");
    EXPECT_GE(SteadyClock::now() - t0, std::chrono::milliseconds(250));
  }
  // A body that stops half-way: 408.
  {
    Raw r(s.server.port());
    ASSERT_TRUE(r.send("POST /v1/echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_EQ(status_line(r.read_to_close()), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(r.closed());
  }
  // A connection that never sends is closed without an answer, and so is a
  // kept-alive one after its answer.
  {
    Raw idle(s.server.port());
    EXPECT_EQ(idle.read_to_close(), "");
    EXPECT_TRUE(idle.closed());
    Raw kept(s.server.port());
    ASSERT_TRUE(kept.send("GET /v1/ping HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(status_line(kept.read_to_close()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(kept.closed());
  }
  // A client that asks for a large answer and does not read it is reset
  // after the write deadline.
  {
    Raw r(s.server.port());
    const int small = 4096;
    ::setsockopt(r.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(r.send("GET /v1/big HTTP/1.1\r\n\r\n"));
    pollfd p{r.fd(), POLLRDHUP, 0};
    const auto t0 = SteadyClock::now();
    while (SteadyClock::now() - t0 < std::chrono::seconds(20)) {
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) break;
    }
    EXPECT_NE(p.revents & (POLLERR | POLLHUP | POLLRDHUP), 0);
    std::string got = r.read_to_close(std::chrono::seconds(5));
    EXPECT_LT(got.size(), std::size_t{16} << 20);
  }
  // And the server serves on.
  httplib::Client c("127.0.0.1", s.server.port());
  auto ping = c.Get("/v1/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

TEST(HttpServer, StopLetsARequestInProgressFinish) {
  HttpServer server;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.get("/slow", [&](const RestRequest&) {
    entered.set_value();
    released.wait();
    return RestResponse{200, "text/plain", "done"};
  });
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  ASSERT_TRUE(server.start("qel-test-rest"));
  Raw busy(server.port());
  Raw idle(server.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\n\r\n"));
  entered.get_future().wait();
  std::thread stopper([&] { server.stop(); });
  // The idle connection is closed at once; the busy one gets its answer.
  EXPECT_EQ(idle.read_to_close(), "");
  EXPECT_TRUE(idle.closed());
  release.set_value();
  const std::string answer = busy.read_to_close();
  stopper.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\n\r\ndone"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

// The epoll instances this process holds.
std::vector<int> eventpoll_fds() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string() == "anon_inode:[eventpoll]") {
      out.push_back(std::stoi(e.path().filename().string()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An event wait that fails for good is logged, and every client is let go
// at once instead of waiting on a listener nobody serves any more.
TEST(HttpServer, AFailedEventWaitIsLoggedAndLetsEveryClientGo) {
  qel_testing::clear_log_events();
  const std::vector<int> before = eventpoll_fds();
  Served s;
  std::vector<int> ours;
  const std::vector<int> after = eventpoll_fds();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(ours));
  ASSERT_EQ(ours.size(), 1u) << "the listener's own epoll instance";
  Raw kept(s.server.port());
  ASSERT_TRUE(kept.send("GET /v1/ping HTTP/1.1\r\n\r\n"));
  ASSERT_NE(kept.read_answers(1).find("pong"), std::string::npos);

  // The event thread's descriptor stops being an epoll instance.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(::dup2(null, ours.front()), ours.front());
  ::close(null);

  EXPECT_EQ(kept.read_to_close(), "");
  EXPECT_TRUE(kept.closed()) << "a kept-alive client still waits on the dead listener";
  Raw late(s.server.port());
  EXPECT_FALSE(late.connected()) << "the listener still takes connections";
  const auto logged = qel_testing::log_events_named("qel.rest.event_wait_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged.front().level, "ERRO");
  EXPECT_TRUE(logged.front().field("error").has_value());
}

}  // namespace
}  // namespace qel::rest
