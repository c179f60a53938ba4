#pragma once
// The node's GC references: every open handle, view, write generation and
// lazy fill holds a GcPin, and each pin stands for one named reference at
// the metadata server. Making a pin retains the reference; dropping its
// last holder queues the name for release, and the queue is sent in
// batches of at most 1024 by flush (the reaper, the drain, or a pin that
// finds the queue overfull).
//
// Pins are made and dropped on any thread. Locks are held only for map and
// list work, never across a metadata call. `pin`, `pin_mode` and `flush`
// block on the metadata server; dropping a pin never does.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/gc_records.h"

namespace qel::runtime {
class Notifier;
}

namespace qel::node::gc {

template <class T>
using Result = qel_error::Result<T>;
using Status = qel_error::Status;

// The collector's state for this node and whether it should list its
// external inventory.
struct CollectReply {
  qel::dfs::gc::GcState state;
  bool list_external_inventory = false;
};

// The node's GC port to the metadata server. Blocking; any thread.
class GcControl {
 public:
  virtual ~GcControl() = default;
  [[nodiscard]] virtual Status retain(const std::string& reference_id, const std::string& inode_id,
                                      const std::optional<std::string>& version_id) = 0;
  // Fails when the server captured no write-generation fence.
  [[nodiscard]] virtual Status retain_fenced(const std::string& reference_id,
                                             const std::string& inode_id,
                                             const std::optional<std::string>& version_id) = 0;
  [[nodiscard]] virtual Status release(const std::vector<std::string>& reference_ids) = 0;
  [[nodiscard]] virtual Result<CollectReply> collect(
      std::uint64_t completed_generation, std::vector<qel::dfs::ChunkObject> inventory) = 0;
  [[nodiscard]] virtual Result<CollectReply> collect_batch(
      std::uint64_t completed_generation, std::vector<qel::dfs::ChunkObject> page) = 0;
};

// The release metric families; absent in tests that do not look.
struct GcReleaseMetrics {
  std::function<void(std::int64_t)> set_pending;
  std::function<void(std::uint64_t)> add_released;
  std::function<void()> add_failure;
};

class GcReferences;

// Where a deferred write-generation retain stands.
struct DeferredAdmission {
  std::string inode_id;
  std::optional<std::string> version_id;
  std::shared_ptr<GcControl> control;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> outcome;  // unset while the retain runs
  void finish(Status outcome);
};

// One reference held on this node; its destructor queues the release.
class GcPin {
 public:
  using Key = std::pair<std::string, std::optional<std::string>>;
  GcPin(std::string reference_id, std::optional<Key> key, std::shared_ptr<GcReferences> owner,
        std::shared_ptr<DeferredAdmission> admission, bool fenced);
  ~GcPin();
  GcPin(const GcPin&) = delete;
  GcPin& operator=(const GcPin&) = delete;

  const std::string& reference_id() const { return reference_id_; }
  // Waits until the write-generation fence is in place.
  [[nodiscard]] Status admitted();

 private:
  std::string reference_id_;
  std::optional<Key> key_;
  std::shared_ptr<GcReferences> owner_;
  std::shared_ptr<DeferredAdmission> admission_;
  bool fenced_ = false;
};

class GcReferences : public std::enable_shared_from_this<GcReferences> {
 public:
  static constexpr std::size_t kBatch = 1024;
  static constexpr std::size_t kWakeAt = 256;
  static constexpr std::size_t kFlushAt = 65536;
  // Runs a deferred admission task (the blocking pool in the node).
  using Spawn = std::function<void(std::function<void()>)>;

  static std::shared_ptr<GcReferences> build(
      std::shared_ptr<GcControl> control, std::optional<GcReleaseMetrics> metrics = std::nullopt,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  // The live plain pin of (inode, version), or a new one.
  Result<std::shared_ptr<GcPin>> pin(const std::string& inode_id,
                                     const std::optional<std::string>& version_id);
  // A new pin: plain without a generation, fenced ("write:" + generation)
  // with one.
  Result<std::shared_ptr<GcPin>> pin_mode(const std::string& inode_id,
                                          const std::optional<std::string>& version_id,
                                          const std::optional<std::string>& generation);
  // A fenced pin at once, retained by a task handed to `spawn`.
  Result<std::shared_ptr<GcPin>> pin_generation_deferred(
      const std::string& inode_id, const std::optional<std::string>& version_id,
      const std::string& generation, const Spawn& spawn);
  // Wraps the reference the server made with a created file; no call.
  std::shared_ptr<GcPin> created_handle_pin(const std::string& create_operation_id);

  [[nodiscard]] Status flush();
  Result<std::size_t> pending_len();
  // Waits until the queue reached 256 names since the last wake, or until
  // `stop_waiting()` returns true (checked every `slice`).
  bool wait_release_wanted(std::chrono::milliseconds slice, const std::function<bool()>& stop);
  // Takes a stored wake-up without waiting.
  bool take_release_wanted();
  // Counts every stored wake-up, for a coroutine that waits for the next
  // one (read its version before `take_release_wanted`).
  const qel::runtime::Notifier& release_wanted_changes() const { return *wanted_changes_; }

  GcControl& control() { return *control_; }

 private:
  friend class GcPin;
  GcReferences(std::shared_ptr<GcControl> control, std::optional<GcReleaseMetrics> metrics,
               std::shared_ptr<const qel::clock::Clock> clock);
  void enqueue(const std::string& reference_id, const std::optional<GcPin::Key>& key);
  Status flush_if_overfull();
  Result<std::shared_ptr<GcPin>> make_pin(const std::string& inode_id,
                                          const std::optional<std::string>& version_id,
                                          const std::optional<std::string>& generation,
                                          std::optional<GcPin::Key> key);
  std::string next_open_id();

  std::shared_ptr<GcControl> control_;
  std::optional<GcReleaseMetrics> metrics_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::atomic<std::uint64_t> counter_{1};

  std::mutex queue_mu_;
  std::deque<std::string> queue_;
  std::condition_variable wanted_cv_;
  bool wanted_ = false;
  std::shared_ptr<qel::runtime::Notifier> wanted_changes_;

  std::mutex table_mu_;
  std::map<GcPin::Key, std::weak_ptr<GcPin>> table_;
};

}  // namespace qel::node::gc
