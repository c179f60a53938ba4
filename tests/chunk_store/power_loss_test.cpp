// Power-loss simulation of the chunk store and its catalog: a recorded run
// of persists (single chunks and batches, both identity schemes, a reopen
// and a log compaction on the way) is cut after every recorded file
// operation. At each cut two states are materialised, the one a power loss
// may leave (only what was synced: file contents as of their last sync,
// directory entries as of their directory's last sync) and the one where
// everything issued reached the disk; the store must open on both and hold,
// intact, every chunk acknowledged before the cut. The same run with the
// syncs of chunk bodies, or of catalog appends, left out must lose one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/node/chunk/store.h"
#include "src/node/chunk/test_support.h"
#include "tests/chunk_store/file_record.h"

namespace {

using qel::chunk_testing::FileOp;
using qel::node::chunk::LocalChunkState;
using qel::node::chunk::LocalChunkStore;
using qel::node::chunk::staged::StagedChunk;
using namespace qel::node::chunk::testing;

// The file system as a power cut could leave it: per node, what was written
// (volatile) and what a sync made durable; per directory, its entries both
// ways.
class Model {
 public:
  explicit Model(ino_t root) { bind(root, add(true)); }

  // `skip_sync`: syncs to leave out (the fault the test must catch).
  void apply(const FileOp& op, const std::function<bool(const FileOp&)>& skip_sync) {
    switch (op.kind) {
      case FileOp::Kind::Create:
      case FileOp::Kind::Mkdir: {
        const int id = add(op.kind == FileOp::Kind::Mkdir);
        bind(op.ino, id);
        dir(op.dir).now[op.name] = id;
        break;
      }
      case FileOp::Kind::Write: {
        auto& d = node(op.ino).now_data;
        if (d.size() < op.offset + op.data.size()) d.resize(op.offset + op.data.size(), '\0');
        d.replace(op.offset, op.data.size(), op.data);
        break;
      }
      case FileOp::Kind::Truncate:
        node(op.ino).now_data.resize(op.offset, '\0');
        break;
      case FileOp::Kind::Sync: {
        if (skip_sync && skip_sync(op)) break;
        auto& n = node(op.ino);
        if (n.is_dir) {
          n.synced = n.now;
        } else {
          n.synced_data = n.now_data;
        }
        break;
      }
      case FileOp::Kind::Rename:
      case FileOp::Kind::Link: {
        auto& from = dir(op.dir);
        const auto it = from.now.find(op.name);
        if (it == from.now.end()) break;
        const int id = it->second;
        if (op.kind == FileOp::Kind::Rename) from.now.erase(it);
        dir(op.to_dir).now[op.to_name] = id;
        break;
      }
      case FileOp::Kind::Unlink:
        dir(op.dir).now.erase(op.name);
        break;
      case FileOp::Kind::Mark:
        break;
    }
  }

  // Writes the durable (or the issued) state out under `out`.
  void materialise(const std::string& out, bool durable) const {
    std::filesystem::create_directories(out);
    write_dir(0, out, durable, 0);
  }

 private:
  struct Node {
    bool is_dir = false;
    std::string now_data, synced_data;
    std::map<std::string, int> now, synced;
  };
  int add(bool is_dir) {
    nodes_.push_back(Node{});
    nodes_.back().is_dir = is_dir;
    return static_cast<int>(nodes_.size() - 1);
  }
  void bind(ino_t ino, int id) { by_ino_[ino] = id; }
  Node& node(ino_t ino) { return nodes_.at(by_ino_.at(ino)); }
  Node& dir(ino_t ino) { return node(ino); }

  void write_dir(int id, const std::string& path, bool durable, int depth) const {
    const Node& d = nodes_[id];
    for (const auto& [name, child] : durable ? d.synced : d.now) {
      const Node& n = nodes_[child];
      const std::string p = path + "/" + name;
      if (n.is_dir) {
        if (depth < 8) {
          ::mkdir(p.c_str(), 0700);
          write_dir(child, p, durable, depth + 1);
        }
      } else {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            << (durable ? n.synced_data : n.now_data);
        ::chmod(p.c_str(), 0600);
      }
    }
  }

