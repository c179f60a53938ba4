/*
 * Serves HTTP/1.x with one event thread and a pool of workers. The event thread owns the
 * connections: it accepts, reads, parses a head and, once the body is complete, queues a job and
 * stops watching that socket. A worker matches the path against the routes, runs the handler, adds
 * the serialised answer to a shared list and wakes the event thread, which writes it. A connection
 * thus has at most one request in progress, and later bytes wait in its buffer. Routes and
 * listener must be set up before start(), since the threads read the routes without a lock.
 */
#include "lib/rest/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"

namespace qel::rest {

namespace {

using Clock = std::chrono::steady_clock;
using qel::error::RestResponse;

// A slice bounds each wait of the event thread, so that deadlines are met
// also when the clock is not the system's; events wake it at once.
constexpr std::chrono::milliseconds kSlice{100};
// After the process ran out of descriptors, accepting waits this long
// instead of spinning on the listener.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Keys of the event sources; connections are keyed by their own number, so
// that an event of a closed connection never reaches a new one that was
// given the same descriptor.
constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;
constexpr std::uint64_t kFirstConnId = 2;

// The pattern has to match the whole decoded path, not a part of it.
struct Route {
  std::string method;
  std::regex pattern;
  RestHandler handler;
};

// A request read in full, on its way to a worker.
struct Parsed {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string body;
  bool close = false;  // the client asked to close after the answer
};

// Carries the connection's number rather than a pointer, because the worker must not touch a Conn,
// which belongs to the event thread.
struct Job {
  std::uint64_t conn = 0;
  Parsed request;
  std::string peer;
};

struct Done {
  std::uint64_t conn = 0;
  std::string bytes;  // the serialised answer
  bool close = false;
};

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // Clients act on the number and not on the phrase, so statuses without an entry can share a
    // filler word.
    default:
      return "Status";
  }
}

// Content-Length is written even for an empty body, so that the client knows where the answer ends
// on a connection that stays open. A body without a content type is labelled as JSON; with
// neither, the header is left out.
std::string serialise(const RestResponse& r, bool close, const std::string& allow = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  if (!r.body.empty() || !r.content_type.empty()) {
    out += "Content-Type: ";
    out += r.content_type.empty() ? "application/json" : r.content_type;
    out += "\r\n";
  }
  if (!allow.empty()) out += "Allow: " + allow + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// An answer without a body that ends the connection: bare(408) gives "HTTP/1.1 408 Request
// Timeout", "Content-Length: 0", "Connection: close" and the empty line.
std::string bare(int status) { return serialise(RestResponse{status, {}, {}}, true); }

// Folds ASCII letters only, so that comparing header names does not depend on the process locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Close" and the token "close", the first round compares "keep-alive", the
  // second the trimmed "Close", which matches.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; nothing when an escape is malformed.
std::optional<std::string> decode_path(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // Both digits must lie inside the path: in "%41" the last index is 2 and passes, while "%4" is
    // refused before p[i + 2] is read.
    if (i + 2 >= p.size()) return std::nullopt;
    const int hi = hex_digit(p[i + 1]);
    const int lo = hex_digit(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The characters HTTP allows in a method or a header name. Space is not among them, so "Host : x"
// and continuation lines that begin with a blank are refused.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The head of a request, checked; `error` is the status that answers a head
// that cannot be served (the connection then closes).
struct Head {
  Parsed request;
  std::uint64_t content_length = 0;
  bool expect_continue = false;
  int error = 0;
};

// Takes the head without its closing empty line and stops at the first fault, whose status lands
// in `error`. The views point into the caller's buffer; what outlives the call is copied into
// `request`.
Head parse_head(std::string_view head, const HttpLimits& limits) {
  Head h;
  auto fail = [&h](int status) {
    h.error = status;
    return h;
  };
  auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted. "GET /a%20b?x=1 HTTP/1.1" has them at 3 and 14, which gives a
  // target of 10 characters and the path "/a b".
  if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != line.npos) {
    return fail(400);
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (char c : method) {
    if (!is_token_char(c)) return fail(400);
  }
  // The shape is checked before the number, so a garbled version gets 400, while a well-formed one
  // with a major other than 1 gets 505.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return fail(400);
  }
  if (version[5] != '1') return fail(505);
  const bool http10 = version[7] == '0';
  if (target.size() > limits.max_target_bytes) return fail(414);
  if (target.empty() || target.front() != '/') return fail(400);
  // The query is cut off before decoding, so that an escaped question mark stays in the path:
  // "/a%3Fb?c" becomes "/a?b".
  auto path = decode_path(target.substr(0, target.find('?')));
  if (!path) return fail(400);
  h.request.method = std::string(method);
  h.request.path = std::move(*path);
  bool keep_alive = false;
  bool close = false;
  bool have_length = false;
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view field = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (field.empty()) continue;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(400);
    const std::string_view name = field.substr(0, colon);
    for (char c : name) {
      if (!is_token_char(c)) return fail(400);
    }
    const std::string_view value = trim(field.substr(colon + 1));
    if (iequals(name, "content-length")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value: "5x", "+5", a list such as "5, 5" and anything
      // beyond 64 bits all end in 400.
      if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
        return fail(400);
      }
      // Repeating the same length is harmless; two different ones would leave the end of the body
      // undecided, and with it the start of the next request.
      if (have_length && n != h.content_length) return fail(400);
      have_length = true;
      h.content_length = n;
    } else if (iequals(name, "transfer-encoding")) {
      // Only sized bodies are taken; the framing of anything else is not
      // known, so the connection cannot be kept.
      return fail(501);
    } else if (iequals(name, "connection")) {
      close = close || has_token(value, "close");
      keep_alive = keep_alive || has_token(value, "keep-alive");
    } else if (iequals(name, "expect")) {
      if (!iequals(value, "100-continue")) return fail(417);
      h.expect_continue = true;
    }
  }
  // Judged from the declared length, so an oversized body is refused without waiting for it.
  if (h.content_length > limits.max_body_bytes) return fail(413);
  // HTTP/1.0 closes unless the client asked for keep-alive; later 1.x versions stay open unless it
  // asked for close. When both tokens are present, close wins.
  h.request.close = close || (http10 && !keep_alive);
  return h;
}

