// GC references pinned and released in batches, and the collector against
// a model of the metadata server's collector: randomized interleavings of
// writes, pins, drops, planned generations, failed calls and passes never
// delete a chunk that is still referenced, and delete each released one.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "src/node/gc/collect.h"
#include "src/node/gc/references.h"
#include "tests/replication/test_peers.h"

namespace {

using namespace qel::replication_testing;
namespace gc = qel::node::gc;
using qel_error::Error;
namespace code = qel_error::code;

// A GcControl that records its calls and can fail them.
class RecordingControl : public gc::GcControl {
 public:
  qel_error::Status retain(const std::string& id, const std::string& inode,
                           const std::optional<std::string>& version) override {
    std::lock_guard lock(mu);
    retains.push_back(id);
    held[id] = {inode, version};
    if (retain_error) return std::unexpected(*retain_error);
    return {};
  }
  qel_error::Status retain_fenced(const std::string& id, const std::string& inode,
                                  const std::optional<std::string>& version) override {
    std::lock_guard lock(mu);
    ++fenced_calls;
    held[id] = {inode, version};
    if (fenced_error) return std::unexpected(*fenced_error);
    return {};
  }
  qel_error::Status release(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    batches.push_back(ids);
    if (release_failures > 0) {
      --release_failures;
      return qel_error::fail(code::IO_UNAVAILABLE, "meta away");
    }
    for (const auto& id : ids) held.erase(id);
    return {};
  }
  qel_error::Result<gc::CollectReply> collect(std::uint64_t,
                                              std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  qel_error::Result<gc::CollectReply> collect_batch(std::uint64_t,
                                                    std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  std::mutex mu;
  std::vector<std::string> retains;
  int fenced_calls = 0;
  std::vector<std::vector<std::string>> batches;
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> held;
  int release_failures = 0;
  std::optional<Error> retain_error, fenced_error;
};

TEST(GcReferences, PinsOfOneKeyAreSharedAndReleasesGoInBatchesOf1024) {
  auto control = std::make_shared<RecordingControl>();
  std::int64_t pending_gauge = -1;
  std::uint64_t released = 0, failures = 0;
  gc::GcReleaseMetrics metrics{[&](std::int64_t n) { pending_gauge = n; },
                               [&](std::uint64_t n) { released += n; }, [&] { ++failures; }};
  auto refs = gc::GcReferences::build(control, metrics);
  {
    auto a = *refs->pin("inode-1", "v1");
    auto b = *refs->pin("inode-1", "v1");
    auto c = *refs->pin("inode-1", std::nullopt);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(control->retains.size(), 2u);
    EXPECT_EQ(a->reference_id().rfind("open:qel1-", 0), 0u);
    EXPECT_EQ(*refs->pending_len(), 0u);
  }
  EXPECT_EQ(*refs->pending_len(), 2u);
  // A new pin after the drop is a new reference.
  { auto again = *refs->pin("inode-1", "v1"); }
  EXPECT_EQ(control->retains.size(), 3u);

  // 2,500 dropped pins: the 256th queued name wakes the reaper once.
  std::vector<std::shared_ptr<gc::GcPin>> pins;
  for (int i = 0; i < 2497; ++i)
    pins.push_back(*refs->pin_mode("inode-x", std::nullopt, std::nullopt));
  EXPECT_FALSE(refs->take_release_wanted());
  pins.clear();
  EXPECT_TRUE(refs->take_release_wanted());
  EXPECT_FALSE(refs->take_release_wanted());
  EXPECT_EQ(*refs->pending_len(), 2500u);
  EXPECT_EQ(pending_gauge, 2500);

  // A failed release keeps the batch, behind names queued meanwhile.
  control->release_failures = 1;
  control->batches.clear();
  auto failed = refs->flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "meta away");
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(*refs->pending_len(), 2500u);

  const auto failed_batch = control->batches.at(0);
  control->batches.clear();
  ASSERT_TRUE(refs->flush());
  ASSERT_EQ(control->batches.size(), 3u);
  EXPECT_EQ(control->batches[0].size(), 1024u);
  EXPECT_EQ(control->batches[1].size(), 1024u);
  EXPECT_EQ(control->batches[2].size(), 452u);
  // The failed batch went back behind the names queued after it.
  std::vector<std::string> sent;
  for (const auto& b : control->batches) sent.insert(sent.end(), b.begin(), b.end());
  EXPECT_EQ(std::vector<std::string>(sent.end() - 1024, sent.end()), failed_batch);
  EXPECT_EQ(released, 2500u);
  EXPECT_EQ(pending_gauge, 0);
  EXPECT_TRUE(control->held.empty());
}

TEST(GcReferences, WriteGenerationAdmission) {
  auto control = std::make_shared<RecordingControl>();
  auto refs = gc::GcReferences::build(control);
  std::vector<std::function<void()>> tasks;
  auto spawn = [&](std::function<void()> f) { tasks.push_back(std::move(f)); };

  // The deferred retain runs elsewhere; admitted waits for it.
  auto pin = *refs->pin_generation_deferred("inode-1", std::nullopt, "gen-7", spawn);
  EXPECT_EQ(pin->reference_id(), "write:gen-7");
  std::thread runner([&] { tasks.front()(); });
  EXPECT_TRUE(pin->admitted());
  runner.join();
  EXPECT_EQ(control->fenced_calls, 1);

  // An expired admission stays failed without new calls; another failure
  // is retried once per call.
  control->fenced_error = Error::coded(code::META_DFS_REFERENCE_ADMISSION_EXPIRED, "expired");
  auto expired = *refs->pin_generation_deferred("inode-2", std::nullopt, "gen-8", spawn);
  tasks.back()();
  EXPECT_FALSE(expired->admitted());
  EXPECT_FALSE(expired->admitted());
  EXPECT_EQ(control->fenced_calls, 2);
  control->fenced_error = Error::coded(code::IO_UNAVAILABLE, "busy");
  auto busy = *refs->pin_generation_deferred("inode-3", std::nullopt, "gen-9", spawn);
  tasks.back()();
  EXPECT_FALSE(busy->admitted());
  control->fenced_error.reset();
  EXPECT_TRUE(busy->admitted());
  EXPECT_EQ(control->fenced_calls, 5);

  // A task dropped unrun fails the admission; the next wait retries.
  auto unrun = *refs->pin_generation_deferred("inode-4", std::nullopt, "gen-10", spawn);
  tasks.clear();
  EXPECT_TRUE(unrun->admitted());

  // Plain and created-handle pins hold no fence; a fenced pin_mode does.
  auto plain = *refs->pin("inode-5", std::nullopt);
  auto admitted_plain = plain->admitted();
  ASSERT_FALSE(admitted_plain);
  EXPECT_EQ(admitted_plain.error().message(), "GC pin holds no write-generation fence");
  EXPECT_FALSE(refs->created_handle_pin("op-1")->admitted());
  EXPECT_TRUE((*refs->pin_mode("inode-5", std::nullopt, "gen-11"))->admitted());
  // A failed retain makes no pin, and its name is queued for release.
  control->retain_error = Error::coded(code::IO_UNAVAILABLE, "no");
  const auto before = *refs->pending_len();
  EXPECT_FALSE(refs->pin("inode-6", std::nullopt));
  EXPECT_EQ(*refs->pending_len(), before + 1);
}

// The metadata server's collector as the node sees it: chunks belong to
// inodes; a chunk becomes dead when its file drops it and no reference on
// its inode is held at the server; a planned generation lists the dead
// chunks this node reported and stays pending until the node completes it.
class ModelMeta : public gc::GcControl {
 public:
  explicit ModelMeta(std::uint64_t seed) : rng(seed) {}

