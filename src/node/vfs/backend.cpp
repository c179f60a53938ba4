/*
 * Gives a backend the behaviour it inherits for operations it does not override. Some defaults
 * refuse with an error or decline with false or an empty optional; others are composed from
 * virtual calls such as rename, lookup, read and fsync, so they follow what the derived class does
 * there. None of them keeps state of its own.
 */
#include "src/node/vfs/backend.h"

#include <fcntl.h>
#include <linux/fs.h>

#include <utility>

namespace qel::node::vfs {

namespace {

std::unexpected<qel_error::Error> unimplemented(std::string_view op) {
  return qel_error::fail(qel_error::code::NODE_VFS_UNIMPLEMENTED,
                         "VFS backend operation '" + std::string(op) + "' is not implemented");
}

}  // namespace

Result<BackendEntry> Backend::prepare_lazy_file(const CallerContext&, BackendInode,
                                                std::string_view,
                                                const qel::dfs::lazy_source::LazyFileSpec&) {
  return unimplemented("prepare_lazy_file");
}

// The result tells whether another file holds the final name, so false is the success value. With
// prepared inode 5, a failed rename still gives false if the final name resolves to 5, gives true
// if it resolves to 7 and the error kind is AlreadyExists, and otherwise returns the rename's own
// error.
Result<bool> Backend::publish_prepared(const CallerContext& ctx, BackendInode parent,
                                       std::string_view prepared_name, std::string_view final_name,
                                       BackendInode prepared) {
  auto renamed = rename(ctx, parent, prepared_name, parent, final_name, RENAME_NOREPLACE);
  if (renamed) return false;
  // An earlier attempt may have got through: the final name is the prepared file.
  if (auto found = lookup(ctx, parent, final_name); found && found->inode == prepared) {
    return false;
  }
  // Tested only after the lookup, since a repeated call may meet AlreadyExists on its own finished
  // rename. A lookup failure is dropped; the rename error decides.
  if (renamed.error().kind() == qel_error::ErrorKind::AlreadyExists) return true;
  return std::unexpected(std::move(renamed).error());
}

WriteAdmissionMode Backend::write_admission_mode(FileHandle) { return WriteAdmissionMode::Plain; }
bool Backend::accepts_queued_writes(FileHandle) { return false; }
std::optional<PageCacheIdentity> Backend::page_cache_identity(FileHandle) { return std::nullopt; }
bool Backend::fixed_read_view(FileHandle) { return false; }
bool Backend::supports_parallel_reads(FileHandle) { return false; }
bool Backend::supports_async_reads() { return false; }
bool Backend::getxattr_is_fixed_local(std::string_view) { return false; }
std::optional<std::chrono::nanoseconds> Backend::fsync_timeout() { return std::nullopt; }

Result<std::vector<std::uint8_t>> Backend::read_owned(const CallerContext& ctx, FileHandle fh,
                                                      std::uint64_t offset, std::uint32_t size) {
  std::vector<std::uint8_t> buf(size);
  auto n = read(ctx, fh, offset, std::span<std::uint8_t>(buf));
  if (!n) return std::unexpected(std::move(n).error());
  // A count of 3 for size 10 leaves 3 bytes. The minimum keeps a count above `size` from growing
  // the result with zeros.
  buf.resize(std::min<std::size_t>(*n, size));
  return buf;
}

Result<bool> Backend::read_reply_async(std::shared_ptr<Backend>, CallerContext, FileHandle,
                                       std::uint64_t, std::uint32_t,
                                       std::chrono::steady_clock::time_point,
                                       std::shared_ptr<ReadCompletionTarget>) {
  // `complete` is not called on the target, so the caller still has to obtain the data another
  // way.
  return false;
}

std::optional<std::size_t> Backend::read_here(const CallerContext&, FileHandle, std::uint64_t,
                                              std::span<std::uint8_t>) {
  return std::nullopt;
}

Result<SharedBytes> Backend::read_reply(const CallerContext& ctx, FileHandle fh,
                                        std::uint64_t offset, std::uint32_t size) {
  auto owned = read_owned(ctx, fh, offset, size);
  if (!owned) return std::unexpected(std::move(owned).error());
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*owned));
}

Result<std::uint64_t> Backend::copy_file_range(const CallerContext&, const CopyFileRangeRequest&) {
  return unimplemented("copy_file_range");
}

Result<SyncReceipt> Backend::fsync_receipt(const CallerContext& ctx, FileHandle fh, bool metadata) {
  // A failed fsync leaves here with its own error, so a receipt is returned only after a
  // successful one.
  QEL_CHECK(fsync(ctx, fh, metadata));
  return SyncReceipt{};
}

}  // namespace qel::node::vfs
