#pragma once
// Support for tests and benchmarks that run the real qel-meta program on
// loopback: free ports, a throw-away PKI made by the openssl-based
// make-certs script, the configuration file and the started process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qel_testing {

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's
// ephemeral range and claimed for this process alone among the tests.
std::uint16_t free_loopback_port();

// The whole file as text ("" when it cannot be read).
std::string file_text(const std::string& path);

// Runs `script` (scripts/demo.d/make-certs): <dir>/ca.pem and, for every
// name, <dir>/<name>.pem and <dir>/<name>.key. True when it succeeded.
bool make_certs(const std::string& script, const std::string& dir,
                const std::vector<std::string>& names);

// What a qel-meta configuration file for a loopback test holds; the TLS
// files are taken from `pki_dir` (ca.pem, meta.pem, meta.key).
struct MetaConfig {
  std::string id;
  std::uint16_t grpc_port = 0;
  std::uint16_t rest_port = 0;
  std::string data_dir;
  std::string store;
  std::string extra;  // further lines, written after meta_store
  std::string pki_dir;
  std::vector<std::string> trusted_nodes;  // each trusted with <pki_dir>/<name>.pem
};
void write_meta_config(const std::string& path, const MetaConfig& config);

// Starts `program` with `args` (not counting the program itself), its
// standard error written to `log`, standard output to /dev/null and no
// signal blocked. The process id, or -1.
pid_t spawn_with_log(const std::string& program, const std::vector<std::string>& args,
                     const std::string& log);

enum class Startup { kReady, kEnded, kTimedOut };

// Waits until `log` holds `marker`. When the process ends first, `pid` is
// reaped and set to -1.
Startup wait_for_log_marker(pid_t& pid, const std::string& log, const std::string& marker,
                            std::chrono::milliseconds limit);

// A qel-meta process of a benchmark, ended with SIGTERM when dropped.
struct BenchMeta {
  pid_t pid = -1;
  std::uint16_t port = 0;
  BenchMeta() = default;
  BenchMeta(const BenchMeta&) = delete;
  BenchMeta& operator=(const BenchMeta&) = delete;
  ~BenchMeta();
};

// Starts `binary` on `dir` with the store `store`, logging at warn, with
// node-a of `pki` trusted; true once its gRPC port accepts connections.
bool start_bench_meta(BenchMeta& meta, const std::string& binary, const std::string& dir,
                      const std::string& pki, const char* store);

}  // namespace qel_testing
