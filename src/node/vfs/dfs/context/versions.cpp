// The shared lookups of the DFS backend's parts: records, committed
// versions and committed reads, visible attributes.
#include <algorithm>
#include <cstring>

#include "src/node/gc/references.h"
#include "src/node/read/engine/engine.h"
#include "src/node/vfs/dfs/context/context.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace qel::node::vfs::dfs::context {

namespace {

using qel::dfs::InodeId;
using qel::dfs::InodeRecord;

// Upper bound on the source chunks a committed read may ask for ahead, whatever the engine
// configuration says.
constexpr std::uint64_t kMaxLookahead = 128;

}  // namespace

DfsContext::DfsContext(std::shared_ptr<identity::NodeIdentity> identity_in,
                       std::shared_ptr<meta_port::DfsMeta> meta_in,
                       std::shared_ptr<const qel::clock::Clock> clock_in)
    : identity(std::move(identity_in)), meta(std::move(meta_in)), clock(std::move(clock_in)) {}

DfsContext::~DfsContext() = default;

Component::Component(DfsContext& context)
    : context_(context),
      identity_(context.identity),
      inode_map_(context.inode_map),
      meta_(context.meta),
      handles_(context.handles),
      clock_(context.clock),
      writes_(context.writes),
      engine_(context.engine),
      versions_(context.versions),
      gc_(context.gc) {}

std::uint64_t Component::now_ms() const { return qel::clock::now_unix_ms(*clock_); }

Result<BackendInode> Component::backend_inode(const InodeId& id) {
  return inode_map_.backend_inode(id);
}

// The record passes the namespace check before any caller sees it, so a record of another
// namespace fails here with NODE_VFS_INVALID.
Result<InodeRecord> Component::fetch(const InodeId& id) {
  auto record = meta_->get_inode(id);
  if (!record) return std::unexpected(std::move(record).error());
  return identity_->validate_inode(std::move(*record));
}

Result<std::pair<std::uint64_t, std::uint64_t>> Component::inode_size_and_blocks(
    const InodeRecord& record) {
  // A record without a head version has no committed data and so no blocks. Its size is 0, except
  // that a symlink reports the length of its target: a target of 11 bytes gives size 11 and blocks
  // 0.
  if (!record.head_version_id) {
    std::uint64_t size = 0;
    if (record.kind.is_symlink() && record.symlink_target) size = record.symlink_target->size();
    return std::pair<std::uint64_t, std::uint64_t>{size, 0};
  }
  auto version = readonly_version_for_inode(record);
  if (!version) return std::unexpected(std::move(version).error());
  const std::uint64_t size = version->get()->file_length();
  auto blocks = util::allocated_blocks((*version)->extents(), size);
  if (!blocks) return std::unexpected(std::move(blocks).error());
  return std::pair<std::uint64_t, std::uint64_t>{size, *blocks};
}

// Without a write state on this node, the visible attributes are the
// record's own with its committed size.
Result<FileAttributes> Component::visible_attributes(const InodeRecord& record) {
  auto sb = inode_size_and_blocks(record);
  if (!sb) return std::unexpected(std::move(sb).error());
  if (writes_) {
    // A length known to the write state replaces the committed size, whether larger or smaller.
    // Blocks are the larger of the committed count and the length in 512-byte units rounded up:
    // 1000 bytes give (1000 + 511) / 512 = 2, so a file with 8 committed blocks still reports 8.
    if (auto len = writes_->logical_length(record.inode_id)) {
      return util::attributes(record, *len, std::max(sb->second, (*len + 511) / 512));
    }
  }
  return util::attributes(record, sb->first, sb->second);
}

// Null means no remote session has to be asked. Write activity on this node takes precedence over
// a remote session held by an open handle.
Result<std::shared_ptr<handles::RemoteDfsWriteSession>>
Component::remote_provider_visible_for_reads(const InodeId& inode) {
  if (writes_) {
    if (auto cell = writes_->table().get(inode)) {
      // The cell's lock is released before the loop below takes handle locks, so the two are never
      // held together here.
      std::lock_guard g(cell->mu);
      if (cell->state.local_write_activity()) return nullptr;
    }
  }
  // The owner's session that serves the inode: the remote write session of
  // one of its open handles.
  for (const auto& handle : handles_.for_inode(inode)) {
    std::lock_guard g(handle->lock);
    if (handle->state.write && handle->state.write->remote) return handle->state.write->remote;
  }
  return nullptr;
}

