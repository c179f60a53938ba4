// The store on a real directory: layout and permissions, opening and
// recovery, the persist path, unsafe ids, quarantine, scrub, GC and the
// failure latch.
#include "src/node/chunk/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/test_support.h"

namespace qel::node::chunk {
namespace {

using testing::blake3_chunk;
using testing::crc_chunk;
using testing::mode_of;
using testing::target_of;
using testing::TempDir;
using testing::write_file;

// Records a failure without ending the test and returns null, so a caller that expects trouble has
// to check the pointer before using it.
std::shared_ptr<LocalChunkStore> open_store(const std::string& dir) {
  auto s = LocalChunkStore::open(dir, "node-a");
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

void flip_byte(const std::string& path, off_t at) {
  int fd = ::open(path.c_str(), O_RDWR);
  char c;
  ASSERT_EQ(::pread(fd, &c, 1, at), 1);
  // Toggling one bit guarantees a different byte and keeps the length, so a size check alone
  // cannot notice the damage. A second call at the same offset restores the file.
  c ^= 0x40;
  ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
  ::close(fd);
}

// With the umask at 0 nothing is masked off, so modes 0700 and 0600 can only come from the modes
// the store itself asks for.
TEST(ChunkStoreOpen, CreatesAPrivateLayoutWhateverTheUmask) {
  TempDir tmp;
  const std::string dir = tmp.sub("node/dfs");
  const mode_t old = ::umask(0);
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  auto chunk = blake3_chunk(1000, 1);
  auto ack = store->persist(chunk, target_of(*store), 1, 1);
  ::umask(old);
  ASSERT_TRUE(ack) << ack.error().message();
  for (const char* d : {"", "/chunks", "/staging", "/outboards"}) {
    EXPECT_EQ(mode_of(dir + d), 0700) << d;
  }
  // This parent did not exist either; it was created on the way to "node/dfs" and must be just as
  // private.
  EXPECT_EQ(mode_of(tmp.sub("node")), 0700);
  for (const std::string& f : std::vector<std::string>{"/device_epoch", "/catalog.wal",
                                                       "/chunks/" + chunk.object.id.str()}) {
    EXPECT_EQ(mode_of(dir + f), 0600) << f;
  }
  const std::string epoch = *fs::read_whole(dir + "/device_epoch");
  // The file holds the decimal epoch and a newline, the form that the reopen below must parse back
  // to the same number.
  EXPECT_EQ(epoch, std::to_string(store->device_epoch()) + "\n");
  store.reset();
  auto again = open_store(dir);
  EXPECT_EQ(again->device_epoch(), std::stoull(epoch));
  EXPECT_EQ(again->record_count(), 1u);
}

// Covers both branches of the epoch code: an existing file, which is either parsed or refused, and
// a missing file with a leftover temporary beside it.
TEST(ChunkStoreOpen, DeviceEpochFile) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {{" \n42 \n\n", true},
               {"+42\n", true},
               {"42a\n", false},
               {"", false},
               {"18446744073709551616\n", false}};
  // "42a" stops at the digit check. The long number is 2^64, one more than 64 bits can hold, so it
  // passes that check and fails in the conversion.
  for (const auto& c : cases) {
    TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.sub("d").c_str(), 0700), 0);
    write_file(tmp.sub("d/device_epoch"), c.text);
    auto s = LocalChunkStore::open(tmp.sub("d"), "node-a");
    if (c.ok) {
      ASSERT_TRUE(s) << c.text;
      // Both accepted texts mean 42 once whitespace and the plus sign are gone.
      EXPECT_EQ((*s)->device_epoch(), 42u);
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().message(), "local chunk device epoch is corrupt");
    }
  }
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.sub("d").c_str(), 0700), 0);
  // There is no device_epoch here, so the creation path runs. It opens the temporary name with
  // O_EXCL and would fail if this leftover were not unlinked first.
  write_file(tmp.sub("d/device_epoch.tmp"), "junk");
  auto s = open_store(tmp.sub("d"));
  EXPECT_FALSE(fs::exists(tmp.sub("d/device_epoch.tmp")));
  EXPECT_NE(s->device_epoch(), 0u);
}

