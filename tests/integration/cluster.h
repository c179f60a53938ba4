#pragma once
// One qel-meta (local-file log) and one qel-node with the DFS mounted, as
// real processes on loopback with mutual TLS (certificates made with
// openssl). Each process can be stopped, killed and started again on the
// same ports and data directories, which is what the restart and crash
// tests need. Every wait is bounded; teardown kills what is left and
// detaches the mount lazily, so a failed test leaves no mount behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qel::integration {

class Cluster {
 public:
  // `encrypted`: TLS carries the traffic (tls_encryption_enabled); else
  // TLS only authenticates and the connection continues in plaintext.
  explicit Cluster(bool encrypted = true);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Start the process (the node: until its mount is in place). An empty
  // text on success, else what went wrong with the end of its log.
  [[nodiscard]] std::string start_meta();
  [[nodiscard]] std::string start_node();
  [[nodiscard]] std::string start() {
    std::string e = start_meta();
    return e.empty() ? start_node() : e;
  }

  // Sends `sig` and waits up to `limit` for the process to end (SIGKILL
  // after that). Its exit status (128 + signal when killed), -1 when it was
  // not running. The node's mount is detached if the process left it.
  int stop_node(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(20));
  int stop_meta(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(15));

  const std::string& mount() const { return mount_; }
  const std::string& dir() const { return dir_; }
  std::string chunk_dir() const { return dir_ + "/node/data/dfs/chunks"; }
  // The end of the log of the latest start of each process.
  std::string node_log() const;
  std::string meta_log() const;
  bool mounted() const;

 private:
  std::string dir_;
  std::string mount_;
  std::uint16_t meta_port_ = 0;
  std::uint16_t meta_rest_port_ = 0;
  std::uint16_t node_port_ = 0;
  std::uint16_t node_rest_port_ = 0;
  pid_t meta_pid_ = -1;
  pid_t node_pid_ = -1;
  bool certs_ = false;
  bool encrypted_ = true;
  int meta_starts_ = 0;
  int node_starts_ = 0;
  std::string node_log_path() const;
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
