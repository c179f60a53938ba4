/*
 * Exercises the in-memory log through its public coroutines, each run on a small thread pool while
 * the test thread waits. The cases cover limits, tip and term checks on append, the byte budget,
 * replay, and checkpoint installation with its refusals. Many take a status before a refused call
 * and compare it afterwards, to show that a refusal changes nothing. The last case runs writers, a
 * reader and a checkpoint installer against one log at the same time.
 */
#include "src/meta/store/journal/memory_log.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "src/meta/store/codec/codec.h"
#include "src/meta/store/journal/test_records.h"
#include "src/meta/store/records/image.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::store::journal {
namespace {

using namespace testing;
namespace code = qel_error::code;

class MemoryLogTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine ends, so call it from test threads and not
    // from the pool, whose threads have to do the work. An exception in the coroutine is rethrown
    // by get().
    return asio::co_spawn(pool_, std::move(a), asio::use_future).get();
  }

  std::shared_ptr<MemoryLog> make(std::uint64_t record_max = 4096, std::uint64_t batch_max = 65536,
                                  std::uint64_t wal_max = 1 << 20) {
    // The test pool also serves as the blocking executor. That works because a coroutine waiting
    // for an installation is suspended and holds no pool thread.
    auto log = MemoryLog::create(record_max, batch_max, wal_max, pool_.get_executor());
    EXPECT_TRUE(log) << log.error().message();
    return *log;
  }

  // Image of an otherwise empty state at a revision.
  static std::vector<std::uint8_t> image_at(records::StoreRevision revision,
                                            std::string node = {}) {
    records::CapturedState st;
    st.revision = revision;
    // A node name gives a different image at the same revision, which the conflicting checkpoint
    // case needs.
    if (!node.empty()) st.node_epochs[node] = 1;
    return records::StateImage::encode(st, kMemoryCheckpointLimit).value();
  }

  // Appends decisions base..base+n-1 after the log's current tip.
  LogTip append_decisions(MemoryLog& log, std::uint64_t base, std::size_t n) {
    // The log does not check revisions on append, so base has to match the revision already
    // reached or a later recovery fails. Term 1 is the term of a new log.
    auto st = run(log.status()).value();
    std::vector<Record> recs;
    for (std::size_t i = 0; i < n; ++i) recs.push_back(empty_decision(base + i));
    auto tip = run(log.append_and_sync(WriterTip{st.tip, 1}, std::move(recs)));
    EXPECT_TRUE(tip) << tip.error().message();
    return *tip;
  }

  asio::thread_pool pool_{4};
};

TEST_F(MemoryLogTest, NewLogIsEmpty) {
  auto log = make();
  EXPECT_EQ(log->persistence(), Persistence::Volatile);
  EXPECT_EQ(log->limits(), (AppendLimits{4096, 65536, 64}));
  EXPECT_EQ(log->checkpoint_limits().image_max, 1073741824u);
  EXPECT_TRUE(log->supports_checkpoint());
  EXPECT_TRUE(run(log->health()));
  // A new log stands at the chain start with no bytes, which is what a default LogStatus holds.
  EXPECT_EQ(run(log->status()).value(), LogStatus{});
  auto rec = run(log->recover());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->records.empty());
  EXPECT_FALSE(rec->checkpoint);
  EXPECT_EQ(rec->tip, LogTip{});
  EXPECT_EQ(rec->term, 1u);
}

TEST_F(MemoryLogTest, CreateRefusesLimitsOutOfRange) {
  struct Case {
    std::uint64_t record, batch, wal;
  };
  // Each case breaks one rule: record below 256, record above 4294967295, batch below record, WAL
  // below batch.
  for (auto c : {Case{255, 1000, 1000}, Case{4294967296ull, 4294967296ull, 4294967296ull},
                 Case{1000, 999, 5000}, Case{1000, 2000, 1999}}) {
    auto log = MemoryLog::create(c.record, c.batch, c.wal, pool_.get_executor());
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), "Meta operation log: invalid finite record/batch/WAL limits");
  }
  // The smallest record size is accepted, and all three limits may be equal.
  EXPECT_TRUE(MemoryLog::create(256, 256, 256, pool_.get_executor()));
}