// Each planted entry meets a different rule of recover(): staging files go, half-written sidecars
// go, finished sidecars and unknown chunk files stay, and a record without its file is quarantined
// while its neighbour is untouched.
TEST(ChunkStoreOpen, RecoveryCleansStagingKeepsOrphansAndQuarantinesMissingFiles) {
  TempDir tmp;
  const std::string dir = tmp.sub("dfs");
  auto store = open_store(dir);
  auto a = blake3_chunk(5000, 1), b = crc_chunk(70000, 2);
  ASSERT_TRUE(store->persist(a, target_of(*store), 0, 0));
  ASSERT_TRUE(store->persist(b, target_of(*store), 0, 0));
  // The store is released before its directory is altered, so the changes are first met by the
  // recovery of the next open.
  store.reset();
  write_file(dir + "/staging/x.1.tmp", "partial");
  // A directory is not a regular file, so the sweep must pass over it and not fail trying to
  // unlink it.
  ASSERT_EQ(::mkdir((dir + "/staging/sub").c_str(), 0700), 0);
  write_file(dir + "/outboards/x.bao.tmp", "t");
  write_file(dir + "/outboards/x.bao", "b");
  write_file(dir + "/chunks/orphan", "o");
  ASSERT_EQ(::unlink((dir + "/chunks/" + a.object.id.str()).c_str()), 0);

  store = open_store(dir);
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::exists(dir + "/staging/x.1.tmp"));
  EXPECT_TRUE(fs::exists(dir + "/staging/sub"));
  EXPECT_FALSE(fs::exists(dir + "/outboards/x.bao.tmp"));
  EXPECT_TRUE(fs::exists(dir + "/outboards/x.bao"));
  EXPECT_TRUE(fs::exists(dir + "/chunks/orphan"));
  // The record is kept and only its state changes, so the store still knows that it once held the
  // chunk.
  EXPECT_EQ(store->record(a.object.id.str())->state, LocalChunkState::Quarantined);
  EXPECT_EQ(store->record(b.object.id.str())->state, LocalChunkState::Durable);
  ASSERT_EQ(store->quarantined_chunks().size(), 1u);

  // A lost device epoch makes every record inconsistent.
  store.reset();
  // The next open creates a fresh epoch that the stored records do not carry. The already
  // quarantined record would fail as well, because the epoch is compared before quarantined
  // records are skipped.
  ASSERT_EQ(::unlink((dir + "/device_epoch").c_str()), 0);
  auto refused = LocalChunkStore::open(dir, "node-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "durable local Chunk record is internally inconsistent");
}

// Follows one store through a sequence in which later steps depend on the catalog revision and
// file state left by earlier ones, so the order of the steps cannot be changed freely.
TEST(ChunkStorePersist, IdempotentReplacingAndRefusing) {
  TempDir tmp;
  auto store = open_store(tmp.sub("dfs"));
  const auto target = target_of(*store);
  auto a = blake3_chunk(3000, 1);
  const std::string path = store->chunks_dir() + "/" + a.object.id.str();

  auto first = store->persist(a, target, 5, 6);
  ASSERT_TRUE(first);
  // The revision counts catalog commits, so the first persist in a new store gets 1.
  EXPECT_EQ(first->catalog_revision, 1u);
  EXPECT_EQ(first->placement_revision, 5u);
  EXPECT_EQ(first->operation_id.str(), "gen-1");
  EXPECT_EQ(first->node_epoch, 9u);
  auto again = store->persist(a, target, 5, 6);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->catalog_revision, 1u);  // nothing written

  // The same chunk twice in one batch: one record, two acknowledgements.
  auto b = blake3_chunk(4000, 2);
  std::vector<StagedChunk> batch{b, b};
  auto acks = store->persist_batch_kind(batch, target, 0, 0, 0);
  ASSERT_TRUE(acks) << acks.error().message();
  EXPECT_EQ(acks->size(), 2u);
  // The batch of two moved the revision from 1 to 2, so it was a single commit.
  EXPECT_EQ(store->catalog_revision(), 2u);

  // A deleted file is rewritten; a quarantined copy is replaced.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(store->persist(a, target, 0, 0));
  // Revision 1 was the first persist and 2 the batch. The repeat persist of an intact copy added
  // none, but restoring the deleted file does commit, giving 3.
  EXPECT_EQ(store->record(a.object.id.str())->catalog_revision, 3u);
  flip_byte(path, 10);
  // The file still has its 3000 bytes, so the quarantine has to come from reading the contents.
  ASSERT_TRUE(store->quarantine_if_invalid(a.object.id.str()));
  EXPECT_EQ(store->record(a.object.id.str())->state, LocalChunkState::Quarantined);
  ASSERT_TRUE(store->persist(a, target, 0, 0));
  EXPECT_EQ(store->record(a.object.id.str())->state, LocalChunkState::Durable);
  // Checks the bytes on disk and not only the record's state, since the damaged file had to be
  // replaced as well.
  EXPECT_TRUE(lifecycle::verify_file(path, a.object));

  // Built with the same arguments as the first chunk, so the id matches, but the length now says
  // 3001. An id stands for one identity only, so the store must refuse and not overwrite.
  auto collide = blake3_chunk(3000, 1);
  collide.object.length += 1;
  auto refused = store->persist(collide, target, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "immutable Chunk ID collides with another local record");

  auto stale = target;
  // A target naming the previous epoch refers to a different incarnation of this device, even
  // though everything else in it matches.
  stale.device.device_epoch -= 1;
  refused = store->persist(a, stale, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "replica target does not identify this local chunk store");
  auto floor = target;
  // A floor of 1000 is far beyond the few commits made here, so the placement assumes a newer
  // catalog than this store has.
  floor.device.catalog_revision = 1000;
  refused = store->persist(blake3_chunk(10, 9), floor, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "local catalog is older than the placement revision floor");
  // Successful, repeated and refused persists alike must leave no staged file behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.sub("dfs/staging")));
}

