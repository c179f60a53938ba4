/*
 * Opens a local write-ahead log, appends record groups to it, rotates its segments and installs
 * checkpoints, with one process holding the directory lock. Public coroutines pass a body to the
 * blocking executor; bodies that touch live state take the WAL lock and compare the files on disk
 * with memory before they act. A change becomes durable first and is copied into memory
 * afterwards; if an append or a manifest write fails, the log refuses further work until it is
 * reopened. Checkpoint installation has its own lock and takes the WAL lock only for short steps,
 * so appends can run between them.
 */
#include "src/meta/store/local_log/local_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <limits>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "lib/logging/logging.h"
#include "src/meta/store/journal/errors.h"
#include "src/meta/store/journal/frame.h"
#include "src/meta/store/local_log/checkpoint.h"
#include "src/meta/store/local_log/init.h"
#include "src/meta/store/local_log/replay.h"
#include "src/meta/store/local_log/segment.h"
#include "src/meta/store/records/image.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::store::local_log {

using journal::fenced;
using journal::full;
using journal::invalid_log;
using journal::LogStatus;
using journal::LogTip;
using journal::unavailable;
using journal::WriterTip;
using qel_error::Result;
using qel_error::Status;
namespace code = qel_error::code;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::unexpected<qel_error::Error> inherited() {
  return std::unexpected(unavailable("inherited local log handle is not a writer authority"));
}

// Holds a mutex; an exception that leaves the holder marks the mutex
// poisoned for good.
class Held {
 public:
  // The count of exceptions in flight is saved so that a holder created during unwinding reacts
  // only to an exception raised after it.
  Held(std::mutex& mu, bool& poisoned)
      : lock_(mu), poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}
  Held(Held&& o) noexcept
      : lock_(std::move(o.lock_)), poisoned_(o.poisoned_), exceptions_(o.exceptions_) {
    // The moved-from object no longer owns the lock and must not poison it when destroyed.
    o.poisoned_ = nullptr;
  }
  Held& operator=(Held&&) = delete;
  // The flag is set here, before the lock member is destroyed, so it is written while the mutex is
  // still held.
  ~Held() {
    if (poisoned_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
      *poisoned_ = true;
    }
  }
  void unlock() {
    lock_.unlock();
    poisoned_ = nullptr;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  bool* poisoned_;
  int exceptions_;
};

Result<Held> lock_wal(Inner& in, std::string_view poisoned_text) {
  Held h(in.wal_lock, in.wal_poisoned);
  // The flag is read only after locking, because the mutex guards it. On refusal the holder goes
  // out of scope and unlocks.
  if (in.wal_poisoned) return std::unexpected(unavailable(poisoned_text));
  return h;
}

// The common start of the WAL-lock bodies.
Result<Held> start(Inner& in, std::string_view poisoned_text) {
  // Comes before locking: a forked child may have inherited the mutex in a locked state with no
  // thread left to unlock it.
  if (current_pid() != in.owner_pid) return inherited();
  Held h = QEL_TRY(lock_wal(in, poisoned_text));
  QEL_CHECK(check_files(in, in.state));
  return h;
}

Status fence(const LocalState& s, const WriterTip& w, std::string_view tip_text) {
  // The term is compared first, so a writer that has been replaced learns it is fenced rather than
  // merely that the tip moved.
  if (w.term != s.manifest.writer_term) {
    return std::unexpected(fenced(w.term, s.manifest.writer_term));
  }
  if (!(w.tip == s.tip)) return std::unexpected(unavailable(tip_text));
  return {};
}

struct Need {
  bool rotate = false;
  std::uint64_t bytes = 0;
  std::uint64_t segments = 0;
};

// Space needed for `b` more bytes: the active segment takes them unless it
// holds records and would pass segment_bytes; then a rotation comes first,
// charging a new header unless the next file is already prepared.
Result<Need> space_needed(const Inner& in, const LocalState& s, std::uint64_t b) {
  std::uint64_t end = 0;
  // A segment without records takes a group of any size, even past segment_bytes, since rotate
  // refuses to seal an empty segment. Otherwise, with segment_bytes 1000000 and position 999900,
  // 100 more bytes still fit and 101 ask for a rotation.
  if (s.position <= kSegmentHeader ||
      (!__builtin_add_overflow(s.position, b, &end) && end <= in.options.segment_bytes)) {
    return Need{false, b, 0};
  }
  const std::string next = QEL_TRY(wal_name(s.tip.sequence));
  if (QEL_TRY(in.dir.examine(next))) return Need{true, b, 0};
  std::uint64_t with = 0;
  if (__builtin_add_overflow(b, kSegmentHeader, &with)) {
    return std::unexpected(full("WAL admission byte overflow"));
  }
  return Need{true, with, 1};
}

// Takes the function by value so that it lives in the coroutine frame for as long as the body
// runs.
template <typename T>
asio::awaitable<Result<T>> run_body(std::function<Result<T>()> body) {
  co_return body();
}

