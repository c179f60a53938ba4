#pragma once
// A small local-API client for the tests and the bench: a descriptor broker
// of its own (a Unix socket answering the node's request records with the
// region descriptors it holds), sealed memfd regions, and the client side
// of the ring and iov formats. Every wait is bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/transport/shm_region.h"

namespace qel::local_testing {

namespace shm = qel_transport::shm;

// A memfd of `length` bytes with the given seals added (default: SEAL,
// SHRINK and GROW), or -1.
int sealed_memfd(std::uint64_t length, int seals = -1);

// Listens at `path`; serves region_id -> descriptor (a dup is sent).
class Broker {
 public:
  explicit Broker(std::string path);
  ~Broker();
  const std::string& path() const { return path_; }
  // The broker keeps `fd` (closed on destruction).
  void add(std::uint64_t region_id, int fd);
  std::uint64_t requests() const { return requests_.load(); }
  std::vector<std::uint8_t> last_record() const;

 private:
  void serve();
  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, int> fds_;
  std::vector<std::uint8_t> last_;
  std::atomic<std::uint64_t> requests_{0};
};

// A mapped region of a memfd the test keeps.
struct Region {
  int fd = -1;
  std::uint8_t* base = nullptr;
  std::uint64_t length = 0;
  ~Region();
};
std::unique_ptr<Region> map_region(std::uint64_t length, int seals = -1);

// Client side of an iov region: header written (magic last).
std::unique_ptr<Region> make_iov(std::uint64_t block_size, std::uint64_t blocks,
                                 std::uint32_t version = 1);

// Client side of a ring.
class ClientRing {
 public:
  ClientRing(std::uint32_t entries, std::uint32_t version = 1, bool init = true);
  std::uint32_t entries() const { return entries_; }
  Region& region() { return *region_; }
  int doorbell_fd() const { return doorbell_; }
  int completion_fd() const { return completion_; }
  // Writes a slot and publishes the tail with release; false when full.
  bool submit(const shm::Submission& s, bool ring_doorbell = true);
  void ring_doorbell() const;
  // Completions that have arrived (completion head advanced past them).
  std::vector<shm::Completion> take();
  // Waits until `n` completions have been taken in total, at most `limit`.
  std::vector<shm::Completion> wait(std::size_t n, std::chrono::milliseconds limit);
  // Submission head as the node published it.
  std::uint64_t submission_head() const;

 private:
  std::uint32_t entries_;
  std::unique_ptr<Region> region_;
  int doorbell_ = -1;
  int completion_ = -1;
  std::uint64_t tail_ = 0;
  std::uint64_t head_ = 0;

 public:
  ~ClientRing();
};

}  // namespace qel::local_testing
