/*
 * Runs redis-server and etcd as child processes on loopback ports, signals them, and queries their
 * stored data without going through the log code under test. A server object picks its ports and
 * temporary directory once, at construction, so starting it again after a kill finds the same data
 * at the same address. Launching only forks; readiness comes from polling over the network until
 * the server answers. Queries open a fresh connection each time and return the reply as text.
 * Teardown stops the process before its directory is removed.
 */
#include "tests/kv_log/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qel::meta::store::kv_log::testing {

// Ports come from a block of this process below the kernel's ephemeral
// range, so that test programs running side by side (and the kernel's own
// choices) never hand the same port to two servers; a port in use is
// skipped.
std::uint16_t free_port() {
  // The counter lives across calls, so two ports picked in a row differ even while neither is
  // bound yet, as when an etcd server takes its client and peer ports.
  static std::atomic<unsigned> next{0};
  // Twenty ports per block: pid 12345 gives 10000 + 345 * 20 = 16900, so ports 16900 to 16919. The
  // highest possible port is 29999.
  const unsigned block = 10000 + (static_cast<unsigned>(::getpid()) % 1000) * 20;
  for (int tries = 0; tries < 20; ++tries) {
    const auto port = static_cast<std::uint16_t>(block + next.fetch_add(1) % 20);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The bind is only a probe. The socket is closed again before returning, because the server
    // has to bind the port itself.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  throw std::runtime_error("no free loopback port");
}

std::string make_temp_dir(const std::string& stem) {
  // mkdtemp overwrites the X's in place, so the buffer must be writable and holds the final path
  // afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

void ServerProcess::start(std::vector<std::string> argv) {
  // Reaps a child still running from an earlier start, so one object never has two servers on the
  // same port and directory.
  stop();
  argv_ = std::move(argv);
  // The pointers refer to the strings in argv_ and end with the null that execvp requires.
  // Building them before the fork leaves the child nothing to allocate.
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  // A failed fork leaves -1, which the other methods treat as no process. A failed exec ends the
  // child with 127; in both cases the caller notices only when its readiness polling runs out.
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server must not hold the test's output open after it exits.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

void ServerProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The blocking wait has reaped the child, so its pid may be reused; forgetting it keeps later
  // signals from reaching a stranger.
  pid_ = -1;
}

// Returns once every thread of the server is stopped (bounded), so that a
// request sent next surely meets a server that does not answer.
void ServerProcess::pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  for (int i = 0; i < 200; ++i) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(t.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state letter follows the command name, as in "123 (etcd) T". The name may itself
      // contain parentheses, hence the search for the last one.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
        all = false;
        break;
      }
    }
    // If the task directory can't be opened, the loop body never runs and `all` stays true, so the
    // error code must be checked too.
    if (all && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
void ServerProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// SIGCONT goes first because a paused process would not act on SIGTERM until continued. The
// polling allows about 5 s (500 * 10 ms) before SIGKILL.
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_hard();
}

RedisServer::RedisServer() : port_(free_port()), dir_(make_temp_dir("qel-redis")) {}

RedisServer::~RedisServer() {
  // process_ would stop itself, but only after this body, when the server could still be writing
  // into the directory being removed.
  process_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::start() {
  process_.start({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--dir",
                  dir_, "--appendonly", "yes", "--appendfsync", "always", "--save", "",
                  "--daemonize", "no", "--loglevel", "warning", "--protected-mode", "no"});
  // Any text other than PONG, including a refused connection or an error reply while data is
  // loading, means another try.
  for (int i = 0; i < 500; ++i) {
    if (command({"PING"}) == "PONG") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("redis-server did not start");
}

std::string RedisServer::command(const std::vector<std::string>& args) const {
  // Generous: a command that syncs can be slow on a busy machine.
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
  if (!c || c->err) {
    if (c) redisFree(c);
    return "(no connection)";
  }
  redisSetTimeout(c, tv);
  // Passing explicit lengths keeps arguments binary-safe: spaces and zero bytes arrive unchanged.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  std::string out;
  // hiredis returns null when the connection fails or times out, so the command may still have run
  // on the server.
  if (!r) {
    out = "(failed)";
  } else if (r->type == REDIS_REPLY_NIL) {
    out = "(nil)";
  } else if (r->type == REDIS_REPLY_ERROR) {
    out = "(error) " + std::string(r->str, r->len);
  } else if (r->type == REDIS_REPLY_INTEGER) {
    out = std::to_string(r->integer);
  } else if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) {
    out.assign(r->str, r->len);
  } else if (r->type == REDIS_REPLY_ARRAY) {
    // Only the element count is kept: three matching keys give "(array 3)", and the tests parse
    // the number out of that text.
    out = "(array " + std::to_string(r->elements) + ")";
  }
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

namespace {
// etcd's JSON gateway carries keys and values as base64. "abc" becomes "YWJj", "ab" becomes "YWI="
// and "a" becomes "YQ==". The casts to unsigned char keep bytes above 127 from sign-extending into
// the neighbouring bits.
std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}
}  // namespace

EtcdServer::EtcdServer(std::uint64_t max_request_bytes)
    : max_request_(max_request_bytes),
      client_port_(free_port()),
      peer_port_(free_port()),
      dir_(make_temp_dir("qel-etcd")) {}

EtcdServer::~EtcdServer() {
  process_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void EtcdServer::start() {
  const std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  process_.start({"etcd",
                  "--name",
                  "qel-test",
                  "--data-dir",
                  dir_ + "/data",
                  "--listen-client-urls",
                  client,
                  "--advertise-client-urls",
                  client,
                  "--listen-peer-urls",
                  peer,
                  "--initial-advertise-peer-urls",
                  peer,
                  "--initial-cluster",
                  "qel-test=" + peer,
                  "--max-request-bytes",
                  std::to_string(max_request_),
                  "--logger",
                  "zap",
                  "--log-level",
                  "error"});
  for (int i = 0; i < 1000; ++i) {
    // An empty body makes this a GET. Until etcd listens, the reply is empty and the search fails,
    // so the loop goes on.
    if (post("/health", "").find("\"health\":\"true\"") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("etcd did not start");
}

std::string EtcdServer::post(const std::string& path, const std::string& body) const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(client_port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string req = (body.empty() ? "GET " : "POST ") + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the test program.
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  // "Connection: close" makes the server end the stream, which ends this loop; a silent server
  // ends it after 2 s. The result still contains the status line and headers, so callers search
  // within it.
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::uint64_t EtcdServer::count(const std::string& key, const std::string& end) const {
  std::string body = "{\"key\":\"" + base64(key) + "\",\"count_only\":true";
  // `end` is exclusive. To count a family "p/part/", pass "p/part0", since '0' directly follows
  // '/' in ASCII.
  if (!end.empty()) body += ",\"range_end\":\"" + base64(end) + "\"";
  body += "}";
  const std::string reply = post("/v3/kv/range", body);
  if (reply.find("\"header\"") == std::string::npos) throw std::runtime_error("etcd range failed");
  const auto at = reply.find("\"count\":\"");
  // The gateway omits zero-valued fields, so a reply with a header but no count means no keys.
  if (at == std::string::npos) return 0;
  // The offset 9 skips `"count":"`; 64-bit numbers arrive quoted, and stoull stops at the closing
  // quote.
  return std::stoull(reply.substr(at + 9));
}

void EtcdServer::put(const std::string& key, const std::string& value) const {
  const std::string reply =
      post("/v3/kv/put", "{\"key\":\"" + base64(key) + "\",\"value\":\"" + base64(value) + "\"}");
  // A missing reply also throws, although the put may have taken effect.
  if (reply.find("\"header\"") == std::string::npos) throw std::runtime_error("etcd put failed");
}

}  // namespace qel::meta::store::kv_log::testing
