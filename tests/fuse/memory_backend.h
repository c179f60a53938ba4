#pragma once
// An in-memory Backend for tests and benchmarks of the FUSE front end, with
// switches that make it behave like the DFS backend (queued writes, async
// reads, page-cache identities, an fsync limit) and hooks that inject faults
// and delays.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/node/vfs/backend.h"

namespace qel::node::fuse::testing {

using namespace qel::node::vfs;  // NOLINT

// Blocks of file contents and read buffers, kept for reuse: fresh pages cost
// about 14 us each on this machine type, so a benchmark faults them in first.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  static constexpr std::size_t kBlock = 1048576;
  std::unique_ptr<std::uint8_t[]> take();
  void give(std::unique_ptr<std::uint8_t[]> block);
  void prefault(std::size_t blocks);
  SharedBytes buffer(std::vector<std::uint8_t>&& filled);
  std::vector<std::uint8_t> take_buffer();

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
  std::vector<std::vector<std::uint8_t>> buffers_;
};

struct MemoryOptions {
  std::size_t prefault_blocks = 0;  // 1 MiB blocks faulted in at construction
  bool queued_writes = true;        // accepts_queued_writes for plain write opens
  bool async_reads = false;         // read_reply_async on the backend's own threads
  bool parallel_reads = true;
  std::optional<std::chrono::nanoseconds> fsync_timeout;
};