// Runs a body on the blocking executor; the body holds its own clone of the
// log state, so it completes even when the caller stops waiting.
template <typename T>
asio::awaitable<Result<T>> on_pool(const Inner& in, std::string_view task,
                                   std::function<Result<T>()> body) {
  if (current_pid() != in.owner_pid) co_return inherited();
  std::string failure;
  // An exception from the body arrives here after unwinding has already poisoned any lock it held.
  // The caller gets an ordinary unavailable error that names the task.
  try {
    co_return co_await asio::co_spawn(qel::runtime::unwrap(in.blocking),
                                      run_body<T>(std::move(body)), asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "task ended abnormally";
  }
  co_return std::unexpected(unavailable(fmt::format("{}: {}", task, failure)));
}

}  // namespace

// ---- options ----

Result<LocalLogOptions> LocalLogOptions::validate() const {
  // Guards the subtraction: a budget no larger than one header gives 0 usable bytes instead of
  // wrapping to a huge number.
  const std::uint64_t usable = wal_bytes > kSegmentHeader ? wal_bytes - kSegmentHeader : 0;
  // One full batch must fit in the budget beside a header, and one full record in a batch. At
  // least two segments are required because a rotation leaves the sealed one and its successor in
  // the manifest together.
  if (record_bytes < 256 || record_bytes > 4294967295ull || batch_bytes < record_bytes ||
      usable < batch_bytes || segment_bytes < kSegmentHeader + 256 || max_segments < 2 ||
      max_segments > 256) {
    return std::unexpected(invalid_log("invalid finite record/batch/WAL limits"));
  }
  return *this;
}

Result<LocalCheckpointLimits> LocalCheckpointLimits::validate() const {
  std::uint64_t three = 0;
  // The bound on three keeps the later addition of 131072 from wrapping; a failed multiplication
  // stops the test before three is used. For image_bytes 1048576, three is 3145728 and disk_bytes
  // must be at least 3276800.
  const bool bad = image_bytes < 256 || image_limit_bytes < image_bytes ||
                   __builtin_mul_overflow(image_bytes, 3, &three) || three >= 0ull - 131072 ||
                   disk_bytes < three + 131072 || file_count < 5;
  if (bad) return std::unexpected(invalid_log("invalid finite checkpoint limits"));
  return *this;
}

// ---- handle ----

Inner::Inner(LogDir d, StoreIdentity id, LocalLogOptions o, LocalCheckpointLimits l, File lock,
             qel::runtime::Executor ex)
    : dir(std::move(d)),
      identity(id),
      options(o),
      checkpoint_limits(l),
      owner_pid(current_pid()),
      blocking(std::move(ex)),
      lock_file(std::move(lock)) {}

// An flock belongs to the open file description, which fork shares, so LOCK_UN in a child would
// drop the parent's lock too. A destructor can't return an error, so a failed unlock is only
// logged.
Inner::~Inner() {
  // A forked child that inherited the descriptor never releases the
  // parent's lock.
  if (lock_file.is_open() && current_pid() == owner_pid && ::flock(lock_file.fd(), LOCK_UN) != 0) {
    const std::string error = qel_error::Error::from_errno(errno).display();
    QEL_LOG(qel_logging::Level::Warn, "Meta log owner unlock failed", {"error", error});
  }
}

namespace {

// The lock lasts as long as the returned File stays open. LOCK_NB makes a second opener fail at
// once instead of waiting for the first to finish.
Result<File> take_lock(const LogDir& dir) {
  const std::string p = dir.path("LOCK");
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(qel_error::Error::from_errno(errno));
  // Owning the descriptor before flock means that both error returns below close it.
  File f(fd, p);
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(unavailable("Meta log already locked"));
    return std::unexpected(qel_error::Error::from_errno(errno));
  }
  return f;
}

Result<StoreIdentity> identify(const LogDir& dir, const LocalCheckpointLimits& limits) {
  // The marker is tested before IDENTITY, because an interrupted initialisation can already have
  // written IDENTITY while later files are still absent.
  if (QEL_TRY(dir.examine("INITIALIZING"))) return initialize_marked(dir, limits);
  if (QEL_TRY(dir.examine("IDENTITY"))) return read_identity(dir);
  for (const auto& n : QEL_TRY(dir.list())) {
    // LOCK is expected even in a new directory, since take_lock has just created it.
    if (n != "LOCK") {
      return std::unexpected(invalid_log(
          "nonempty directory without IDENTITY; legacy/recovery data retained; use an empty "
          "directory for the new format and keep the original binary and directory for old "
          "data"));
    }
  }
  {
    File marker = QEL_TRY(dir.open_file("INITIALIZING", true));
    // The marker and its directory entry are made durable before initialisation writes anything.
    // Otherwise a crash could leave files without a marker, and the next open would refuse them.
    QEL_CHECK(dir.ops().sync(marker, SyncKind::Full));
  }
  QEL_CHECK(dir.sync_dir());
  return initialize_marked(dir, limits);
}

}  // namespace

