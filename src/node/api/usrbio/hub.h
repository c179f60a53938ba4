#pragma once
// UsrbioHub: the node-side owner of what local client processes build for
// direct DFS I/O: files opened by path on their behalf, shared iov regions,
// shared submission/completion rings with one worker thread each, and the
// registrations that ring submissions name. It reaches the file system only
// through the Backend; path opens, syncs and closes run one at a time on the
// hub's backend thread.
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the tables and is never held across a backend call, a thread join
// or a wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "lib/error/error.h"
#include "lib/metrics/metrics.h"
#include "lib/transport/shm.h"
#include "lib/transport/shm_region.h"
#include "src/node/vfs/backend.h"

namespace qel::node::api::usrbio {

namespace fd {
class FdBridge;
class ImportedFile;
struct Session;
}  // namespace fd

namespace shm = qel_transport::shm;
using Identity = vfs::CallerContext;
using qel_error::Result;
using qel_error::Status;

inline constexpr std::uint64_t kRegionLimit = 68719476736ull;  // 64 GiB

// The node process's own identity (effective uid/gid, pid, groups).
Identity process_identity();

struct ReadStats {
  std::atomic<std::uint64_t> estimate_ns_per_mib{0};
  std::atomic<std::uint64_t> small_reads{0};
};

struct OpenedFile {
  Identity identity;
  vfs::FileHandle fh = 0;
};

struct RegisteredFile {
  Identity identity;
  vfs::FileHandle fh = 0;
  std::string handle_value;  // empty for a descriptor imported through the mount
  std::shared_ptr<ReadStats> stats = std::make_shared<ReadStats>();
  std::shared_ptr<fd::ImportedFile> imported;
};

struct IovEntry {
  shm::SharedIov view;
  shm::MappedRegion region;
};

struct RingCounters {
  std::atomic<std::uint64_t> submitted{0}, completed{0}, failed{0}, bytes{0}, wakeups{0};
};

struct RingStats {
  std::uint64_t submitted = 0, completed = 0, failed = 0, bytes = 0, wakeups = 0;
};

struct RingEntry {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RingCounters> counters;
  std::shared_ptr<shm::EventFd> doorbell;
  std::shared_ptr<shm::EventFd> completion;
  std::thread worker;
  std::uint64_t iov_id = 0;
};

// What a client process can own.
struct OwnedResource {
  enum class Kind { Handle, Registration, Iov, Ring } kind;
  std::string handle;    // Handle
  std::uint64_t id = 0;  // Registration (u32), Iov, Ring
};

struct OwnedSet {
  std::set<std::string> handles;
  std::set<std::uint32_t> registrations;
  std::set<std::uint64_t> iovs;
  std::set<std::uint64_t> rings;
};

// Which client process owns which resource (under the hub mutex).
struct Owners {
  std::unordered_map<std::uint32_t, OwnedSet> by_pid;
  // True when the process had no record before.
  bool adopt(std::uint32_t pid, const OwnedResource& r);
  void forget(const OwnedResource& r);
};

struct Reclaimed {
  std::uint64_t rings = 0, registrations = 0, handles = 0, iovs = 0;
};

struct HubState {
  std::mutex mu;
  std::unordered_map<std::string, OpenedFile> handles;
  std::unordered_map<std::uint32_t, RegisteredFile> registrations;
  std::unordered_map<std::uint64_t, std::shared_ptr<IovEntry>> iovs;
  std::unordered_map<std::uint64_t, RingEntry> rings;
  Owners owners;
  std::uint64_t next_handle = 1, next_iov = 1, next_ring = 1;
  std::uint32_t next_registration = 1;
  std::uint64_t instance = 0;
  // Next registration id, or "registration identity space exhausted".
  Result<std::uint32_t> allocate_registration();
};

// The one thread that runs path jobs in arrival order.
class BackendThread {
 public:
  using Job = std::move_only_function<void()>;
  static std::shared_ptr<BackendThread> start();
  ~BackendThread();
  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }
  // "backend thread unavailable" / "backend thread is gone" (NODE_VFS_INVALID).
  Status enqueue(Job job);
  // False when the queue is closed (the job is dropped).
  bool send(Job job);
  // Closes the queue; the thread ends after its queued jobs.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  bool running_ = false;
  std::string failure_;
  std::thread thread_;
};

