/*
 * Exercises the local metadata log end to end against real directories under a temporary root. A
 * typical test opens a log, appends batches through a two-thread pool, closes it, then takes the
 * directory as a map of names to bytes, edits that map, writes it back and opens again. What the
 * next open recovers, refuses or sets aside is compared with exact texts and bytes. The log holds
 * an exclusive lock on its directory, so inner scopes and reset() calls close one log before the
 * next open. A shared set of file operations records writes and syncs, or makes them fail, while
 * its flags are set.
 */
#include "src/meta/store/local_log/local_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>

#include "src/meta/store/local_log/checkpoint.h"
#include "src/meta/store/local_log/segment.h"
#include "src/meta/store/local_log/test_support.h"

namespace qel::meta::store::local_log {
namespace {

using namespace testing;
using journal::LogTip;
using journal::Record;
using journal::WriterTip;
namespace code = qel_error::code;

// Drops the value and keeps the error, so that results of different types can stand beside plain
// statuses in one variable or array.
template <typename T>
qel_error::Status outcome(const qel_error::Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// Gives each test its own root directory, file operations and pool. The value-returning helpers
// use EXPECT, because ASSERT needs a function that returns void; a caller that needs the log still
// has to check it.
class LocalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir("unit");
    // Neither this directory nor its parent is created here: open has to make both.
    path_ = root_ + "/data/meta-store";
    // The same object serves each open() of a test, so a recording or failure flag stays set
    // across reopens until the test clears it.
    ops_ = std::make_shared<FaultOps>(path_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Hands back the result unchecked, for tests that expect a refusal. The pool that runs the
  // coroutines is also the log's blocking executor.
  qel_error::Result<std::shared_ptr<LocalLog>> open(LocalLogOptions o = small_options()) {
    return LocalLog::open_with_checkpoint_limits(path_, o, small_limits(), pool_.get_executor(),
                                                 ops_);
  }
  std::shared_ptr<LocalLog> open_ok(LocalLogOptions o = small_options()) {
    auto log = open(o);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(log) << log.error().message();
    return log ? *log : nullptr;
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine ends, and rethrows an exception that left it.
    // Call it from the test's thread: from a pool thread it would hold one of the two threads the
    // work needs.
    return asio::co_spawn(pool_, std::move(a), asio::use_future).get();
  }

  // Reads the state without taking wal_lock, so no operation may be running. That holds between
  // run() calls, since each waits for its operation to finish.
  static std::uint64_t term(const LocalLog& log) { return log.inner()->state.manifest.writer_term; }

  // Appends batches of `per` decisions after the log's tip; each record
  // moves the revision by one, so sequence and revision agree.
  LogTip append(LocalLog& log, std::size_t batches, std::size_t per = 1) {
    // Starting from the stored tip lets a test call this repeatedly, or on a reopened log. On an
    // empty log, 60 batches of 2 carry decisions 0 to 119 and end at sequence 120.
    LogTip tip = run(log.status()).value().tip;
    for (std::size_t b = 0; b < batches; ++b) {
      std::vector<Record> recs;
      for (std::size_t i = 0; i < per; ++i)
        recs.push_back(journal::testing::empty_decision(tip.sequence + i));
      auto r = run(log.append_and_sync(WriterTip{tip, term(log)}, std::move(recs)));
      EXPECT_TRUE(r) << r.error().message();
      // Leaves the loop with the last acknowledged tip, since the next compare-and-append would
      // need a tip this batch did not deliver.
      if (!r) break;
      tip = *r;
    }
    return tip;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, _] : snapshot(path_)) out.push_back(n);
    return out;
  }
  std::vector<std::string> wal_files() const {
    std::vector<std::string> out;
    for (const auto& n : names()) {
      if (n.starts_with("wal-")) out.push_back(n);
    }
    return out;
  }
  // Reads CURRENT from disk with the plain system operations, so it is neither recorded nor failed
  // by ops_. Where there is no manifest to return, one of the two value() calls throws and the
  // test fails.
  Current manifest(const StoreIdentity& id) const {
    return read_current(LogDir(path_, posix_file_ops()), id).value().value();
  }

  std::string root_;
  std::string path_;
  std::shared_ptr<FaultOps> ops_;
  // Declared last and so destroyed first: its threads are joined before the file operations and
  // the paths go away.
  asio::thread_pool pool_{2};
};

TEST_F(LocalLogTest, OpenInitialisesLocksAndRaisesTheWriterTerm) {
  StoreIdentity id;
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
    id = log->identity();
    EXPECT_EQ(names(), (std::vector<std::string>{"CURRENT", "IDENTITY", "LOCK",
                                                 "wal-00000000000000000001.log"}));
    // The exact size pins the stored layout of a fresh manifest, so a change of its encoding shows
    // up here.
    EXPECT_EQ(snapshot(path_)["CURRENT"].size(), 131u);
    EXPECT_EQ(manifest(id).writer_term, 1u);
    EXPECT_EQ(log->persistence(), journal::Persistence::Persistent);
    EXPECT_EQ(log->limits(), (journal::AppendLimits{4096, 65536, 64}));
    // flock conflicts within one process as well.
    auto second = open();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), code::IO_UNAVAILABLE);
    EXPECT_EQ(second.error().message(), "Meta log already locked");
    auto rec = run(log->recover()).value();
    EXPECT_TRUE(rec.records.empty());
    EXPECT_FALSE(rec.checkpoint);
    EXPECT_EQ(rec.term, 1u);
  }
  // The first log went out of scope above and gave up its lock. Reopening keeps the identity but
  // raises the writer term from 1 to 2, which fences a writer that still holds term 1.
  auto again = open_ok();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity(), id);
  EXPECT_EQ(manifest(id).writer_term, 2u);

  // A directory with foreign data and no identity is refused untouched.
  const std::string other = root_ + "/other";
  std::filesystem::create_directories(other);
  materialise(other, Snapshot{{"notes", {1, 2, 3}}});
  // Called without ops_, which was built for path_; the default system operations serve this other
  // directory.
  auto refused = LocalLog::open_with_checkpoint_limits(other, small_options(), small_limits(),
                                                       pool_.get_executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Meta operation log: nonempty directory without IDENTITY; legacy/recovery data "
            "retained; use an empty directory for the new format and keep the original binary "
            "and directory for old data");
  auto left = snapshot(other);
  // The refused open may leave its lock file behind, so LOCK is taken out before the comparison.
  left.erase("LOCK");
  EXPECT_EQ(left, (Snapshot{{"notes", {1, 2, 3}}}));
}