// Opening claims the directory for a new writer. The lock comes first, then identity, replay and
// clean-up, and only then is the raised writer term written to CURRENT. The handle is built last,
// so no caller sees a log whose term is not yet on disk.
Result<std::shared_ptr<LocalLog>> LocalLog::open_with_checkpoint_limits(
    const std::string& path, const LocalLogOptions& options_in,
    const LocalCheckpointLimits& limits_in, qel::runtime::Executor blocking,
    std::shared_ptr<FileOps> ops) {
  const LocalLogOptions options = QEL_TRY(options_in.validate());
  const LocalCheckpointLimits limits = QEL_TRY(limits_in.validate());
  if (!ops) ops = posix_file_ops();
  LogDir dir(path, ops);
  QEL_CHECK(create_dir(*ops, path));
  // Every failure below closes the lock file again, which frees the lock.
  File lock = QEL_TRY(take_lock(dir));
  const StoreIdentity identity = QEL_TRY(identify(dir, limits));
  ReplayResult r = QEL_TRY(replay(dir, identity, options, limits));
  // The recovered image stays in memory during clean-up, so its size counts against the image
  // memory limit there.
  const std::uint64_t held = r.recovered.checkpoint ? r.recovered.checkpoint->image.size() : 0;
  QEL_CHECK(cleanup_unreferenced_images(dir, identity, r.manifest, limits, held));
  Retained kept = QEL_TRY(cleanup_retired(dir, identity, r.manifest, options, limits));
  Current manifest = r.manifest;
  // Entries whose files are gone drop out of the manifest here and are saved by the same write
  // that raises the term.
  manifest.retired_segments = std::move(kept.segments);
  manifest.retired_images = std::move(kept.images);
  // Raising the largest value would wrap to 0 and make the newest writer look like the oldest.
  if (manifest.writer_term == kU64Max) {
    return std::unexpected(invalid_log("CURRENT writer term exhausted"));
  }
  // Each successful open gets a higher term, so a writer tip issued under an earlier one is
  // fenced.
  ++manifest.writer_term;
  QEL_CHECK(write_current(dir, manifest, limits));
  const std::uint64_t total = QEL_TRY(wal_budget(dir, options, 0, 0, manifest.retired_segments));

  auto inner =
      std::make_shared<Inner>(dir, identity, options, limits, std::move(lock), std::move(blocking));
  LocalState& s = inner->state;
  // Replay ran before the term was raised, so its result is given the new one. This and the tip
  // copy must come before the moves of manifest and recovered below.
  r.recovered.term = manifest.writer_term;
  s.tip = r.recovered.tip;
  s.manifest = std::move(manifest);
  s.recovery = std::move(r.recovered);
  s.position = r.position;
  s.generation = r.generation;
  s.tip_revision = r.tip_revision;
  s.wal_total = total;
  s.active = std::move(r.active);
  return std::shared_ptr<LocalLog>(new LocalLog(std::move(inner)));
}

// ---- live-file check ----

Status check_files(const Inner& in, const LocalState& s) {
  // Compares memory with the disk before an operation relies on either, and runs with the WAL lock
  // held. A failed write is sticky: only a new open, which replays the files, gives a fresh state.
  if (s.failed) return std::unexpected(unavailable("Meta WAL write failed; reopen required"));
  const StoreIdentity id = QEL_TRY(read_identity(in.dir));
  if (!(id == in.identity)) return std::unexpected(invalid_log("live IDENTITY changed"));
  if (s.manifest.segments.empty()) return std::unexpected(invalid_log("missing active segment"));
  auto disk = QEL_TRY(read_current(in.dir, in.identity));
  if (!disk) return std::unexpected(invalid_log("live CURRENT missing"));
  // The term is compared before the whole manifest, so a takeover by another opener is reported as
  // fencing and not as a changed file.
  if (disk->writer_term != s.manifest.writer_term) {
    return std::unexpected(fenced(s.manifest.writer_term, disk->writer_term));
  }
  if (!(*disk == s.manifest)) return std::unexpected(invalid_log("live CURRENT changed"));
  const SegmentRef& last = s.manifest.segments.back();
  const std::string name = QEL_TRY(wal_name(last.base_sequence));
  auto named = QEL_TRY(in.dir.examine(name));
  const auto held = QEL_TRY(stat_file(s.active));
  // Device and inode show whether the name still leads to the file behind the open descriptor; a
  // replaced file would let appends go to one that no later open finds. The size must also equal
  // the append position.
  if (!named || !S_ISREG(named->st_mode) || named->st_dev != held.st_dev ||
      named->st_ino != held.st_ino || static_cast<std::uint64_t>(named->st_size) != s.position) {
    return std::unexpected(invalid_log("live WAL identity/length changed"));
  }
  const Tail t = QEL_TRY(header(s.active, in.identity, last.base_sequence, last.base_hash));
  // The declared tail must match memory in all four fields, so a change of generation alone is
  // noticed too.
  if (!(t == Tail{s.generation, s.tip.sequence, s.position, s.tip.hash})) {
    return std::unexpected(invalid_log("live WAL declared tail changed"));
  }
  return {};
}

// ---- rotation ----

