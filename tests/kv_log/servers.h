#pragma once
// Real Redis (and etcd) servers for the key-value log tests: started on a
// free loopback port with a temporary data directory, stopped after.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::meta::store::kv_log::testing {

std::uint16_t free_port();
std::string make_temp_dir(const std::string& stem);

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  void start(std::vector<std::string> argv);
  void kill_hard();  // SIGKILL and reap
  void pause();      // SIGSTOP
  void resume();     // SIGCONT
  void stop();       // SIGTERM, then SIGKILL after a bounded wait
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  void start();
  void restart() { start(); }
  void kill_hard() { process_.kill_hard(); }
  void pause() { process_.pause(); }
  void resume() { process_.resume(); }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // One command on a fresh blocking connection; the reply as text
  // ("(nil)" for nil, "(error) ..." for an error reply).
  std::string command(const std::vector<std::string>& args) const;

 private:
  std::uint16_t port_;
  std::string dir_;
  ServerProcess process_;
};

// A one-member etcd cluster on loopback ports with a temporary data
// directory and the given request limit (`--max-request-bytes`).
class EtcdServer {
 public:
  explicit EtcdServer(std::uint64_t max_request_bytes = 262144);
  ~EtcdServer();
  void start();
  void restart() { start(); }
  void kill_hard() { process_.kill_hard(); }
  void pause() { process_.pause(); }
  void resume() { process_.resume(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }
  std::uint64_t max_request_bytes() const { return max_request_; }
  // Through the JSON gateway on a fresh connection: the number of keys in
  // [key, end) (end empty: the one key), and a plain put.
  std::uint64_t count(const std::string& key, const std::string& end = "") const;
  void put(const std::string& key, const std::string& value) const;

 private:
  std::string post(const std::string& path, const std::string& body) const;
  std::uint64_t max_request_;
  std::uint16_t client_port_;
  std::uint16_t peer_port_;
  std::string dir_;
  ServerProcess process_;
};

}  // namespace qel::meta::store::kv_log::testing