// The directories the log creates are its owner's alone, whatever the
// umask.
TEST_F(LocalLogTest, CreatedDirectoriesAreOwnerOnlyUnderAnyUmask) {
  // Mask 0 would expose a mode that is too wide. Mask 0200 takes the owner's write bit: a plain
  // mkdir with 0700 would give 0500, so the expected 0700 needs the mode to be set regardless of
  // the umask.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0200}}) {
    std::filesystem::remove_all(root_ + "/data");
    // The umask belongs to the whole process, so it is put back straight after open, before an
    // assertion can leave the test.
    const mode_t old = ::umask(mask);
    auto log = open();
    ::umask(old);
    ASSERT_TRUE(log) << log.error().message();
    for (const std::string& dir : {root_ + "/data", path_}) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << dir << " under umask " << mask;
    }
  }
}

TEST_F(LocalLogTest, OptionsAndLimitsAreValidatedBeforeTheDiskIsTouched) {
  auto o = small_options();
  // Each row departs from 4096, 65536, 1 << 24, 8192, 64 in one value, so a refusal points at that
  // value. The smallest total, 65536 + 4095, is one byte short of a full batch plus 4096.
  for (auto bad : {LocalLogOptions{255, 65536, 1 << 24, 8192, 64},
                   LocalLogOptions{4096, 65536, 1 << 24, 8192, 1},
                   LocalLogOptions{4096, 65536, 1 << 24, 8192, 257},
                   LocalLogOptions{4096, 65536, 1 << 24, 4351, 64},
                   LocalLogOptions{4096, 65536, 65536 + 4095, 8192, 64}}) {
    auto r = open(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Meta operation log: invalid finite record/batch/WAL limits");
  }
  // The last row's third value is one byte below 3 MiB plus 128 KiB: 3 * 1048576 + 131071 =
  // 3276799.
  for (auto bad : {LocalCheckpointLimits{255, 1 << 20, 8 << 20, 8},
                   LocalCheckpointLimits{1 << 20, 2 << 20, 8 << 20, 4},
                   LocalCheckpointLimits{1 << 20, 2 << 20, 3 * (1 << 20) + 131071, 8}}) {
    // Calls the factory directly, because open() passes the fixture's own checkpoint limits.
    auto r = LocalLog::open_with_checkpoint_limits(path_, o, bad, pool_.get_executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Meta operation log: invalid finite checkpoint limits");
  }
  // No directory after eight refusals shows that the limits are judged before anything is created.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LocalLogTest, AppendsFenceRotateAndReplay) {
  StoreIdentity id;
  LogTip tip;
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
    id = log->identity();
    // 120 records are enough to spill over several small segments, so replay below has to cross
    // segment boundaries.
    tip = append(*log, 60, 2);
    EXPECT_EQ(tip.sequence, 120u);
    EXPECT_GT(wal_files().size(), 2u);

    const std::vector<Record> one{journal::testing::empty_decision(120)};
    // The tip is right and only the term is old, which separates fencing from the tip mismatch
    // tried next. The log's own term is 1 after its first open.
    auto stale = run(log->can_append(WriterTip{tip, 0}, 100));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code(), code::META_LOG_FENCED);
    EXPECT_EQ(stale.error().message(),
              "Meta operation log writer fenced: found term 0, current term 1; a newer writer "
              "owns the log and nothing was written");
    // Keeps the current hash and moves the sequence back by one: a matching hash alone does not
    // make a tip current. Append and admission report this with different texts.
    LogTip behind{tip.sequence - 1, tip.hash};
    EXPECT_EQ(run(log->append_and_sync(WriterTip{behind, 1}, one)).error().message(),
              "local log compare-and-append tip changed");
    EXPECT_EQ(run(log->can_append(WriterTip{behind, 1}, 100)).error().message(),
              "WAL admission tip changed");
    EXPECT_EQ(run(log->append_and_sync(WriterTip{tip, 1}, {})).error().message(),
              "Meta operation log: empty append group");
    EXPECT_TRUE(run(log->can_append(WriterTip{tip, 1}, 100)).value());
    // Lack of room is an answer of false and not an error; errors are kept for a wrong term or
    // tip.
    EXPECT_FALSE(run(log->can_append(WriterTip{tip, 1}, 1 << 24)).value());

    // Without a checkpoint every frame byte counts.
    std::uint64_t frames = 0;
    // Each file ends at its last frame, so its size less the 4096 header bytes is its frame bytes;
    // preallocation does not show in the size.
    for (const auto& n : wal_files()) frames += std::filesystem::file_size(path_ + "/" + n) - 4096;
    const auto st = run(log->status()).value();
    EXPECT_EQ(st.tip, tip);
    // A default tip stands for no checkpoint.
    EXPECT_EQ(st.checkpoint, LogTip{});
    EXPECT_EQ(st.bytes, frames);
    EXPECT_TRUE(run(log->health()));
  }
  auto log = open_ok();
  ASSERT_TRUE(log);
  auto rec = run(log->recover()).value();
  ASSERT_EQ(rec.records.size(), 120u);
  EXPECT_EQ(rec.tip, tip);
  EXPECT_EQ(rec.term, 2u);
  for (std::size_t i = 0; i < rec.records.size(); ++i) {
    EXPECT_EQ(rec.records[i], journal::testing::empty_decision(i));
  }
  // A later recover replays from disk and finds the same.
  auto again = run(log->recover()).value();
  EXPECT_EQ(again.records.size(), 120u);
  const Current m = manifest(id);
  EXPECT_EQ(m.segments.size(), wal_files().size());
  // The last listed segment is the active one and carries no seal, so it is left out. Stepping
  // back from end() needs a nonempty list, which the file count above ensures.
  EXPECT_TRUE(std::all_of(m.segments.begin(), m.segments.end() - 1,
                          [](const SegmentRef& s) { return s.seal.has_value(); }));
}

