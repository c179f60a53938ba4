/*
 * Gathers the calls that find, create, change and remove names into one component. A name is
 * addressed as a parent inode plus one string, and failure comes back inside the returned Result
 * or Status. Some calls feed others: opendir gives the directory handle that readdir, fsyncdir and
 * releasedir take, and open gives a file handle that getattr and setattr accept beside the inode.
 * The write part, the read part, the owner route, the capacity source and the sleep function are
 * all handed in at construction.
 */
#pragma once
// The namespace slots of the DFS backend: lookups, attributes, directory
// listings, creation, links, renames, removal, extended attributes and
// opens. Each goes to the metadata server through the DfsMeta port; every
// record that comes back is checked to be of this backend's namespace
// before use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/node/vfs/dfs/context/context.h"
#include "src/node/vfs/dfs/file_write/file_write.h"
#include "src/node/vfs/dfs/owner_route/owner_route.h"
#include "src/node/vfs/dfs/read/read.h"

namespace qel::node::vfs::dfs::namespace_ops {

using types::BackendEntry;
using types::CallerContext;
using types::CreatedFile;
using types::DirectoryEntry;
using types::DirectoryHandle;
using types::FileKind;
using types::FsStats;
using types::SetAttrChanges;

class NamespaceOps : public context::Component {
 public:
  // `files` and `reads` outlive the component. `capacity` answers statfs
  // (absent: NODE_VFS_UNIMPLEMENTED); `sleep` waits between rename attempts.
  NamespaceOps(context::DfsContext& context, file_write::FileWrites& files,
               read_path::ReadPath& reads, std::shared_ptr<owner_route::OwnerRoute> owner,
               std::function<qel_error::Result<FsStats>()> capacity,
               std::function<void(std::chrono::milliseconds)> sleep);

  // The backend's namespace slots, as `Backend` describes them.
  bool getxattr_is_fixed_local(std::string_view name);
  Result<BackendEntry> lookup(const CallerContext& ctx, BackendInode parent, std::string_view name);
  // The inode is required and the handle is optional, so a caller with no open file passes
  // std::nullopt.
  Result<FileAttributes> getattr(const CallerContext& ctx, BackendInode ino,
                                 std::optional<FileHandle> fh);
  Result<FsStats> statfs(const CallerContext& ctx, BackendInode ino);
  Result<FileAttributes> setattr(const CallerContext& ctx, BackendInode ino,
                                 std::optional<FileHandle> fh, const SetAttrChanges& changes);
  // Takes the arguments of setattr plus two flags without defaults, so each caller has to state
  // both choices.
  Result<FileAttributes> setattr_with_options(const CallerContext& ctx, BackendInode ino,
                                              std::optional<FileHandle> fh,
                                              const SetAttrChanges& changes, bool kernel_mode_clear,
                                              bool timestamps_now);
  Result<CreatedFile> create(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             std::uint32_t mode, std::int32_t flags);
  Result<CreatedFile> create_with_options(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode,
                                          std::int32_t flags, bool kill_suidgid);
  Result<BackendEntry> mknod(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             FileKind kind, std::uint64_t rdev, std::uint32_t perm);
  Result<FileHandle> open(const CallerContext& ctx, BackendInode ino, std::int32_t flags);
  Result<FileHandle> open_with_options(const CallerContext& ctx, BackendInode ino,
                                       std::int32_t flags, bool kill_suidgid);
  Result<DirectoryHandle> opendir(const CallerContext& ctx, BackendInode ino);
  // The handle stands for the directory here, so no inode is passed. The offset and limit let a
  // large directory be read over several calls.
  Result<std::vector<DirectoryEntry>> readdir(const CallerContext& ctx, DirectoryHandle dh,
                                              std::uint64_t offset, std::size_t limit);
  Status fsyncdir(const CallerContext& ctx, DirectoryHandle dh, bool metadata);
  Status releasedir(const CallerContext& ctx, DirectoryHandle dh);
  Result<BackendEntry> mkdir(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             std::uint32_t mode);
  Status unlink(const CallerContext& ctx, BackendInode parent, std::string_view name);
  Status rmdir(const CallerContext& ctx, BackendInode parent, std::string_view name);
  // Waits between attempts happen inside this call, so it can hold the calling thread longer than
  // one exchange with the server.
  Status rename(const CallerContext& ctx, BackendInode parent, std::string_view name,
                BackendInode new_parent, std::string_view new_name, std::uint32_t flags);
  // The name and the target are both string views, so swapping them still compiles; the new link's
  // own name comes first.
  Result<BackendEntry> symlink(const CallerContext& ctx, BackendInode parent, std::string_view name,
                               std::string_view target);
  Result<std::string> readlink(const CallerContext& ctx, BackendInode ino);
  // The source is given by inode and not by name; only the new link has a parent and a name.
  Result<BackendEntry> link(const CallerContext& ctx, BackendInode ino, BackendInode new_parent,
                            std::string_view new_name);
  Result<std::string> getxattr(const CallerContext& ctx, BackendInode ino, std::string_view name);
  Result<std::string> listxattr(const CallerContext& ctx, BackendInode ino);
  Status setxattr(const CallerContext& ctx, BackendInode ino, std::string_view name,
                  std::string_view value, std::int32_t flags);
  Status removexattr(const CallerContext& ctx, BackendInode ino, std::string_view name);

 private:
  // Takes the whole Result, so a creating call can pass on a server reply without unpacking its
  // error first.
  Result<BackendEntry> created_entry(Result<qel::dfs::InodeRecord> reply);

  // Reference members bind once: the component cannot be reassigned to other parts, and it does
  // not keep these two alive.
  file_write::FileWrites& files_;
  read_path::ReadPath& read_;
  // Shared ownership keeps the route alive as long as this component, even after its creator lets
  // go of it.
  std::shared_ptr<owner_route::OwnerRoute> owner_;
  // Called without arguments, so its answer cannot depend on the caller or inode given to statfs.
  // Calling an empty std::function throws, so test it first.
  std::function<qel_error::Result<FsStats>()> capacity_;
  std::function<void(std::chrono::milliseconds)> sleep_;
};

}  // namespace qel::node::vfs::dfs::namespace_ops