// The worker pool: complete requests in, serialised answers out.
class Pool {
 public:
  explicit Pool(std::size_t capacity) : capacity_(capacity) {}

  // Never waits for room, because the caller is the event thread and waiting would stall every
  // connection. The job is consumed even when it is refused.
  bool push(Job job) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  // Blocks for the next job; nothing once closed and drained.
  std::optional<Job> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Woken with an empty queue means closed. Jobs queued before close() are still handed out
    // first.
    if (queue_.empty()) return std::nullopt;
    Job j = std::move(queue_.front());
    queue_.pop_front();
    return j;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool closed_ = false;
};

// Moves from Reading to Working to Writing and back to Reading. A refusal made by the event thread
// skips Working.
struct Conn {
  enum class State { Reading, Working, Writing };
  int fd = -1;
  std::string peer;     // address:port
  std::string address;  // for the count per peer
  State state = State::Reading;
  // Holds the head and body of the current request and whatever the client has already sent after
  // it.
  std::string in;
  // Set once the head is parsed and kept while the body arrives, so that the head is not parsed
  // again on each read.
  std::optional<Head> head;
  // Offset in `in` where the body starts, counting leading empty lines and the empty line that
  // ends the head.
  std::size_t head_bytes = 0;
  bool sent_continue = false;
  // Tells a slow request from an idle connection: at the deadline the first gets a 408, the second
  // is closed without a word.
  bool got_bytes = false;  // of the current request
  bool peer_closed = false;
  std::string out;
  std::size_t out_done = 0;
  bool close_after = false;
  // Covers a whole request or a whole answer. Single reads and writes do not push it back, so a
  // trickle of bytes cannot hold a connection open.
  Clock::time_point deadline{};
  std::uint32_t events = 0;  // registered with epoll; 0: not registered
};

}  // namespace

struct HttpServer::Impl {
  HttpLimits limits;
  std::shared_ptr<const qel::clock::Clock> clock;
  std::vector<Route> routes;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::thread loop_thread;
  std::vector<std::thread> workers;
  std::unique_ptr<Pool> pool;
  // Set by stop() or by a failed event loop, and read by both the event thread and the workers.
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;  // serialises stop()

  std::mutex done_mu;
  std::vector<Done> done;

  // Owned by the event thread.
  std::unordered_map<std::uint64_t, Conn> conns;
  // Open connections by address. An entry goes away when its count reaches zero, so the map does
  // not grow with every address ever seen.
  std::map<std::string, std::size_t> per_peer;
  std::uint64_t next_conn = kFirstConnId;
  bool accepting = false;
  std::optional<Clock::time_point> accept_paused_until;

