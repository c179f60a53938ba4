#pragma once
// A real qel-meta and qel-node processes with DFS mounts, started on
// loopback with mutual TLS (certificates made with openssl). Used by the
// mount tests and the benchmark. Every wait is bounded; teardown ends the
// nodes and detaches their mounts lazily, so a failed run leaves no mount.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::dfs_testing {

struct Child {
  pid_t pid = -1;
  std::string log;
};

class DfsCluster {
 public:
  // `meta_store`: "memory" or "local" (a local-file log under the data dir);
  // every data directory lives in a fresh directory under `base`;
  // `node_flags` are added to every node's command line.
  DfsCluster(std::string meta_bin, std::string node_bin, std::string make_certs, int nodes,
             std::string meta_store = "memory", std::string base = "/tmp",
             std::vector<std::string> node_flags = {});
  ~DfsCluster();
  DfsCluster(const DfsCluster&) = delete;
  DfsCluster& operator=(const DfsCluster&) = delete;

  // Empty when every process is up and every mount is in place.
  const std::string& error() const { return error_; }
  const std::string& mount(int i) const { return mounts_[i]; }
  const std::string& dir() const { return dir_; }
  std::string node_log(int i) const;
  pid_t node_pid(int i) const { return nodes_[i].pid; }
  pid_t meta_pid() const { return meta_.pid; }
  std::uint16_t node_rest_port(int i) const { return rest_ports_[i]; }

  // Ends every node with SIGTERM (SIGKILL after `limit`), then the metadata
  // server; detaches any mount left. True when every node exited with 0
  // and left no mount; otherwise `stop_failure` says which did not.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& stop_failure() const { return stop_failure_; }
  // Ends node `i` with SIGTERM and starts it again on the same data
  // directory; empty when it is mounted again, else what went wrong.
  std::string restart_node(int i, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // For a stuck test: kills the nodes and detaches the mounts at once.
  void abort();

 private:
  std::string dir_;
  std::string error_;
  std::string stop_failure_;
  Child meta_;
  std::vector<Child> nodes_;
  std::vector<std::string> mounts_;
  std::string node_bin_;
  std::vector<std::vector<std::string>> node_args_;
  std::vector<std::uint16_t> rest_ports_;
  bool stopped_ = false;
};

}  // namespace qel::dfs_testing
