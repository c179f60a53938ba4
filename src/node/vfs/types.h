#pragma once
// Value types that cross the Backend interface of every FUSE mount and the
// local callers of the same interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::node::vfs::types {

using BackendInode = std::uint64_t;
using FileHandle = std::uint64_t;
using DirectoryHandle = std::uint64_t;

// The caller of one operation, taken from the FUSE request header.
struct CallerContext {
  std::vector<std::uint32_t> groups;  // filled only where an operation needs them
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t pid = 0;
  std::uint32_t umask = 0;
};

// Not the order of the kernel's type bits: see to_dirent_type().
enum class FileKind : std::uint8_t {
  Fifo = 0,
  Socket = 1,
  BlockDevice = 2,
  CharDevice = 3,
  RegularFile = 4,
  Directory = 5,
  Symlink = 6,
};

// Signed seconds since 1970 and nanoseconds within the second.
struct TimePoint {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const TimePoint&) const = default;
};

struct FileAttributes {
  FileKind kind = FileKind::RegularFile;
  std::uint64_t rdev = 0;  // the device number of the special kinds
  TimePoint atime;
  TimePoint mtime;
  TimePoint ctime;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t nlink = 1;
};

struct BackendEntry {
  FileAttributes attr;
  BackendInode inode = 0;
};

struct CreatedFile {
  BackendEntry entry;
  FileHandle handle = 0;
};

struct DirectoryEntry {
  FileKind kind = FileKind::RegularFile;
  std::uint64_t rdev = 0;
  std::string name;  // raw bytes
  BackendInode inode = 0;
  std::uint64_t offset = 0;  // resume position behind this entry
};

struct FsStats {
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
  std::uint32_t bsize = 0;
  std::uint32_t namelen = 0;
  std::uint32_t frsize = 0;
};

struct SetAttrChanges {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<TimePoint> atime;
  std::optional<TimePoint> mtime;
};

struct CopyFileRangeRequest {
  FileHandle source = 0;
  std::uint64_t source_offset = 0;
  FileHandle destination = 0;
  std::uint64_t destination_offset = 0;
  std::uint64_t length = 0;
};

struct SyncReceipt {
  std::string text;
  std::uint64_t number = 0;
};

struct FileLockOwner {
  std::string key;  // the requester's lock session
  std::uint64_t owner = 0;
  bool operator==(const FileLockOwner&) const = default;
};

enum class WriteAdmissionMode : std::uint8_t { Plain = 0, LocalWriteSession = 1 };

// Immutable bytes shared without copying: a view of storage its owner keeps
// alive (a vector, or a pooled buffer whose storage may be longer than the
// bytes it holds).
class SharedBytes {
 public:
  SharedBytes() = default;
  // All of `bytes`.
  SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes)  // NOLINT: a vector is bytes
      : view_(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>()),
        owner_(std::move(bytes)) {}
  // `view`, which lies in storage `owner` keeps.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : view_(view), owner_(std::move(owner)) {}

  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const std::uint8_t> bytes() const { return view_; }

 private:
  std::span<const std::uint8_t> view_;
  std::shared_ptr<const void> owner_;
};

}  // namespace qel::node::vfs::types

namespace qel::node::vfs::locks {

enum class LockKind : std::uint8_t { Posix = 0, Flock = 1 };
enum class LockType : std::uint8_t { ReadLock = 0, WriteLock = 1, Unlock = 2 };

struct LockRequest {
  types::FileLockOwner owner;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint32_t pid = 0;
  LockKind kind = LockKind::Posix;
  LockType type = LockType::ReadLock;
  bool operator==(const LockRequest&) const = default;
};

struct LockWaiterId {
  std::string session;
  std::uint64_t waiter = 0;
  bool operator==(const LockWaiterId&) const = default;
};

}  // namespace qel::node::vfs::locks

namespace qel::node::vfs {

// Two identities are the same when both parts are equal.
struct PageCacheIdentity {
  std::optional<std::string> text;
  std::uint64_t number = 0;
  bool operator==(const PageCacheIdentity&) const = default;
};

}  // namespace qel::node::vfs