TEST_F(LocalLogTest, CheckpointsRetireSegmentsAndRecoveryStartsAtTheNewest) {
  auto log = open_ok();
  ASSERT_TRUE(log);
  const StoreIdentity id = log->identity();
  const LogTip first = append(*log, 50, 2);
  // Records move the revision one by one, so the anchor at sequence 100 needs an image of revision
  // 100.
  ASSERT_TRUE(run(log->install_checkpoint(first, image_at(100))));
  auto st = run(log->status()).value();
  EXPECT_EQ(st.checkpoint, first);
  // The admitted byte count covers frames after the checkpoint's anchor only. It drops to zero
  // here although the active segment file is still there.
  EXPECT_EQ(st.bytes, 0u);
  // Everything before the anchor was retired and deleted; the active
  // segment stays.
  EXPECT_EQ(wal_files().size(), 1u);
  Current m = manifest(id);
  EXPECT_FALSE(m.previous);
  EXPECT_TRUE(m.retired_segments.empty());

  // The same checkpoint again is accepted without writing; other states,
  // older and future anchors are refused.
  ASSERT_TRUE(run(log->install_checkpoint(first, image_at(100))));
  records::CapturedState other;
  other.revision = 100;
  // Keeps revision 100 but adds a node epoch, so the position is the same and the encoded state
  // differs.
  other.node_epochs["n1"] = 1;
  EXPECT_EQ(run(log->install_checkpoint(first, records::StateImage::encode(other, 1 << 20).value()))
                .error()
                .message(),
            "Meta operation log: same checkpoint position has different state");
  const LogTip second = append(*log, 10);
  // One past the tip: the log ends at 110 and the anchor claims 111.
  EXPECT_EQ(run(log->install_checkpoint(LogTip{second.sequence + 1, second.hash}, image_at(111)))
                .error()
                .message(),
            "Meta operation log: checkpoint covers future log sequence");
  ASSERT_TRUE(run(log->install_checkpoint(second, image_at(110))));
  EXPECT_EQ(run(log->install_checkpoint(first, image_at(100))).error().message(),
            "Meta operation log: checkpoint installation regresses CURRENT");
  {
    // The test thread holds the lock while the install runs on a pool thread. The install must try
    // the lock and give up at once; if it waited, run() would never return and the guard would
    // never be released.
    std::lock_guard busy(log->inner()->install_lock);
    EXPECT_EQ(run(log->install_checkpoint(second, image_at(110))).error().message(),
              "checkpoint install already active or poisoned");
  }
  m = manifest(id);
  // The second install moves the first checkpoint to the previous slot instead of dropping it. The
  // fallback at the end of this test depends on that.
  ASSERT_TRUE(m.previous);
  EXPECT_EQ(m.previous->anchor_sequence, 100u);
  EXPECT_EQ(m.current->anchor_sequence, 110u);
  const LogTip last = append(*log, 5);
  log.reset();

  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  auto rec = run(reopened->recover()).value();
  ASSERT_TRUE(rec.checkpoint);
  EXPECT_EQ(rec.checkpoint->anchor, second);
  EXPECT_EQ(rec.checkpoint->image, image_at(110));
  // Replay starts after the anchor at 110, so the records are decisions 110 to 114 and the tip is
  // 115.
  ASSERT_EQ(rec.records.size(), 5u);
  EXPECT_EQ(rec.records.front(), journal::testing::empty_decision(110));
  EXPECT_EQ(rec.tip, last);
  std::size_t images = 0;
  for (const auto& n : names()) images += n.starts_with("checkpoint-") ? 1 : 0;
  EXPECT_EQ(images, 2u);
  reopened.reset();

  // A damaged newest image falls back to the previous one that CURRENT
  // lists, and the records after that one.
  Snapshot s = snapshot(path_);
  ASSERT_GT(s[image_name(*m.current)].size(), 150u);
  // Offset 150 lies in the image's contents, so the damage is found by checking the image and not
  // by a missing file. The size check above keeps the index in range.
  s[image_name(*m.current)][150] ^= 1;
  materialise(path_, s);
  auto fallback = open_ok();
  ASSERT_TRUE(fallback);
  rec = run(fallback->recover()).value();
  ASSERT_TRUE(rec.checkpoint);
  EXPECT_EQ(rec.checkpoint->anchor, first);
  // 10 records between the two anchors and 5 after the second. Segments may therefore be retired
  // only up to the previous checkpoint's anchor, or this fallback would have a gap.
  EXPECT_EQ(rec.records.size(), 15u);
  EXPECT_EQ(rec.tip, last);
}