Status rotate(Inner& in, LocalState& s) {
  // All changes are made to a copy; live state is replaced only after the new manifest has been
  // written.
  Current copy = s.manifest;
  if (copy.segments.empty()) return std::unexpected(invalid_log("missing active segment"));
  SegmentRef& active = copy.segments.back();
  // If the tip equals the base, nothing was appended. The successor would then get the same base
  // sequence, and so the same file name.
  if (s.tip.sequence == active.base_sequence && s.tip.hash == active.base_hash) {
    return std::unexpected(invalid_log("cannot seal an empty active segment"));
  }
  active.seal = Seal{s.generation, s.tip.sequence, s.tip.hash, s.position, s.tip_revision};
  const std::string next = QEL_TRY(wal_name(s.tip.sequence));
  // The file may be left from a rotation that stopped before its manifest was written. It is
  // reused if it fits, and no new header or segment is charged for it.
  const bool exists = QEL_TRY(in.dir.examine(next)).has_value();
  const std::uint64_t total = QEL_TRY(wal_budget(in.dir, in.options, exists ? 0 : kSegmentHeader,
                                                 exists ? 0 : 1, s.manifest.retired_segments));
  File f;
  if (exists) {
    f = QEL_TRY(in.dir.open_file(next, false));
    const Tail t = QEL_TRY(header(f, in.identity, s.tip.sequence, s.tip.hash));
    const auto size = static_cast<std::uint64_t>(QEL_TRY(stat_file(f)).st_size);
    // Only a file with generation 0, this tip as its base and exactly a header's length is taken
    // over. Anything longer may hold data and is left alone.
    if (!(t == Tail{0, s.tip.sequence, kSegmentHeader, s.tip.hash}) || size != kSegmentHeader) {
      return std::unexpected(
          invalid_log("unselected next segment is not an exact empty prepared segment; retained"));
    }
  } else {
    f = QEL_TRY(in.dir.open_file(next, true));
    QEL_CHECK(reserve_file(in.dir, f, kSegmentHeader));
    QEL_CHECK(
        in.dir.ops().write(f, 0, new_segment_header(in.identity, s.tip.sequence, s.tip.hash)));
  }
  // The file and its name must be durable before the manifest refers to them; otherwise a crash
  // could leave CURRENT naming a segment that does not exist.
  QEL_CHECK(in.dir.ops().sync(f, SyncKind::Full));
  QEL_CHECK(in.dir.sync_dir());
  // The new segment starts where the sealed one ends, so its base sequence and hash are those of
  // the tip and the chain has no gap.
  copy.segments.push_back(SegmentRef{s.tip.sequence, s.tip.hash, s.tip_revision, std::nullopt});
  if (copy.segments.size() > in.options.max_segments) {
    return std::unexpected(full("WAL segment count exhausted"));
  }
  if (auto w = write_current(in.dir, copy, in.checkpoint_limits); !w) {
    // After a failed write it is unknown which manifest is on disk, so neither version can be
    // trusted in memory.
    s.failed = true;
    return w;
  }
  s.active = std::move(f);
  s.manifest = std::move(copy);
  // This total was worked out with the new header included, so append_body adds only its own bytes
  // afterwards.
  s.wal_total = total;
  s.position = kSegmentHeader;
  s.generation = 0;
  return {};
}

// ---- operations ----