class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(MemoryOptions options = {});
  ~MemoryBackend() override;

  // ---- test hooks ----
  // The next failing call of `op` ("lookup", "write", ...) returns `error`;
  // `count` calls fail (0: every call until cleared).
  void fail(const std::string& op, qel_error::Error error, int count = 1);
  void clear_failures();
  // Lookups sleep this long (to observe concurrency).
  std::atomic<int> lookup_delay_ms{0};
  std::atomic<int> max_concurrent_lookups{0};
  // Writes wait while held (to keep queued writes unwritten).
  void hold_writes(bool hold);
  std::atomic<std::uint64_t> writes_seen{0};
  // Synchronous reads and the bytes they asked for.
  std::atomic<std::uint64_t> reads_seen{0};
  std::atomic<std::uint64_t> read_bytes_requested{0};
  // Async reads: delay in ms as a function of the offset (null: none).
  void set_read_delay(std::function<int(std::uint64_t offset)> fn);
  std::atomic<std::uint64_t> out_of_order_completions{0};
  std::atomic<std::uint64_t> async_reads_started{0};
  std::atomic<std::uint64_t> lock_sessions_released{0};
  std::atomic<std::uint64_t> fsync_calls{0};
  // Until `count` file handles have been released in all, at most `limit`;
  // true when they were. The kernel sends a release after close returns.
  bool wait_releases(std::uint64_t count, std::chrono::milliseconds limit);
  std::atomic<int> slow_op_ms{0};  // getattr sleeps this long
  std::string file_data(const std::string& path);
  // The caller's groups of the last statfs.
  std::vector<std::uint32_t> statfs_groups() {
    std::lock_guard lock(mu_);
    return statfs_groups_;
  }

  // ---- Backend ----
  BackendInode root_inode() override { return 1; }
  WriteAdmissionMode write_admission_mode(FileHandle fh) override;
  bool accepts_queued_writes(FileHandle fh) override;
  std::optional<PageCacheIdentity> page_cache_identity(FileHandle fh) override;
  bool supports_parallel_reads(FileHandle) override { return options_.parallel_reads; }
  bool supports_killpriv_v2() override { return false; }
  bool supports_advisory_locks() override { return false; }
  Result<std::optional<LockRequest>> getlk(const CallerContext&, BackendInode, FileHandle,
                                           const LockRequest&) override;
  Status setlk(const CallerContext&, BackendInode, FileHandle, const LockRequest&,
               const LockWaiterId&) override;
  Status cancel_lock_wait(const LockWaiterId&) override;
  Status release_locks(const CallerContext&, BackendInode, FileHandle, const FileLockOwner&,
                       bool) override;
  Status release_lock_session(std::string_view session) override;
  Result<BackendEntry> lookup(const CallerContext& ctx, BackendInode parent,
                              std::string_view name) override;
  Result<FileAttributes> getattr(const CallerContext& ctx, BackendInode ino,
                                 std::optional<FileHandle> fh) override;
  Result<FsStats> statfs(const CallerContext& ctx, BackendInode ino) override;
  Result<FileAttributes> setattr(const CallerContext& ctx, BackendInode ino,
                                 std::optional<FileHandle> fh,
                                 const SetAttrChanges& changes) override;
  Result<FileAttributes> setattr_with_options(const CallerContext& ctx, BackendInode ino,
                                              std::optional<FileHandle> fh,
                                              const SetAttrChanges& changes, bool, bool) override;
  Result<CreatedFile> create(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             std::uint32_t mode, std::int32_t flags) override;
  Result<CreatedFile> create_with_options(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode,
                                          std::int32_t flags, bool) override;
  Result<BackendEntry> mknod(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             FileKind kind, std::uint64_t rdev, std::uint32_t perm) override;
  Result<FileHandle> open(const CallerContext& ctx, BackendInode ino, std::int32_t flags) override;
  Result<FileHandle> open_with_options(const CallerContext& ctx, BackendInode ino,
                                       std::int32_t flags, bool) override;
  Result<std::size_t> read(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                           std::span<std::uint8_t> buf) override;
  Result<SharedBytes> read_reply(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                                 std::uint32_t size) override;
  bool supports_async_reads() override { return options_.async_reads; }
  Result<bool> read_reply_async(std::shared_ptr<Backend> self, CallerContext ctx, FileHandle fh,
                                std::uint64_t offset, std::uint32_t size,
                                std::chrono::steady_clock::time_point deadline,
                                std::shared_ptr<ReadCompletionTarget> target) override;
  Result<std::size_t> write(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                            std::span<const std::uint8_t> data) override;
  Result<std::size_t> write_with_options(const CallerContext& ctx, FileHandle fh,
                                         std::uint64_t offset, std::span<const std::uint8_t> data,
                                         bool) override;
  Result<std::uint64_t> copy_file_range(const CallerContext& ctx,
                                        const CopyFileRangeRequest& request) override;
  Status flush(const CallerContext& ctx, FileHandle fh) override;
  std::optional<std::chrono::nanoseconds> fsync_timeout() override {
    return options_.fsync_timeout;
  }
  Status fsync(const CallerContext& ctx, FileHandle fh, bool metadata) override;
  Status release(const CallerContext& ctx, FileHandle fh) override;
  Result<DirectoryHandle> opendir(const CallerContext& ctx, BackendInode ino) override;
  Result<std::vector<DirectoryEntry>> readdir(const CallerContext& ctx, DirectoryHandle dh,
                                              std::uint64_t offset, std::size_t limit) override;
  Status fsyncdir(const CallerContext& ctx, DirectoryHandle dh, bool metadata) override;
  Status releasedir(const CallerContext& ctx, DirectoryHandle dh) override;
  Result<BackendEntry> mkdir(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             std::uint32_t mode) override;
  Status unlink(const CallerContext& ctx, BackendInode parent, std::string_view name) override;
  Status rmdir(const CallerContext& ctx, BackendInode parent, std::string_view name) override;
  Status rename(const CallerContext& ctx, BackendInode parent, std::string_view name,
                BackendInode new_parent, std::string_view new_name, std::uint32_t flags) override;
  Result<BackendEntry> symlink(const CallerContext& ctx, BackendInode parent, std::string_view name,
                               std::string_view target) override;
  Result<std::string> readlink(const CallerContext& ctx, BackendInode ino) override;
  Result<BackendEntry> link(const CallerContext& ctx, BackendInode ino, BackendInode new_parent,
                            std::string_view new_name) override;
  // As the DFS backend: "security.capability" is answered locally (the
  // kernel asks for it before every write).
  bool getxattr_is_fixed_local(std::string_view name) override {
    return name == "security.capability";
  }
  Result<std::string> getxattr(const CallerContext& ctx, BackendInode ino,
                               std::string_view name) override;
  Result<std::string> listxattr(const CallerContext& ctx, BackendInode ino) override;
  Status setxattr(const CallerContext& ctx, BackendInode ino, std::string_view name,
                  std::string_view value, std::int32_t flags) override;
  Status removexattr(const CallerContext& ctx, BackendInode ino, std::string_view name) override;

 private:
  // File contents in 1 MiB blocks, allocated on first write (holes read as
  // zeros), so that growing a file never moves what it holds.
  class Blocks {
   public:
    static constexpr std::uint64_t kBlock = 1048576;
    explicit Blocks(BlockPool* pool = nullptr) : pool_(pool) {}
    Blocks(Blocks&&) = default;
    Blocks& operator=(Blocks&&) = default;
    ~Blocks() { resize(0); }
    std::uint64_t size() const { return size_; }
    void resize(std::uint64_t n);
    void write(std::uint64_t off, const std::uint8_t* src, std::uint64_t n);
    // Appends bytes [off, off + n) clipped to the size to `out`.
    void read(std::uint64_t off, std::uint64_t n, std::vector<std::uint8_t>& out) const;
    std::uint64_t copy_out(std::uint64_t off, std::uint8_t* dst, std::uint64_t n) const;

   private:
    BlockPool* pool_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint64_t size_ = 0;
  };
  struct Node {
    FileAttributes attr;
    Blocks data;
    std::map<std::string, BackendInode> children;
    std::string target;
    std::map<std::string, std::string> xattrs;
    std::uint64_t version = 0;
  };
  struct Handle {
    BackendInode ino = 0;
    std::int32_t flags = 0;
  };
  std::optional<qel_error::Error> failure(const std::string& op);
  Node* node(BackendInode ino);
  BackendEntry entry(BackendInode ino);
  Result<BackendEntry> add(BackendInode parent, std::string_view name, FileKind kind,
                           std::uint32_t mode, const CallerContext& ctx);
  Result<std::size_t> do_write(FileHandle fh, std::uint64_t offset,
                               std::span<const std::uint8_t> data);

  void drop_if_unused(BackendInode ino);

  MemoryOptions options_;
  std::shared_ptr<BlockPool> pool_ = std::make_shared<BlockPool>();
  std::mutex mu_;
  std::vector<std::uint32_t> statfs_groups_;
  std::condition_variable cv_;
  std::unordered_map<BackendInode, Node> nodes_;
  std::unordered_map<FileHandle, Handle> handles_;
  BackendInode next_ino_ = 2;
  FileHandle next_fh_ = 100;
  bool hold_writes_ = false;
  std::uint64_t releases_ = 0;  // under mu_, signalled on cv_
  std::map<std::string, std::pair<qel_error::Error, int>> failures_;
  std::atomic<int> lookups_now_{0};
  std::atomic<std::uint64_t> async_started_seq_{0};
  std::atomic<std::uint64_t> async_done_max_{0};
  std::mutex async_mu_;
  std::function<int(std::uint64_t)> read_delay_ms_;  // under async_mu_
  std::vector<std::thread> async_threads_;
};

}  // namespace qel::node::fuse::testing