TEST_F(LocalLogTest, AForkedChildCanNeitherWriteNorReleaseTheLock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support a multi-threaded fork";
#endif
  auto log = open_ok();
  ASSERT_TRUE(log);
  // Only the calling thread exists in the child, so the pool there has no threads. The child runs
  // health() on a context of its own, and the refusal has to come before any work is handed to the
  // pool, or ctx.run() would wait forever.
  const pid_t child = ::fork();
  if (child == 0) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, log->health(), asio::use_future);
    ctx.run();
    auto h = f.get();
    // The result leaves the child as its exit code, since a failed expectation there would not
    // reach the parent. Ending with _exit skips the destructors and TearDown, which would
    // otherwise remove the directory the parent is using.
    const bool ok =
        !h && h.error().message() == "inherited local log handle is not a writer authority";
    log.reset();  // the child's drop must not unlock
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A flock belongs to the open file that parent and child share, so an explicit unlock in the
  // child would have freed it for both. The refusal shows that the parent still holds it after the
  // child has gone.
  EXPECT_EQ(open().error().message(), "Meta log already locked");
  EXPECT_TRUE(run(log->health()));
}

// The frames of a batch are synced before the tail that declares them.
TEST_F(LocalLogTest, AppendSyncsFramesBeforeWritingTheTail) {
  auto log = open_ok();
  ASSERT_TRUE(log);
  append(*log, 3);
  log.reset();
  log = open_ok();
  // Taken after the reopen, which itself writes to the directory, so the recorded operations can
  // be replayed onto exactly the state they were made for.
  const Snapshot before = snapshot(path_);
  ops_->recording = true;
  const LogTip tip = run(log->status()).value().tip;
  std::vector<Record> recs;
  for (std::uint64_t i = 0; i < 3; ++i)
    recs.push_back(journal::testing::empty_decision(tip.sequence + i));
  ASSERT_TRUE(run(log->append_and_sync(WriterTip{tip, term(*log)}, std::move(recs))));
  ops_->recording = false;
  const auto ops = ops_->ops();
  // Three frame writes, one data sync, one tail write and its sync. status() adds no write or sync
  // of its own.
  ASSERT_EQ(ops.size(), 6u);
  const std::string wal = "wal-00000000000000000001.log";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ops[i].kind, Op::Write);
    EXPECT_EQ(ops[i].path, wal);
    EXPECT_GE(ops[i].offset, 4096u);
  }
  EXPECT_EQ(ops[3].kind, Op::Sync);
  EXPECT_EQ(ops[3].sync, SyncKind::Data);
  EXPECT_EQ(ops[4].kind, Op::Write);
  // The declared tail has two slots of 64 bytes, at 256 and at 320, and an append writes one of
  // them whole.
  EXPECT_TRUE(ops[4].offset == 256 || ops[4].offset == 320);
  EXPECT_EQ(ops[4].bytes.size(), 64u);
  EXPECT_EQ(ops[5].kind, Op::Sync);
  log.reset();

  // What a single sync of frames and tail together may leave: the tail
  // without its frames. Such a directory cannot be opened, which is why the
  // tail waits for the frames' sync.
  Snapshot torn = before;
  apply(torn, ops[4]);
  materialise(path_, torn);
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Meta operation log: " + wal + " sealed/declared durable content missing or changed");
  // The same with the last frame only: the earlier ones are missing inside
  // the declared range.
  torn = before;
  apply(torn, ops[2]);
  apply(torn, ops[4]);
  // Fills the place of the first two frames, so the length read there is 0xeeeeeeee, far above the
  // record bound. The last frame and the tail stay intact, and the refusal names the first bad
  // offset.
  std::fill(torn[wal].begin() + static_cast<std::ptrdiff_t>(ops[0].offset),
            torn[wal].begin() + static_cast<std::ptrdiff_t>(ops[2].offset), 0xee);
  materialise(path_, torn);
  refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("Meta operation log: {} offset {}: Meta operation log: frame length "
                        "outside record bound",
                        wal, ops[0].offset));
  // Frames without their tail (a crash between the two syncs) lose nothing.
  Snapshot early = before;
  for (int i = 0; i < 3; ++i) apply(early, ops[i]);
  materialise(path_, early);
  auto kept = open_ok();
  ASSERT_TRUE(kept);
  // 3 acknowledged records and the 3 whole frames past the tail: complete frames are taken up even
  // though no tail declared them.
  EXPECT_EQ(run(kept->recover()).value().tip.sequence, 6u);
}

