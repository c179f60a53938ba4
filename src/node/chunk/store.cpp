#include "src/node/chunk/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "src/format/format.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/outboard_file.h"

namespace qel::node::chunk {
namespace {

using lifecycle::corrupt;
using lifecycle::invalid;
using qel_error::ErrorKind;

std::string parent_path(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const auto slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

bool has_parent(const std::string& p) { return p != "/" && p != "." && !p.empty(); }

qel_error::Status make_dirs(const std::string& path) {
  if (fs::exists(path)) return fs::make_dir(path);
  const std::string parent = parent_path(path);
  if (parent != path && has_parent(parent) && !fs::exists(parent)) QEL_CHECK(make_dirs(parent));
  return fs::make_dir(path);
}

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
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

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
  if (since.count() < 0) return std::unexpected(invalid("system clock is before UNIX epoch"));
  const std::uint64_t nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  const std::uint64_t epoch = nanos ^ static_cast<std::uint64_t>(::getpid());
  const std::string tmp = fs::join(dir, "device_epoch.tmp");
  if (fs::exists(tmp) && ::unlink(tmp.c_str()) != 0) return std::unexpected(fs::last_error());
  {
    auto fd = QEL_TRY(fs::open_file(tmp, O_WRONLY | O_CREAT | O_EXCL));
    QEL_CHECK(fs::write_all(fd.get(), std::to_string(epoch) + "\n"));
    QEL_CHECK(fs::fsync_fd(fd.get()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(fs::last_error());
  QEL_CHECK(fs::sync_dir(dir));
  return epoch;
}

// Regular files of a directory (names as bytes).
qel_error::Result<std::vector<std::string>> regular_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(fs::last_error());
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      out.push_back(name);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(fs::os_error(err));
  return out;
}

// Staging name: the id with characters other than letters, digits and "-"
// replaced, a dot, the sequence number, ".tmp".
std::string staging_name(std::string_view id, std::uint64_t seq) {
  std::string out;
  out.reserve(id.size() + 24);
  for (char c : id) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '_');
  }
  out.push_back('.');
  out += std::to_string(seq);
  out += ".tmp";
  return out;
}

bool same_object(const qel::dfs::ChunkObject& a, const qel::dfs::ChunkObject& b) {
  return a.id == b.id && a.length == b.length && a.content_digest == b.content_digest;
}

bool replaceable(const qel_error::Error& e) {
  return e.kind() == ErrorKind::NotFound || e.kind() == ErrorKind::DataLoss;
}

}  // namespace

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

qel_error::Result<std::shared_ptr<LocalChunkStore>> LocalChunkStore::open(
    const std::string& data_dir, std::string node_identity,
    std::shared_ptr<const qel::clock::Clock> clock) {
  const std::string chunks = fs::join(data_dir, "chunks");
  const std::string staging = fs::join(data_dir, "staging");
  const std::string outboards = fs::join(data_dir, "outboards");
  std::vector<std::string> created_parents;
  for (std::string p = data_dir; !fs::exists(p) && has_parent(p);) {
    p = parent_path(p);
    created_parents.push_back(p);
  }
  QEL_CHECK(make_dirs(outboards));
  QEL_CHECK(make_dirs(chunks));
  QEL_CHECK(make_dirs(staging));
  QEL_CHECK(fs::sync_dir(chunks));
  QEL_CHECK(fs::sync_dir(data_dir));
  for (const auto& p : created_parents) QEL_CHECK(fs::sync_dir(p));
  const std::uint64_t epoch = QEL_TRY(open_device_epoch(data_dir, *clock));
  auto dir_fd = QEL_TRY(fs::open_file(data_dir, O_RDONLY | O_DIRECTORY));
  const std::string wal = fs::join(data_dir, "catalog.wal");
  auto cat = QEL_TRY(catalog::LocalCatalog::recover(wal));
  if (fs::exists(wal)) {
    auto w = QEL_TRY(fs::open_file(wal, O_RDONLY));
    QEL_CHECK(fs::fsync_fd(w.get()));
    QEL_CHECK(fs::sync_dir(data_dir));
  }
  auto store =
      std::make_shared<LocalChunkStore>(data_dir, std::move(node_identity), epoch,
                                        std::move(dir_fd), std::move(cat), std::move(clock));
  QEL_CHECK(store->recover());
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

qel_error::Status LocalChunkStore::recover() {
  for (const auto& name : QEL_TRY(regular_files(staging_dir_))) {
    if (::unlink(fs::join(staging_dir_, name).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fs::last_error());
    }
  }
  for (const auto& name : QEL_TRY(regular_files(outboards_dir_))) {
    if (!name.ends_with(".tmp")) continue;
    if (::unlink(fs::join(outboards_dir_, name).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fs::last_error());
    }
  }
  std::vector<std::string> noted;
  {
    std::lock_guard lock(catalog_mu_);
    for (const auto& [id, r] : catalog_.records) {
      if (r.segment_crc) {
        QEL_CHECK(qel::format::check(qel::format::FormatId::NodeCrc32cSegmentDescriptor,
                                     "of chunk " + id, r.segment_crc->format));
      }
      if (r.chunk.content_digest.algorithm == qel::dfs::DigestAlgorithm::Crc32cSegmentsV1) {
        if (!r.segment_crc || !chunk_crc32c::table_matches(r.chunk, *r.segment_crc)) {
          return std::unexpected(corrupt(id, "invalid persisted CRC32C descriptor"));
        }
      }
      if (r.device_id != kDeviceId || r.device_epoch != device_epoch_ ||
          r.stored_length != r.chunk.length || r.stored_checksum != r.chunk.content_digest) {
        return std::unexpected(invalid("durable local Chunk record is internally inconsistent"));
      }
      if (r.state == LocalChunkState::Quarantined) continue;
      const std::string path = QEL_TRY(path_for_record(r));
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(fs::last_error());
        noted.push_back(id);
      } else if (!S_ISREG(st.st_mode) ||
                 static_cast<std::uint64_t>(st.st_size) != r.stored_length) {
        noted.push_back(id);
      }
    }
  }
  for (const auto& id : noted) QEL_CHECK(quarantine_if_invalid(id));
  // Chunk files without records stay: recovery never deletes a chunk file.
  return {};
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

qel_error::Result<std::string> LocalChunkStore::path_for_record(const LocalChunkRecord& r) const {
  if (r.location.relative_path != "chunks/" + r.id()) {
    return std::unexpected(invalid("local chunk record has a non-canonical path"));
  }
  // Only the characters of immutable identities: no "/", no "..".
  if (!safe_chunk_file_name(r.id())) {
    return std::unexpected(invalid("local chunk record escapes the chunk directory"));
  }
  return fs::join(chunks_dir_, r.id());
}

qel_error::Status LocalChunkStore::verify_crc_file(const std::string& path,
                                                   const qel::dfs::ChunkObject& object,
                                                   const CrcTable& table) const {
  if (!chunk_crc32c::table_matches(object, table)) {
    return std::unexpected(corrupt(object.id.str(), "CRC32C table does not prove the chunk"));
  }
  auto fd = QEL_TRY(fs::open_file(path, O_RDONLY));
  QEL_CHECK(lifecycle::verify_fd(fd.get(), object, &table));
  return {};
}

qel_error::Status LocalChunkStore::verify_record_file(const LocalChunkRecord& r) const {
  const std::string path = QEL_TRY(path_for_record(r));
  if (r.segment_crc) return verify_crc_file(path, r.chunk, *r.segment_crc);
  return lifecycle::verify_file(path, r.chunk);
}

void LocalChunkStore::with_read_work_metrics(qel::node::metrics::ReadWorkMetrics metrics) {
  std::lock_guard lock(metrics_mu_);
  if (!metrics_) metrics_ = std::move(metrics);
}

qel_error::Result<ReaderRef> LocalChunkStore::open_cataloged(const std::string& chunk_id) {
  std::optional<qel::node::metrics::ReadWorkMetrics> metrics;
  {
    std::lock_guard lock(metrics_mu_);
    metrics = metrics_;
  }
  if (metrics) metrics->read_check("catalog_open");
  std::optional<LocalChunkRecord> rec = record(chunk_id);
  if (!rec) return std::unexpected(invalid("local Chunk '" + chunk_id + "' is not cataloged"));
  if (rec->state == LocalChunkState::Quarantined) {
    return std::unexpected(corrupt(chunk_id, "local copy is quarantined"));
  }
  const std::string path = QEL_TRY(path_for_record(*rec));
  auto fd = fs::open_file(path, O_RDONLY);
  if (!fd) {
    if (replaceable(fd.error())) {
      lifecycle::CopyLifecycle::quarantine(*this, chunk_id,
                                           lifecycle::QuarantineTrigger::CatalogOpen);
    }
    return std::unexpected(fd.error());
  }
  if (auto stated = qel::dfs::ChunkObject::from_content_addressed_id(rec->chunk.id)) {
    if (!same_object(*stated, rec->chunk)) {
      return std::unexpected(corrupt(chunk_id, "catalog differs from content-addressed identity"));
    }
  }
  const bool crc =
      rec->chunk.content_digest.algorithm == qel::dfs::DigestAlgorithm::Crc32cSegmentsV1;
  if (crc != rec->segment_crc.has_value()) {
    return std::unexpected(corrupt(chunk_id, "CRC32C format and checksum descriptor differ"));
  }
  if (rec->segment_crc) {
    if (metrics) metrics->hash("crc_descriptor_hash", 38 + 4 * rec->segment_crc->checksums.size());
    QEL_CHECK(reader::check_crc_descriptor(rec->chunk, *rec->segment_crc));
  }
  auto reader =
      QEL_TRY(PinnedChunkReader::open(std::move(*fd), rec->chunk, rec->segment_crc,
                                      sidecar_path(chunk_id), outboard_budget_, sidecar_locks_));
  reader->set_metrics(std::move(metrics));
  return reader;
}

namespace {

// Verifies the whole copy; a bad or vanished copy is quarantined.
qel_error::Status verify_opened(LocalChunkStore& store, const std::string& chunk_id,
                                PinnedChunkReader& reader) {
  if (auto v = reader.verify_full_and_build(); !v) {
    if (replaceable(v.error())) {
      lifecycle::CopyLifecycle::quarantine(store, chunk_id,
                                           lifecycle::QuarantineTrigger::VerifiedOpen);
    }
    return std::unexpected(v.error());
  }
  return {};
}

}  // namespace

qel_error::Result<ReaderRef> LocalChunkStore::open_verified(const std::string& chunk_id) {
  auto reader = QEL_TRY(open_cataloged(chunk_id));
  QEL_CHECK(verify_opened(*this, chunk_id, *reader));
  return reader;
}

qel_error::Result<ReaderRef> LocalChunkStore::open_for_range_reads(const std::string& chunk_id) {
  auto reader = QEL_TRY(open_cataloged(chunk_id));
  if (reader->crc_table()) return reader;
  QEL_CHECK(verify_opened(*this, chunk_id, *reader));
  return reader;
}

qel_error::Result<ReaderRef> LocalChunkStore::open_receipt_reader(
    const qel::dfs::ChunkObject& object) {
  auto reader = QEL_TRY(open_cataloged(object.id.str()));
  if (!same_object(reader->object(), object)) {
    return std::unexpected(corrupt(object.id.str(), "catalog differs from native receipt object"));
  }
  return reader;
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

// ---- committer side ----

qel_error::Result<Admission> LocalChunkStore::admit_catalog(std::span<const StagedChunk> chunks) {
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  std::uint64_t estimate = 4096;
  for (const auto& c : chunks) {
    ids.push_back(c.object.id.str());
    const std::uint64_t per =
        sat_mul(16, sat_add(744 + kDeviceId.size(), sat_mul(2, c.object.id.str().size())));
    estimate = sat_add(estimate, per);
  }
  return committer_->admit(std::move(ids), estimate);
}

qel_error::Result<Admission> LocalChunkStore::admit_one(const std::string& chunk_id) {
  const std::uint64_t estimate =
      sat_add(sat_mul(16, sat_add(744 + kDeviceId.size(), sat_mul(2, chunk_id.size()))), 4096);
  return committer_->admit({chunk_id}, estimate);
}

qel_error::Status LocalChunkStore::observe_catalog_preparing(Admission& a, std::uint64_t bytes) {
  return committer_->observe_preparing(a, bytes);
}

qel_error::Result<std::uint64_t> LocalChunkStore::commit_catalog(
    Admission& a, std::vector<LocalChunkRecord> records) {
  auto writer = [this](std::vector<LocalChunkRecord>& recs, bool exclusive) {
    return write_catalog_group(recs, exclusive);
  };
  auto current = [this]() -> qel_error::Result<std::uint64_t> { return catalog_revision(); };
  return committer_->commit(a, std::move(records), writer, current);
}

qel_error::Result<std::uint64_t> LocalChunkStore::write_catalog_group(
    std::vector<LocalChunkRecord>& records, bool exclusive) {
  if (auto f = committer_->latched()) return std::unexpected(*f);
  std::uint64_t base;
  {
    std::lock_guard lock(catalog_mu_);
    base = catalog_.revision;
  }
  if (base == UINT64_MAX) return std::unexpected(invalid("local catalog revision exhausted"));
  const std::uint64_t revision = base + 1;
  for (auto& r : records) r.catalog_revision = revision;
  // Chunk files must be durable in their directory before the log names them.
  QEL_CHECK(fs::sync_dir(chunks_dir_));
  catalog::CatalogTxn txn;
  txn.revision = revision;
  txn.records = std::move(records);
  auto restore = [&] { records = std::move(txn.records); };
  auto sum = txn.expected_checksum();
  if (!sum) {
    restore();
    return std::unexpected(sum.error());
  }
  txn.checksum = std::move(*sum);
  catalog::ControlCheck check = [this](std::uint64_t extra) {
    return committer_->check_control(extra);
  };
  if (!exclusive) {
    if (auto m = committer_->check_control(
            catalog_commit::CatalogCommitter::record_capacity(txn.records) +
            txn.checksum.capacity());
        !m) {
      restore();
      return std::unexpected(m.error());
    }
  }
  auto appended =
      catalog::append_catalog_txn_observed(wal_path_, txn, exclusive ? nullptr : &check);
  if (!appended) return std::unexpected(committer_->fail(appended.error()));
  std::lock_guard lock(catalog_mu_);
  if (catalog_.revision != base) {
    return std::unexpected(committer_->fail(invalid("catalog changed outside its single writer")));
  }
  for (auto& r : txn.records) catalog_.insert_record(std::move(r));
  catalog_.revision = revision;
  return revision;
}

// ---- persisting ----

qel_error::Result<qel::dfs::ReplicaAck> LocalChunkStore::persist(
    const StagedChunk& chunk, const qel::dfs::ReplicaTarget& target,
    std::uint64_t placement_revision, std::uint64_t placement_epoch) {
  auto acks = QEL_TRY(persist_batch_kind(std::span<const StagedChunk>(&chunk, 1), target,
                                         placement_revision, placement_epoch, 0));
  if (acks.empty()) return std::unexpected(invalid("local batch finalize returned no ReplicaAck"));
  return acks.back();
}

qel_error::Result<std::vector<qel::dfs::ReplicaAck>> LocalChunkStore::persist_batch_kind(
    std::span<const StagedChunk> chunks, const qel::dfs::ReplicaTarget& target,
    std::uint64_t placement_revision, std::uint64_t placement_epoch,
    std::uint64_t read_cache_epoch) {
  if (target.node_id != node_identity_ || target.device.device_id != kDeviceId ||
      target.device.device_epoch != device_epoch_) {
    return std::unexpected(invalid("replica target does not identify this local chunk store"));
  }
  // Ids come from peers: refuse any that could name a path outside "chunks".
  for (const auto& c : chunks) {
    if (!safe_chunk_file_name(c.object.id.str())) {
      return std::unexpected(invalid("chunk id is not a valid immutable identity"));
    }
  }
  auto admission = QEL_TRY(admit_catalog(chunks));
  auto result = persist_admitted(admission, chunks, target, placement_revision, placement_epoch,
                                 read_cache_epoch);
  if (!result) admission.fail_if_unconfirmed(result.error());
  return result;
}

qel_error::Result<std::vector<qel::dfs::ReplicaAck>> LocalChunkStore::persist_admitted(
    Admission& admission, std::span<const StagedChunk> chunks,
    const qel::dfs::ReplicaTarget& target, std::uint64_t placement_revision,
    std::uint64_t placement_epoch, std::uint64_t read_cache_epoch) {
  {
    std::lock_guard lock(catalog_mu_);
    if (catalog_.revision < target.device.catalog_revision) {
      return std::unexpected(invalid("local catalog is older than the placement revision floor"));
    }
  }
  std::vector<LocalChunkRecord> new_records;
  std::unordered_set<std::string> installed;
  auto control_bytes = [&](const std::optional<LocalChunkRecord>& existing) {
    std::uint64_t n = catalog_commit::CatalogCommitter::record_capacity(new_records);
    n += installed.bucket_count() * 66;
    for (const auto& id : installed) n += id.capacity();
    if (existing) n += sizeof(LocalChunkRecord) + existing->id().capacity();
    return n;
  };
  for (const StagedChunk& c : chunks) {
    const std::string& id = c.object.id.str();
    std::optional<LocalChunkRecord> existing = record(id);
    QEL_CHECK(observe_catalog_preparing(admission, control_bytes(existing)));
    enum class Mode { Skip, Replace, Link, Promote } mode = Mode::Link;
    if (existing) {
      if (read_cache_epoch != 0 && existing->read_cache_epoch == 0) {
        mode = Mode::Skip;
      } else if (!same_object(existing->chunk, c.object)) {
        return std::unexpected(invalid("immutable Chunk ID collides with another local record"));
      } else if (existing->state == LocalChunkState::Quarantined) {
        mode = Mode::Replace;
      } else {
        auto v = verify_record_file(*existing);
        if (!v) {
          if (!replaceable(v.error())) return std::unexpected(v.error());
          mode = Mode::Replace;
        } else if (read_cache_epoch == 0 && existing->read_cache_epoch != 0) {
          mode = Mode::Promote;
        } else {
          mode = Mode::Skip;
        }
      }
    }
    if (mode == Mode::Skip) continue;
    if (mode == Mode::Promote) {
      if (installed.insert(id).second) {
        LocalChunkRecord promoted = *existing;
        promoted.read_cache_epoch = 0;
        new_records.push_back(std::move(promoted));
      }
      continue;
    }
    // Write the body once, straight from the staged buffer, and sync it.
    const std::string staging =
        fs::join(staging_dir_, staging_name(id, staging_sequence_.fetch_add(1)));
    {
      auto fd = QEL_TRY(fs::open_file(staging, O_WRONLY | O_CREAT | O_EXCL));
      QEL_CHECK(fs::write_all(fd.get(), c.body.bytes()));
      QEL_CHECK(fs::fsync_fd(fd.get()));
    }
    const std::string final_path = fs::join(chunks_dir_, id);
    if (mode == Mode::Replace) {
      if (::rename(staging.c_str(), final_path.c_str()) != 0)
        return std::unexpected(fs::last_error());
      admission.mark_installed();
    } else {
      bool linked = true;
      if (::link(staging.c_str(), final_path.c_str()) != 0) {
        if (errno != EEXIST) return std::unexpected(fs::last_error());
        // An orphan of an earlier crash, or the same chunk twice in one
        // batch: kept when it holds exactly this chunk, else replaced by
        // the verified body just written (it has no record, so nothing
        // serves it).
        auto same = c.crc_table ? verify_crc_file(final_path, c.object, *c.crc_table)
                                : lifecycle::verify_file(final_path, c.object);
        if (!same) {
          if (::rename(staging.c_str(), final_path.c_str()) != 0)
            return std::unexpected(fs::last_error());
          linked = false;
        }
      }
      admission.mark_installed();
      if (linked && ::unlink(staging.c_str()) != 0) return std::unexpected(fs::last_error());
    }
    if (installed.insert(id).second) {
      LocalChunkRecord r;
      r.chunk = c.object;
      r.stored_length = c.object.length;
      r.stored_checksum = c.object.content_digest;
      r.device_id = std::string(kDeviceId);
      r.device_epoch = device_epoch_;
      r.location.relative_path = "chunks/" + id;
      r.read_cache_epoch = read_cache_epoch;
      if (c.crc_table) r.segment_crc = *c.crc_table;
      new_records.push_back(std::move(r));
    }
    QEL_CHECK(observe_catalog_preparing(admission, control_bytes(std::nullopt)));
  }
  const std::uint64_t revision = QEL_TRY(commit_catalog(admission, std::move(new_records)));
  admission.mark_confirmed();
  {
    // Sidecars are written in the background; what cannot be queued is
    // rebuilt by the first read that needs it.
    std::vector<sidecar_install::PersistedChunk> persisted;
    persisted.reserve(chunks.size());
    for (const StagedChunk& c : chunks) persisted.push_back({c.object, c.outboard});
    installer_->enqueue_batch(persisted);
  }
  std::vector<qel::dfs::ReplicaAck> acks;
  acks.reserve(chunks.size());
  for (const StagedChunk& c : chunks) {
    qel::dfs::ReplicaAck a;
    a.operation_id = qel::dfs::OperationId(c.write_generation);
    a.chunk_id = c.object.id;
    a.placement_revision = placement_revision;
    a.placement_epoch = placement_epoch;
    a.node_id = target.node_id;
    a.node_epoch = target.node_epoch;
    a.device_id = target.device.device_id;
    a.device_epoch = target.device.device_epoch;
    a.catalog_revision = revision;
    a.persisted_bytes = c.object.length;
    a.verified_digest = c.object.content_digest;
    acks.push_back(std::move(a));
  }
  return acks;
}

}  // namespace qel::node::chunk