// A file already at chunks/<id> with no record (an orphan of a crash) is
// kept only when it holds exactly the chunk being stored; any other bytes
// are replaced by the verified body, and reads never see them.
TEST(ChunkStorePersist, APlantedOrphanIsReplacedUnlessItHoldsTheChunk) {
  struct Plant {
    const char* name;
    // Whether the planted file itself must survive, which is judged by its inode and not by its
    // contents.
    bool keep;
    std::function<std::string(const std::string& body)> bytes;
  };
  const Plant plants[] = {
      {"one byte flipped", false,
       [](std::string b) {
         b[b.size() / 2] ^= 0x40;
         return b;
       }},
      {"cut short", false, [](const std::string& b) { return b.substr(0, b.size() - 1); }},
      {"one byte longer", false, [](const std::string& b) { return b + "x"; }},
      {"empty", false, [](const std::string&) { return std::string(); }},
      {"the chunk itself", true, [](const std::string& b) { return b; }},
  };
  // The two digest kinds are checked against different data, a segment table or a BLAKE3 hash, so
  // each planted file is tried with both.
  for (bool crc : {false, true}) {
    for (const auto& p : plants) {
      SCOPED_TRACE(std::string(crc ? "crc32c " : "blake3 ") + p.name);
      TempDir tmp;
      auto store = open_store(tmp.sub("dfs"));
      auto c = crc ? crc_chunk(70000, 3) : blake3_chunk(5000, 3);
      const auto body = c.body.bytes();
      const std::string want(reinterpret_cast<const char*>(body.data()), body.size());
      const std::string path = store->chunks_dir() + "/" + c.object.id.str();
      // Written directly to the final path, so the catalog has no record of it, as after a crash
      // between placing the file and committing.
      write_file(path, p.bytes(want));
      struct stat planted {};
      ASSERT_EQ(::stat(path.c_str(), &planted), 0);
      auto ack = store->persist(c, target_of(*store), 0, 0);
      ASSERT_TRUE(ack) << ack.error().message();
      EXPECT_EQ(store->record(c.object.id.str())->state, LocalChunkState::Durable);
      struct stat now {};
      ASSERT_EQ(::stat(path.c_str(), &now), 0);
      // The contents end up equal to the chunk in either case, so only the inode number tells a
      // file that was left in place from one that was replaced.
      EXPECT_EQ(now.st_ino == planted.st_ino, p.keep);
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want);
      EXPECT_TRUE(std::filesystem::is_empty(tmp.sub("dfs/staging")));
      // What a reader gets is the chunk, here and after a reopen.
      for (int round = 0; round < 2; ++round) {
        // The first round reads through the store that persisted the chunk, the second through one
        // rebuilt from the log, so a wrong file cannot hide behind state held in memory.
        auto reader = store->open_for_range_reads(c.object.id.str());
        ASSERT_TRUE(reader) << reader.error().message();
        std::vector<std::uint8_t> out(body.size());
        const outboard::ReadRange all{0, body.size(), 0};
        auto n = (*reader)->read_or_full_scan(std::span(&all, 1), out, true);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_TRUE(std::equal(out.begin(), out.end(), body.begin()));
        store.reset();
        store = open_store(tmp.sub("dfs"));
        ASSERT_TRUE(store);
      }
    }
  }
}