TEST_F(MemoryLogTest, AppendsChainAndRefuseStaleOrForeignWriters) {
  auto log = make();
  const LogTip tip = append_decisions(*log, 0, 3);
  // Sequences count frames from the chain start at 0, so three records end at 3.
  EXPECT_EQ(tip.sequence, 3u);
  const LogStatus before = run(log->status()).value();
  EXPECT_EQ(before.tip, tip);

  // The chain start was the right tip for the empty log, but three records have moved it since.
  auto stale = run(log->append_and_sync(WriterTip{LogTip{}, 1}, {empty_decision(3)}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), code::IO_UNAVAILABLE);
  EXPECT_EQ(stale.error().message(), "log compare-and-append tip changed");

  auto behind = run(log->status()).value().tip;
  behind.sequence -= 1;
  EXPECT_FALSE(run(log->append_and_sync(WriterTip{behind, 1}, {empty_decision(3)})));

  // The tip is current here, so only the term can cause the refusal.
  auto foreign = run(log->append_and_sync(WriterTip{tip, 2}, {empty_decision(3)}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), code::META_LOG_FENCED);
  EXPECT_EQ(foreign.error().message(),
            "Meta operation log writer fenced: found term 2, current term 1; a newer writer owns "
            "the log and nothing was written");
  EXPECT_EQ(run(log->status()).value(), before);

  auto rec = run(log->recover()).value();
  ASSERT_EQ(rec.records.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(rec.records[i], empty_decision(i));
  EXPECT_EQ(rec.tip, tip);
}

TEST_F(MemoryLogTest, CapacityIsCheckedAgainstRetainedBytes) {
  auto probe = make();
  append_decisions(*probe, 0, 1);
  // Measures the encoded size of one record, so the limits below do not depend on a fixed frame
  // length.
  const std::uint64_t frame = run(probe->status()).value().bytes;

  // Room for exactly two frames.
  ASSERT_GE(2 * frame, 256u);
  auto log = MemoryLog::create(256, 2 * frame, 2 * frame, pool_.get_executor()).value();
  const LogTip tip = append_decisions(*log, 0, 1);
  // The exact remainder is the boundary: room fits, room + 1 does not, and UINT64_MAX overflows
  // the addition and must also count as too much.
  const std::uint64_t room = 2 * frame - run(log->status()).value().bytes;
  EXPECT_TRUE(run(log->can_append(WriterTip{tip, 1}, room)).value());
  EXPECT_FALSE(run(log->can_append(WriterTip{tip, 1}, room + 1)).value());
  EXPECT_FALSE(run(log->can_append(WriterTip{tip, 1}, UINT64_MAX)).value());

  auto moved = run(log->can_append(WriterTip{LogTip{}, 1}, 1));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "memory admission tip changed");
  auto fenced_probe = run(log->can_append(WriterTip{tip, 7}, 1));
  ASSERT_FALSE(fenced_probe);
  EXPECT_EQ(fenced_probe.error().code(), code::META_LOG_FENCED);

  // Two more frames do not fit; nothing is appended.
  auto over = run(log->append_and_sync(WriterTip{tip, 1}, {empty_decision(1), empty_decision(2)}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), code::IO_CAPACITY);
  EXPECT_EQ(over.error().message(), "memory WAL byte budget exhausted");
  EXPECT_EQ(run(log->status()).value().tip, tip);
  // The refused batch left the tip in place, so the same tip still works for a single record that
  // fits.
  EXPECT_TRUE(run(log->append_and_sync(WriterTip{tip, 1}, {empty_decision(1)})));
}

