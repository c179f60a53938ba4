/*
 * Checks the inherited defaults of Backend through a small fake whose rename, lookup, read and
 * fsync are steered by public fields. Each test sets fields, calls a default on the fake and
 * checks what comes back through the overridden primitives. Field values stay in force until
 * changed, so the steps within a test depend on their order.
 */
#include "src/node/vfs/backend.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qel::node::vfs {
namespace {

using qel_error::Error;
namespace code = qel_error::code;

// Only what the defaults call is implemented; the rest is never reached.
class Minimal : public Backend {
 public:
  // While set, rename fails with a copy of this error on every call; while empty, rename succeeds
  // without changing anything, so a success does not make lookup find the final name.
  std::optional<Error> rename_error;
  // The inode lookup reports for whatever name it is asked; 0 stands for a missing name and makes
  // lookup fail with NODE_VFS_NOT_FOUND.
  BackendInode final_inode = 0;
  // The count read reports, whatever the size of the buffer it was given.
  std::size_t read_count = 0;
  std::optional<Error> fsync_error;
  // Length of the buffer passed to the latest read. It starts nonzero so that a later 0 can only
  // come from a read call that really received an empty buffer.
  std::size_t read_sizes = 99;

  BackendInode root_inode() override { return 1; }
  bool supports_killpriv_v2() override { return false; }
  bool supports_advisory_locks() override { return false; }
  Status rename(const CallerContext&, BackendInode, std::string_view, BackendInode,
                std::string_view, std::uint32_t) override {
    if (rename_error) return std::unexpected(*rename_error);
    return {};
  }
  Result<BackendEntry> lookup(const CallerContext&, BackendInode, std::string_view) override {
    if (final_inode == 0) return qel_error::fail(code::NODE_VFS_NOT_FOUND, "none");
    return BackendEntry{{}, final_inode};
  }
  Result<std::size_t> read(const CallerContext&, FileHandle, std::uint64_t,
                           std::span<std::uint8_t> buf) override {
    read_sizes = buf.size();
    // The fill stops at the shorter of buffer and `read_count`, so it stays inside the buffer. An
    // empty span is skipped because its data pointer may be null, which memset must not be given.
    if (!buf.empty()) std::memset(buf.data(), 'r', std::min(buf.size(), read_count));
    // Returned uncut, so it can exceed the buffer length; read_owned has to cope with that itself.
    return read_count;
  }
  Status fsync(const CallerContext&, FileHandle, bool) override {
    if (fsync_error) return std::unexpected(*fsync_error);
    return {};
  }
// Supplies the whole body of an override. One macro serves both Status and Result return types
// because the failure from `fail` converts to either.
#define UNUSED(...) \
  { return qel_error::fail(code::NODE_VFS_UNIMPLEMENTED, "unused"); }
  // In the run of declarations below, each UNUSED() ends one method, and the type written after it
  // is the return type of the next one. They exist because a class with pure virtual methods left
  // over could not be instantiated.
  Result<std::optional<LockRequest>> getlk(const CallerContext&, BackendInode, FileHandle,
                                           const LockRequest&) override UNUSED() Status
      setlk(const CallerContext&, BackendInode, FileHandle, const LockRequest&,
            const LockWaiterId&) override UNUSED() Status
      cancel_lock_wait(const LockWaiterId&) override UNUSED() Status
      release_locks(const CallerContext&, BackendInode, FileHandle, const FileLockOwner&,
                    bool) override UNUSED() Status release_lock_session(std::string_view) override
      UNUSED() Result<FileAttributes> getattr(const CallerContext&, BackendInode,
                                              std::optional<FileHandle>) override
      UNUSED() Result<FsStats> statfs(const CallerContext&, BackendInode) override
      UNUSED() Result<FileAttributes> setattr(const CallerContext&, BackendInode,
                                              std::optional<FileHandle>,
                                              const SetAttrChanges&) override
      UNUSED() Result<FileAttributes> setattr_with_options(const CallerContext&, BackendInode,
                                                           std::optional<FileHandle>,
                                                           const SetAttrChanges&, bool,
                                                           bool) override
      UNUSED() Result<CreatedFile> create(const CallerContext&, BackendInode, std::string_view,
                                          std::uint32_t, std::int32_t) override
      UNUSED() Result<CreatedFile> create_with_options(const CallerContext&, BackendInode,
                                                       std::string_view, std::uint32_t,
                                                       std::int32_t, bool) override
      UNUSED() Result<BackendEntry> mknod(const CallerContext&, BackendInode, std::string_view,
                                          FileKind, std::uint64_t, std::uint32_t) override
      UNUSED() Result<FileHandle> open(const CallerContext&, BackendInode, std::int32_t) override
      UNUSED() Result<FileHandle> open_with_options(const CallerContext&, BackendInode,
                                                    std::int32_t, bool) override
      UNUSED() Result<std::size_t> write(const CallerContext&, FileHandle, std::uint64_t,
                                         std::span<const std::uint8_t>) override
      UNUSED() Result<std::size_t> write_with_options(const CallerContext&, FileHandle,
                                                      std::uint64_t, std::span<const std::uint8_t>,
                                                      bool) override UNUSED() Status
      flush(const CallerContext&, FileHandle) override UNUSED() Status
      release(const CallerContext&, FileHandle) override
      UNUSED() Result<DirectoryHandle> opendir(const CallerContext&, BackendInode) override
      UNUSED() Result<std::vector<DirectoryEntry>> readdir(const CallerContext&, DirectoryHandle,
                                                           std::uint64_t, std::size_t) override
      UNUSED() Status fsyncdir(const CallerContext&, DirectoryHandle, bool) override UNUSED() Status
      releasedir(const CallerContext&, DirectoryHandle) override
      UNUSED() Result<BackendEntry> mkdir(const CallerContext&, BackendInode, std::string_view,
                                          std::uint32_t) override UNUSED() Status
      unlink(const CallerContext&, BackendInode, std::string_view) override UNUSED() Status
      rmdir(const CallerContext&, BackendInode, std::string_view) override
      UNUSED() Result<BackendEntry> symlink(const CallerContext&, BackendInode, std::string_view,
                                            std::string_view) override
      UNUSED() Result<std::string> readlink(const CallerContext&, BackendInode) override
      UNUSED() Result<BackendEntry> link(const CallerContext&, BackendInode, BackendInode,
                                         std::string_view) override
      UNUSED() Result<std::string> getxattr(const CallerContext&, BackendInode,
                                            std::string_view) override
      UNUSED() Result<std::string> listxattr(const CallerContext&, BackendInode) override
      UNUSED() Status setxattr(const CallerContext&, BackendInode, std::string_view,
                               std::string_view, std::int32_t) override UNUSED() Status
      removexattr(const CallerContext&, BackendInode, std::string_view) override UNUSED()
#undef UNUSED
};

// Walks publish_prepared through its four outcomes, with inode 5 as the prepared file throughout:
// renamed, name taken, already published earlier, and failed for another reason.
TEST(BackendDefaults, PublishPrepared) {
  CallerContext ctx;
  Minimal b;
  EXPECT_EQ(b.publish_prepared(ctx, 1, "tmp", "final", 5).value(), false);
  // Here `final_inode` is still 0, so the lookup fails and the AlreadyExists kind of the rename
  // error alone produces true.
  b.rename_error = Error::coded(code::IO_ALREADY_EXISTS, "taken");
  EXPECT_EQ(b.publish_prepared(ctx, 1, "tmp", "final", 5).value(), true);
  b.final_inode = 5;  // an earlier attempt got through
  EXPECT_EQ(b.publish_prepared(ctx, 1, "tmp", "final", 5).value(), false);
  // Without this reset the lookup would still match inode 5 and the call would answer false,
  // hiding the error set next.
  b.final_inode = 0;
  b.rename_error = Error::coded(code::NODE_VFS_UNAVAILABLE, "down");
  // Neither the lookup nor the error kind explains this failure, so the rename's error must come
  // back with its code unchanged.
  auto r = b.publish_prepared(ctx, 1, "tmp", "final", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code::NODE_VFS_UNAVAILABLE);
}

// Covers the defaults built on read and fsync, then those that decline or answer with a fixed
// value.
TEST(BackendDefaults, ReadsUnimplementedAndFsyncReceipt) {
  CallerContext ctx;
  Minimal b;
  // A short read: 3 bytes arrive for the 10 requested, so read_owned must shrink its buffer from
  // 10 to 3.
  b.read_count = 3;
  auto v = b.read_owned(ctx, 1, 0, 10);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0], 'r');
  // A zero-length request still reaches read, as the recorded size 0 shows. The fake reports 3
  // bytes even so, and the result stays empty because read_owned takes the smaller of 3 and 0.
  auto empty = b.read_owned(ctx, 1, 0, 0);
  EXPECT_EQ(b.read_sizes, 0u);
  EXPECT_TRUE(empty->empty());
  // Goes through read_owned as well, so the same cut from 10 to 3 shows in the shared buffer.
  EXPECT_EQ(b.read_reply(ctx, 1, 0, 10).value().size(), 3u);
  // Null for the backend and the target is enough here, since the default uses neither before
  // answering false.
  auto started = b.read_reply_async(nullptr, ctx, 1, 0, 1, {}, nullptr);
  EXPECT_EQ(started.value(), false);

  auto copy = b.copy_file_range(ctx, {});
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().code(), code::NODE_VFS_UNIMPLEMENTED);
  // The message has to carry the name of the operation that was called, which is what tells one
  // unimplemented default from another.
  EXPECT_EQ(copy.error().message(), "VFS backend operation 'copy_file_range' is not implemented");

  // With fsync succeeding, the receipt is the value-initialised one, whose number is 0.
  EXPECT_EQ(b.fsync_receipt(ctx, 1, true).value().number, 0u);
  // The same call now has to report the fsync error itself instead of a receipt.
  b.fsync_error = Error::coded(code::IO_OTHER, "disk");
  EXPECT_EQ(b.fsync_receipt(ctx, 1, true).error().message(), "disk");
  EXPECT_FALSE(b.fsync_timeout().has_value());
  EXPECT_FALSE(b.accepts_queued_writes(1));
  EXPECT_EQ(b.write_admission_mode(1), WriteAdmissionMode::Plain);
}

}  // namespace
}  // namespace qel::node::vfs