// A closed handle can be noticed at two points, a failed table lookup here or the closed flag that
// from_handle tests under the handle's lock. Both give the same stale error.
Result<handles::DfsFileHandleSnapshot> Component::handle_snapshot(FileHandle fh) {
  auto handle = handles_.get(fh);
  if (!handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  return handles::DfsFileHandleSnapshot::from_handle(std::move(handle));
}

// Requires a head version, since the id is dereferenced unchecked. A null result is not an error:
// it means neither the cache nor a write state supplied the version, and the caller must load it.
Result<version_cache::SharedVersion> Component::cached_or_seeded_version(
    const InodeRecord& record) {
  const auto& head = *record.head_version_id;
  auto version = QEL_TRY(versions_.get(head.str()));
  if (version || !writes_) return version;
  auto cell = writes_->table().get(record.inode_id);
  if (!cell) return version;
  std::optional<std::pair<qel::dfs::FileVersion, qel::dfs::LayoutRoot>> base;
  {
    std::lock_guard g(cell->mu);
    const auto& s = cell->state;
    // The write state's base serves only if it is exactly the record's head. It is copied under
    // the cell's lock, so that seeding the cache below runs without holding it.
    if (s.base_version && s.base_version->id == head) base.emplace(*s.base_version, s.base_layout);
  }
  if (!base) return version;
  QEL_CHECK(versions_.seed(head, base->first, base->second));
  return versions_.get(head.str());
}

Result<version_cache::SharedVersion> Component::readonly_version_for_inode(
    const InodeRecord& record) {
  if (!record.head_version_id) return versions_.empty_version();
  const auto& head = *record.head_version_id;
  auto version = QEL_TRY(cached_or_seeded_version(record));
  // On a miss the version is loaded from the metadata server, checked and admitted to the cache.
  // Use what admit returns from here on, as the built one has been moved away.
  if (!version) {
    auto loaded = QEL_TRY(meta_->get_file_version(head));
    auto built = QEL_TRY(version_cache::ReadOnlyVersion::checked(head, std::move(loaded.version),
                                                                 std::move(loaded.layout)));
    version = QEL_TRY(versions_.admit(head.str(), std::move(built)));
  }
  // Done after the lookup so that cached, seeded and freshly loaded versions all pass the same
  // test. A version that carries no file version is let through.
  if (version->file_version() && version->file_version()->inode_id != record.inode_id) {
    return std::unexpected(util::invalid("DFS readonly version belongs to a different inode"));
  }
  return version;
}

std::uint64_t Component::lookahead_count() const {
  const auto& c = engine_->config();
  // With no room or no lifetime in the source cache, chunks fetched ahead could not be kept for a
  // later read, so none are asked for. Otherwise the configured count is capped: 500 becomes 128.
  if (c.source_cache_bytes == 0 || c.source_cache_ttl.count() == 0) return 0;
  return std::min(c.source_lookahead_chunks, kMaxLookahead);
}

Status Component::read_engine_batch(qel::node::read::engine::ReadBatch batch,
                                    std::span<std::uint8_t> out) {
  if (batch.ops.empty()) return {};
  return engine_->read_batch_native_into_private_before(batch, out, engine_->default_deadline());
}

Result<std::size_t> Component::read_committed_inode(const InodeRecord& record, std::uint64_t offset,
                                                    std::span<std::uint8_t> buf) {
  auto version = QEL_TRY(readonly_version_for_inode(record));
  // Reading at or past the end returns 0 bytes. This also keeps the subtraction below from
  // wrapping, as the offset is now less than the length.
  if (buf.empty() || offset >= version->file_length()) return std::size_t{0};
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(buf.size(), version->file_length() - offset));
  // Zeroed first, so bytes that no operation of the batch fills read as zeros. With length 1000,
  // offset 900 and a buffer of 4096, n is 100 and the rest of the buffer is left untouched.
  std::memset(buf.data(), 0, n);
  auto batch = QEL_TRY(version->read_batch_with_source_window(offset, n, lookahead_count(), false));
  QEL_CHECK(read_engine_batch(std::move(batch), buf.first(n)));
  return n;
}

}  // namespace qel::node::vfs::dfs::context
