#pragma once
// FdBridge: ring I/O on files a local client opened itself through the DFS
// FUSE mount. The mount reports opens, releases and its notifier; a client
// that runs as the node's owner begins a session over the local socket, then
// registers its FUSE descriptor with a 64-byte control record sent through
// an ioctl on that descriptor. Ring workers check every use of such a
// registration; release and unmount revoke it after in-flight uses end.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/api/usrbio/hub.h"

namespace qel::node::api::usrbio::fd {

using Key = std::array<std::uint8_t, 16>;

inline constexpr unsigned kQuery = 0xC040A501u;
inline constexpr unsigned kRegister = 0xC040A502u;
inline constexpr unsigned kUnregister = 0xC040A503u;

// The 64-byte control record (little-endian).
struct Control {
  std::uint32_t result = 0;
  Key control_key{};
  Key session_key{};
  std::uint64_t sequence = 0;
  std::uint64_t tag = 0;
  std::uint32_t reg_id = 0;
  // Exactly 64 bytes, version 1, reserved 0; else InvalidInput
  // "invalid QEL fd control version or record".
  static Result<Control> decode(const void* data, std::size_t size);
  std::array<std::uint8_t, 64> encode() const;
};

struct Session {
  Key key{};
  std::uint32_t uid = 0;
};

// Tells the kernel to drop cached data of an inode (0, 0: all of it); 0 or errno.
using Notifier = std::function<int(std::uint64_t ino, std::int64_t off, std::int64_t len)>;

struct Phase {
  std::mutex mu;
  std::uint64_t shared = 0;
  bool exclusive = false;
};

class PhaseClaim {
 public:
  PhaseClaim(std::shared_ptr<Phase> phase, bool exclusive)
      : phase_(std::move(phase)), exclusive_(exclusive) {}
  PhaseClaim(const PhaseClaim&) = delete;
  PhaseClaim& operator=(const PhaseClaim&) = delete;
  ~PhaseClaim();

 private:
  std::shared_ptr<Phase> phase_;
  bool exclusive_;
};

class ImportedFile;

struct OpenFile {
  Identity identity;
  std::shared_ptr<Phase> phase;
  std::uint64_t fuse_fh = 0;
  std::uint64_t fuse_ino = 0;
  vfs::FileHandle fh = 0;
  std::uint32_t flags = 0;
  bool cache = false;
  std::atomic<bool> valid{true};
  std::mutex mu;  // import state
  std::map<Key, std::uint64_t> sequences;
  std::weak_ptr<ImportedFile> live;
};

class ImportedFile {
 public:
  std::shared_ptr<OpenFile> file;
  std::shared_ptr<Session> session;
  std::uint64_t sequence = 0;
  std::uint64_t tag = 0;
  std::uint32_t reg_id = 0;
  std::unique_ptr<PhaseClaim> claim;  // under mu; reset once released

  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> pending;
  std::uint64_t in_use = 0;
  bool closing = false, finishing = false, finished = false;
};

// One running ring operation on an imported descriptor.
class ImportedUse {
 public:
  explicit ImportedUse(std::shared_ptr<ImportedFile> f) : f_(std::move(f)) {}
  ImportedUse(ImportedUse&& o) noexcept = default;
  ImportedUse(const ImportedUse&) = delete;
  ~ImportedUse();

 private:
  std::shared_ptr<ImportedFile> f_;
};

// Ring-worker check of one use (opcode 1 read, 2 write).
Result<ImportedUse> begin(const std::shared_ptr<ImportedFile>& f, std::uint32_t opcode,
                          const std::shared_ptr<Session>& ring_session);

using FinishJob = std::move_only_function<void()>;

struct ControlReply {
  Control record;
  std::optional<FinishJob> finish;
};

class FdBridge : public std::enable_shared_from_this<FdBridge> {
 public:
  FdBridge(std::shared_ptr<vfs::Backend> backend, std::weak_ptr<HubState> hub,
           std::shared_ptr<BackendThread> backend_thread, std::uint32_t node_uid);

  void set_notifier(Notifier n);
  void opened(std::uint64_t fuse_fh, std::uint64_t fuse_ino, vfs::BackendInode inode,
              vfs::FileHandle fh, Identity identity, std::uint32_t flags, bool cache);
  void release_fuse(std::uint64_t fuse_fh);
  void unmount();

  Result<Key> begin_session(const std::string& key, std::uint32_t uid);
  Result<std::shared_ptr<Session>> session(const std::string& key, std::uint32_t uid);

  // 0 or EBADF.
  int check_control(std::uint64_t fuse_ino, std::uint64_t fuse_fh);
  // The reply, or an errno.
  std::expected<ControlReply, int> control(std::uint64_t fuse_fh, std::uint32_t uid, unsigned cmd,
                                           const Control& record);
  void after_reply(FinishJob job);

  // Clock of the session sweep (tests hand in a manual one).
  void set_clock(std::shared_ptr<const qel::clock::Clock> clock) { clock_ = std::move(clock); }

 private:
  struct SessionEntry {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point last;
  };
  void revoke(const std::shared_ptr<OpenFile>& file);
  void remove_registration(std::uint32_t reg_id);

  std::shared_ptr<vfs::Backend> backend_;
  std::weak_ptr<HubState> hub_;
  std::shared_ptr<BackendThread> backend_thread_;
  std::uint32_t node_uid_;
  std::optional<Key> control_key_;
  std::shared_ptr<const qel::clock::Clock> clock_;

  std::mutex notifier_mu_;
  Notifier notifier_;
  std::mutex files_mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<OpenFile>> files_;
  std::mutex phases_mu_;
  std::unordered_map<vfs::BackendInode, std::weak_ptr<Phase>> phases_;
  std::mutex sessions_mu_;
  std::map<Key, SessionEntry> sessions_;
};

// 16 bytes from /dev/urandom; refuses an all-zero draw.
Result<Key> random_key();

}  // namespace qel::node::api::usrbio::fd
