// Opening the store: the data directory, its device epoch, the catalog
// recovered from its log, and the check of every record against its file.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "src/format/format.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk {
namespace {

using lifecycle::corrupt;
using lifecycle::invalid;

// Trailing slashes are dropped first, so "/a/b/" yields "/a" and not "/a/b". A bare name yields
// "." and "/a" yields "/".
std::string parent_path(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const auto slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

// "/" and "." are their own parents under parent_path, so a climb that did not stop here would
// never end.
bool has_parent(const std::string& p) { return p != "/" && p != "." && !p.empty(); }

// Climbs to the nearest existing ancestor by recursion and creates directories on the way back
// down, so a parent exists before its child is made. A path that already exists still goes through
// fs::make_dir, and its result reaches the caller.
qel_error::Status make_dirs(const std::string& path) {
  if (fs::exists(path)) return fs::make_dir(path);
  const std::string parent = parent_path(path);
  if (parent != path && has_parent(parent) && !fs::exists(parent)) QEL_CHECK(make_dirs(parent));
  return fs::make_dir(path);
}

// Trims surrounding whitespace, accepts one leading plus, then requires digits to the end: " \n42
// \n\n" and "+42\n" both give 42. Anything else gives nullopt, which the caller treats as
// corruption.
std::optional<std::uint64_t> parse_epoch(std::string_view text) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value past 64 bits passes the digit check but fails here: 18446744073709551616 is 2^64, so
  // from_chars reports it out of range.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads the epoch if the file exists and creates it otherwise. A damaged file is an error and is
// not regenerated, because recover() compares the epoch in each catalog record with this one and a
// new value would make existing records fail.
qel_error::Result<std::uint64_t> open_device_epoch(const std::string& dir,
                                                   const qel::clock::Clock& clock) {
  const std::string path = fs::join(dir, "device_epoch");
  if (fs::exists(path)) {
    const std::string text = QEL_TRY(fs::read_whole(path));
    auto v = parse_epoch(text);
    if (!v) return std::unexpected(invalid("local chunk device epoch is corrupt"));
    return *v;
  }
  const auto since = clock.wall_now().time_since_epoch();
  // The count is signed and becomes unsigned below, where a negative time would turn into a huge
  // epoch.
  if (since.count() < 0) return std::unexpected(invalid("system clock is before UNIX epoch"));
  const std::uint64_t nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // Mixing in the process id gives two processes that read the same nanosecond different epochs.
  const std::uint64_t epoch = nanos ^ static_cast<std::uint64_t>(::getpid());
  const std::string tmp = fs::join(dir, "device_epoch.tmp");
  // A temporary file left by an interrupted open has to go first, since O_EXCL below refuses an
  // existing name.
  if (fs::exists(tmp) && ::unlink(tmp.c_str()) != 0) return std::unexpected(fs::last_error());
  {
    auto fd = QEL_TRY(fs::open_file(tmp, O_WRONLY | O_CREAT | O_EXCL));
    QEL_CHECK(fs::write_all(fd.get(), std::to_string(epoch) + "\n"));
    // The contents must be on disk before the rename. Otherwise a crash could leave device_epoch
    // naming an empty or partial file, which parse_epoch rejects at the next open.
    QEL_CHECK(fs::fsync_fd(fd.get()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(fs::last_error());
  // Makes the rename itself durable before the epoch is returned, and so before open() builds a
  // store that uses it.
  QEL_CHECK(fs::sync_dir(dir));
  return epoch;
}

// Regular files of a directory (names as bytes).
qel_error::Result<std::vector<std::string>> regular_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(fs::last_error());
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because the calls in the loop body may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Links are not followed, so a symlink to a regular file is left out, as are directories and
    // entries whose stat fails.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      out.push_back(name);
    }
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(fs::os_error(err));
  return out;
}

}  // namespace

// The order matters: directories are made and synced, then the epoch is fixed, then the catalog is
// read from its log, and only then is the store built and its records checked against that epoch.
// An error at any step returns no store.
qel_error::Result<std::shared_ptr<LocalChunkStore>> LocalChunkStore::open(
    const std::string& data_dir, std::string node_identity,
    std::shared_ptr<const qel::clock::Clock> clock) {
  const std::string chunks = fs::join(data_dir, "chunks");
  const std::string staging = fs::join(data_dir, "staging");
  const std::string outboards = fs::join(data_dir, "outboards");
  std::vector<std::string> created_parents;
  // Must run before make_dirs, while the missing levels can still be seen. For "/a/b/c" with only
  // "/a" present it collects "/a/b" and "/a", the directories that are about to gain an entry.
  for (std::string p = data_dir; !fs::exists(p) && has_parent(p);) {
    p = parent_path(p);
    created_parents.push_back(p);
  }
  QEL_CHECK(make_dirs(outboards));
  QEL_CHECK(make_dirs(chunks));
  QEL_CHECK(make_dirs(staging));
  QEL_CHECK(fs::sync_dir(chunks));
  QEL_CHECK(fs::sync_dir(data_dir));
  // A new directory survives a crash only once the parent holding its entry is synced.
  for (const auto& p : created_parents) QEL_CHECK(fs::sync_dir(p));
  const std::uint64_t epoch = QEL_TRY(open_device_epoch(data_dir, *clock));
  auto dir_fd = QEL_TRY(fs::open_file(data_dir, O_RDONLY | O_DIRECTORY));
  const std::string wal = fs::join(data_dir, "catalog.wal");
  auto cat = QEL_TRY(catalog::LocalCatalog::recover(wal));
  // The log just read may have come from the page cache after an earlier process died before
  // syncing. Syncing it now keeps the store from building on records that a power loss could still
  // take away.
  if (fs::exists(wal)) {
    auto w = QEL_TRY(fs::open_file(wal, O_RDONLY));
    QEL_CHECK(fs::fsync_fd(w.get()));
    QEL_CHECK(fs::sync_dir(data_dir));
  }
  auto store =
      std::make_shared<LocalChunkStore>(data_dir, std::move(node_identity), epoch,
                                        std::move(dir_fd), std::move(cat), std::move(clock));
  // Runs before the store is handed out, so no caller sees a record that has not been checked.
  QEL_CHECK(store->lifecycle_->recover());
  return store;
}

qel_error::Result<std::shared_ptr<LocalChunkStore>> open_dfs_storage(
    const std::string& node_data_dir, std::string node_identity, std::size_t catalog_commit_queue,
    std::shared_ptr<const qel::clock::Clock> clock) {
  auto store = QEL_TRY(LocalChunkStore::open(fs::join(node_data_dir, "dfs"),
                                             std::move(node_identity), std::move(clock)));
  QEL_CHECK(store->with_catalog_commit_queue(catalog_commit_queue));
  return store;
}

qel_error::Status store_part::StoreLifecycle::recover() {
  // Whatever is left in staging belongs to no running write at this point, so regular files go
  // regardless of name. Subdirectories stay, because regular_files does not list them.
  for (const auto& name : QEL_TRY(regular_files(staging_dir_))) {
    if (::unlink(fs::join(staging_dir_, name).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fs::last_error());
    }
  }
  for (const auto& name : QEL_TRY(regular_files(outboards_dir_))) {
    // Only unfinished sidecars are removed; a completed "x.bao" is kept.
    if (!name.ends_with(".tmp")) continue;
    if (::unlink(fs::join(outboards_dir_, name).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fs::last_error());
    }
  }
  // Ids are collected under catalog_mu_ and acted on after it is released, so the catalog is not
  // changed while it is being iterated.
  std::vector<std::string> noted;
  {
    std::lock_guard lock(catalog_mu_);
    for (const auto& [id, r] : catalog_.records) {
      if (r.segment_crc) {
        QEL_CHECK(qel::format::check(qel::format::FormatId::NodeCrc32cSegmentDescriptor,
                                     "of chunk " + id, r.segment_crc->format));
      }
      // A chunk identified by CRC32C segments needs a table that agrees with its digest. Without
      // one the open fails; the record is not merely quarantined.
      if (r.chunk.content_digest.algorithm == qel::dfs::DigestAlgorithm::Crc32cSegmentsV1) {
        if (!r.segment_crc || !chunk_crc32c::table_matches(r.chunk, *r.segment_crc)) {
          return std::unexpected(corrupt(id, "invalid persisted CRC32C descriptor"));
        }
      }
      // These checks come before the quarantine test, so quarantined records must pass them too. A
      // record from another device epoch stops the whole open.
      if (r.device_id != kDeviceId || r.device_epoch != device_epoch_ ||
          r.stored_length != r.chunk.length || r.stored_checksum != r.chunk.content_digest) {
        return std::unexpected(invalid("durable local Chunk record is internally inconsistent"));
      }
      if (r.state == LocalChunkState::Quarantined) continue;
      const std::string path = QEL_TRY(path_for_record(r));
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        // Only these two errors show that the file is absent. Others, such as a permission
        // failure, say nothing about the copy, so they fail the open and leave the record as it
        // was.
        if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(fs::last_error());
        noted.push_back(id);
      } else if (!S_ISREG(st.st_mode) ||
                 static_cast<std::uint64_t>(st.st_size) != r.stored_length) {
        // Only the file type and size are compared, which avoids reading bodies here. A 4999-byte
        // file for a 5000-byte record is noted, while changed bytes of the right length are not.
        noted.push_back(id);
      }
    }
  }
  for (const auto& id : noted) QEL_CHECK(quarantine_if_invalid(id));
  // Chunk files without records stay: recovery never deletes a chunk file.
  return {};
}

}  // namespace qel::node::chunk