  qel_error::Status retain(const std::string& id, const std::string& inode,
                           const std::optional<std::string>&) override {
    std::lock_guard lock(mu);
    if (fail()) return qel_error::fail(code::IO_UNAVAILABLE, "retain lost");
    references[id] = inode;
    return {};
  }
  qel_error::Status retain_fenced(const std::string& id, const std::string& inode,
                                  const std::optional<std::string>& v) override {
    return retain(id, inode, v);
  }
  qel_error::Status release(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    if (fail()) return qel_error::fail(code::IO_UNAVAILABLE, "release lost");
    for (const auto& id : ids) references.erase(id);
    return {};
  }
  qel_error::Result<gc::CollectReply> collect(
      std::uint64_t completed, std::vector<qel::dfs::ChunkObject> inventory) override {
    std::lock_guard lock(mu);
    if (fail()) return qel_error::fail(code::IO_UNAVAILABLE, "collect lost");
    if (completed >= generation) node_completed = completed;
    for (const auto& c : inventory) reported.insert(c.id.str());
    gc::CollectReply reply;
    reply.state.generation = generation;
    reply.state.chunk_ids = listed;
    if (node_completed < generation) reply.state.waiting_nodes.push_back("w");
    return reply;
  }
  qel_error::Result<gc::CollectReply> collect_batch(
      std::uint64_t completed, std::vector<qel::dfs::ChunkObject> page) override {
    return collect(completed, std::move(page));
  }

