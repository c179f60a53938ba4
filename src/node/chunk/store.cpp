#include "src/node/chunk/store.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/outboard_file.h"

namespace qel::node::chunk {

using lifecycle::invalid;

LocalChunkStore::LocalChunkStore(std::string data_dir, std::string node_identity,
                                 std::uint64_t epoch, fs::Fd dir_fd, catalog::LocalCatalog catalog,
                                 std::shared_ptr<const qel::clock::Clock> clock)
    : data_dir_(std::move(data_dir)),
      node_identity_(std::move(node_identity)),
      chunks_dir_(fs::join(data_dir_, "chunks")),
      staging_dir_(fs::join(data_dir_, "staging")),
      outboards_dir_(fs::join(data_dir_, "outboards")),
      wal_path_(fs::join(data_dir_, "catalog.wal")),
      device_epoch_(epoch),
      dir_fd_(std::move(dir_fd)),
      clock_(std::move(clock)),
      catalog_(std::move(catalog)),
      committer_(catalog_commit::CatalogCommitter::create(clock_)),
      outboard_budget_(outboard::OutboardBudget::create(outboard::kNodeOutboardLimit,
                                                        std::chrono::milliseconds(2), clock_)),
      sidecar_locks_(std::make_shared<reader::SidecarRepairLocks>()),
      installer_(std::make_unique<sidecar_install::SidecarInstaller>(
          outboards_dir_, outboard_budget_, sidecar_locks_, clock_)),
      peers_(std::make_unique<peer_serve::PeerServer>(*this, clock_)) {}

qel_error::Status LocalChunkStore::with_outboard_budget(
    std::shared_ptr<outboard::OutboardBudget> budget) {
  if (!budget) return std::unexpected(invalid("outboard budget missing"));
  if (installer_->worker_started()) {
    return std::unexpected(invalid("cannot replace the outboard budget of a running installer"));
  }
  const std::uint64_t limit = installer_->counts().limit;
  outboard_budget_ = std::move(budget);
  installer_ = std::make_unique<sidecar_install::SidecarInstaller>(outboards_dir_, outboard_budget_,
                                                                   sidecar_locks_, clock_);
  return installer_->set_limit(limit);
}

std::string LocalChunkStore::sidecar_path(const std::string& chunk_id) const {
  return fs::join(outboards_dir_, outboard_file::sidecar_name(chunk_id));
}

qel_error::Status LocalChunkStore::shutdown_sidecar_installer(
    std::chrono::steady_clock::time_point deadline) {
  installer_->close(deadline);
  return installer_->shutdown();
}

qel_error::Result<qel::dfs::StorageDeviceDescriptor> LocalChunkStore::device_descriptor() const {
  std::lock_guard lock(catalog_mu_);
  qel::dfs::StorageDeviceDescriptor d;
  d.device_id = std::string(kDeviceId);
  d.device_epoch = device_epoch_;
  d.failure_domain = node_identity_;
  d.catalog_revision = catalog_.revision;
  return d;
}

qel_error::Result<staged::StorageCapacity> LocalChunkStore::storage_capacity() const {
  struct statvfs v {};
  if (::fstatvfs(dir_fd_.get(), &v) != 0)
    return std::unexpected(qel_error::Error::from_errno(errno));
  const auto cap = [](std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4294967295u));
  };
  staged::StorageCapacity c;
  c.blocks = v.f_blocks;
  c.bfree = v.f_bfree;
  c.bavail = v.f_bavail;
  c.files = v.f_files;
  c.ffree = v.f_ffree;
  c.bsize = cap(v.f_bsize);
  c.namelen = cap(v.f_namemax);
  c.frsize = v.f_frsize == 0 ? c.bsize : cap(v.f_frsize);
  return c;
}

qel_error::Status LocalChunkStore::with_catalog_commit_queue(std::size_t n) {
  return committer_->set_queue_bound(n);
}

void LocalChunkStore::note_stop(std::chrono::steady_clock::time_point deadline) {
  committer_->note_stop(deadline);
}

qel_error::Status LocalChunkStore::shutdown_catalog_committer() { return committer_->shutdown(); }

std::optional<LocalChunkRecord> LocalChunkStore::record(const std::string& chunk_id) const {
  std::lock_guard lock(catalog_mu_);
  auto it = catalog_.records.find(chunk_id);
  if (it == catalog_.records.end()) return std::nullopt;
  return it->second;
}

std::uint64_t LocalChunkStore::catalog_revision() const {
  std::lock_guard lock(catalog_mu_);
  return catalog_.revision;
}

std::size_t LocalChunkStore::record_count() const {
  std::lock_guard lock(catalog_mu_);
  return catalog_.records.size();
}

}  // namespace qel::node::chunk
