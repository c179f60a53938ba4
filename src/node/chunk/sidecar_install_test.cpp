/*
 * Drives the background installer that turns outboards into sidecar files on disk, using a fixture
 * that ties a temporary directory, an outboard budget and an installer together. Each test builds
 * chunks, hands them to the installer in batches and then checks the budget's counters or the
 * installer's state. Where the worker has taken a batch, the test waits for it to go idle before
 * looking further. One test follows successful installs until the budget is back at zero; the
 * others cover chunks that are dropped.
 */
#include "src/node/chunk/sidecar_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/clock/clock.h"
#include "src/node/chunk/outboard_file.h"
#include "src/node/chunk/test_support.h"

namespace ob = qel::node::chunk::outboard;
namespace of = qel::node::chunk::outboard_file;
namespace si = qel::node::chunk::sidecar_install;
using qel::node::chunk::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// The installer takes the directory and the budget, so it is declared after both. Destruction runs
// in reverse, so the installer goes away while its directory still exists.
struct Installer {
  TempDir dir;
  std::shared_ptr<ob::OutboardBudget> budget =
      ob::OutboardBudget::create(ob::kNodeOutboardLimit, 2ms);
  std::unique_ptr<si::SidecarInstaller> inst =
      std::make_unique<si::SidecarInstaller>(dir.path(), budget, nullptr);

  // The staged body dies with the argument when this returns; the result carries the object and,
  // unless with_outboard is false, an outboard charged to the fixture's budget.
  si::PersistedChunk chunk(qel::node::chunk::staged::StagedChunk s, bool with_outboard = true) {
    si::PersistedChunk c;
    c.object = s.object;
    if (with_outboard) {
      c.outboard = ob::build_borrowed(std::span(s.body.data(), s.body.size()), budget).outboard;
    }
    return c;
  }
  std::string path_of(const si::PersistedChunk& c) const {
    return dir.sub(of::sidecar_name(c.object.id.str()));
  }
};

}  // namespace

TEST(SidecarInstaller, InstallsInBackgroundAndReturnsEveryCharge) {
  Installer t;
  // A chunk without an outboard gives the installer nothing to write, so it must neither start the
  // worker nor charge the budget.
  const si::PersistedChunk none[] = {
      t.chunk(qel::node::chunk::testing::blake3_chunk(1000, 1), false)};
  t.inst->enqueue_batch(none);
  EXPECT_FALSE(t.inst->worker_started());
  EXPECT_EQ(t.budget->charged(), 0u);

  std::vector<si::PersistedChunk> batch;
  for (std::uint8_t s = 0; s < 3; ++s)
    batch.push_back(t.chunk(qel::node::chunk::testing::blake3_chunk(40000 + s, s)));
  // An identical sidecar already on disk counts as installed and is kept.
  ASSERT_TRUE(of::persist_outboard_file(t.path_of(batch[0]), *batch[0].outboard));
  // The inode recorded here tells a kept file from a rewritten one: replacing it by rename would
  // change the inode even with identical content.
  struct stat before;
  ASSERT_EQ(::stat(t.path_of(batch[0]).c_str(), &before), 0);

  t.inst->enqueue_batch(batch);
  EXPECT_TRUE(t.inst->worker_started());
  EXPECT_GT(t.inst->counts().control_bytes, 0u);
  ASSERT_TRUE(t.inst->wait_idle(5s));
  EXPECT_EQ(t.inst->installed(), 3u);
  for (const auto& c : batch)
    EXPECT_EQ(*of::outboard_file_matches(t.path_of(c), *c.outboard), true);
  struct stat after;
  ASSERT_EQ(::stat(t.path_of(batch[0]).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Checked after wait_idle, because the worker may still hold pins before that.
  for (const auto& c : batch) EXPECT_EQ(c.outboard->lease().pins(), 0u);
  // Pins released: the outboards may now become resident.
  EXPECT_TRUE(batch[1].outboard->lease().try_mark_resident());

  ASSERT_TRUE(t.inst->shutdown());
  EXPECT_EQ(t.inst->counts().control_bytes, 0u);
  // The batch shares ownership of the outboards and so keeps their charges alive; the budget can
  // reach zero only once it is cleared.
  batch.clear();
  EXPECT_EQ(t.budget->charged(), 0u);
}

TEST(SidecarInstaller, RefusalsAreCountedAsDrops) {
  Installer t;
  EXPECT_EQ(t.inst->set_limit(0).error().message(), "sidecar install queue must be 1..=64");
  EXPECT_FALSE(t.inst->set_limit(65));
  ASSERT_TRUE(t.inst->set_limit(1));
  // A reference to the running counter, so the expected values below accumulate: 2, then 3, then
  // 5.
  auto& dropped = t.budget->events().sidecar_install_dropped;

  // A CRC32C identity and a generational id (over 96 bytes) are dropped, their
  // pins released.
  auto crc = t.chunk(qel::node::chunk::testing::crc_chunk(5000, 2), false);
  // This outboard is built from unrelated bytes. It is there so the chunk is refused for its id
  // and not passed over for lacking an outboard.
  crc.outboard = ob::build_borrowed(std::vector<std::uint8_t>(5000, 1), t.budget).outboard;
  auto generational = t.chunk(qel::node::chunk::testing::blake3_chunk(6000, 3));
  {
    auto s = qel::node::chunk::staged::StagedChunk::from_shared_generational(
        "gen-1", qel::node::chunk::write_buffer::SharedChunkBytes::adopt(
                     qel::node::chunk::testing::pattern(6000, 3)));
    generational = t.chunk(s);
  }
  const si::PersistedChunk refused[] = {crc, generational};
  t.inst->enqueue_batch(refused);
  // Read without waiting: these refusals are counted by the time enqueue_batch returns.
  EXPECT_EQ(dropped.load(), 2u);
  EXPECT_EQ(generational.outboard->lease().pins(), 0u);
  ASSERT_TRUE(t.inst->wait_idle(5s));

  // Limit 1: the second chunk of one batch is dropped (ids stay held until the
  // worker finishes, and the batch is queued under one lock).
  const si::PersistedChunk two[] = {t.chunk(qel::node::chunk::testing::blake3_chunk(7000, 4)),
                                    t.chunk(qel::node::chunk::testing::blake3_chunk(7001, 5))};
  t.inst->enqueue_batch(two);
  EXPECT_EQ(dropped.load(), 3u);
  ASSERT_TRUE(t.inst->wait_idle(5s));

  // Closed with a deadline in the past: every chunk with an outboard is dropped.
  t.inst->close(qel::clock::system_clock()->steady_now() - 1s);
  t.inst->enqueue_batch(two);
  // Both chunks of the batch count, including the one accepted earlier: 3 + 2 = 5.
  EXPECT_EQ(dropped.load(), 5u);
  ASSERT_TRUE(t.inst->shutdown());
}

TEST(SidecarInstaller, BudgetWithoutHeadroomDropsFirstBatch) {
  Installer t;
  // Leaves just the sidecar headroom free, and the outboard built next is charged on top. The
  // reservation has to stay in scope, since releasing it would give the room back.
  auto hog = t.budget->try_reserve(ob::kNodeOutboardLimit - ob::kSidecarHeadroom);
  const si::PersistedChunk one[] = {t.chunk(qel::node::chunk::testing::blake3_chunk(3000, 6))};
  t.inst->enqueue_batch(one);
  EXPECT_EQ(t.budget->events().sidecar_install_dropped.load(), 1u);
  EXPECT_FALSE(t.inst->worker_started());
}