// A power cut inside a group append can keep a later frame of the batch
// and lose an earlier one: past the declared tail, a zero or too short
// length is the torn tail, cut after its bytes are kept as evidence. The
// same length inside the declared range is damage and refuses.
TEST_F(LocalLogTest, AShortLengthPastTheDeclaredTailIsTheTornTail) {
  const std::string wal = "wal-00000000000000000001.log";
  LogTip declared;
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
    append(*log, 3);
  }
  Snapshot reopened;
  std::vector<Op> ops;
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
    declared = run(log->status()).value().tip;
    // Taken after the second open, so that it matches the state onto which the recorded frames
    // were appended.
    reopened = snapshot(path_);
    ops_->recording = true;
    std::vector<Record> recs;
    for (std::uint64_t i = 0; i < 3; ++i)
      recs.push_back(journal::testing::empty_decision(declared.sequence + i));
    ASSERT_TRUE(run(log->append_and_sync(WriterTip{declared, term(*log)}, std::move(recs))));
    ops_->recording = false;
    ops = ops_->ops();
  }
  ASSERT_GE(ops.size(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ops[i].kind, Op::Write);
  reopened.erase("LOCK");
  const std::uint64_t end = reopened.at(wal).size();
  // The first frame has to start exactly at the end of the file, because the cases treat that
  // offset as the declared end.
  ASSERT_EQ(ops[0].offset, end);

  struct Case {
    const char* what;
    std::vector<int> frames;              // the batch's frame writes that reached the disk
    std::optional<std::uint32_t> length;  // a length written at the declared end
  };
  // Leaving out the first frame write leaves a hole of zeros at the declared end, so the first two
  // cases read a length of 0 there. The other two put a nonzero but too short length in its place.
  const Case cases[] = {
      {"the last frame only", {2}, std::nullopt},
      {"the second and the last", {1, 2}, std::nullopt},
      {"a short length and a later frame", {2}, 5},
      {"a length of 31", {2}, 31},
  };
  for (const Case& k : cases) {
    Snapshot s = reopened;
    for (int i : k.frames) testing::apply(s, ops[i]);
    if (k.length) {
      auto& b = s[wal];
      // Frame lengths are stored big-endian, so 31 becomes the bytes 0, 0, 0, 31.
      b[end] = static_cast<std::uint8_t>(*k.length >> 24);
      b[end + 1] = static_cast<std::uint8_t>(*k.length >> 16);
      b[end + 2] = static_cast<std::uint8_t>(*k.length >> 8);
      b[end + 3] = static_cast<std::uint8_t>(*k.length);
    }
    // Copied before the open, which cuts these bytes from the segment. The evidence file has to
    // hold exactly them, and its name is their BLAKE3 hash.
    const std::vector<std::uint8_t> tail(s[wal].begin() + static_cast<std::ptrdiff_t>(end),
                                         s[wal].end());
    materialise(path_, s);
    auto log = open();
    ASSERT_TRUE(log) << k.what << ": " << log.error().message();
    // Whole frames behind the hole are given up as well: the tip stays where the declared tail put
    // it, because nothing links them to the last good record.
    EXPECT_EQ(run((*log)->recover()).value().tip, declared) << k.what;
    // The log goes on from the declared tail.
    ASSERT_TRUE(run((*log)->append_and_sync(WriterTip{declared, term(**log)},
                                            {journal::testing::empty_decision(declared.sequence)})))
        << k.what;
    // Clears the pointer inside the result, which closes the log before the next case rewrites the
    // directory.
    log->reset();
    auto after = snapshot(path_);
    const std::string evidence =
        "incomplete-tail-" + qel::blake3::to_hex(qel::blake3::hash(tail.data(), tail.size()));
    ASSERT_TRUE(after.count(evidence)) << k.what;
    EXPECT_EQ(after[evidence], tail) << k.what;
  }

  // Inside the declared range the same zeros refuse, and nothing changes.
  Snapshot declared_all = reopened;
  for (int i = 0; i < 3; ++i) testing::apply(declared_all, ops[i]);
  // Opening once with all three frames present makes the log declare them. The zeros written below
  // then fall inside the declared range, unlike in the cases above.
  materialise(path_, declared_all);
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
  }
  Snapshot damaged = snapshot(path_);
  damaged.erase("LOCK");
  std::fill(damaged[wal].begin() + static_cast<std::ptrdiff_t>(ops[0].offset),
            damaged[wal].begin() + static_cast<std::ptrdiff_t>(ops[1].offset), 0);
  materialise(path_, damaged);
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("Meta operation log: {} offset {}: Meta operation log: frame length "
                        "outside record bound",
                        wal, ops[0].offset));
  auto unchanged = snapshot(path_);
  unchanged.erase("LOCK");
  EXPECT_EQ(unchanged, damaged);
}