namespace {

Status health_body(Inner& in) {
  // The lock and the file comparison are the whole health check; a failure of either is returned.
  auto h = QEL_TRY(start(in, "local WAL lock poisoned"));
  return {};
}

Result<journal::RecoveredLog> recover_body(Inner& in) {
  auto h = QEL_TRY(start(in, "local WAL lock poisoned"));
  LocalState& s = in.state;
  // The first call hands over the result kept from opening and saves a second replay. Appends and
  // checkpoint installs discard it, because it would no longer describe the log.
  if (s.recovery) {
    journal::RecoveredLog out = std::move(*s.recovery);
    // A moved-from optional still counts as filled, so it is cleared to make the next call replay.
    s.recovery.reset();
    return out;
  }
  // Runs under the WAL lock, so no append can change the segments while they are read.
  ReplayResult r = QEL_TRY(replay(in.dir, in.identity, in.options, in.checkpoint_limits));
  return std::move(r.recovered);
}

Result<LogStatus> status_body(Inner& in) {
  auto h = QEL_TRY(start(in, "WAL lock poisoned"));
  const LocalState& s = in.state;
  LogTip anchor;
  if (s.manifest.current) {
    anchor = LogTip{s.manifest.current->anchor_sequence, s.manifest.current->anchor_hash};
  }
  std::uint64_t bytes = 0;
  for (const auto& seg : s.manifest.segments) {
    const std::uint64_t end_seq = seg.seal ? seg.seal->sequence : s.tip.sequence;
    const std::uint64_t end_pos = seg.seal ? seg.seal->position : s.position;
    // Segments count whole or not at all. With the anchor at 50, a segment sealed at 40 is
    // skipped, one sealed at 80 counts in full although it also holds records up to 50, and the
    // active one counts if the tip is past 50.
    if (end_seq <= anchor.sequence) continue;
    if (__builtin_add_overflow(bytes, end_pos - kSegmentHeader, &bytes)) {
      return std::unexpected(invalid_log("checkpoint trigger byte overflow"));
    }
  }
  return LogStatus{s.tip, anchor, bytes};
}

Result<bool> can_append_body(Inner& in, const WriterTip& w, std::uint64_t b) {
  auto h = QEL_TRY(start(in, "WAL lock poisoned"));
  const LocalState& s = in.state;
  QEL_CHECK(fence(s, w, "WAL admission tip changed"));
  const Need need = QEL_TRY(space_needed(in, s, b));
  auto fits =
      wal_budget(in.dir, in.options, need.bytes, need.segments, s.manifest.retired_segments);
  if (fits) return true;
  // Lack of room is an answer, not a failure: the caller gets false and can make space. Other
  // errors are passed on.
  if (fits.error().code() == code::IO_CAPACITY) return false;
  return std::unexpected(std::move(fits).error());
}

Result<LogTip> append_body(Inner& in, const WriterTip& w, std::vector<journal::Record> records) {
  auto h = QEL_TRY(start(in, "local WAL lock poisoned"));
  LocalState& s = in.state;
  QEL_CHECK(fence(s, w, "local log compare-and-append tip changed"));
  if (records.empty()) return std::unexpected(invalid_log("empty append group"));
  // Must be read before the records are moved into the encoder.
  const std::uint64_t revision = records.back().end_revision();
  // Encoding and its limits come before any write, so a rejected group leaves the files untouched.
  auto batch = QEL_TRY(journal::encode_batch(
      in.identity, w, std::move(records),
      journal::AppendLimits{in.options.record_bytes, in.options.batch_bytes, 64}));
  const std::uint64_t b = batch.bytes;
  auto need = space_needed(in, s, b);
  std::uint64_t after = 0;
  // The budget is tested with the rotation's header included, before rotate changes anything on
  // disk.
  if (!need || __builtin_add_overflow(s.wal_total, need->bytes, &after) ||
      after > in.options.wal_bytes) {
    return std::unexpected(full("WAL byte budget exhausted; checkpoint required"));
  }
  if (need->rotate) QEL_CHECK(rotate(in, s));
  std::uint64_t end = 0;
  // Computed after the rotation, which resets position to the start of the new segment. The
  // overflow and generation checks come before the first frame is written.
  if (__builtin_add_overflow(s.position, b, &end)) {
    return std::unexpected(full("WAL byte budget overflow"));
  }
  if (s.generation == kU64Max) return std::unexpected(invalid_log("tail generation exhausted"));
  std::uint64_t total = 0;
  if (__builtin_add_overflow(s.wal_total, b, &total)) {
    return std::unexpected(full("WAL byte budget overflow"));
  }
  // The frames are made durable before the tail that declares them: a tail
  // that reached the disk without its frames would make the directory
  // unrecoverable, while frames without their tail are replayed and
  // declared again by the next open.
  const Tail tail{s.generation + 1, batch.tip.sequence, end, batch.tip.hash};
  auto write = [&]() -> Status {
    std::uint64_t off = s.position;
    for (const auto& frame : batch.frames) {
      QEL_CHECK(in.dir.ops().write(s.active, off, frame));
      off += frame.size();
    }
    // fdatasync also flushes the file size needed to read the new bytes back, so Data is enough
    // for frames that lengthen the file. The second sync makes the tail durable before the caller
    // is told of success.
    QEL_CHECK(in.dir.ops().sync(s.active, SyncKind::Data));
    QEL_CHECK(write_tail(in.dir.ops(), s.active, tail));
    return in.dir.ops().sync(s.active, SyncKind::Data);
  };
  if (auto r = write(); !r) {
    // Some of the frames or the tail may have reached the disk. Memory keeps the old tip, and the
    // flag stops another append from writing over that unknown state.
    s.failed = true;
    return std::unexpected(std::move(r).error());
  }
  // Memory moves forward only after both syncs, so a reported tip is already durable.
  s.tip = batch.tip;
  s.position = end;
  s.generation = tail.generation;
  s.tip_revision = revision;
  s.wal_total = total;
  s.recovery.reset();
  return batch.tip;
}

Status install_body(Inner& in, const LogTip& anchor, const std::vector<std::uint8_t>& image) {
  if (current_pid() != in.owner_pid) return inherited();
  // A second installation is turned away at once instead of queueing behind one that may read and
  // write a whole image. Appends use another lock and are not held up by this one.
  if (!in.install_lock.try_lock()) {
    return std::unexpected(unavailable("checkpoint install already active or poisoned"));
  }
  std::lock_guard<std::mutex> held(in.install_lock, std::adopt_lock);
  if (in.install_poisoned) {
    return std::unexpected(unavailable("checkpoint install already active or poisoned"));
  }
  // Released before the lock: an exception leaving the body poisons it.
  struct Mark {
    bool& poisoned;
    int exceptions = std::uncaught_exceptions();
    ~Mark() {
      // As in Held, only an exception raised after the mark was created poisons the lock; an
      // ordinary error return does not.
      if (std::uncaught_exceptions() > exceptions) poisoned = true;
    }
  } mark{in.install_poisoned};
  return install_checkpoint_blocking(in, anchor, image);
}

}  // namespace

asio::awaitable<Status> LocalLog::health() {
  std::function<Status()> body = [in = inner_] { return health_body(*in); };
  co_return co_await on_pool<void>(*inner_, "WAL health task", std::move(body));
}

asio::awaitable<Result<journal::RecoveredLog>> LocalLog::recover() {
  std::function<Result<journal::RecoveredLog>()> body = [in = inner_] { return recover_body(*in); };
  co_return co_await on_pool<journal::RecoveredLog>(*inner_, "WAL recovery task", std::move(body));
}

