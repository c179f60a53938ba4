// Local garbage collection: the inventory the GC collector reports, and the
// deletion of one GC generation's chunks, which ends in a new snapshot and an
// empty log.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "src/node/chunk/checkpoint.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk {
namespace {

inline constexpr std::size_t kInventoryWindow = 1024;

// A file that is already gone counts as success with false, so a collection that failed halfway
// can be run again.
qel_error::Result<bool> remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(fs::last_error());
}

}  // namespace

std::uint64_t store_part::StoreLifecycle::gc_generation() const {
  std::lock_guard lock(catalog_mu_);
  return catalog_.gc_generation;
}

// Joins the catalog's records with files that have no record, so leftovers can be collected too. A
// record wins over a file of the same name, and a file whose name is not a content-addressed id is
// passed over.
qel_error::Result<std::vector<qel::dfs::ChunkObject>> store_part::StoreLifecycle::gc_inventory() {
  std::lock_guard lock(catalog_mu_);
  std::map<std::string, qel::dfs::ChunkObject> all;
  for (const auto& [id, r] : catalog_.records) all.emplace(id, r.chunk);
  DIR* d = ::opendir(chunks_dir_.c_str());
  if (!d) return std::unexpected(fs::last_error());
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared beforehand and again after the work on each entry.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    // Some file systems do not report a type, so unknown entries are judged by their name.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    const std::string name = e->d_name;
    if (all.contains(name)) continue;
    if (auto stated = qel::dfs::ChunkObject::from_content_addressed_id(qel::dfs::ChunkId(name))) {
      all.emplace(name, *stated);
    }
    errno = 0;
  }
  // Saved first because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(fs::os_error(err));
  std::vector<qel::dfs::ChunkObject> out;
  if (all.empty()) return out;
  const std::uint64_t c = inventory_cursor_.fetch_add(kInventoryWindow);
  std::vector<const qel::dfs::ChunkObject*> ordered;
  ordered.reserve(all.size());
  for (const auto& [id, o] : all) ordered.push_back(&o);
  const std::size_t n = ordered.size();
  const std::size_t take = std::min(n, kInventoryWindow);
  out.reserve(take);
  // The window wraps round the sorted list, so repeated calls reach every object. With 3000
  // objects and the cursor at 2048 it returns 2048 to 2999 and then 0 to 71.
  for (std::size_t i = 0; i < take; ++i) out.push_back(*ordered[(c + i) % n]);
  return out;
}

qel_error::Result<std::uint64_t> store_part::StoreLifecycle::collect_generation(
    std::uint64_t generation, const std::vector<std::string>& ids) {
  // The largest size forces an exclusive admission, so no other place is open during the deletion.
  auto admission = QEL_TRY(committer_->admit({}, UINT64_MAX));
  std::lock_guard lock(catalog_mu_);
  // A repeated or older generation does nothing, which makes the call idempotent.
  if (catalog_.gc_generation >= generation) return 0;
  // All names are checked before the first unlink, so one bad id leaves every file in place.
  for (const auto& id : ids) {
    if (!safe_chunk_file_name(id))
      return std::unexpected(lifecycle::invalid("unsafe chunk deletion identity"));
  }
  if (catalog_.revision == UINT64_MAX) {
    return std::unexpected(lifecycle::invalid("chunk catalog revision overflow"));
  }
  // Changes go to a copy, so an error up to the snapshot leaves the catalog in memory as it was.
  catalog::LocalCatalog working = catalog_;
  working.revision = catalog_.revision + 1;
  working.gc_generation = generation;
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    // Counts files, not chunks: a body with its sidecar adds 2.
    removed += QEL_TRY(remove_if_present(fs::join(chunks_dir_, id))) ? 1 : 0;
    removed += QEL_TRY(remove_if_present(sidecar_path(id))) ? 1 : 0;
    working.remove_record(id);
  }
  // The deletions are made durable before a snapshot stops naming the chunks.
  QEL_CHECK(fs::sync_dir(chunks_dir_));
  QEL_CHECK(fs::sync_dir(outboards_dir_));
  QEL_CHECK(checkpoint::save_checkpoint(data_dir_, working));
  catalog_ = std::move(working);
  for (const auto& id : ids) remove_peer_resident(id);  // their bytes are gone
  {
    // The log is emptied only after the snapshot holds its contents. A crash in between leaves
    // lines that recovery skips as covered; the other order could lose records.
    auto w = QEL_TRY(fs::open_file(wal_path_, O_WRONLY | O_CREAT | O_TRUNC));
    QEL_CHECK(fs::fsync_fd(w.get()));
  }
  QEL_CHECK(fs::sync_dir(data_dir_));
  return removed;
}

}  // namespace qel::node::chunk
