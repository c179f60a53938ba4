// Power-loss simulation: a recorded run of the log, cut at every completed
// sync with random subsets of the writes that followed it, materialised and
// opened again. Every cut must open and keep every acknowledged record.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>

#include "src/meta/store/local_log/local_log.h"
#include "src/meta/store/local_log/test_support.h"

namespace qel::meta::store::local_log {
namespace {

using namespace testing;
using journal::LogTip;
using journal::Record;
using journal::WriterTip;

// Starts the coroutine on the pool and blocks the test thread until it finishes; get() also
// rethrows an exception that left the coroutine.
template <typename T>
T run(asio::thread_pool& pool, asio::awaitable<T> a) {
  return asio::co_spawn(pool, std::move(a), asio::use_future).get();
}

TEST(LocalLogPowerLoss, NothingAcknowledgedIsLostAtAnyCut) {
  asio::thread_pool pool(2);
  const std::string root = temp_dir("power");
  const std::string path = root + "/log";
  auto ops = std::make_shared<FaultOps>(path);
  // Set before the first open, so the operations that create the log are recorded and cut as well.
  ops->recording = true;
  const auto options = small_options(6000);

  // The recorded run: appends of one to three records, a checkpoint every
  // 30 records and a reopen every 45, from an empty directory on.
  struct Ack {
    // The number of operations recorded when the append returned, so those with a lower index had
    // been issued before the acknowledgement.
    std::size_t after_ops;
    std::uint64_t sequence;
  };
  std::vector<Ack> acks;
  // A fixed seed repeats the same run; the generator later also picks which writes survive a cut.
  std::mt19937_64 rng(19);
  {
    auto log = LocalLog::open_with_checkpoint_limits(path, options, small_limits(),
                                                     pool.get_executor(), ops)
                   .value();
    LogTip tip;
    std::uint64_t term = log->inner()->state.manifest.writer_term;
    while (tip.sequence < 140) {
      std::vector<Record> recs;
      const std::uint64_t n = 1 + rng() % 3;
      for (std::uint64_t i = 0; i < n; ++i)
        recs.push_back(journal::testing::empty_decision(tip.sequence + i));
      const std::uint64_t before = tip.sequence;
      tip = run(pool, log->append_and_sync(WriterTip{tip, term}, std::move(recs))).value();
      acks.push_back(Ack{ops->ops().size(), tip.sequence});
      // Integer division notices a multiple of 30 being crossed even when the batch jumps over it:
      // from 29 to 31 the quotient goes from 0 to 1.
      if (before / 30 != tip.sequence / 30) {
        ASSERT_TRUE(run(pool, log->install_checkpoint(tip, image_at(tip.sequence))));
      }
      if (before / 45 != tip.sequence / 45) {
        // Destroys the old log before the same directory is opened again; a plain assignment would
        // open the new one first.
        log.reset();
        log = LocalLog::open_with_checkpoint_limits(path, options, small_limits(),
                                                    pool.get_executor(), ops)
                  .value();
        term = log->inner()->state.manifest.writer_term;
      }
    }
  }
  ops->recording = false;
  const std::vector<Op> recorded = ops->ops();
  std::vector<std::size_t> syncs;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    if (recorded[i].kind == Op::Sync) syncs.push_back(i);
  }
  ASSERT_GT(syncs.size(), 200u);

  int opened = 0;
  const std::string cut = root + "/cut";
  Snapshot prefix;
  std::size_t applied = 0;
  for (std::size_t k = 0; k < syncs.size(); ++k) {
    const std::size_t s = syncs[k];
    // The prefix grows from cut to cut, so each operation is applied to it once, up to and
    // including the sync at s.
    for (; applied <= s; ++applied) apply(prefix, recorded[applied]);
    const std::size_t window_end = k + 1 < syncs.size() ? syncs[k + 1] : recorded.size();
    std::uint64_t durable = 0;
    for (const auto& a : acks) {
      // An acknowledgement binds this cut only if every operation before it lies in the prefix.
      // With s = 9 the prefix holds ten operations: after_ops of 10 counts, 11 does not.
      if (a.after_ops <= s + 1) durable = std::max(durable, a.sequence);
    }
    for (int trial = 0; trial < 4; ++trial) {
      Snapshot fs = prefix;
      for (std::size_t i = s + 1; i < window_end; ++i) {
        // Trial 0 loses every write after the sync, trial 1 keeps them all, and trials 2 and 3
        // toss a coin for each.
        const bool take = trial == 0 ? false : trial == 1 ? true : (rng() & 1) != 0;
        if (take) apply(fs, recorded[i]);
      }
      materialise(cut, fs);
      // Every state a power cut can leave opens on its own.
      auto log =
          LocalLog::open_with_checkpoint_limits(cut, options, small_limits(), pool.get_executor());
      ASSERT_TRUE(log) << "cut after op " << s << " trial " << trial << ": "
                       << log.error().message();
      ++opened;
      auto rec = run(pool, (*log)->recover());
      ASSERT_TRUE(rec) << rec.error().message();
      // The tip may lie beyond the acknowledged sequence, since a batch still in flight can
      // survive whole.
      ASSERT_GE(rec->tip.sequence, durable) << "cut after op " << s << " trial " << trial;
      // Records continue from the checkpoint's anchor, or from zero without one, and the count
      // must end at the tip, so a gap or a repeat fails.
      std::uint64_t seq = rec->checkpoint ? rec->checkpoint->anchor.sequence : 0;
      if (rec->checkpoint) {
        EXPECT_EQ(rec->checkpoint->image, image_at(seq));
      }
      for (const auto& r : rec->records) {
        ASSERT_EQ(r, journal::testing::empty_decision(seq)) << "cut after op " << s;
        ++seq;
      }
      ASSERT_EQ(seq, rec->tip.sequence);
      // The reopened log accepts the next append.
      const std::uint64_t term = (*log)->inner()->state.manifest.writer_term;
      ASSERT_TRUE(run(
          pool, (*log)->append_and_sync(WriterTip{rec->tip, term},
                                        {journal::testing::empty_decision(rec->tip.sequence)})));
    }
  }
  std::cout << "cuts opened: " << opened << "\n";
  // More than 200 syncs with four trials each give at least 804 openings, so this bound fails if
  // cuts were skipped.
  EXPECT_GT(opened, 600);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qel::meta::store::local_log