asio::awaitable<Result<LogStatus>> LocalLog::status() {
  std::function<Result<LogStatus>()> body = [in = inner_] { return status_body(*in); };
  co_return co_await on_pool<LogStatus>(*inner_, "WAL status task", std::move(body));
}

asio::awaitable<Result<bool>> LocalLog::can_append(WriterTip writer, std::uint64_t bytes) {
  std::function<Result<bool>()> body = [in = inner_, writer, bytes] {
    return can_append_body(*in, writer, bytes);
  };
  co_return co_await on_pool<bool>(*inner_, "WAL admission task", std::move(body));
}

asio::awaitable<Status> LocalLog::install_checkpoint(LogTip anchor,
                                                     std::vector<std::uint8_t> image) {
  // std::function needs a copyable callable. Sharing the image keeps copies of the closure from
  // duplicating its bytes.
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(image));
  std::function<Status()> body = [in = inner_, anchor, shared] {
    return install_body(*in, anchor, *shared);
  };
  co_return co_await on_pool<void>(*inner_, "checkpoint installer task", std::move(body));
}

asio::awaitable<Result<LogTip>> LocalLog::append_and_sync(WriterTip writer,
                                                          std::vector<journal::Record> records) {
  // Shared for the same reason as the checkpoint image. The body may move the records out because
  // it runs once.
  auto shared = std::make_shared<std::vector<journal::Record>>(std::move(records));
  std::function<Result<LogTip>()> body = [in = inner_, writer, shared] {
    return append_body(*in, writer, std::move(*shared));
  };
  co_return co_await on_pool<LogTip>(*inner_, "WAL append task", std::move(body));
}

// ---- checkpoint installation and clean-up ----

namespace {

// Deletes retired files without holding the WAL lock, then locks again to drop their entries. If
// it stops between the two, the manifest lists files that are gone, which cleanup_retired accepts
// and drops the next time.
Status cleanup(Inner& in) {
  Current copy;
  {
    auto h = QEL_TRY(lock_wal(in, "WAL lock poisoned"));
    QEL_CHECK(check_files(in, in.state));
    copy = in.state.manifest;
  }
  Retained kept =
      QEL_TRY(cleanup_retired(in.dir, in.identity, copy, in.options, in.checkpoint_limits));
  auto h = QEL_TRY(lock_wal(in, "WAL lock poisoned"));
  LocalState& s = in.state;
  QEL_CHECK(check_files(in, s));
  if (kept.segments != s.manifest.retired_segments || kept.images != s.manifest.retired_images) {
    // Starts from the live manifest, not the earlier copy, because a rotation may have added a
    // segment meanwhile. The retired lists can be replaced whole: rotation leaves them alone, and
    // installations exclude each other.
    Current next = s.manifest;
    next.retired_segments = std::move(kept.segments);
    next.retired_images = std::move(kept.images);
    if (auto w = write_current(in.dir, next, in.checkpoint_limits); !w) {
      s.failed = true;
      return w;
    }
    s.manifest = std::move(next);
  }
  // Deleted segments give their bytes back, so the running total is measured again.
  s.wal_total = QEL_TRY(wal_budget(in.dir, in.options, 0, 0, s.manifest.retired_segments));
  return {};
}

Result<std::optional<CheckpointRef>> retained_previous_image(const Inner& in,
                                                             const std::vector<SegmentRef>& segs,
                                                             const Current& m) {
  // Tries the current checkpoint first and falls back to the previous one. A candidate counts only
  // if its image reads back and its anchor verifies against the segments.
  for (const auto* x : {&m.current, &m.previous}) {
    if (!*x) continue;
    if (!read_image(in.dir, in.identity, **x, in.checkpoint_limits.image_bytes)) continue;
    if (!verify_anchor(in.dir, in.identity, in.options.record_bytes, segs,
                       LogTip{(*x)->anchor_sequence, (*x)->anchor_hash}, (*x)->revision)) {
      continue;
    }
    return std::optional<CheckpointRef>(**x);
  }
  // If a checkpoint was selected but neither candidate is usable, the installation stops, so the
  // damaged originals are not retired. A log without any checkpoint simply has no previous one.
  if (m.current) {
    return std::unexpected(invalid_log("prior CURRENT recovery point invalid; originals retained"));
  }
  return std::optional<CheckpointRef>();
}

Status select_checkpoint_manifest(Inner& in, const CheckpointRef& n,
                                  const std::optional<CheckpointRef>& p) {
  auto h = QEL_TRY(lock_wal(in, "WAL lock poisoned"));
  LocalState& s = in.state;
  QEL_CHECK(check_files(in, s));
  const Current& m = s.manifest;
  Current next = m;
  for (const auto* x : {&m.current, &m.previous}) {
    // A checkpoint that stays selected, as the new or the previous one, must not be retired, or
    // the next clean-up would delete its image.
    if (!*x || **x == n || (p && **x == *p)) continue;
    if (std::find(next.retired_images.begin(), next.retired_images.end(), **x) ==
        next.retired_images.end()) {
      next.retired_images.push_back(**x);
    }
  }
  // Segments are kept back to the older of the two anchors, so recovery from the previous
  // checkpoint stays possible. With p at 100 and n at 200, a segment sealed at 80 is retired and
  // one sealed at 150 stays; without p both go.
  const std::uint64_t cutoff = p ? p->anchor_sequence : n.anchor_sequence;
  std::size_t k = 0;
  // Stops at the first unsealed segment, so the active one is never retired.
  while (k < next.segments.size() && next.segments[k].seal &&
         next.segments[k].seal->sequence <= cutoff) {
    next.retired_segments.push_back(next.segments[k]);
    ++k;
  }
  next.segments.erase(next.segments.begin(),
                      next.segments.begin() + static_cast<std::ptrdiff_t>(k));
  next.current = n;
  next.previous = p;
  if (auto w = write_current(in.dir, next, in.checkpoint_limits); !w) {
    s.failed = true;
    return w;
  }
  // Memory follows only after the manifest is written. The files just retired still exist; the
  // cleanup call that comes next deletes them.
  s.manifest = std::move(next);
  s.recovery.reset();
  return {};
}

}  // namespace