  std::vector<Node> nodes_;
  std::map<ino_t, int> by_ino_;
};

struct Recorded {
  ino_t root = 0;
  std::vector<FileOp> ops;
  std::map<std::string, std::vector<std::uint8_t>> bodies;  // by chunk id
};

// The recorded run: persists from an empty directory on.
Recorded record_run(const std::string& root) {
  Recorded run;
  struct stat st {};
  EXPECT_EQ(::stat(root.c_str(), &st), 0);
  run.root = st.st_ino;
  qel::chunk_testing::start_recording(root);
  const std::string dir = root + "/dfs";
  std::mt19937 rng(7);
  auto store = LocalChunkStore::open(dir, "node-a");
  EXPECT_TRUE(store) << store.error().message();
  std::uint8_t seed = 1;
  std::uint64_t generation = 0;
  for (int step = 0; step < 12 && store; ++step) {
    std::vector<StagedChunk> batch;
    const int count = step % 3 == 2 ? 3 : 1;
    for (int i = 0; i < count; ++i) {
      const std::size_t n = 2000 + rng() % 30000;
      batch.push_back(step % 2 ? crc_chunk(n, seed) : blake3_chunk(n, seed));
      ++seed;
    }
    auto acks = (*store)->persist_batch_kind(batch, target_of(**store), 0, 0, 0);
    EXPECT_TRUE(acks) << acks.error().message();
    if (!acks) break;
    for (const auto& c : batch) {
      const auto b = c.body.bytes();
      run.bodies[c.object.id.str()].assign(b.begin(), b.end());
      qel::chunk_testing::mark(c.object.id.str());
    }
    if (step == 5) {
      // A reopen recovers; a collection compacts the log into a snapshot.
      store->reset();
      store = LocalChunkStore::open(dir, "node-a");
      EXPECT_TRUE(store) << store.error().message();
    }
    if (step == 8) {
      EXPECT_TRUE((*store)->collect_generation(++generation, {}));
    }
  }
  store->reset();
  run.ops = qel::chunk_testing::stop_recording();
  return run;
}

// Every cut of the run; the first problem found, or empty.
std::string check_cuts(const Recorded& run, const std::string& scratch,
                       const std::function<bool(const FileOp&)>& skip_sync) {
  Model model(run.root);
  std::vector<std::string> acked;
  int cut = 0;
  for (const auto& op : run.ops) {
    model.apply(op, skip_sync);
    if (op.kind == FileOp::Kind::Mark) {
      acked.push_back(op.data);
      continue;
    }
    ++cut;
    for (bool durable : {true, false}) {
      const std::string where = scratch + "/cut";
      std::filesystem::remove_all(where);
      model.materialise(where, durable);
      const std::string at = "cut " + std::to_string(cut) + " (" + (durable ? "synced" : "issued") +
                             ") after " + op.path + ": ";
      if (!std::filesystem::exists(where + "/dfs")) {
        if (acked.empty()) continue;  // nothing made yet, nothing promised
        return at + "the store directory is gone";
      }
      auto store = LocalChunkStore::open(where + "/dfs", "node-a");
      if (!store) return at + "the store does not open: " + store.error().message();
      for (const auto& id : acked) {
        auto rec = (*store)->record(id);
        if (!rec || rec->state != LocalChunkState::Durable) return at + "lost " + id;
        auto reader = (*store)->open_for_range_reads(id);
        if (!reader) return at + "cannot read " + id + ": " + reader.error().message();
        const auto& body = run.bodies.at(id);
        std::vector<std::uint8_t> out(body.size());
        const qel::node::chunk::outboard::ReadRange all{0, body.size(), 0};
        auto n = (*reader)->read_or_full_scan(std::span(&all, 1), out, true);
        if (!n || out != body) return at + "wrong bytes for " + id;
      }
    }
  }
  return "";
}

bool under(const FileOp& op, const std::string& part) {
  return op.path.find(part) != std::string::npos;
}

TEST(ChunkStorePowerLoss, NothingAcknowledgedIsLostAtAnyCut) {
  TempDir tmp;
  ::mkdir(tmp.sub("root").c_str(), 0700);
  ::mkdir(tmp.sub("scratch").c_str(), 0700);
  const Recorded run = record_run(tmp.sub("root"));
  ASSERT_EQ(run.bodies.size(), 20u);
  std::size_t syncs = 0;
  for (const auto& op : run.ops) syncs += op.kind == FileOp::Kind::Sync;
  ASSERT_GT(syncs, 20u) << "the recording saw no syncs";
  EXPECT_EQ(check_cuts(run, tmp.sub("scratch"), nullptr), "");

  // The model catches a store that leaves a sync out: without the sync of
  // a chunk body before its link, or of a catalog append, some cut loses
  // an acknowledged chunk.
  const struct {
    const char* name;
    std::function<bool(const FileOp&)> skip;
  } faults[] = {
      {"chunk body", [](const FileOp& op) { return !op.is_dir && under(op, "/staging/"); }},
      {"catalog append", [](const FileOp& op) { return !op.is_dir && under(op, "catalog.wal"); }},
      {"chunk directory", [](const FileOp& op) { return op.is_dir && under(op, "/chunks"); }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string problem = check_cuts(run, tmp.sub("scratch"), f.skip);
    EXPECT_NE(problem, "") << "a missing sync went unnoticed";
  }
}

}  // namespace
