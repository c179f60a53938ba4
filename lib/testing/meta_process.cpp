/*
 * Prepares and runs server processes for tests: it reserves loopback ports, writes certificates
 * and a TOML configuration, spawns the program and waits until it is ready. start_bench_meta
 * chains most of these steps, while tests can also use them one by one. A process id of -1 means
 * there is no child to signal or wait for, and the functions that reap a child set it so.
 */
#include "lib/testing/meta_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"

extern char** environ;

namespace qel_testing {

using namespace std::chrono_literals;

namespace {

// Probes by binding and closing again at once, so the answer holds only for that moment.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range.
unsigned ephemeral_low() {
  unsigned low = 0, high = 0;
  // If the file cannot be read, low stays 0 and the caller falls back to a port chosen by the
  // kernel.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return low;
}

}  // namespace

// A port that bind(0) hands out lies in the ephemeral range, where any
// outgoing connection on the machine can take it before the test's server
// binds it, and where another test program may be handed the same one. So
// ports come from just below that range, each claimed machine-wide by a
// lock file that this process holds until it exits.
std::uint16_t free_loopback_port() {
  constexpr unsigned kSpan = 12000;
  const unsigned low = ephemeral_low();
  // Requires the whole span to lie above the privileged ports. With low = 32768 the candidates are
  // 20768 to 32767; a low under 13024 rules this method out.
  const bool below = low >= 1024 + kSpan;
  if (below && (::mkdir("/tmp/qel-test-ports", 0700) == 0 || errno == EEXIST)) {
    static std::mutex mu;
    static std::vector<int> held;  // never closed: the claims last as long as the process
    // Spreads the starting points by process id, so that programs started together rarely try the
    // same ports: neighbouring ids begin 7919 apart within the span. Later calls carry on from
    // where the last one stopped.
    static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
    std::lock_guard lock(mu);
    for (unsigned tries = 0; tries < kSpan; ++tries) {
      const auto port = static_cast<std::uint16_t>(low - kSpan + next++ % kSpan);
      const std::string claim = "/tmp/qel-test-ports/" + std::to_string(port);
      // Close-on-exec keeps the claim out of spawned programs, which could otherwise hold the lock
      // after this process has gone.
      const int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      // The lock keeps out other users of this function, including this process itself, since a
      // second open of the file conflicts with the first. The bind then catches programs that know
      // nothing of the claims. If either fails, closing the descriptor gives up the claim.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) {
        held.push_back(fd);
        return port;
      }
      ::close(fd);
    }
  }
  // No range below the ephemeral one: a port the kernel picks.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, which asks the kernel to choose; getsockname then writes the chosen port
  // into a. No claim is taken on this path.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool make_certs(const std::string& script, const std::string& dir,
                const std::vector<std::string>& names) {
  // Single quotes keep a path with spaces together as one argument.
  std::string cmd = "bash '" + script + "' '" + dir + "'";
  for (const auto& n : names) cmd += " '" + n + "'";
  return std::system(cmd.c_str()) == 0;
}

void write_meta_config(const std::string& path, const MetaConfig& config) {
  const std::string& pki = config.pki_dir;
  std::ofstream c(path);
  // In TOML, keys after a table header belong to that table, so extra has to come before
  // [trusted_node_certs]. It is written as it is and must bring its own line ends. A trusted node
  // "node-a" becomes a line mapping node-a to <pki_dir>/node-a.pem.
  c << "id = \"" << config.id << "\"\n"
    << "grpc_listen = \"127.0.0.1:" << config.grpc_port << "\"\n"
    << "rest_listen = \"127.0.0.1:" << config.rest_port << "\"\n"
    << "data_dir = \"" << config.data_dir << "\"\n"
    << "meta_store = \"" << config.store << "\"\n"
    << config.extra << "tls_encryption_enabled = true\n"
    << "tls_ca_certificate = \"" << pki << "/ca.pem\"\n"
    << "tls_identity_certificate = \"" << pki << "/meta.pem\"\n"
    << "tls_identity_private_key = \"" << pki << "/meta.key\"\n"
    << "tls_server_name = \"meta.qel.test\"\n"
    << "[trusted_node_certs]\n";
  for (const auto& n : config.trusted_nodes) c << n << " = \"" << pki << "/" << n << ".pem\"\n";
}

pid_t spawn_with_log(const std::string& program, const std::vector<std::string>& args,
                     const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating matters to wait_for_log_marker: a marker left by an earlier run would otherwise
  // count as this one's.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The child starts with no blocked signal, whatever the test runner blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer to the strings in all, which must not change until the spawn is done. The
  // list starts with the program itself as argv[0] and ends with the null that exec expects.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

Startup wait_for_log_marker(pid_t& pid, const std::string& log, const std::string& marker,
                            std::chrono::milliseconds limit) {
  // A steady clock keeps the limit right when the wall clock is adjusted.
  const auto end = qel::clock::system_clock()->steady_now() + limit;
  while (qel::clock::system_clock()->steady_now() < end) {
    // The log is read whole on each round, so a marker written in pieces is still found. It is
    // checked before the exit status, so a process seen to have logged the marker counts as ready
    // even if it has just ended.
    if (file_text(log).find(marker) != std::string::npos) return Startup::kReady;
    int status = 0;
    // With WNOHANG the result is 0 while the child runs. Once reaped, its id may be reused by the
    // system, hence the reset to -1. On a timeout the child keeps running and pid stays with the
    // caller.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return Startup::kEnded;
    }
    std::this_thread::sleep_for(20ms);
  }
  return Startup::kTimedOut;
}

BenchMeta::~BenchMeta() {
  // The check is essential: kill with -1 would signal every process the user may signal. The wait
  // has no time limit and lasts until the child has ended.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

bool start_bench_meta(BenchMeta& m, const std::string& binary, const std::string& dir,
                      const std::string& pki, const char* store) {
  m.port = free_loopback_port();
  const std::string config = dir + "/meta.toml";
  write_meta_config(config, MetaConfig{"meta-bench",
                                       m.port,
                                       free_loopback_port(),
                                       dir + "/data",
                                       store,
                                       "log_level = \"warn\"\n",
                                       pki,
                                       {"node-a"}});
  const std::string log = dir + "/meta.log";
  m.pid = spawn_with_log(binary, {"--config", config}, log);
  if (m.pid < 0) return false;
  const auto end = qel::clock::system_clock()->steady_now() + 20s;
  // Polls for up to 20 seconds, looking for an early exit before trying the port. On a timeout
  // m.pid stays set, so the destructor of m ends the process.
  while (qel::clock::system_clock()->steady_now() < end) {
    std::this_thread::sleep_for(50ms);
    int status = 0;
    if (::waitpid(m.pid, &status, WNOHANG) == m.pid) {
      m.pid = -1;
      std::fprintf(stderr, "qel-meta ended: %s\n", file_text(log).c_str());
      return false;
    }
    // The gRPC listener is bound once the store is open.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed TCP connection is enough; no TLS handshake is attempted.
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
  }
  return false;
}

}  // namespace qel_testing