// Truncation inside the last declared frame is refused without a change;
// a torn frame after the declared tail is preserved as evidence and cut.
TEST_F(LocalLogTest, TornTailsAtEveryOffsetOfTheLastFrame) {
  const std::string wal = "wal-00000000000000000001.log";
  LogTip declared;
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
    declared = append(*log, 4);
  }
  const Snapshot good = snapshot(path_);
  const std::uint64_t end = good.at(wal).size();
  // The last frame starts where the third record's frame ended.
  std::uint64_t start = 4096;
  // A frame takes its stored length plus 8 bytes, so a length of 40 means a step of 48. Three
  // steps from 4096 lead to the start of the fourth frame.
  for (int i = 0; i < 3; ++i) start += get_be32(good.at(wal).data() + start) + 8;
  ASSERT_LT(start, end);
  // The first cut removes the whole last frame and the last one a single byte. All are refused
  // alike, because the declared tail covers four records.
  for (std::uint64_t cut = start; cut < end; ++cut) {
    Snapshot s = good;
    s[wal].resize(cut);
    materialise(path_, s);
    auto r = open();
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().message(),
              "Meta operation log: " + wal + " sealed/declared durable content missing or changed");
    auto after = snapshot(path_);
    after.erase("LOCK");
    s.erase("LOCK");
    ASSERT_EQ(after, s) << cut;
  }

  // A fifth batch whose tail never reached the disk.
  materialise(path_, good);
  Snapshot reopened;
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
    declared = run(log->status()).value().tip;
    reopened = snapshot(path_);
    ops_->recording = true;
    std::vector<Record> recs{journal::testing::empty_decision(declared.sequence)};
    ASSERT_TRUE(run(log->append_and_sync(WriterTip{declared, term(*log)}, std::move(recs))));
    ops_->recording = false;
  }
  // The first recorded operation is the frame write; the tail write comes later and is left out,
  // as if it had been lost.
  const Op frame = ops_->ops().at(0);
  ASSERT_EQ(frame.kind, Op::Write);
  // Runs from one byte to one short of the whole frame. The complete frame has a different outcome
  // and is tried after the loop.
  for (std::size_t n = 1; n < frame.bytes.size(); ++n) {
    Snapshot s = reopened;
    auto& b = s[wal];
    b.insert(b.end(), frame.bytes.begin(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    materialise(path_, s);
    auto log = open();
    ASSERT_TRUE(log) << n << ": " << log.error().message();
    auto rec = run((*log)->recover()).value();
    EXPECT_EQ(rec.tip, declared);
    log->reset();
    auto after = snapshot(path_);
    // The cut goes back exactly to the declared end, so a later append starts at a clean frame
    // boundary.
    EXPECT_EQ(after[wal].size(), reopened.at(wal).size());
    const std::vector<std::uint8_t> cut(frame.bytes.begin(),
                                        frame.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string evidence =
        "incomplete-tail-" + qel::blake3::to_hex(qel::blake3::hash(cut.data(), cut.size()));
    ASSERT_TRUE(after.count(evidence)) << n;
    EXPECT_EQ(after[evidence], cut);
  }
  // The whole frame after the declared tail is kept and declared.
  Snapshot whole = reopened;
  whole[wal].insert(whole[wal].end(), frame.bytes.begin(), frame.bytes.end());
  materialise(path_, whole);
  auto log = open_ok();
  ASSERT_TRUE(log);
  EXPECT_EQ(run(log->recover()).value().tip.sequence, declared.sequence + 1);
}

// One flipped byte in each part gives that part's refusal and changes
// nothing on disk.
TEST_F(LocalLogTest, FlippedBytesAreRefusedWithTheDirectoryUnchanged) {
  StoreIdentity id;
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
    id = log->identity();
    // Decisions 0 to 79 lie before the checkpoint and 80 to 169 after it, which leaves a sealed
    // and an active segment. With a single checkpoint there is no previous image to fall back on,
    // so image damage has to refuse the open.
    const LogTip anchor = append(*log, 40, 2);
    ASSERT_TRUE(run(log->install_checkpoint(anchor, image_at(anchor.sequence))));
    append(*log, 45, 2);
  }
  const Current m = manifest(id);
  ASSERT_GE(m.segments.size(), 2u);
  ASSERT_TRUE(m.current);
  const std::string sealed = wal_name(m.segments.front().base_sequence).value();
  const std::string active = wal_name(m.segments.back().base_sequence).value();
  const std::string image = image_name(*m.current);
  const Snapshot good = snapshot(path_);
  const std::uint64_t sealed_base = m.segments.front().base_sequence;
  const std::uint64_t active_base = m.segments.back().base_sequence;
  const std::string p = "Meta operation log: ";

  auto header_text = [&](const std::string& name, std::uint64_t base, std::size_t offset) {
    // The message quotes header bytes 6 to 53 as found on disk, so a flip in that range must show
    // in the expected text: offset 10 changes stored[4]. Offsets 60, 100 and 400 leave the quoted
    // bytes as they were.
    std::vector<std::uint8_t> stored(good.at(name).begin() + 6, good.at(name).begin() + 54);
    if (offset >= 6 && offset < 54) stored[offset - 6] ^= 0xff;
    return fmt::format(
        "{}{} offset 0 at base sequence {} header format/identity/base/hash/CRC; expected "
        "identity {}, stored identity bytes [{}]",
        p, name, base, id.debug(), fmt::join(stored, ", "));
  };
  // The flips used with this text hit the first frame past its four length bytes. The frame is
  // still found at its full length and fails on its CRC, after the segment's base sequence.
  auto frame_text = [&](const std::string& name, std::uint64_t after) {
    return fmt::format(
        "{}{} offset 4096 after sequence {}: 0x04010001 InvalidArgument: {}frame CRC mismatch", p,
        name, after, p);
  };
  const std::string image_text = fmt::format(
      "{}CURRENT has no valid checkpoint: {}{} sequence {}: 0x04010001 InvalidArgument: {}", p, p,
      image, m.current->anchor_sequence, p);
  // Pairs one damaged byte with the full refusal text. The active segment is hit in both tail
  // slots: one bad slot is enough to refuse, even with the other intact.
  struct Case {
    std::string file;
    std::size_t offset;
    std::string text;
  } cases[] = {
      {"IDENTITY", 10, p + "IDENTITY format/hash/CRC"},
      {"IDENTITY", 60, p + "IDENTITY format/hash/CRC"},
      {"IDENTITY", 88, p + "IDENTITY format/hash/CRC"},
      {"CURRENT", 2, p + "CURRENT format/hash/CRC"},
      {"CURRENT", 30, p + "CURRENT format/hash/CRC"},
      {"CURRENT", good.at("CURRENT").size() - 2, p + "CURRENT format/hash/CRC"},
      {sealed, 10, header_text(sealed, sealed_base, 10)},
      {sealed, 100, header_text(sealed, sealed_base, 100)},
      {active, 60, header_text(active, active_base, 60)},
      {active, 400, header_text(active, active_base, 400)},
      {active, 256 + 3, p + "WAL declared tail CRC/format; ambiguous tail is not discarded"},
      {active, 320 + 20, p + "WAL declared tail CRC/format; ambiguous tail is not discarded"},
      {sealed, 256 + 60, p + "WAL declared tail CRC/format; ambiguous tail is not discarded"},
      {sealed, 4096 + 5, frame_text(sealed, sealed_base)},
      {sealed, 4096 + 30, frame_text(sealed, sealed_base)},
      {active, 4096 + 40, frame_text(active, active_base)},
      {image, 10, image_text + "checkpoint format/store/cluster/incarnation mismatch"},
      {image, 60, image_text + "checkpoint position/revision/length/hash/CRC mismatch"},
      {image, 120, image_text + "checkpoint position/revision/length/hash/CRC mismatch"},
      {image, 150, image_text + "checkpoint position/revision/length/hash/CRC mismatch"},
  };
  for (const auto& c : cases) {
    Snapshot s = good;
    ASSERT_LT(c.offset, s[c.file].size()) << c.file;
    // Flipping all eight bits changes the byte whatever its value, so no case can pass by leaving
    // the file as it was.
    s[c.file][c.offset] ^= 0xff;
    materialise(path_, s);
    auto r = open();
    ASSERT_FALSE(r) << c.file << " " << c.offset;
    EXPECT_EQ(r.error().message(), c.text) << c.file << " " << c.offset;
    auto after = snapshot(path_);
    after.erase("LOCK");
    s.erase("LOCK");
    EXPECT_EQ(after, s) << c.file << " " << c.offset;
  }
  // Another version of a stored format is refused as such.
  for (const std::string& file : {std::string("IDENTITY"), std::string("CURRENT"), active}) {
    Snapshot s = good;
    // Byte 5 is the low byte of the version. The checksums are not redone, so the version has to
    // be judged before them for this error to appear in place of a CRC mismatch.
    s[file][5] = 9;
    materialise(path_, s);
    auto r = open();
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().code(), code::STORAGE_FORMAT_INCOMPATIBLE) << file;
    EXPECT_NE(r.error().message().find("unsupported format version 9"), std::string::npos);
  }
}