TEST_F(MemoryLogTest, RecoverRefusesARevisionGap) {
  auto log = make();
  // Append accepts both records although the first ends at revision 1 and the second starts at 5.
  // The gap shows up only when recovery replays them.
  auto tip =
      run(log->append_and_sync(WriterTip{LogTip{}, 1}, {empty_decision(0), empty_decision(5)}));
  ASSERT_TRUE(tip);
  auto rec = run(log->recover());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "Meta operation log: memory replay revision gap");
}

TEST_F(MemoryLogTest, CheckpointDiscardsTheCoveredPrefix) {
  auto log = make();
  append_decisions(*log, 0, 1);
  // This second append ends at sequence 2 and revision 2, matching the image built below; the
  // third record stays outside the checkpoint.
  const LogTip anchor = append_decisions(*log, 1, 1);
  const LogStatus after_two = run(log->status()).value();
  const LogTip tip = append_decisions(*log, 2, 1);
  // The growth in bytes is the charge for the third frame, which must be all that remains after
  // the first two are dropped.
  const std::uint64_t third = run(log->status()).value().bytes - after_two.bytes;

  const auto image = image_at(2);
  ASSERT_TRUE(run(log->install_checkpoint(anchor, image))) << "first install";
  const LogStatus st = run(log->status()).value();
  EXPECT_EQ(st.tip, tip);
  EXPECT_EQ(st.checkpoint, anchor);
  EXPECT_EQ(st.bytes, third);

  auto rec = run(log->recover()).value();
  ASSERT_EQ(rec.records.size(), 1u);
  EXPECT_EQ(rec.records[0], empty_decision(2));
  ASSERT_TRUE(rec.checkpoint);
  EXPECT_EQ(rec.checkpoint->anchor, anchor);
  EXPECT_EQ(rec.checkpoint->image, image);
  EXPECT_EQ(rec.tip, tip);

  // The same image again is accepted; another image at that anchor is not.
  EXPECT_TRUE(run(log->install_checkpoint(anchor, image)));
  // This image has the same revision, so it passes the revision check and fails only when compared
  // with the stored image.
  auto other = run(log->install_checkpoint(anchor, image_at(2, "n1")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "Meta operation log: same checkpoint position has different state");
  EXPECT_EQ(run(log->status()).value(), st);
}

TEST_F(MemoryLogTest, CheckpointRefusals) {
  auto log = make();
  const LogTip one = append_decisions(*log, 0, 1);
  const LogTip two = append_decisions(*log, 1, 1);
  // Moves the base to sequence 1, which puts the chain start used below before the permitted
  // range.
  ASSERT_TRUE(run(log->install_checkpoint(one, image_at(1))));
  const LogStatus st = run(log->status()).value();

  LogTip beyond = two;
  beyond.sequence = 3;
  LogTip wrong_hash = two;
  // Flipping one bit leaves the sequence in range, so the prefix replays fully and only the final
  // comparison with the anchor fails.
  wrong_hash.hash[0] ^= 1;
  struct Case {
    LogTip anchor;
    std::vector<std::uint8_t> image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {beyond, image_at(3), "Meta operation log: memory checkpoint position invalid"},
      {LogTip{}, image_at(0), "Meta operation log: memory checkpoint position invalid"},
      {wrong_hash, image_at(2), "Meta operation log: memory checkpoint anchor/revision mismatch"},
      {two, image_at(3), "Meta operation log: memory checkpoint anchor/revision mismatch"},
      {two, {'Q', 'E', 'L', 'C', 3}, ""},
  };
  for (const auto& c : cases) {
    auto r = run(log->install_checkpoint(c.anchor, c.image));
    ASSERT_FALSE(r) << c.message;
    // An empty message marks the case whose image fails validation before the log is locked; there
    // only the error code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      EXPECT_EQ(r.error().code(), code::STORAGE_FORMAT_INCOMPATIBLE);
    }
    EXPECT_EQ(run(log->status()).value(), st);
  }
}