// An id becomes a file name, so it is tested at each place that turns one into a path: persisting,
// resolving a record's path, and collection. A separator, a dot name or a stray newline must be
// refused in all of the persist and path cases.
TEST(ChunkStorePersist, IdsThatCouldNameAnotherPathAreRefused) {
  TempDir tmp;
  auto store = open_store(tmp.sub("dfs"));
  for (const char* id : {"../escape", "a/b", "..", ".", "", "blake3-x\n"}) {
    auto c = blake3_chunk(100, 3);
    c.object.id = qel::dfs::ChunkId(id);
    // Both descriptions of the chunk carry the same id, so the refusal cannot come from a
    // disagreement between them.
    c.stored = c.object;
    auto r = store->persist(c, target_of(*store), 0, 0);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "chunk id is not a valid immutable identity");
    // Built by hand to bypass persist. Recovery resolves paths for records read from the log, so
    // path_for_record has to refuse a bad id by itself.
    LocalChunkRecord rec;
    rec.chunk.id = c.object.id;
    rec.location.relative_path = std::string("chunks/") + id;
    auto p = store->path_for_record(rec);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().message(), "local chunk record escapes the chunk directory");
  }
  LocalChunkRecord rec;
  rec.chunk.id = qel::dfs::ChunkId("abc");
  // The id is harmless here, but the trailing slash means the path is not the exact form expected
  // for it, which is a separate error from escaping the directory.
  rec.location.relative_path = "chunks/abc/";
  EXPECT_EQ(store->path_for_record(rec).error().message(),
            "local chunk record has a non-canonical path");
  // One acceptable id is mixed with a bad one, and the bad one must refuse the whole call.
  auto gc = store->collect_generation(1, {"ok-id", "../../etc"});
  ASSERT_FALSE(gc);
  EXPECT_EQ(gc.error().message(), "unsafe chunk deletion identity");
  // A refusal must come before anything is written, so neither directory may hold a file.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.sub("dfs/staging")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.sub("dfs/chunks")));
}

// Takes each digest kind through the full cycle of verified, damaged, quarantined, skipped and
// repaired.
TEST(ChunkStoreScrub, FlippedByteIsQuarantinedThenRepairedByPersist) {
  TempDir tmp;
  auto store = open_store(tmp.sub("dfs"));
  auto a = blake3_chunk(200000, 4);
  auto c = crc_chunk(100000, 5);
  ASSERT_TRUE(store->persist(a, target_of(*store), 0, 0));
  ASSERT_TRUE(store->persist(c, target_of(*store), 0, 0));
  for (const auto* chunk : {&a, &c}) {
    const std::string id = chunk->object.id.str();
    auto ok = store->scrub_verify(id);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->kind, ScrubOutcomeKind::Verified);
    EXPECT_EQ(ok->bytes, chunk->object.length);
    // Offset 99999 is the last byte of the 100000-byte CRC chunk and lies near the middle of the
    // 200000-byte BLAKE3 one, so the check has to reach the very end of the former.
    flip_byte(store->chunks_dir() + "/" + id, 99999);
    auto bad = store->scrub_verify(id);
    // Finding a bad copy is a successful scrub with its own outcome; the error side of the result
    // is not used for it.
    ASSERT_TRUE(bad) << bad.error().message();
    EXPECT_EQ(bad->kind, ScrubOutcomeKind::Quarantined);
    auto reader = store->open_cataloged(id);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), "local Chunk '" + id + "' local copy is quarantined");
    // A copy that is already quarantined is not read again, and this holds until a persist
    // replaces it.
    EXPECT_EQ(store->scrub_verify(id)->kind, ScrubOutcomeKind::Skipped);
    ASSERT_TRUE(store->persist(*chunk, target_of(*store), 0, 0));
    EXPECT_TRUE(store->open_verified(id));
  }
  EXPECT_EQ(store->scrub_batch(std::nullopt, 10).size(), 2u);
  // The batch starts strictly after the given id, so passing the greatest id ends the walk with an
  // empty result.
  EXPECT_TRUE(store->scrub_batch(std::max(a.object.id.str(), c.object.id.str()), 10).empty());
}