Status install_checkpoint_blocking(Inner& in, const LogTip& anchor,
                                   std::span<const std::uint8_t> image) {
  // Retired files from earlier work go first, so they don't take up room the new image needs.
  QEL_CHECK(cleanup(in));
  const std::uint64_t revision =
      QEL_TRY(records::StateImage::validate_encoded(image, in.checkpoint_limits.image_bytes));
  std::vector<SegmentRef> segs;
  Current m;
  {
    auto h = QEL_TRY(lock_wal(in, "WAL lock poisoned"));
    const LocalState& s = in.state;
    QEL_CHECK(check_files(in, s));
    if (anchor.sequence > s.tip.sequence) {
      return std::unexpected(invalid_log("checkpoint covers future log sequence"));
    }
    segs = s.manifest.segments;
    if (segs.empty()) return std::unexpected(invalid_log("missing checkpoint active segment"));
    // Seals only this copy, at the tip of the moment. The anchor check then has a fixed end,
    // although appends may lengthen the real segment once the lock is released.
    segs.back().seal = Seal{s.generation, s.tip.sequence, s.tip.hash, s.position, s.tip_revision};
    m = s.manifest;
  }
  // Reads log data without the WAL lock, so a long check does not block writers.
  QEL_CHECK(verify_anchor(in.dir, in.identity, in.options.record_bytes, segs, anchor, revision));
  const ImageHeader hdr = image_header(in.identity, anchor, revision, image);
  const CheckpointRef& n = hdr.ref;
  if (m.current) {
    const CheckpointRef& c = *m.current;
    if (anchor.sequence < c.anchor_sequence) {
      return std::unexpected(invalid_log("checkpoint installation regresses CURRENT"));
    }
    // Repeating an installation succeeds if the reference is identical. The image is read back,
    // and it, CURRENT and the directory are synced again, in case an earlier attempt failed after
    // selecting it.
    if (anchor.sequence == c.anchor_sequence) {
      if (!(n == c))
        return std::unexpected(invalid_log("same checkpoint position has different state"));
      QEL_CHECK(read_image(in.dir, in.identity, c, in.checkpoint_limits.image_bytes));
      {
        File f = QEL_TRY(in.dir.open_file(image_name(c), false));
        QEL_CHECK(in.dir.ops().sync(f, SyncKind::Full));
        File cur = QEL_TRY(in.dir.open_file("CURRENT", false));
        QEL_CHECK(in.dir.ops().sync(cur, SyncKind::Full));
      }
      return in.dir.sync_dir();
    }
  }
  // The fallback is chosen before the new image is written, so a log with a damaged recovery point
  // fails here without a new file.
  const auto p = QEL_TRY(retained_previous_image(in, segs, m));
  QEL_CHECK(
      cleanup_unreferenced_images(in.dir, in.identity, m, in.checkpoint_limits, image.size()));
  // The image is written before the manifest selects it. If the process stops in between, CURRENT
  // still names the old checkpoint, and the new file is unreferenced and can be cleaned up later.
  QEL_CHECK(write_checkpoint_image(in.dir, in.identity, hdr, image, in.checkpoint_limits));
  QEL_CHECK(select_checkpoint_manifest(in, n, p));
  return cleanup(in);
}