// A failed write, sync or manifest rename stops the log until it is
// reopened; the reopened log holds everything acknowledged before.
TEST_F(LocalLogTest, InjectedIoErrorsFailTheLogUntilReopened) {
  enum class Fault { Write, Sync, Rename };
  for (Fault fault : {Fault::Write, Fault::Sync, Fault::Rename}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // Each fault starts from an empty directory, so sequence 5 and the first record are the same
    // in all three rounds.
    std::filesystem::remove_all(path_);
    LogTip acked;
    {
      auto log = open_ok();
      ASSERT_TRUE(log);
      acked = append(*log, 5);
      qel_error::Status failed;
      switch (fault) {
        case Fault::Write:
          ops_->fail_write = true;
          failed = outcome(run(log->append_and_sync(
              WriterTip{acked, term(*log)}, {journal::testing::empty_decision(acked.sequence)})));
          break;
        case Fault::Sync:
          ops_->fail_sync = true;
          failed = outcome(run(log->append_and_sync(
              WriterTip{acked, term(*log)}, {journal::testing::empty_decision(acked.sequence)})));
          break;
        case Fault::Rename:
          // Fails only the rename that would publish the new manifest, so the checkpoint's image
          // may be on disk while CURRENT still names the old state.
          ops_->fail_rename_to = "CURRENT";
          failed = run(log->install_checkpoint(acked, image_at(acked.sequence)));
          break;
      }
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
      // The faults are lifted before the next calls. Their refusals therefore come from the log's
      // own failed state, and the append uses the right tip and term so that neither can be the
      // cause.
      ops_->fail_write = false;
      ops_->fail_sync = false;
      ops_->fail_rename_to.reset();
      const qel_error::Status after[] = {
          run(log->health()), outcome(run(log->status())),
          outcome(run(log->append_and_sync(WriterTip{acked, term(*log)},
                                           {journal::testing::empty_decision(acked.sequence)})))};
      for (const auto& h : after) {
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().code(), code::IO_UNAVAILABLE);
        EXPECT_EQ(h.error().message(), "Meta WAL write failed; reopen required");
      }
    }
    auto log = open_ok();
    ASSERT_TRUE(log);
    auto rec = run(log->recover()).value();
    // May exceed the acknowledged tip: after the failed sync the frame can already be in the file,
    // and the open then takes it up, giving 6 where 5 were acknowledged.
    EXPECT_GE(rec.tip.sequence, acked.sequence);
    // For the rename fault this also shows that the checkpoint was not taken up, since records it
    // covered are still replayed.
    EXPECT_EQ(rec.records.front(), journal::testing::empty_decision(0));
    EXPECT_TRUE(run(log->health()));
    append(*log, 1);
  }
}

