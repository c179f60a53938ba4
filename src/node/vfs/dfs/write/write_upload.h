#pragma once
// Sealed chunks on their way to durability. A full chunk builder is frozen,
// staged and handed to the upload scheduler, which puts it through the chunk
// sink on the blocking pool while later writes go on; the inode's dirty
// extents refer to the upload, and a commit waits for its receipt. A receipt
// that shows a copy in this node's store releases the body at once, which
// gives its bytes back to the dirty budget before any commit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/node/chunk/staged.h"
#include "src/node/vfs/dfs/write/write_budget.h"

namespace qel::node::gc {
class GcPin;
}

namespace qel::node::vfs::dfs::write_upload {

using qel_error::Error;
template <class T>
using Result = qel_error::Result<T>;

// Fixed metadata cost of one upload, beyond its texts.
inline constexpr std::uint64_t kUploadFixedBytes = 1096;

struct UploadCounters {
  std::uint64_t descriptors = 0;
  std::uint64_t descriptor_peak = 0;
  std::uint64_t inflight = 0;
  std::uint64_t peak = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t queued = 0;
};

// One sealed chunk. Shared by the inode's dirty extents and the scheduler's
// queue; a running task holds it weakly, so a dropped upload stays dropped.
class PipelineUpload {
 public:
  // `crc32c`: the staged chunk carries a CRC32C identity (a retry stages
  // the body again under the same id).
  // `fence`: the write generation's GC pin; the chunk is stored only once
  // the metadata server admitted it, so that no collection sees the chunk
  // unprotected.
  // `descriptor`: the chunk's descriptor lease, resized to what the upload
  // holds (its receipt once durable).
  PipelineUpload(std::string inode, chunk::staged::StagedChunk staged, bool crc32c,
                 write_budget::SharedDescriptor descriptor,
                 std::shared_ptr<gc::GcPin> fence = nullptr);
  ~PipelineUpload();
  PipelineUpload(const PipelineUpload&) = delete;
  PipelineUpload& operator=(const PipelineUpload&) = delete;

  const qel::dfs::ChunkObject& object() const { return object_; }
  const std::string& inode() const { return inode_; }
  // Chunk bytes at `position`: from memory while the body is held, else
  // through the sink that stored it. The count copied.
  [[nodiscard]] Result<std::size_t> read_at(chunk::staged::ChunkSink* sink, std::uint64_t position,
                                            std::span<std::uint8_t> out) const;
  [[nodiscard]] std::optional<qel::dfs::ChunkReceipt> receipt() const;
  bool holds_body() const;
  // Drops the upload's share of its descriptor lease once the chunk is
  // published (the lease goes back when its last holder drops it).
  void release_descriptor();
  // The upload's metadata: fixed cost, identity texts and `extra`.
  std::uint64_t metadata_bytes(std::uint64_t extra) const;
  // Sets the descriptor lease to the sealed upload's size.
  [[nodiscard]] qel_error::Status size_sealed_descriptor();

 private:
  friend class UploadScheduler;
  [[nodiscard]] Result<chunk::staged::StagedChunk> take_staged_locked();

  const std::string inode_;
  const qel::dfs::ChunkObject object_;
  const std::string generation_;
  const bool crc32c_;
  const std::shared_ptr<gc::GcPin> fence_;
  mutable std::mutex mu_;
  write_budget::SharedDescriptor descriptor_;  // under mu_
  std::condition_variable done_;
  std::optional<chunk::staged::StagedChunk> staged_;
  std::optional<chunk::write_buffer::SharedChunkBytes> body_;
  std::optional<qel::dfs::ChunkReceipt> receipt_;
  bool running_ = false;
  std::optional<Error> failure_;   // never retried
  std::optional<Error> retained_;  // retried by the next wait
};

// Runs uploads, at most `limit` at once, in the order they were sealed.
class UploadScheduler : public std::enable_shared_from_this<UploadScheduler> {
 public:
  // Starts a task; false when it cannot (the upload then runs when a commit
  // waits for it).
  using Spawn = std::function<bool(std::function<void()>)>;
  // A background upload failed; called with no lock held.
  using OnFailure = std::function<void(const PipelineUpload&, const Error&)>;

  UploadScheduler(std::shared_ptr<chunk::staged::ChunkSink> sink, std::size_t limit, Spawn spawn,
                  OnFailure on_failure,
                  std::shared_ptr<write_budget::PipelineMetadataBudget> budget);

  chunk::staged::ChunkSink* sink() const { return sink_.get(); }
  // Queues a sealed upload and starts what the limit allows.
  void submit(std::shared_ptr<PipelineUpload> upload);
  // Starts queued uploads up to the limit.
  void pump();
  // The upload's receipt. An earlier retryable failure is retried once per
  // call; an upload no task runs runs on the calling thread. Waits in slices
  // of at most 10 ms until `passed` says the caller's deadline is over.
  [[nodiscard]] Result<qel::dfs::ChunkReceipt> wait(const std::shared_ptr<PipelineUpload>& upload,
                                                    const std::function<bool()>& passed);
  // Tries once more, on the calling thread, every upload whose last attempt
  // failed and that still holds its body (and so its dirty bytes). True when
  // some were stored, false when there were none; the first failure that
  // remains is the error, and the uploads after it are left as they are.
  [[nodiscard]] Result<bool> retry_failed();
  UploadCounters counters() const;

 private:
  // Puts the staged chunk through the sink and installs the outcome.
  void perform(const std::weak_ptr<PipelineUpload>& upload, chunk::staged::StagedChunk staged,
               bool background);
  void install(const std::shared_ptr<PipelineUpload>& upload,
               Result<std::vector<chunk::staged::StoredChunk>> stored, bool background);

  const std::shared_ptr<chunk::staged::ChunkSink> sink_;
  const std::size_t limit_;
  const Spawn spawn_;
  const OnFailure on_failure_;
  const std::shared_ptr<write_budget::PipelineMetadataBudget> budget_;
  mutable std::mutex mu_;
  std::deque<std::weak_ptr<PipelineUpload>> queue_;
  // Uploads whose last attempt failed with a retryable error.
  std::vector<std::weak_ptr<PipelineUpload>> failed_;
  UploadCounters counters_;
};

}  // namespace qel::node::vfs::dfs::write_upload