struct IovLayout {
  std::uint64_t block_size = 0;
  std::uint64_t length = 0;
  std::uint64_t blocks = 0;
};

struct RingLayout {
  std::uint64_t submission_offset = 0;
  std::uint64_t completion_offset = 0;
  std::uint64_t length = 0;
  std::uint32_t entries = 0;
};

// Counter family `qel_usrbio_ring_io_total` {event}; absent: nothing counted.
using RingIoCounters = std::optional<qel_metrics::CounterFamily>;

class ReadExecutor;
class ProcessWatch;

class UsrbioHub : public std::enable_shared_from_this<UsrbioHub> {
 public:
  // `read_threads`: the size of the shared read pool (0: none; groups then
  // run one member after another).
  static std::shared_ptr<UsrbioHub> create(std::shared_ptr<vfs::Backend> backend,
                                           std::optional<std::string> served_namespace,
                                           std::size_t read_threads);
  ~UsrbioHub();
  void with_metrics(qel_metrics::CounterFamily ring_io);

  // Backend-thread operations (the service queues them as jobs).
  struct Opened {
    std::string handle;
    std::uint64_t size = 0;
  };
  Result<Opened> open(const std::string& ns, const std::string& path, bool write);
  Result<vfs::SyncReceipt> sync(const std::string& handle, bool full);
  Status close(const std::string& handle);

  Result<std::uint32_t> register_file(const std::string& handle);
  Status unregister_file(std::uint32_t reg_id);
  Result<std::uint64_t> create_iov(shm::OwnedFd fd, IovLayout layout);
  Status destroy_iov(std::uint64_t iov_id);
  Result<std::uint64_t> create_ring_owned(shm::OwnedFd ring_fd, shm::OwnedFd doorbell,
                                          shm::OwnedFd completion, RingLayout layout,
                                          std::uint64_t iov_id, std::int32_t io_depth,
                                          std::uint32_t timeout_ms,
                                          std::shared_ptr<fd::Session> session);
  // Joins the ring's worker: blocking.
  Status destroy_ring(std::uint64_t ring_id);
  std::optional<RingStats> ring_stats(std::uint64_t ring_id);

  // Records `resource` as owned by `pid` and watches the process.
  void adopt(std::optional<std::uint32_t> pid, OwnedResource resource);

  const std::shared_ptr<BackendThread>& backend_thread() const { return backend_thread_; }
  const std::shared_ptr<fd::FdBridge>& bridge() const { return bridge_; }
  const std::shared_ptr<HubState>& state() const { return state_; }
  const std::optional<std::string>& served_namespace() const { return namespace_; }
  const std::shared_ptr<vfs::Backend>& backend() const { return backend_; }

 private:
  UsrbioHub() = default;
  std::shared_ptr<ProcessWatch> watch();

  Identity identity_;
  std::optional<std::string> namespace_;
  std::shared_ptr<vfs::Backend> backend_;
  std::shared_ptr<ReadExecutor> reads_;
  std::shared_ptr<BackendThread> backend_thread_;
  std::shared_ptr<HubState> state_;
  std::shared_ptr<fd::FdBridge> bridge_;
  std::shared_ptr<RingIoCounters> ring_io_ = std::make_shared<RingIoCounters>();
  std::mutex watch_mu_;
  bool watch_tried_ = false;
  std::shared_ptr<ProcessWatch> watch_;
};

// Stops a ring taken out of the table: stop flag, both eventfds rung, worker
// joined. Blocking.
void stop_ring(std::uint64_t ring_id, RingEntry entry);

// Tears down what `pid` still owns (rings, registrations other than imported
// descriptors, handles flushed and released, iovs). Blocking.
Reclaimed reclaim(HubState& state, vfs::Backend& backend, std::uint32_t pid);

}  // namespace qel::node::api::usrbio