// Checks that state survives the log being emptied: after the reopen the generation, the revision
// and the absence of the records can only come from the snapshot.
TEST(ChunkStoreGc, CollectionWritesASnapshotAndEmptiesTheLog) {
  TempDir tmp;
  const std::string dir = tmp.sub("dfs");
  auto store = open_store(dir);
  auto a = blake3_chunk(100, 1), b = blake3_chunk(200, 2);
  ASSERT_TRUE(store->persist(a, target_of(*store), 0, 0));
  ASSERT_TRUE(store->persist(b, target_of(*store), 0, 0));
  write_file(dir + "/outboards/" + a.object.id.str() + ".bao", "x");
  write_file(dir + "/chunks/" + blake3_chunk(300, 3).object.id.str(), "orphan");
  // Two records and the orphan make 3, so files without a record are offered for collection when
  // their name is a valid chunk id.
  EXPECT_EQ(store->gc_inventory()->size(), 3u);  // the orphan's id is content-addressed

  auto removed = store->collect_generation(4, {a.object.id.str(), b.object.id.str()});
  ASSERT_TRUE(removed) << removed.error().message();
  // Only two ids were passed, so the count is not of ids: two chunk files and the sidecar planted
  // for the first make 3. The orphan was not named.
  EXPECT_EQ(*removed, 3u);
  // Repeating a generation that is already done succeeds and removes nothing, so a caller may
  // retry it.
  EXPECT_EQ(*store->collect_generation(4, {a.object.id.str()}), 0u);
  EXPECT_EQ(fs::read_whole(dir + "/catalog.wal")->size(), 0u);
  store.reset();
  store = open_store(dir);
  EXPECT_EQ(store->gc_generation(), 4u);
  EXPECT_EQ(store->record_count(), 0u);
  // Two persists and one collection make three commits, and the count must go on from there and
  // not restart with the empty log.
  EXPECT_EQ(store->catalog_revision(), 3u);
}

// How many persists land in one group depends on timing, so the test checks relations that hold
// for any grouping and not an exact number of groups.
TEST(ChunkStoreCommit, ConcurrentPersistsShareGroups) {
  TempDir tmp;
  auto store = open_store(tmp.sub("dfs"));
  const auto target = target_of(*store);
  constexpr int kThreads = 24;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The seed differs per thread, so the chunks are distinct and none is acknowledged merely
      // because another thread stored it.
      if (store->persist(blake3_chunk(20000, static_cast<std::uint8_t>(i)), target, 0, 0)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  const auto stats = store->committer_stats();
  EXPECT_EQ(store->record_count(), static_cast<std::size_t>(kThreads));
  // Each group raises the revision by one however many records it carries, so the two counts must
  // agree.
  EXPECT_EQ(store->catalog_revision(), stats.groups);
  EXPECT_LE(stats.groups, static_cast<std::uint64_t>(kThreads));
  EXPECT_EQ(stats.requests, 0u);
  // Every record is in the log exactly once.
  store.reset();
  store = open_store(tmp.sub("dfs"));
  EXPECT_EQ(store->record_count(), static_cast<std::size_t>(kThreads));
}

// Once an append fails, the store cannot tell what the log holds, so later changes must return
// that first error and not try again.
TEST(ChunkStoreCommit, FailedAppendLatchesEveryLaterChange) {
  TempDir tmp;
  auto store = open_store(tmp.sub("dfs"));
  ASSERT_TRUE(store->persist(blake3_chunk(100, 1), target_of(*store), 0, 0));
  // The log can no longer be opened for appending.
  ASSERT_EQ(::rename(tmp.sub("dfs/catalog.wal").c_str(), tmp.sub("dfs/wal.old").c_str()), 0);
  // A directory cannot be opened for writing even by a privileged user, so the append fails
  // whoever runs the test.
  ASSERT_EQ(::mkdir(tmp.sub("dfs/catalog.wal").c_str(), 0700), 0);
  auto first = store->persist(blake3_chunk(100, 2), target_of(*store), 0, 0);
  ASSERT_FALSE(first);
  auto later = store->persist(blake3_chunk(100, 3), target_of(*store), 0, 0);
  ASSERT_FALSE(later);
  // The stored error itself comes back, not a new one from a second attempt.
  EXPECT_EQ(later.error(), first.error());
  // No record has this id, yet the call still fails, so the latch applies even where there would
  // be nothing to change.
  EXPECT_EQ(store->quarantine_if_invalid("anything").error(), first.error());
  EXPECT_EQ(store->shutdown_catalog_committer().error(), first.error());
  // The catalog in memory must not run ahead of the log: the two failed persists leave only the
  // first record.
  EXPECT_EQ(store->record_count(), 1u);
}

}  // namespace
}  // namespace qel::node::chunk