TEST_F(MemoryLogTest, CheckpointFreesCapacity) {
  auto probe = make();
  append_decisions(*probe, 0, 1);
  const std::uint64_t frame = run(probe->status()).value().bytes;
  ASSERT_GE(2 * frame, 256u);
  auto log = MemoryLog::create(256, 2 * frame, 2 * frame, pool_.get_executor());
  ASSERT_TRUE(log);
  const LogTip tip = append_decisions(**log, 0, 2);
  // Two frames fill the budget, so not even one more fits until a checkpoint frees some.
  EXPECT_FALSE(run((*log)->can_append(WriterTip{tip, 1}, frame)).value());
  ASSERT_TRUE(run((*log)->install_checkpoint(tip, image_at(2))));
  EXPECT_TRUE(run((*log)->can_append(WriterTip{tip, 1}, frame)).value());
  // Dropping every frame does not reset the tip, so the writer carries on from the same position
  // at revision 2.
  EXPECT_TRUE(run((*log)->append_and_sync(WriterTip{tip, 1}, {empty_decision(2)})));
}

TEST_F(MemoryLogTest, ConcurrentAppendStatusAndInstall) {
  auto log = make(4096, 65536, 1 << 24);
  append_decisions(*log, 0, 1);  // revision 1; retention records keep it
  Delta keep;
  keep.revision = 1;
  keep.watermark_after = 1;
  const Record retain{Record::Retention{keep}};
  // Retention records leave the revision at 1, so this one image fits whichever tip the installer
  // picks.
  const auto image = image_at(1);

  std::atomic<bool> stop{false};
  // Starts at 1 to count the decision appended above.
  std::atomic<std::uint64_t> appended{1};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto st = run(log->status());
        ASSERT_TRUE(st);
        // Reading the status and appending take the lock separately, so another writer may move
        // the tip in between. Losing that race is expected, and it is the only failure accepted
        // here.
        auto r = run(log->append_and_sync(WriterTip{st->tip, 1}, {retain, retain}));
        if (r) {
          appended += 2;
        } else {
          EXPECT_EQ(r.error().message(), "log compare-and-append tip changed");
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      auto st = run(log->status());
      ASSERT_TRUE(st);
      // Both positions are read under one lock, so the checkpoint can never appear ahead of the
      // tip.
      EXPECT_GE(st->tip.sequence, st->checkpoint.sequence);
      EXPECT_TRUE(run(log->health()));
    }
  });
  threads.emplace_back([&] {
    int installs = 0;
    while (!stop) {
      auto st = run(log->status()).value();
      // Writers may move the tip after this read, but the anchor stays valid because it only has
      // to lie between base and tip. This is the only thread that moves the base.
      if (st.tip.sequence > st.checkpoint.sequence) {
        auto r = run(log->install_checkpoint(st.tip, image));
        EXPECT_TRUE(r) << r.error().message();
        ++installs;
      }
    }
    EXPECT_GT(installs, 0);
  });
  // The writers end by themselves and are joined first; the other two threads loop until stop is
  // set.
  for (int w = 0; w < 3; ++w) threads[w].join();
  stop = true;
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();

  const LogStatus st = run(log->status()).value();
  // Each successful append adds two records and a refused one adds none. If all 450 attempts
  // succeeded, the tip would be 901.
  EXPECT_EQ(st.tip.sequence, appended.load());
  auto rec = run(log->recover());
  ASSERT_TRUE(rec) << rec.error().message();
  // Recovery returns just the records after the last checkpoint, so their number is the distance
  // from its anchor to the tip.
  EXPECT_EQ(rec->records.size(), st.tip.sequence - st.checkpoint.sequence);
  EXPECT_EQ(rec->tip, st.tip);
}

}  // namespace
}  // namespace qel::meta::store::journal