  ~Impl() {
    for (int fd : {listen_fd, epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Clock::time_point now() const { return clock->steady_now(); }

  void wake() {
    const std::uint64_t one = 1;
    // The result can be ignored: an eventfd write fails with EAGAIN only when the counter is full,
    // and then the event thread has a wake-up pending anyway.
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // ---- workers

  RestResponse route(const Job& job, std::string& allow) const {
    // Routes are tried in the order they were added and the first match of path and method wins.
    // Methods of routes that match the path alone are collected: with GET and POST there, a DELETE
    // gets 405 and "Allow: GET, POST".
    std::vector<std::string> methods;
    for (const Route& r : routes) {
      std::smatch m;
      if (!std::regex_match(job.request.path, m, r.pattern)) continue;
      if (r.method != job.request.method) {
        if (std::find(methods.begin(), methods.end(), r.method) == methods.end()) {
          methods.push_back(r.method);
        }
        continue;
      }
      RestRequest req;
      // Group 0 is the whole path and is left out; matches[0] is the first capture. A group that
      // took no part in the match becomes an empty string, so positions stay fixed.
      for (std::size_t i = 1; i < m.size(); ++i) req.matches.push_back(m[i].str());
      req.body = job.request.body;
      req.peer = job.peer;
      return r.handler(req);
    }
    if (methods.empty()) return RestResponse{404, {}, {}};
    for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    return RestResponse{405, {}, {}};
  }

  void work() {
    while (auto job = pool->pop()) {
      std::string allow;
      RestResponse r;
      try {
        r = route(*job, allow);
      } catch (const std::exception&) {
        // The exception ends here, as leaving the thread function would terminate the process. Its
        // text is not sent to the client.
        r = RestResponse{500, {}, {}};
      }
      // A stopping server closes each connection after its answer.
      const bool close = job->request.close || stopping.load();
      Done d{job->conn, serialise(r, close, allow), close};
      {
        std::lock_guard lock(done_mu);
        // The answer must be in the list before wake(), or the event thread could look, find
        // nothing and go back to waiting.
        done.push_back(std::move(d));
      }
      wake();
    }
  }

  // ---- the event thread

  void watch(std::uint64_t id, Conn& c, std::uint32_t events) {
    // `c.events` mirrors what epoll holds for this socket. It saves needless calls and decides
    // between adding, changing and removing.
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (events == 0) {
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    } else {
      ::epoll_ctl(epoll_fd, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
    }
    c.events = events;
  }

  void close_conn(std::uint64_t id) {
    // Erasing destroys the Conn, so callers must not use a reference to it afterwards, and loops
    // over `conns` collect the ids first.
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.events != 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    auto p = per_peer.find(c.address);
    if (p != per_peer.end() && --p->second == 0) per_peer.erase(p);
    conns.erase(it);
    // A descriptor came free: accepting may go on.
    if (accept_paused_until) resume_accept();
  }

  void set_accepting(bool on) {
    // Adding a registered listener or removing an absent one would fail, so a repeated call does
    // nothing; neither does a call after the listener is closed.
    if (listen_fd < 0 || accepting == on) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    ::epoll_ctl(epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd, on ? &ev : nullptr);
    accepting = on;
  }

  void resume_accept() {
    accept_paused_until.reset();
    if (!stopping.load()) set_accepting(true);
  }

  // Sends `bytes` once, without waiting, and closes: the answer to a
  // connection that is refused or cut off.
  static void send_and_close(int fd, const std::string& bytes) {
    [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
  }

  void accept_all() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The pending connection would keep the listener readable, so it is taken out of epoll.
        // close_conn() puts it back when a descriptor comes free, expire() when the pause is over.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          set_accepting(false);
          accept_paused_until = now() + kAcceptPause;
        }
        return;
      }
      char host[INET6_ADDRSTRLEN] = {0};
      std::uint16_t port = 0;
      if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
      } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
      }
      std::string address(host);
      if (conns.size() >= limits.max_connections ||
          per_peer[address] >= limits.max_connections_per_peer) {
        // The lookup with [] creates an entry with count zero; without this step each refused
        // address would leave one behind.
        if (per_peer[address] == 0) per_peer.erase(address);
        send_and_close(fd, bare(503));
        continue;
      }
      ++per_peer[address];
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Numbers are counted up and not reused, unlike descriptors.
      const std::uint64_t id = next_conn++;
      Conn& c = conns[id];
      c.fd = fd;
      c.address = address;
      // An IPv6 address is put in brackets to set its colons apart from the port's, as in
      // "[::1]:8080".
      c.peer = addr.ss_family == AF_INET6 ? "[" + address + "]:" + std::to_string(port)
                                          : address + ":" + std::to_string(port);
      c.deadline = now() + limits.request_deadline;
      watch(id, c, EPOLLIN | EPOLLRDHUP);
    }
  }

