#pragma once
// One qel-meta (local-file log) and N qel-nodes (one by default), each node
// with the DFS mounted, as real processes on loopback with mutual TLS
// (certificates made with openssl). Every node has its own data directory,
// ports, mount and certificate, and every node's certificate is in the
// trusted_node_certs of qel-meta and of every node. Each process can be
// stopped, killed and started again on the same ports and data directories,
// which is what the restart and crash tests need. Every wait is bounded;
// teardown kills what is left and detaches the mounts lazily, so a failed
// test leaves no mount behind. The calls without a node index act on the
// first node.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::integration {

class Cluster {
 public:
  // `encrypted`: TLS carries the traffic (tls_encryption_enabled); else
  // TLS only authenticates and the connection continues in plaintext.
  // `nodes`: how many nodes, "node1" to "node<N>".
  explicit Cluster(bool encrypted = true, std::size_t nodes = 1);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Start the process (a node: until its mount is in place). An empty
  // text on success, else what went wrong with the end of its log.
  [[nodiscard]] std::string start_meta();
  [[nodiscard]] std::string start_node() { return start_node(0); }
  [[nodiscard]] std::string start_node(std::size_t i);
  // qel-meta, then every node in order.
  [[nodiscard]] std::string start();

  // Sends `sig` and waits up to `limit` for the process to end (SIGKILL
  // after that). Its exit status (128 + signal when killed), -1 when it was
  // not running. The node's mount is detached if the process left it.
  int stop_node(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return stop_node_at(0, sig, limit);
  }
  int stop_node_at(std::size_t i, int sig = 15,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  int stop_meta(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Arguments added to node `i`'s command line from its next start.
  void add_node_args(std::size_t i, std::vector<std::string> args);

  std::size_t nodes() const { return nodes_.size(); }
  const std::string& mount() const { return mount(0); }
  const std::string& mount(std::size_t i) const { return nodes_.at(i).mount; }
  const std::string& dir() const { return dir_; }
  std::string chunk_dir() const { return chunk_dir(0); }
  std::string chunk_dir(std::size_t i) const { return nodes_.at(i).data_dir + "/dfs/chunks"; }
  // "node<i+1>".
  std::string node_id(std::size_t i) const;
  // "https://127.0.0.1:<port>" of node `i`'s gRPC listener.
  std::string node_endpoint(std::size_t i) const;
  std::uint16_t node_rest_port(std::size_t i) const { return nodes_.at(i).rest_port; }
  // "https://127.0.0.1:<port>" of qel-meta's gRPC listener.
  std::string meta_endpoint() const;
  // The certificates: "ca.pem", and "<name>.pem"/"<name>.key" for "meta"
  // and every node id. All carry the server name "meta.qel.test".
  std::string pki_dir() const { return dir_ + "/pki"; }
  // The end of the log of the latest start of each process.
  std::string node_log() const { return node_log(0); }
  std::string node_log(std::size_t i) const;
  std::string meta_log() const;
  bool mounted() const { return mounted(0); }
  bool mounted(std::size_t i) const;

 private:
  struct Node {
    std::string data_dir;
    std::string mount;
    std::string uds_path;
    std::string config;
    std::uint16_t port = 0;
    std::uint16_t rest_port = 0;
    pid_t pid = -1;
    int starts = 0;
    std::vector<std::string> extra_args;
  };
  std::string dir_;
  std::uint16_t meta_port_ = 0;
  std::uint16_t meta_rest_port_ = 0;
  std::vector<Node> nodes_;
  pid_t meta_pid_ = -1;
  bool certs_ = false;
  bool encrypted_ = true;
  int meta_starts_ = 0;
  std::string node_log_path(std::size_t i) const;
  std::string meta_log_path() const;
};

// Waits for `pred` up to `limit`, polling every 20 ms; true when it held.
template <typename Pred>
bool wait_until(std::chrono::milliseconds limit, Pred pred);

bool wait_until_fn(std::chrono::milliseconds limit, bool (*pred)(void*), void* arg);

template <typename Pred>
bool wait_until(std::chrono::milliseconds limit, Pred pred) {
  return wait_until_fn(
      limit, [](void* p) { return (*static_cast<Pred*>(p))(); }, &pred);
}

}  // namespace qel::integration