Result<Retained> cleanup_retired(const LogDir& dir, const StoreIdentity& identity, const Current& m,
                                 const LocalLogOptions& options,
                                 const LocalCheckpointLimits& limits) {
  Retained kept;
  for (const SegmentRef& seg : m.retired_segments) {
    const std::string name = QEL_TRY(wal_name(seg.base_sequence));
    // An entry whose file is already gone is dropped, which makes it harmless to repeat an
    // interrupted clean-up.
    if (!QEL_TRY(dir.examine(name))) continue;
    bool keep = !seg.seal.has_value();
    if (!keep) {
      auto f = dir.open_file(name, false);
      keep = !f;
      if (!keep) {
        auto t = header(*f, identity, seg.base_sequence, seg.base_hash);
        auto st = stat_file(*f);
        const Seal& seal = *seg.seal;
        // Deletion needs proof: the tail, the length and the record chain must all agree with the
        // seal. A file that can't be opened or read, or that differs in any field, stays on disk
        // and in the list.
        keep = !t || !st || t->generation != seal.generation || t->sequence != seal.sequence ||
               t->hash != seal.hash || t->position != seal.position ||
               static_cast<std::uint64_t>(st->st_size) != seal.position ||
               !verify_anchor(dir, identity, options.record_bytes, {seg},
                              LogTip{seal.sequence, seal.hash}, seal.revision);
      }
    }
    if (keep) {
      kept.segments.push_back(seg);
      continue;
    }
    QEL_CHECK(dir.remove(name));
  }
  for (const CheckpointRef& ref : m.retired_images) {
    const std::string name = image_name(ref);
    if (!QEL_TRY(dir.examine(name))) continue;
    // An image is likewise deleted only if it still reads back as the one the reference describes;
    // a damaged one is kept.
    if (read_image(dir, identity, ref, limits.image_bytes)) {
      QEL_CHECK(dir.remove(name));
    } else {
      kept.images.push_back(ref);
    }
  }
  QEL_CHECK(dir.sync_dir());
  return kept;
}

Status cleanup_unreferenced_images(const LogDir& dir, const StoreIdentity& identity,
                                   const Current& m, const LocalCheckpointLimits& limits,
                                   std::uint64_t held_bytes) {
  std::vector<std::string> referenced;
  for (const auto* x : {&m.current, &m.previous}) {
    if (*x) referenced.push_back(image_name(**x));
  }
  // Retired images count as referenced, since cleanup_retired decides about those.
  for (const auto& r : m.retired_images) referenced.push_back(image_name(r));
  bool deleted = false;
  for (const auto& n : QEL_TRY(dir.list())) {
    if (!starts_with(n, "checkpoint-") || !ends_with(n, ".bin") || n.size() < 11) continue;
    if (std::find(referenced.begin(), referenced.end(), n) != referenced.end()) continue;
    auto st = QEL_TRY(dir.examine(n));
    if (!st || !S_ISREG(st->st_mode)) continue;
    // Any doubt leaves the file where it is.
    auto f = dir.open_file(n, false);
    if (!f) continue;
    std::array<std::uint8_t, kImageHeader> h{};
    if (!read_exact(*f, 0, h)) continue;
    CheckpointRef named;
    named.anchor_sequence = get_be64(h.data() + 54);
    std::copy(h.begin() + 110, h.begin() + 142, named.digest.begin());
    // The name is rebuilt from the sequence at byte 54 and the digest at byte 110. A file whose
    // name and header disagree is left alone.
    if (image_name(named) != n) continue;
    std::uint64_t need = 0;
    // Counts the image the caller already holds against the memory limit. If the sum is too large,
    // the file is skipped, not treated as an error.
    if (__builtin_add_overflow(held_bytes, 8338, &need) || need > limits.image_limit_bytes)
      continue;
    std::array<std::uint8_t, 54> expect{};
    std::memcpy(expect.data(), "QELC", 4);
    put_be16(expect.data() + 4, 1);
    put_identity(expect.data() + 6, identity);
    const std::uint64_t length = get_be64(h.data() + 102);
    // The first 54 bytes are the magic (4), the version (2) and the identity (48), so an image of
    // another store is never deleted here.
    if (!std::equal(expect.begin(), expect.end(), h.begin()) || length > limits.image_bytes)
      continue;
    auto fst = stat_file(*f);
    std::uint64_t total = 0;
    if (!fst || __builtin_add_overflow(length, kImageHeader, &total) ||
        static_cast<std::uint64_t>(fst->st_size) != total) {
      continue;
    }
    qel::blake3::Hasher hs;
    hs.update(std::string_view("qel.meta.checkpoint.v1"));
    // The digest covers the context string, header bytes 0 to 109 and the body, leaving out its
    // own field at 110 to 141. The checksum covers that field as well, then the body.
    hs.update(h.data(), 110);
    std::uint32_t crc = qel::crc::crc32c(h.data(), 142);
    std::vector<std::uint8_t> buf(8192);
    bool ok = true;
    for (std::uint64_t off = kImageHeader; off < total && ok;) {
      // Reads in pieces so that memory use does not grow with the image. A body of 20000 bytes
      // takes reads of 8192, 8192 and 3616.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(8192, total - off));
      ok = static_cast<bool>(read_exact(*f, off, std::span<std::uint8_t>(buf.data(), want)));
      if (!ok) break;
      hs.update(buf.data(), want);
      crc = qel::crc::crc32c_extend(crc, buf.data(), want);
      off += want;
    }
    const Hash32 digest = hs.finalize();
    // Only an image that proves complete is removed; one with a wrong digest or checksum stays for
    // inspection.
    if (!ok || !std::equal(digest.begin(), digest.end(), h.begin() + 110) ||
        crc != get_be32(h.data() + 142)) {
      continue;
    }
    f->close();
    QEL_CHECK(dir.remove(n));
    deleted = true;
  }
  // One sync after the loop covers all the removals, and it is skipped when nothing was deleted.
  if (deleted) QEL_CHECK(dir.sync_dir());
  return {};
}

}  // namespace qel::meta::store::local_log