  // Plans the next generation when the last one is complete.
  void plan() {
    std::lock_guard lock(mu);
    if (node_completed < generation) return;
    std::set<std::string> protected_inodes;
    for (const auto& [id, inode] : references) protected_inodes.insert(inode);
    listed.clear();
    for (const auto& id : reported) {
      if (file_chunks.count(id) == 0 && protected_inodes.count(chunk_inode[id]) == 0 &&
          !collected.count(id))
        listed.emplace_back(id);
    }
    for (const auto& id : listed) collected.insert(id.str());
    ++generation;
  }

  bool fail() { return std::uniform_int_distribution<int>(0, 9)(rng) == 0; }

  std::mutex mu;
  std::mt19937_64 rng;
  std::map<std::string, std::string> references;  // reference id -> inode
  std::set<std::string> file_chunks;              // chunks a live file version uses
  std::map<std::string, std::string> chunk_inode;
  std::set<std::string> reported, collected;
  std::vector<qel::dfs::ChunkId> listed;
  std::uint64_t generation = 0, node_completed = 0;
};

TEST(Collector, RandomInterleavingsNeverDeleteAReferencedChunk) {
  std::size_t total_collected = 0, total_kept = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    auto store = *LocalChunkStore::open(dir.path() + "/w", "w");
    auto meta = std::make_shared<ModelMeta>(seed * 7919);
    auto refs = gc::GcReferences::build(meta);
    std::vector<std::string> evicted;
    gc::Collector collector(
        "w", refs,
        [&](const std::vector<std::string>& ids) {
          evicted.insert(evicted.end(), ids.begin(), ids.end());
          return qel_error::Status{};
        },
        gc::LocalTarget{store});
    qel::dfs::ReplicaTarget target;
    target.node_id = "w";
    target.node_epoch = kNodeEpoch;
    target.device = *store->device_descriptor();

    std::mt19937_64 rng(seed);
    std::map<std::string, std::shared_ptr<gc::GcPin>> pins;  // inode -> held pin
    std::map<std::string, int> pinned_since, dropped_at;
    std::set<std::string> written;
    unsigned next = 0;
    for (int step = 0; step < 250; ++step) {
      const int op = std::uniform_int_distribution<int>(0, 5)(rng);
      const std::string inode = "inode-" + std::to_string(rng() % 4);
      if (op == 0) {  // a file on `inode` writes a chunk
        auto c = chunk_of(512 + (next % 7), 1000 + next);
        ++next;
        ASSERT_TRUE(store->persist(c, target, 1, 1));
        std::lock_guard lock(meta->mu);
        meta->file_chunks.insert(c.object.id.str());
        meta->chunk_inode[c.object.id.str()] = inode;
        written.insert(c.object.id.str());
      } else if (op == 1) {  // the file drops one of its chunks
        std::lock_guard lock(meta->mu);
        if (!meta->file_chunks.empty()) {
          auto it = meta->file_chunks.begin();
          std::advance(it, static_cast<long>(rng() % meta->file_chunks.size()));
          dropped_at[*it] = step;
          meta->file_chunks.erase(it);
        }
      } else if (op == 2) {  // a handle on `inode` opens or closes
        if (pins.count(inode)) {
          pins.erase(inode);
        } else if (auto p = refs->pin(inode, std::nullopt)) {
          pins[inode] = *p;
          pinned_since[inode] = step;
        }
      } else if (op == 3) {
        meta->plan();
      } else if (op == 4) {
        (void)collector.collect_once();
      } else {
        (void)collector.flush_references();
      }
      // No chunk used by a file, or dropped by its file while this node
      // held a pin on its inode, is gone; nothing the server did not list is.
      std::lock_guard lock(meta->mu);
      for (const auto& id : written) {
        const auto& inode = meta->chunk_inode[id];
        const bool pinned =
            pins.count(inode) > 0 && dropped_at.count(id) && pinned_since[inode] < dropped_at[id];
        if (meta->file_chunks.count(id) || pinned) {
          ASSERT_TRUE(store->record(id).has_value()) << id << " at step " << step;
        }
        if (!meta->collected.count(id)) {
          ASSERT_TRUE(store->record(id).has_value()) << id;
        }
      }
    }
    // Once everything is released and the generations run out, each
    // collected chunk has left the store and the read caches.
    pins.clear();
    for (int i = 0; i < 15; ++i) {
      meta->plan();
      (void)collector.collect_once();
    }
    std::lock_guard lock(meta->mu);
    for (const auto& id : meta->collected) {
      EXPECT_FALSE(store->record(id).has_value()) << id;
      EXPECT_NE(std::find(evicted.begin(), evicted.end(), id), evicted.end());
    }
    total_collected += meta->collected.size();
    total_kept += meta->file_chunks.size();
  }
  // The interleavings did collect, and kept what files still use.
  EXPECT_GT(total_collected, 20u);
  EXPECT_GT(total_kept, 5u);
}

TEST(Collector, StaleGenerationAndFailureAfterDeletion) {
  TempDir dir;
  auto store = *LocalChunkStore::open(dir.path() + "/w", "w");
  qel::dfs::ReplicaTarget target;
  target.node_id = "w";
  target.node_epoch = kNodeEpoch;
  target.device = *store->device_descriptor();
  const auto a = chunk_of(600, 1), b = chunk_of(600, 2);
  ASSERT_TRUE(store->persist(a, target, 1, 1));
  ASSERT_TRUE(store->persist(b, target, 1, 1));

  // A server that lists `a` in generation 2 and fails the completion once.
  struct Scripted : RecordingControl {
    qel_error::Result<gc::CollectReply> collect(std::uint64_t completed,
                                                std::vector<qel::dfs::ChunkObject>) override {
      completions.push_back(completed);
      if (fail_completion && completed == 2) {
        fail_completion = false;
        return qel_error::fail(code::IO_UNAVAILABLE, "lost reply");
      }
      gc::CollectReply r;
      r.state.generation = generation;
      r.state.chunk_ids = ids;
      if (completed < generation) r.state.waiting_nodes.push_back("w");
      return r;
    }
    std::uint64_t generation = 0;
    std::vector<qel::dfs::ChunkId> ids;
    bool fail_completion = true;
    std::vector<std::uint64_t> completions;
  };
  auto meta = std::make_shared<Scripted>();
  gc::Collector collector("w", gc::GcReferences::build(meta), nullptr, gc::LocalTarget{store});
  // Pending for this node but not newer than what it completed: nothing.
  meta->ids = {b.object.id};
  EXPECT_EQ(*collector.collect_once(), 0u);
  EXPECT_TRUE(store->record(b.object.id.str()));

  meta->generation = 2;
  meta->ids = {a.object.id};
  auto failed = collector.collect_once();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(store->record(a.object.id.str()));
  EXPECT_TRUE(store->record(b.object.id.str()));
  // The store kept the generation: the next pass reports it and deletes
  // nothing more.
  EXPECT_EQ(*collector.collect_once(), 0u);
  EXPECT_EQ(meta->completions.back(), 2u);
  EXPECT_TRUE(store->record(b.object.id.str()));
}

// Pins made and dropped on several threads while passes run.
TEST(Collector, ConcurrentPinsAndPasses) {
  TempDir dir;
  auto store = *LocalChunkStore::open(dir.path() + "/w", "w");
  auto meta = std::make_shared<ModelMeta>(99);
  auto refs = gc::GcReferences::build(meta);
  gc::Collector collector("w", refs, nullptr, gc::LocalTarget{store});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        auto p = refs->pin("inode-" + std::to_string((i + t) % 5), std::nullopt);
        if (i % 3 == 0) (void)refs->pin_mode("inode-9", std::nullopt, std::nullopt);
      }
    });
  }
  std::thread reaper([&] {
    while (!stop) {
      (void)collector.collect_once();
      (void)collector.flush_references();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reaper.join();
  for (int i = 0; i < 20 && *refs->pending_len() > 0; ++i) (void)refs->flush();
  EXPECT_EQ(*refs->pending_len(), 0u);
  std::lock_guard lock(meta->mu);
  EXPECT_TRUE(meta->references.empty()) << meta->references.size();
}

}  // namespace