  // Answers at once from the event thread (a refusal), then closes.
  void answer_and_close(std::uint64_t id, int status) {
    Conn& c = conns.at(id);
    // The rest of the input is dropped, since after a refused head it is not known where another
    // request would begin.
    c.head.reset();
    c.in.clear();
    start_write(id, bare(status), true);
  }

  void start_write(std::uint64_t id, std::string bytes, bool close) {
    Conn& c = conns.at(id);
    c.state = Conn::State::Writing;
    c.out = std::move(bytes);
    c.out_done = 0;
    // Checked again here because a stop may have begun after the worker serialised its answer.
    c.close_after = close || c.peer_closed || stopping.load();
    c.deadline = now() + limits.write_deadline;
    // Tries to send at once; EPOLLOUT is requested only if the socket buffer is full. The
    // connection may be gone when this returns.
    write_some(id);
  }

  void write_some(std::uint64_t id) {
    Conn& c = conns.at(id);
    while (c.out_done < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          watch(id, c, EPOLLOUT);
          return;
        }
        close_conn(id);
        return;
      }
      // A send may take part of the answer: after 4000 of 10000 bytes, the next one starts at
      // offset 4000.
      c.out_done += static_cast<std::size_t>(n);
    }
    if (c.close_after) {
      close_conn(id);
      return;
    }
    // Ready for the next request, which may already be buffered.
    c.out.clear();
    c.out_done = 0;
    c.state = Conn::State::Reading;
    // Bytes already buffered belong to the next request, so its timeout is answered with 408 as
    // well.
    c.got_bytes = !c.in.empty();
    c.sent_continue = false;
    c.deadline = now() + limits.request_deadline;
    watch(id, c, EPOLLIN | EPOLLRDHUP);
    // Buffered bytes raise no further event, so a request sent early has to be picked up here.
    advance(id);
  }

  void read_some(std::uint64_t id) {
    Conn& c = conns.at(id);
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close_conn(id);
        return;
      }
      if (n == 0) {
        // The client may have closed only its sending side, so a complete request is still
        // answered, and the connection closes after that.
        c.peer_closed = true;
        break;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      c.got_bytes = true;
      // Never hold more than one request's worth.
      if (c.in.size() > limits.max_head_bytes + limits.max_body_bytes + 4) break;
    }
    advance(id);
  }

  // Parses what has arrived; hands a complete request to a worker.
  void advance(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.state != Conn::State::Reading) return;
    if (!c.head) {
      const auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Without a limit here, a client that does not end its head could grow the buffer until
        // the deadline.
        if (c.in.size() > limits.max_head_bytes) return answer_and_close(id, 431);
        if (c.peer_closed) return close_conn(id);
        return;
      }
      if (end + 4 > limits.max_head_bytes) return answer_and_close(id, 431);
      // Leading empty lines before a request are tolerated.
      std::size_t start = 0;
      while (c.in.compare(start, 2, "\r\n") == 0 && start < end) start += 2;
      Head h = parse_head(std::string_view(c.in).substr(start, end - start), limits);
      if (h.error != 0) return answer_and_close(id, h.error);
      c.head = std::move(h);
      c.head_bytes = end + 4;
    }
    const std::uint64_t need = c.head->content_length;
    // With head_bytes at 60 and a length of 10, 65 buffered bytes hold 5 of the body, so the
    // request waits. If the client has closed, the rest cannot come.
    if (c.in.size() - c.head_bytes < need) {
      if (c.peer_closed) return close_conn(id);
      if (c.head->expect_continue && !c.sent_continue) {
        // Sent once per request, and only if the body has not already arrived by itself.
        c.sent_continue = true;
        const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        [[maybe_unused]] auto n =
            ::send(c.fd, cont.data(), cont.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      return;
    }
    Job job;
    job.conn = id;
    job.request = std::move(c.head->request);
    job.request.body = c.in.substr(c.head_bytes, need);
    job.request.close = job.request.close || c.peer_closed;
    job.peer = c.peer;
    // What follows the body stays for write_some() to take up after the answer, which keeps
    // answers in the order of their requests.
    c.in.erase(0, c.head_bytes + need);
    c.head.reset();
    c.head_bytes = 0;
    c.state = Conn::State::Working;
    // Removed entirely, as epoll reports errors and hang-ups even for an empty mask and would wake
    // the loop over and over while the worker runs.
    watch(id, c, 0);
    // Read before the move, because push() consumes the job even when the queue is full.
    const bool close = job.request.close;
    if (!pool->push(std::move(job))) start_write(id, serialise({503, {}, {}}, close), close);
  }

  void finish_done() {
    std::vector<Done> ready;
    {
      std::lock_guard lock(done_mu);
      // Swapped out so that the lock is not held during the sends, which would make the workers
      // wait.
      ready.swap(done);
    }
    for (auto& d : ready) {
      if (!conns.contains(d.conn)) continue;
      start_write(d.conn, std::move(d.bytes), d.close);
    }
  }

  // Cuts off connections past their deadline; the time until the next one.
  int expire() {
    const auto t = now();
    if (accept_paused_until && *accept_paused_until <= t) resume_accept();
    std::vector<std::pair<std::uint64_t, bool>> expired;  // id, answer 408
    Clock::time_point next = t + kSlice;
    for (auto& [id, c] : conns) {
      // A handler has no deadline; its connection waits for the answer however long it takes.
      if (c.state == Conn::State::Working) continue;
      if (c.deadline <= t) {
        expired.emplace_back(id, c.state == Conn::State::Reading && c.got_bytes);
      } else {
        next = std::min(next, c.deadline);
      }
    }
    for (auto [id, answer] : expired) {
      // The id is still present: the ids are distinct, and each round closes only its own
      // connection.
      auto it = conns.find(id);
      if (it->second.state == Conn::State::Writing) {
        // A client that does not read its answer: reset, so that the
        // kernel drops the unsent bytes instead of keeping them for it.
        const linger abort{1, 0};
        ::setsockopt(it->second.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      if (answer) {
        // Closed here without the write deadline: the client is slow
        // already, it gets one try.
        const std::string timeout = bare(408);
        [[maybe_unused]] auto n =
            ::send(it->second.fd, timeout.data(), timeout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      close_conn(id);
    }
    if (accept_paused_until) next = std::min(next, *accept_paused_until);
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
    // spin until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - t).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, kSlice.count()));
  }

  void begin_stop() {
    set_accepting(false);
    accept_paused_until.reset();
    // Connections still in the backlog are refused now, not after the
    // requests in progress.
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    std::vector<std::uint64_t> idle;
    for (auto& [id, c] : conns) {
      if (c.state == Conn::State::Reading) idle.push_back(id);
      // Its answer may have started before the stop. Connections still Working are left alone, so
      // that their requests finish.
      if (c.state == Conn::State::Writing) c.close_after = true;
    }
    for (auto id : idle) close_conn(id);
  }

  // The event thread cannot wait any more (a fault, never a passing
  // condition): said once, and every client is let go at once instead of
  // waiting on a listener that no longer serves.
  void fail_loop(int err) {
    QEL_LOG(qel_logging::Level::Error, "qel.rest.event_wait_failed",
            {"error", qel_error::Error::from_errno(err).display()});
    stopping.store(true);
    set_accepting(false);
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    accept_paused_until.reset();
    std::vector<std::uint64_t> all;
    all.reserve(conns.size());
    for (const auto& [id, c] : conns) all.push_back(id);
    for (auto id : all) close_conn(id);
  }

  void run() {
    set_accepting(true);
    bool stop_seen = false;
    epoll_event events[64];
    for (;;) {
      if (stopping.load() && !stop_seen) {
        stop_seen = true;
        begin_stop();
      }
      // While stopping, the thread leaves only when the last connection is gone, which includes
      // those waiting for a handler.
      if (stop_seen && conns.empty()) return;
      const int timeout = expire();
      const int n = ::epoll_wait(epoll_fd, events, 64, timeout);
      if (n < 0 && errno != EINTR) {
        fail_loop(errno);
        return;
      }
      for (int i = 0; i < std::max(n, 0); ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
          std::uint64_t v;
          // Reading resets the counter and has to come before the list is taken: an answer added
          // afterwards then raises a new wake-up.
          [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
          finish_done();
          continue;
        }
        if (id == kListenId) {
          if (!stopping.load()) accept_all();
          continue;
        }
        auto it = conns.find(id);
        if (it == conns.end()) continue;  // closed earlier in this round
        Conn& c = it->second;
        // Errors and hang-ups arrive even if only EPOLLOUT was requested; the send then fails and
        // closes the connection.
        if (c.state == Conn::State::Writing &&
            (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
          write_some(id);
        } else if (c.state == Conn::State::Reading) {
          read_some(id);
        }
      }
      if (stop_seen) {
        // Connections that finished their answer went back to reading.
        std::vector<std::uint64_t> idle;
        for (auto& [id, c] : conns) {
          if (c.state == Conn::State::Reading) idle.push_back(id);
        }
        for (auto id : idle) close_conn(id);
      }
    }
  }
};

HttpServer::HttpServer(HttpLimits limits, std::shared_ptr<const qel::clock::Clock> clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  // With no workers, queued requests would wait forever.
  impl_->limits.workers = std::max<std::size_t>(impl_->limits.workers, 1);
  impl_->clock = clock ? std::move(clock) : qel::clock::system_clock();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& pattern, RestHandler handler) {
  // A malformed pattern throws std::regex_error here, at registration, not when a request comes
  // in.
  impl_->routes.push_back(Route{"GET", std::regex(pattern), std::move(handler)});
}

void HttpServer::post(const std::string& pattern, RestHandler handler) {
  impl_->routes.push_back(Route{"POST", std::regex(pattern), std::move(handler)});
}

qel_error::Status HttpServer::bind(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE and no host name, the lookup yields the wildcard address, so an empty host
  // listens on all interfaces.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return std::unexpected(qel_error::Error::from_errno(rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL));
  }
  int err = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The listener must not block, because accept_all() calls accept until nothing is left.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that can be bound and listened on is taken; if none can, the last error is
    // reported.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(qel_error::Error::from_errno(err));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Asks the socket for its port, since a requested port of 0 lets the system choose one.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = errno;
    ::close(fd);
    return std::unexpected(qel_error::Error::from_errno(err));
  }
  impl_->port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // An earlier listener is given up only once the new one is ready, so a failed bind() leaves it
  // in place.
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  return {};
}

std::uint16_t HttpServer::port() const { return impl_->port; }

qel_error::Status HttpServer::start(const std::string& thread_name) {
  Impl* s = impl_.get();
  if (s->listen_fd < 0) return std::unexpected(qel_error::Error::from_errno(EBADF));
  s->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (s->epoll_fd < 0) return std::unexpected(qel_error::Error::from_errno(errno));
  s->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake_fd < 0) return std::unexpected(qel_error::Error::from_errno(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  // Registered before any thread runs. The listener is added by run() itself, which keeps
  // `accepting` in the event thread's hands.
  if (::epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, s->wake_fd, &ev) != 0) {
    return std::unexpected(qel_error::Error::from_errno(errno));
  }
  s->pool = std::make_unique<Pool>(s->limits.max_queued);
  for (std::size_t i = 0; i < s->limits.workers; ++i) {
    auto t = qel_thread::start(thread_name + "-" + std::to_string(i), [s] { s->work(); });
    if (!t) {
      // Workers already started are blocked in pop(); closing the pool lets them return, and they
      // must be joined before their thread objects are destroyed.
      s->pool->close();
      for (auto& w : s->workers) w.join();
      s->workers.clear();
      return std::unexpected(t.error());
    }
    s->workers.push_back(std::move(*t));
  }
  // Started last, because it hands requests to the pool as soon as it runs.
  auto t = qel_thread::start(thread_name, [s] { s->run(); });
  if (!t) {
    s->pool->close();
    for (auto& w : s->workers) w.join();
    s->workers.clear();
    return std::unexpected(t.error());
  }
  s->loop_thread = std::move(*t);
  return {};
}

void HttpServer::stop() {
  if (!impl_) return;
  Impl* s = impl_.get();
  // A second caller waits and then finds nothing left to do, so the destructor may follow an
  // explicit stop(). A handler must not call this: the event thread would wait for that handler's
  // answer.
  std::lock_guard lock(s->stop_mu);
  s->stopping.store(true);
  if (s->loop_thread.joinable()) {
    s->wake();
    s->loop_thread.join();
  }
  // Closed after the event thread has ended, since that thread needs the workers to answer the
  // requests still in progress.
  if (s->pool) s->pool->close();
  for (auto& w : s->workers) w.join();
  s->workers.clear();
  for (auto& [id, c] : s->conns) ::close(c.fd);
  s->conns.clear();
  // Still open when the event thread never ran, as after bind() without start().
  if (s->listen_fd >= 0) {
    ::close(s->listen_fd);
    s->listen_fd = -1;
  }
}

}  // namespace qel::rest
