#pragma once
// RingWorker: the one consumer of a ring. It takes the client's submissions,
// runs each as a read into, or a write from, the ring's iov through the
// Backend, and posts one completion per submission in submission order.
// Groups of independent slow single-block reads run on the shared read pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/node/api/usrbio/hub.h"

namespace qel::node::api::usrbio {

// The read pool of all rings: `threads` threads (the assembly sizes it),
// built on first demand.
class ReadExecutor {
 public:
  explicit ReadExecutor(std::size_t threads) : size_(threads) {}
  ~ReadExecutor();
  // Runs every task and returns when all have finished; without a pool,
  // one after another on the calling thread.
  void run_all(std::vector<std::function<void()>>& tasks);

 private:
  void ensure();
  const std::size_t size_;
  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

class RingWorker {
 public:
  struct Parts {
    std::chrono::milliseconds timeout;
    std::int32_t io_depth = 0;
    std::shared_ptr<vfs::Backend> backend;
    std::shared_ptr<ReadExecutor> reads;
    std::shared_ptr<IovEntry> iov;
    std::shared_ptr<HubState> state;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<shm::EventFd> doorbell;
    std::shared_ptr<shm::EventFd> completion;
    std::shared_ptr<RingCounters> counters;
    shm::SharedRing ring;
    shm::MappedRegion region;
    std::shared_ptr<RingIoCounters> ring_io;
    std::shared_ptr<fd::Session> session;
  };
  explicit RingWorker(Parts parts);

  static void run(std::unique_ptr<RingWorker> self);
  shm::Completion execute(const shm::Submission& s);
  bool parallel_read_allowed(const shm::Submission& s);

 private:
  void loop();
  static void count(std::optional<qel_metrics::Counter>& series, std::uint64_t n);
  void process(std::uint32_t m);
  void drain();

  Parts p_;
  shm::RingConsumer consumer_;
  // Series of `qel_usrbio_ring_io_total`, resolved once (absent without metrics).
  std::optional<qel_metrics::Counter> submitted_, completed_, failed_, bytes_, wakeups_;
  std::vector<shm::Completion> results_;
};

}  // namespace qel::node::api::usrbio