// A leftover manifest temporary goes to an evidence slot; beyond two slots
// (or when its twin is kept already) it is dropped so the log still opens.
TEST_F(LocalLogTest, LeftoverTemporariesFillTwoEvidenceSlotsThenAreDropped) {
  // The returned pointer dies at the end of the statement, which frees the lock before the
  // directory is rewritten.
  ASSERT_TRUE(open_ok());
  const std::vector<std::uint8_t> junk{'Q', 'E', 'L', 'M', 0, 3, 9, 9};
  const std::string evidence =
      "orphan-CURRENT.tmp-" + qel::blake3::to_hex(qel::blake3::hash(junk.data(), junk.size()));
  Snapshot s = snapshot(path_);
  s["CURRENT.tmp"] = junk;
  // Fills one slot with evidence of the other kind of temporary. Both kinds count toward the same
  // two slots, so the junk below takes the last one.
  s["orphan-checkpoint.tmp-00"] = {1};
  materialise(path_, s);
  ASSERT_TRUE(open_ok());
  auto after = snapshot(path_);
  EXPECT_FALSE(after.count("CURRENT.tmp"));
  ASSERT_TRUE(after.count(evidence));
  EXPECT_EQ(after[evidence], junk);

  // Both slots full: the next leftover is dropped, the evidence stays.
  after["CURRENT.tmp"] = {7, 7};
  materialise(path_, after);
  ASSERT_TRUE(open_ok());
  auto full = snapshot(path_);
  EXPECT_FALSE(full.count("CURRENT.tmp"));
  EXPECT_EQ(full[evidence], junk);
  EXPECT_EQ(full["orphan-checkpoint.tmp-00"], std::vector<std::uint8_t>{1});
  std::size_t orphans = 0;
  for (const auto& [n, _] : full) orphans += n.starts_with("orphan-") ? 1 : 0;
  EXPECT_EQ(orphans, 2u);
}

// A rotation killed while it prepared the next segment leaves an unlisted
// file that holds no record: the log drops it and opens; an unlisted file
// with bytes past a header is still refused.
TEST_F(LocalLogTest, AnInterruptedSegmentPreparationIsDroppedAtOpen) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool opens;
  };
  // The limit is the header size: a file no longer than that cannot hold a record, whatever its
  // bytes are. One byte more is refused even when it is zero, since it could be the remains of a
  // record.
  const std::vector<Case> cases{
      {"created, nothing written", {}, true},
      {"part of a header", std::vector<std::uint8_t>(94, 0x5a), true},
      {"reserved, never written", std::vector<std::uint8_t>(kSegmentHeader, 0), true},
      {"bytes past a header", std::vector<std::uint8_t>(kSegmentHeader + 1, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    LogTip tip;
    {
      auto log = open_ok();
      ASSERT_TRUE(log);
      tip = append(*log, 3);
    }
    // A new segment is named after the tip it continues from, so this is the file a rotation at
    // sequence 3 would have prepared.
    const std::string next = wal_name(tip.sequence).value();
    Snapshot s = snapshot(path_);
    s[next] = c.bytes;
    materialise(path_, s);
    auto reopened = open();
    ASSERT_EQ(reopened.has_value(), c.opens)
        << (reopened ? std::string() : reopened.error().message());
    // A refused open leaves no log to append to, so this case ends after its message is checked.
    if (!c.opens) {
      EXPECT_EQ(reopened.error().message(),
                "Meta operation log: " + next +
                    ": unlisted nonempty/incomplete WAL; CURRENT cannot omit a durable suffix");
      continue;
    }
    auto files = wal_files();
    EXPECT_EQ(std::count(files.begin(), files.end(), next), 0);
    // Rotation prepares the segment again and appends go on.
    EXPECT_GT(append(**reopened, 60).sequence, tip.sequence);
  }
}

}  // namespace
// A rotation prepared the next segment for a batch that did not fit and was
// killed before CURRENT listed it; a smaller batch then went on into the
// active segment. The prepared file holds no record and names a base the
// log has passed: it is dropped at open and nothing acknowledged is lost.
TEST_F(LocalLogTest, AStalePreparedSegmentIsDroppedAtOpen) {
  LogTip prepared_at;
  LogTip last;
  std::vector<std::uint8_t> header;
  {
    auto log = open_ok();
    ASSERT_TRUE(log);
    prepared_at = append(*log, 3);
    // Built from the real identity, sequence and hash at record 3, so the header is valid in
    // itself. What makes it stale is that the log has moved on to 4 in the active segment.
    header = new_segment_header(log->identity(), prepared_at.sequence, prepared_at.hash);
    last = append(*log, 1);
  }
  const std::string stale = wal_name(prepared_at.sequence).value();
  Snapshot s = snapshot(path_);
  s[stale] = header;
  materialise(path_, s);
  auto reopened = open();
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto files = wal_files();
  EXPECT_EQ(std::count(files.begin(), files.end(), stale), 0);
  // The record written after the preparation survives: the tip is 4 and not the 3 that the dropped
  // file was based on.
  EXPECT_EQ(run((*reopened)->status()).value().tip.sequence, last.sequence);
  EXPECT_GT(append(**reopened, 60).sequence, last.sequence);
}

}  // namespace qel::meta::store::local_log
